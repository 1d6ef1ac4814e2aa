// Faults of the service's own disk and process: the destination fills up during the zip, the
// service is killed with SIGKILL in the middle of one, and the log's disk fills up.
#include "FaultTest.h"

#include "support/TinyFtpServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// A tmpfs of `bytes` mounted at folder for the life of the object, writable by the server.
struct SmallDisk {
    SmallDisk(const std::string &folder, std::uintmax_t bytes) : folder(folder)
    {
        std::filesystem::create_directories(folder);
        const group *g = getgrnam("firebird");
        const std::string options = "size=" + std::to_string(bytes) + ",mode=2770,gid=" + std::to_string(g ? g->gr_gid : 0);
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
    }
    std::string folder;
    bool mounted = false;
};

} // namespace

// The destination has room for the backup file but not for its zip: no zip counts as made,
// the backup file stays, nothing half-written is left, and the run is recorded as failed; the
// same with a zip password, whose zip would otherwise follow the server as it writes.
TEST_F(FaultTest, DestinationDiskFull)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 24 * 1024); // a zip that followed would grow for a while
    ASSERT_TRUE(service->Start());

    // The size of the backup file, from a run to an ordinary folder.
    service->Insert(Job(1, fuente->Path));
    ASSERT_TRUE(service->Trigger(1));
    auto rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(FlagOf(rows[0]), "N");
    const auto tamano = std::filesystem::file_size(copias + "/" + NameOf(rows[0]));

    for (const std::string clave : {"", "Clave.2025"}) {
        SCOPED_TRACE(clave.empty() ? "no zip password" : "zip password");
        const int id = clave.empty() ? 2 : 3;
        SmallDisk disco(sandbox + "/lleno" + std::to_string(id), tamano + 16 * 1024); // no room for the zip
        ASSERT_TRUE(disco.mounted) << "tmpfs could not be mounted (the suite runs as root)";
        JobRow job = Job(id, fuente->Path);
        job.destino = disco.folder;
        job.comprimir = true;
        job.passZip = clave;
        service->Insert(job);
        ASSERT_TRUE(service->Trigger(id));
        rows = service->WaitForHistory(id, 1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(FlagOf(rows[0]), "S");
        EXPECT_EQ(Files(disco.folder), std::vector<std::string>{NameOf(rows[0])});
        EXPECT_EQ(std::filesystem::file_size(disco.folder + "/" + NameOf(rows[0])), tamano);
    }
    EXPECT_EQ(service->Stop(), 0);
}

// SIGKILL while the zip is being written (the backup is whole), then a new start: the
// configuration database is whole, the killed run is on record as failed, the next run of the
// job succeeds and removes the half zip, and retention counts only whole copies.
TEST_F(FaultTest, ServiceKilledMidZip)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 24 * 1024);
    ASSERT_TRUE(service->Start());
    JobRow job = Job(1, fuente->Path);
    job.comprimir = true;
    job.mantener = 1;
    service->Insert(job);
    ASSERT_TRUE(service->Trigger(1));

    // Killed as soon as the zip's temporary file shows up: the 24 MiB take a while.
    std::string parcial;
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string &f : Files(copias))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0) parcial = f;
        return !parcial.empty();
    }, std::chrono::seconds(120)));
    service->Kill();
    service->CloseTriggers();
    service->CloseConfig();
    const auto antes = Files(copias);
    ASSERT_EQ(antes.size(), 2u);
    const std::string backup = antes[0] == parcial ? antes[1] : antes[0];
    ASSERT_EQ(backup.substr(backup.size() - 4), ".FBK") << "the zip was complete before the kill";

    std::string out;
    EXPECT_EQ(testing_support::Run("gfix -v -full -user SYSDBA -password '" + SysdbaPassword() + "' '" +
                      service->Connection(service->ConfigPath()) + "' 2>&1",
                  &out),
              0)
        << out;
    EXPECT_EQ(out, "");

    ASSERT_TRUE(service->Start());
    auto rows = service->History(1);
    ASSERT_EQ(rows.size(), 1u) << "the killed run is on record";
    EXPECT_EQ(rows[0], backup + "|S|");
    ASSERT_TRUE(service->Trigger(1));
    rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(FlagOf(rows[1]), "N");
    // Retention keeps one copy: this run's zip, whole; the killed run's backup file stays,
    // on record as a failed run, and its half zip is gone.
    const auto despues = Files(copias);
    const std::string zip = ZipOf(NameOf(rows[1]));
    ASSERT_NE(std::find(despues.begin(), despues.end(), zip), despues.end());
    EXPECT_EQ(testing_support::Run("unzip -tq '" + copias + "/" + zip + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(despues, (std::vector<std::string>{backup, zip}));
    EXPECT_EQ(service->Stop(), 0);
}

// SIGTERM while the zip made after the backup is being written: the stop does not wait for the
// run, and the process ends without leaving the zip's temporary file; the backup stays.
TEST_F(FaultTest, SigtermMidZipLeavesNoTemporaryFile)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 24 * 1024);
    ASSERT_TRUE(service->Start());
    JobRow job = Job(1, fuente->Path);
    job.comprimir = true;
    service->Insert(job);
    ASSERT_TRUE(service->Trigger(1));
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string &f : Files(copias))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0) return true;
        return false;
    }, std::chrono::seconds(120)));
    EXPECT_EQ(service->Stop(), 0);
    const auto dejados = Files(copias);
    ASSERT_EQ(dejados.size(), 1u) << ::testing::PrintToString(dejados);
    EXPECT_EQ(dejados[0].substr(dejados[0].size() - 4), ".FBK") << "the zip was complete before the stop";
}

// SIGKILL after the zip and in the middle of the upload (ServiceKilledMidZip kills after the
// backup), then a restart and a run of the same job: every backup or zip in the destination
// is named by a history row of its job, the killed run's flagged "S", and no temporary file
// of the killed run is left.
TEST_F(FaultTest, KilledAtEachStepEveryFileIsOnRecord)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 2 * 1024);
    TinyFtpServer ftp;
    ASSERT_TRUE(ftp.Listening()) << "port 21 of a loopback address of the test's own (the suite runs as root)";
    auto temporal = [](const std::string &carpeta) {
        for (const std::string &f : Files(carpeta))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0) return f;
        return std::string();
    };
    struct Caso {
        const char *paso;
        TinyFtpServer::Mode modo; // holds the run where it is killed
    };
    const std::vector<Caso> casos = {
        {"after the zip, at the FTP login", TinyFtpServer::Mode::HoldsLogin},
        {"in the middle of the upload", TinyFtpServer::Mode::HoldsStore},
    };
    int id = 0;
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.paso);
        ++id;
        const std::string carpeta = sandbox + "/copias" + std::to_string(id);
        ShareWithServer(carpeta);
        ftp.SetMode(c.modo);
        ftp.ResetHolding();
        ASSERT_TRUE(service->Start());
        JobRow job = Job(id, fuente->Path);
        job.destino = carpeta;
        job.comprimir = true;
        job.ftp = true;
        job.ftpHost = ftp.Address(), job.ftpUser = "u", job.ftpPass = "p";
        service->Insert(job);
        ASSERT_TRUE(service->Trigger(id));
        ASSERT_TRUE(WaitFor([&] { return ftp.Holding(); }, std::chrono::seconds(120)));
        service->Kill();
        service->CloseTriggers();
        service->CloseConfig();
        const auto dejados = Files(carpeta);
        ASSERT_FALSE(dejados.empty());

        ASSERT_TRUE(service->Start());
        auto rows = service->History(id);
        ASSERT_EQ(rows.size(), 1u) << "the killed run is on record";
        EXPECT_EQ(FlagOf(rows[0]), "S");
        const std::string muerto = NameOf(rows[0]);

        ftp.SetMode(TinyFtpServer::Mode::Normal);
        ASSERT_TRUE(service->Trigger(id));
        rows = service->WaitForHistory(id, 1);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(service->History(id).size(), 2u);
        for (const std::string &r : rows) {
            if (NameOf(r) != muerto) {
                EXPECT_EQ(FlagOf(r), "N");
            }
        }
        for (const std::string &f : Files(carpeta)) {
            const bool registrado = std::any_of(rows.begin(), rows.end(), [&](const std::string &r) {
                return f == NameOf(r) || f == ZipOf(NameOf(r));
            });
            EXPECT_TRUE(registrado) << f << " is on no history row: " << testing::PrintToString(rows);
        }
        EXPECT_EQ(temporal(carpeta), "") << "a killed run's temporary file goes with the next run";
        service->CloseTriggers();
        service->CloseConfig();
        EXPECT_EQ(service->Stop(), 0);
    }
}

// The log's file system fills up while lines come, and is freed again: a line that did not fit
// whole is cut off again (no line is ever half written), and every later line is whole.
TEST_F(FaultTest, LogDiskFullAndFreedAgain)
{
    const std::string carpeta = service->Base() + "/Log";
    std::filesystem::create_directories(carpeta);
    if (mount("tmpfs", carpeta.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=65536,mode=0750") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << "); the full log disk is not tested";
    struct Desmonta {
        std::string carpeta;
        ~Desmonta() { umount2(carpeta.c_str(), MNT_DETACH); }
    } desmonta{carpeta};

    ASSERT_TRUE(service->Start());
    const int fd = ConnectTo(service->Address(), 50003);
    ASSERT_GE(fd, 0);
    const auto tamano = [&] {
        std::error_code ec;
        return static_cast<std::size_t>(std::filesystem::file_size(service->LogPath(), ec));
    };

    // Whatever room is left goes to a file of the test's own, to the last byte.
    const std::string relleno = carpeta + "/relleno";
    {
        const int r = open(relleno.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(r, 0);
        const std::string bloque(4096, 'r');
        for (std::size_t n = bloque.size(); n > 0;)
            if (write(r, bloque.data(), n) <= 0) n /= 2;
        close(r);
    }
    const std::size_t lleno = tamano();
    // Lines that cannot be converted: each writes one log line; the log's last page takes a few.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendAll(fd, "lleno" + std::to_string(i) + "\n"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::cout << "  log with the disk full: " << lleno << " -> " << tamano() << " bytes\n";
    EXPECT_EQ(tamano() % 500, 0u);
    EXPECT_LT(tamano(), lleno + 20 * 500) << "the disk was not full";

    std::filesystem::remove(relleno);
    const std::size_t desde = tamano() / 500;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(SendAll(fd, "libre" + std::to_string(i) + "\n"));
    EXPECT_TRUE(WaitFor([&] { return tamano() >= (desde + 10) * 500; }, std::chrono::seconds(20)));
    EXPECT_EQ(service->Stop(), 0);
    close(fd);

    const std::string bytes = ReadFile(service->LogPath());
    ASSERT_EQ(bytes.size() % 500, 0u) << bytes.size() << " bytes";
    for (std::size_t i = 0; i < bytes.size(); i += 500) {
        EXPECT_EQ(bytes.substr(i + 498, 2), "\r\n") << "line " << i / 500;
        EXPECT_EQ(bytes.substr(i, 498).find('\n'), std::string::npos) << "line " << i / 500;
    }
    const auto lineas = service->Log(desde);
    for (int i = 0; i < 10; ++i) {
        const std::string texto = "libre" + std::to_string(i);
        EXPECT_EQ(std::count(lineas.begin(), lineas.end(),
                             LogLine{0, "IdTCPServer: Copia " + texto + ": '" + texto + "' is not a valid integer value"}),
                  1)
            << texto;
    }
}
