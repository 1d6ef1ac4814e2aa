// Faults of the service's peers, injected while the real executable runs: its database
// server stops, its FTP server is killed during an upload, its mail server refuses the login
// or shows a certificate that is not trusted, its cloud provider fails or stops answering.
#include "FaultTest.h"

#include "support/CloudTestProvider.h"
#include "support/PrivateServers.h"
#include "support/SmtpTestServer.h"

using namespace testing_support;

namespace {

bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

// The database server stops before a tick: the tick writes the connection test's line and
// its own, the service keeps running, and once the server is back a run succeeds.
TEST_F(FaultTest, FirebirdStoppedAtATick)
{
    PrivateFirebird firebird;
    service->DatabasePort = firebird.port;
    auto fuente = SourceDatabase(sandbox + "/datos", firebird.port, 0);
    fuente->Db.Close();

    ASSERT_TRUE(service->Start());
    service->Insert(Job(1, sandbox + "/datos/EMPRESA.FDB"));
    service->CloseConfig();
    const std::size_t desde = LogLineCount(service->LogPath());
    firebird.Stop();

    // The first tick comes a minute after the start (the interval is not configurable).
    std::vector<LogLine> log;
    ASSERT_TRUE(WaitFor(
        [&] {
            log = service->Log(desde);
            return log.size() >= 2;
        },
        std::chrono::seconds(90)));
    EXPECT_EQ(log[0].level, 0);
    EXPECT_TRUE(startsWith(log[0].message, "Error abriendo base de datos: ")) << log[0];
    EXPECT_EQ(log[1].level, 0);
    EXPECT_TRUE(startsWith(log[1].message, "Error en TimerRealizarCopiaTimer: ")) << log[1];
    EXPECT_TRUE(service->Running());
    EXPECT_TRUE(service->Answers());

    firebird.Start();
    ASSERT_TRUE(service->Trigger(1));
    const auto rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(FlagOf(rows[0]), "N") << rows[0];
    EXPECT_EQ(Files(copias), std::vector<std::string>{NameOf(rows[0])});
    EXPECT_EQ(service->Stop(), 0);
}

// vsftpd killed during the STOR of the zip: the run is recorded with the error flag, the
// cloud step still runs, and the next run uploads the whole zip.
TEST_F(FaultTest, FtpServerKilledMidUpload)
{
    PrivateFtp ftp("127.0.0.19", 64 * 1024); // slowed down: the STOR lasts seconds
    CloudTestProvider nube;
    service->Settings(nube.IniSettings());
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 512);

    ASSERT_TRUE(service->Start());
    JobRow job = Job(1, fuente->Path);
    job.comprimir = true;
    job.ftp = true;
    job.ftpHost = ftp.server.host;
    job.ftpUser = ftp.server.user;
    job.ftpPass = ftp.server.password;
    job.gdrive = true;
    job.keyGdrive = nube.AuthCode;
    job.tokenRefresh = nube.RefreshToken;
    service->Insert(job);
    ASSERT_TRUE(service->Trigger(1));

    // Killed once the zip is partly on the server.
    std::string subido;
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string &f : Files(ftp.server.home))
            if (startsWith(f, "EMPRESA.") && std::filesystem::file_size(ftp.server.home + "/" + f) > 64 * 1024)
                subido = f;
        return !subido.empty();
    }));
    ftp.Kill();
    const auto parcial = std::filesystem::file_size(ftp.server.home + "/" + subido);

    auto rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(FlagOf(rows[0]), "S");
    const std::string zip = ZipOf(NameOf(rows[0]));
    EXPECT_EQ(subido, zip);
    EXPECT_LT(parcial, std::filesystem::file_size(copias + "/" + zip));
    const auto archivos = nube.Files(); // the cloud step ran after the failed upload
    ASSERT_EQ(archivos.size(), 1u);
    EXPECT_EQ(archivos.begin()->second.title, zip);

    ftp.MaxRate = 0;
    ftp.Start();
    ASSERT_TRUE(service->Trigger(1));
    rows = service->WaitForHistory(1, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(FlagOf(rows[1]), "N") << rows[1];
    const std::string segundo = ZipOf(NameOf(rows[1]));
    EXPECT_EQ(ReadFile(ftp.server.home + "/" + segundo), ReadFile(copias + "/" + segundo));
    EXPECT_EQ(service->Stop(), 0);
    std::filesystem::remove(ftp.server.home + "/" + zip);
    std::filesystem::remove(ftp.server.home + "/" + segundo);
}

// A notice that fails, by a refused login or a certificate that is not trusted: "Error al
// enviar el email", no mail, and the run's recorded result stays a success.
TEST_F(FaultTest, SmtpRefusingTheLoginOrNotTrusted)
{
    SmtpTestServer plano(SmtpOptions{SmtpMode::Optional});
    SmtpTestServer tls; // its test CA is not in the service's trust
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    ASSERT_TRUE(service->Start());

    const struct {
        int id;
        const char *what;
        int port;
        bool tls;
        const char *password;
    } cases[] = {
        {1, "AUTH refused", plano.port, false, "wrong password"},
        {2, "certificate not trusted", tls.port, true, SmtpTestServer::kPassword},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t desde = LogLineCount(service->LogPath());
        JobRow job = Job(c.id, fuente->Path);
        job.aviso = true;
        job.mailUser = SmtpTestServer::kUser;
        job.mailPass = c.password;
        job.mailPort = c.port;
        job.mailTls = c.tls;
        service->Insert(job);
        ASSERT_TRUE(service->Trigger(c.id));
        ASSERT_TRUE(WaitFor([&] { return service->Logged({0, "Error al enviar el email"}, desde); }))
            << ReadFile(service->LogPath());
        const auto rows = service->History(c.id);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(FlagOf(rows[0]), "N");
        int lineas = 0; // besides those of closed trigger connections
        for (const LogLine &l : service->Log(desde))
            lineas += l.message != "IdTCPServer: Copia : Connection closed gracefully.";
        EXPECT_EQ(lineas, 1);
    }
    EXPECT_TRUE(plano.Mails().empty());
    EXPECT_TRUE(tls.Mails().empty());
    EXPECT_EQ(service->Stop(), 0);
}

// The cloud provider answers the upload with 500, or holds its answer past the client's
// read timeout (60 s without a byte, not configurable; libcurl sees the stall a few seconds
// later, as it averages the speed over the last seconds): the run fails, the zip made only for the upload is
// deleted as for a drive that stored nothing, and the backup file stays.
TEST_F(FaultTest, CloudProviderFailingOrTimingOut)
{
    CloudTestProvider nube;
    service->Settings(nube.IniSettings());
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    ASSERT_TRUE(service->Start());

    for (const bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "timing out" : "500");
        const int id = timeout ? 2 : 1;
        if (timeout)
            nube.Delay(CloudEndpoint::Upload, 72000);
        else
            nube.Queue(CloudEndpoint::Upload, CloudReply(500, R"({"error": {"code": 500}})"));
        JobRow job = Job(id, fuente->Path);
        job.destino = copias + "/" + std::to_string(id);
        job.gdrive = true;
        job.keyGdrive = nube.AuthCode;
        job.tokenRefresh = nube.RefreshToken;
        service->Insert(job);
        ASSERT_TRUE(service->Trigger(id));
        const auto rows = service->WaitForHistory(id, 1, std::chrono::seconds(120));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(FlagOf(rows[0]), "S");
        EXPECT_EQ(rows[0].substr(rows[0].rfind('|') + 1), ""); // no drive identifier
        EXPECT_EQ(Files(job.destino), std::vector<std::string>{NameOf(rows[0])});
    }
    EXPECT_EQ(service->Stop(), 0);
}
