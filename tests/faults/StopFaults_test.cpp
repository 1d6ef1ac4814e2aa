// Stops in the middle of a server backup, while the backed-up database has its channel-manager
// option switched off: the service stopped with SIGTERM, and the database server stopped and
// started again. Either way the option must end up on again.
#include "FaultTest.h"

#include "support/PrivateServers.h"
#include "support/TinyFtpServer.h"

#include <chrono>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Enough rows of two integers that the server's backup takes seconds (verbose output every
// 10,000 records), made on the server in one block.
constexpr int kFilas = 1000000;

std::unique_ptr<TestDatabase> bigSource(const std::string &folder, int port)
{
    auto db = SourceDatabase(folder, port, 0);
    db->Run("CREATE TABLE NUMEROS (A INTEGER, B INTEGER);\nCOMMIT;\n");
    ibx::TIBSQL sql;
    sql.SetDatabase(&db->Db);
    sql.SetTransaction(&db->Tr);
    sql.ParamCheck = false; // ":i" is the block's variable
    sql.SQL.Add("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(kFilas) +
                ") DO BEGIN INSERT INTO NUMEROS VALUES (:i, :i); i = i + 1; END END");
    db->Tr.StartTransaction();
    sql.ExecQuery();
    db->Tr.Commit();
    return db;
}

std::string option(TestDatabase &db)
{
    return db.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'");
}

// Reads the option on a connection that may have gone with its server: reconnects first.
std::string optionAfterReconnect(TestDatabase &db)
{
    try {
        if (db.Db.Connected()) db.Db.Close();
    } catch (const std::exception &) {
        // Dropped: the connection died with the server; the handle is gone anyway.
    }
    try {
        db.Db.Open();
        return option(db);
    } catch (const std::exception &e) {
        return std::string("<") + e.what() + ">";
    }
}

// Waits until the server backup is under way: the option reads FALSE and the backup file in
// folder has its first bytes.
bool backupUnderWay(TestDatabase &db, const std::string &folder)
{
    return WaitFor(
        [&] {
            if (option(db) != "FALSE") return false;
            for (const auto &e : std::filesystem::directory_iterator(folder))
                if (e.path().extension() == ".FBK" && e.file_size() > 0) return true;
            return false;
        },
        120s);
}

// The size of the backup file in folder (the first one found).
std::uintmax_t backupBytes(const std::string &folder)
{
    for (const auto &e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".FBK") return e.file_size();
    return 0;
}

// The zips in folder, and the temporary files they are written under.
std::size_t zipFiles(const std::string &folder)
{
    std::size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        n += name.find(".zip") != std::string::npos;
    }
    return n;
}

// The job's history once its newest row is a success (flag N); empty after 120 s without one.
std::vector<std::string> untilASuccess(ServiceProcess &service, int id)
{
    std::vector<std::string> rows;
    const bool ok = WaitFor(
        [&] {
            rows = service.History(id);
            return !rows.empty() && rows.back().find("|N|") != std::string::npos;
        },
        120s);
    return ok ? rows : std::vector<std::string>{};
}

} // namespace

// SIGTERM while the server writes the backup and its zip follows it: the process ends within
// its bound with the option on again and no zip, whole or partial; after a restart the next run
// succeeds and leaves the option on.
TEST_F(FaultTest, SigtermInTheMiddleOfAServerBackup)
{
    auto fuente = bigSource(sandbox + "/datos", 3050);
    ASSERT_TRUE(service->Start());
    auto job = Job(1, fuente->Path);
    job.comprimir = true;
    job.passZip = "Clave.2025";
    service->Insert(job);
    ASSERT_TRUE(service->Trigger(1));
    ASSERT_TRUE(backupUnderWay(*fuente, copias));
    EXPECT_TRUE(WaitFor([&] { return zipFiles(copias) > 0; }, 60s)) << "the zip follows the server";
    std::cout << "  backup file at the stop: " << backupBytes(copias) << " bytes\n";

    const auto antes = std::chrono::steady_clock::now();
    EXPECT_EQ(service->Stop(), 0);
    const auto tardo = std::chrono::steady_clock::now() - antes;
    EXPECT_EQ(option(*fuente), "TRUE");
    EXPECT_LT(tardo, 15s) << "the unit gives a stop 30 s";
    EXPECT_EQ(zipFiles(copias), 0u) << ::testing::PrintToString(Files(copias));
    std::cout << "  stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(tardo).count() << " ms\n";

    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(service->Trigger(1));
    const auto rows = untilASuccess(*service, 1);
    ASSERT_FALSE(rows.empty());
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(FlagOf(rows[i]), "S") << rows[i]; // the stopped run
    EXPECT_EQ(option(*fuente), "TRUE");
    EXPECT_EQ(service->Stop(), 0);
}

// SIGTERM while a run uploads the zip that followed its server backup (the FTP server stops
// reading half-way): the server backup and the zip are over, so the stop does not wait for
// the run, and the zip stays whole.
TEST_F(FaultTest, SigtermDuringAnUploadEndsAtOnce)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 2 * 1024);
    TinyFtpServer ftp(TinyFtpServer::Mode::HoldsStore);
    ASSERT_TRUE(ftp.Listening()) << "port 21 of a loopback address of the test's own (the suite runs as root)";
    ASSERT_TRUE(service->Start());
    auto job = Job(1, fuente->Path);
    job.comprimir = true;
    job.passZip = "Clave.2025";
    job.ftp = true;
    job.ftpHost = ftp.Address(), job.ftpUser = "u", job.ftpPass = "p";
    service->Insert(job);
    ASSERT_TRUE(service->Trigger(1));
    ASSERT_TRUE(WaitFor([&] { return ftp.Holding(); }, 120s));

    const auto antes = std::chrono::steady_clock::now();
    EXPECT_EQ(service->Stop(), 0);
    const auto tardo = std::chrono::steady_clock::now() - antes;
    EXPECT_LT(tardo, 3s) << "a stop waits only for runs in their server backup (10 s)";
    std::cout << "  stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(tardo).count() << " ms\n";
    const auto dejados = Files(copias);
    ASSERT_EQ(dejados.size(), 1u) << ::testing::PrintToString(dejados);
    EXPECT_EQ(testing_support::Run("unzip -P Clave.2025 -tq '" + copias + "/" + dejados[0] + "' >/dev/null 2>&1"), 0);
}

// SIGKILL while the server writes the backup, with the option switched off: nothing runs at
// the kill, so the option stays off until the service starts again, which switches it back on
// from the note it wrote before switching it off, and removes the note.
TEST_F(FaultTest, SigkillInTheMiddleOfAServerBackup)
{
    auto fuente = bigSource(sandbox + "/datos", 3050);
    ASSERT_TRUE(service->Start());
    service->Insert(Job(1, fuente->Path));
    service->CloseConfig();
    ASSERT_TRUE(service->Trigger(1));
    ASSERT_TRUE(backupUnderWay(*fuente, copias));
    const auto notas = [&] {
        std::size_t n = 0;
        for (const std::string &f : Files(service->Base())) n += f.rfind("ChannelManagerActivo.", 0) == 0;
        return n;
    };
    EXPECT_EQ(notas(), 1u);
    service->Kill();
    service->CloseTriggers();
    EXPECT_EQ(option(*fuente), "FALSE");

    ASSERT_TRUE(service->Start());
    std::string valor;
    EXPECT_TRUE(WaitFor([&] { return (valor = option(*fuente)) == "TRUE"; }, 30s)) << valor;
    EXPECT_TRUE(WaitFor([&] { return notas() == 0; }, 10s));

    // A run after it switches the option off and on again as always.
    ASSERT_TRUE(service->Trigger(1));
    const auto rows = untilASuccess(*service, 1);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(option(*fuente), "TRUE");
    EXPECT_EQ(notas(), 0u);
    EXPECT_EQ(service->Stop(), 0);
}

// The database server stopped (SIGTERM) while it writes the backup, and started again: the run
// fails, switches the option back on once the server answers again, the service keeps
// running, and the next run succeeds with the option on.
TEST_F(FaultTest, FirebirdRestartedInTheMiddleOfAServerBackup)
{
    PrivateFirebird firebird;
    service->DatabasePort = firebird.port;
    auto fuente = bigSource(sandbox + "/datos", firebird.port);
    ASSERT_TRUE(service->Start());
    service->Insert(Job(1, sandbox + "/datos/EMPRESA.FDB"));
    service->CloseConfig();
    ASSERT_TRUE(service->Trigger(1));
    ASSERT_TRUE(backupUnderWay(*fuente, copias));

    firebird.Stop();
    firebird.Start();
    const auto arrancado = std::chrono::steady_clock::now();
    std::string valor;
    EXPECT_TRUE(WaitFor([&] { return (valor = optionAfterReconnect(*fuente)) == "TRUE"; }, 60s)) << valor;
    std::cout << "  option on again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrancado)
                     .count()
              << " ms after the server answered\n";
    EXPECT_TRUE(service->Running());
    EXPECT_TRUE(service->Answers());

    ASSERT_TRUE(service->Trigger(1));
    const auto rows = untilASuccess(*service, 1);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(option(*fuente), "TRUE");
    EXPECT_EQ(service->Stop(), 0);
    service->CloseConfig(); // before its server goes
}
