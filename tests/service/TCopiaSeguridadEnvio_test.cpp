// Compression of a backup file and its upload to the real FTP test server.
#include "TCopiaSeguridad.h"
#include "uEncryptedZipFile.h"

#include "indy/CurlSession.h"
#include "rtl/Streams.h"
#include "support/FtpTestServer.h"
#include "support/MixedData.h"
#include "support/Sandbox.h"
#include "support/SyscallFaults.h"
#include "support/ZipHeaderRule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using testing_support::ReadFile;
using testing_support::Run;
using testing_support::WriteFile;

namespace {

std::string uu(const std::string &plain) { return indy::TIdEncoderUUE().EncodeString(plain); }

// Bytes with every value and some structure, like a backup's pages.
std::string contenidoCopia()
{
    std::string bytes;
    for (int i = 0; i < 50000; ++i) bytes += "registro " + std::to_string(i) + '\0' + static_cast<char>(i & 0xFF);
    return bytes;
}

// What Python's zipfile makes of the archive: "<encrypted flag> <name> <bytes>" or the error.
std::string pythonLee(const std::string &zip, const std::string &password)
{
    std::string out;
    Run("/usr/bin/python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "i = z.infolist()[0]\n"
        "pwd = sys.argv[2].encode('cp1252') if sys.argv[2] else None\n"
        "try:\n"
        "    data = z.read(i, pwd=pwd)\n"
        "    print(i.flag_bits & 1, i.filename, len(data), i.compress_type)\n"
        "except Exception as e:\n"
        "    print('error', type(e).__name__)\n\" '" + zip + "' '" + password + "'",
        &out);
    return out;
}

} // namespace

// Within the file name only: the zip stays in the backup's folder, whatever that is called.
TEST(RutaZip, DropsEveryOccurrenceOfTheExtensionFromTheFileName)
{
    const std::pair<std::string, std::string> casos[] = {
        {"/srv/copias/EMPRESA.20250131.221500.FBK", "/srv/copias/EMPRESA.20250131.221500.zip"},
        {"/srv/A.FBK/B.FBK", "/srv/A.FBK/B.zip"},
        {"/srv/z.FBK/EMPRESA.FBK.20250131.221500.FBK", "/srv/z.FBK/EMPRESA.20250131.221500.zip"},
        {"EMPRESA.20250131.221500.FBK", "EMPRESA.20250131.221500.zip"},
        {"/srv/copias/EMPRESA", "/srv/copias/EMPRESA.zip"},
        {"/srv/copias.v2/EMPRESA", "/srv/copias.v2/EMPRESA.zip"},
        {"/srv/x.fbk/EMPRESA.FBK", "/srv/x.fbk/EMPRESA.zip"}, // case-sensitive
    };
    for (const auto &[fichero, zip] : casos) EXPECT_EQ(RutaZip(fichero), zip) << fichero;
}

class ComprimirTest : public SandboxedTest {};

TEST_F(ComprimirTest, PlainAndEncryptedEntriesReplacingAnExistingZip)
{
    const std::string copia = sandbox + "/EMPRESA.20250131.221500.FBK";
    const std::string zip = sandbox + "/EMPRESA.20250131.221500.zip";
    const std::string datos = contenidoCopia();
    WriteFile(copia, datos);
    WriteFile(zip, "not a zip; must be replaced, not appended to");

    TCopiaSeguridad sinClave;
    sinClave.Comprimir(copia, false);
    EXPECT_EQ(pythonLee(zip, ""), "0 EMPRESA.20250131.221500.FBK " + std::to_string(datos.size()) + " 8\n");
    EXPECT_TRUE(std::filesystem::exists(copia));

    TCopiaSeguridad conClave;
    conClave.PASS_COMPRIMIR = "contraseña";
    conClave.Comprimir(copia, true);
    EXPECT_EQ(pythonLee(zip, "contraseña"), "1 EMPRESA.20250131.221500.FBK " + std::to_string(datos.size()) + " 8\n");
    EXPECT_EQ(pythonLee(zip, "otra"), "error RuntimeError\n");
    EXPECT_FALSE(std::filesystem::exists(copia)) << "deleted once the zip was written";

    std::string listado;
    EXPECT_EQ(testing_support::Run("unzip -Z1 '" + zip + "'", &listado), 0);
    EXPECT_EQ(listado, "EMPRESA.20250131.221500.FBK\n");
}

TEST_F(ComprimirTest, AFailureKeepsTheSource)
{
    // A folder in the zip's place: the zip cannot be put there.
    std::filesystem::create_directory(sandbox + "/EMPRESA.zip");
    const std::string copia = sandbox + "/EMPRESA.FBK";
    WriteFile(copia, "datos");
    TCopiaSeguridad job;
    EXPECT_ANY_THROW(job.Comprimir(copia, true));
    EXPECT_EQ(ReadFile(copia), "datos");
}

TEST_F(ComprimirTest, LinksInTheSharedFolderAreNeverFollowed)
{
    const std::string copia = sandbox + "/EMPRESA.FBK";
    const std::string zip = sandbox + "/EMPRESA.zip";
    WriteFile(sandbox + "/victima", "must stay");
    WriteFile(sandbox + "/secreto", "must not be zipped");
    WriteFile(copia, contenidoCopia());

    // A link planted at the zip's name is replaced by the zip, not written through.
    std::filesystem::create_symlink(sandbox + "/victima", zip);
    TCopiaSeguridad job;
    job.Comprimir(copia, false);
    EXPECT_FALSE(std::filesystem::is_symlink(zip));
    EXPECT_EQ(ReadFile(sandbox + "/victima"), "must stay");
    EXPECT_EQ(pythonLee(zip, ""), "0 EMPRESA.FBK " + std::to_string(contenidoCopia().size()) + " 8\n");

    // A backup file replaced by a link is refused, and the link is not deleted.
    std::filesystem::remove(copia);
    std::filesystem::create_symlink(sandbox + "/secreto", copia);
    std::filesystem::remove(zip);
    EXPECT_THROW(job.Comprimir(copia, true), rtl::EFOpenError);
    EXPECT_TRUE(std::filesystem::is_symlink(copia));
    EXPECT_FALSE(std::filesystem::exists(zip)) << "no zip of the link's target";
}

TEST_F(ComprimirTest, WriteErrorsAtSyncOrCloseKeepTheSourceAndLeaveNoZip)
{
    const std::string copia = sandbox + "/EMPRESA.FBK";
    const std::string zip = sandbox + "/EMPRESA.zip";
    WriteFile(copia, "datos");
    for (const bool atClose : {false, true}) {
        SCOPED_TRACE(atClose ? "close" : "fdatasync");
        if (atClose)
            testing_support::SyscallFaults::FailNextClose(".EMPRESA.zip.", EIO);
        else
            testing_support::SyscallFaults::FailNextFdatasync(".EMPRESA.zip.", EIO);
        TCopiaSeguridad job;
        EXPECT_THROW(job.Comprimir(copia, true), rtl::EWriteError);
        EXPECT_EQ(ReadFile(copia), "datos");
        EXPECT_FALSE(std::filesystem::exists(zip));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox), std::filesystem::directory_iterator()), 1)
            << "no temporary file left";
    }
    testing_support::SyscallFaults::Reset();
}

// A backup that a slow writer (standing in for the server) writes while its zip follows it.
class ZipEnCursoTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        copia = sandbox + "/EMPRESA.20250131.221500.FBK";
        zip = sandbox + "/EMPRESA.20250131.221500.zip";
        fd = open(copia.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        ASSERT_GE(fd, 0);
        datos = testing_support::MixedData(3 * 1048576 + 11, 5);
        TrasSeguirCopia = [this](std::int64_t leidos) {
            if (!escribiendo) return;
            if (primeraLectura == 0) primeraLectura = leidos;
            leidosMientras = std::max<std::int64_t>(leidosMientras, leidos);
        };
    }
    void TearDown() override
    {
        if (escritor.joinable()) escritor.join();
        TrasSeguirCopia = nullptr;
        if (fd >= 0) close(fd);
        SandboxedTest::TearDown();
    }

    // Writes datos in 64 KiB pieces, a millisecond apart, through a descriptor of its own; with
    // reescribe, then writes the first bytes over once the zip has read past them.
    void escribeDespacio(bool reescribe = false)
    {
        escribiendo = true;
        escritor = std::thread([this, reescribe] {
            const int w = open(copia.c_str(), O_WRONLY | O_CLOEXEC);
            for (std::size_t at = 0; at < datos.size(); at += 65536) {
                const std::size_t n = std::min<std::size_t>(65536, datos.size() - at);
                if (pwrite(w, datos.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (reescribe) {
                while (leidosMientras < static_cast<std::int64_t>(datos.size()) / 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                (void)!pwrite(w, "REESCRITO", 9, 0);
                datos.replace(0, 9, "REESCRITO");
            }
            close(w);
            escribiendo = false;
        });
    }
    void esperaAlEscritor() { escritor.join(); }

    // What the zip holds, read with our reader, after unzip and 7z have tested it.
    std::string contenidoZip(const std::string &clave)
    {
        std::string out;
        EXPECT_EQ(testing_support::Run("unzip -P '" + clave + "' -tq '" + zip + "' 2>&1", &out), 0) << out;
        EXPECT_EQ(testing_support::Run("7z t '-p" + clave + "' '" + zip + "' 2>&1", &out), 0) << out;
        TEncryptedZipFile z(clave);
        z.Open(zip, rtl::zmRead);
        flags = z.FileInfo(0).Flag;
        std::string bytes;
        z.Read(0, bytes);
        return bytes;
    }

    std::vector<std::string> enCarpeta()
    {
        std::vector<std::string> nombres;
        for (const auto &e : std::filesystem::directory_iterator(sandbox)) nombres.push_back(e.path().filename());
        std::sort(nombres.begin(), nombres.end());
        return nombres;
    }

    std::string copia, zip, datos;
    int fd = -1;
    std::thread escritor;
    std::atomic<bool> escribiendo{false};
    std::atomic<std::int64_t> primeraLectura{0}, leidosMientras{0}; // read while the writer wrote
    std::uint16_t flags = 0;
};

TEST_F(ZipEnCursoTest, TheZipFollowsASlowWriterAndHoldsItsBytes)
{
    // The zip reads a first piece while the writer writes, then falls behind until the writer
    // has ended: the rest is read once the end is reported.
    std::atomic<bool> terminando{false};
    TrasSeguirCopia = [&](std::int64_t leidos) {
        if (primeraLectura != 0) return;
        if (escribiendo) primeraLectura = leidos;
        while (!terminando) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    TCopiaSeguridad job;
    job.PASS_COMPRIMIR = "Clave.2025";
    ZipEnCurso enCurso(copia, fd, job.PASS_COMPRIMIR, static_cast<std::int64_t>(datos.size()));
    escribeDespacio();
    esperaAlEscritor();
    EXPECT_GT(primeraLectura, 0) << "read while the writer was still writing";
    EXPECT_LT(primeraLectura, static_cast<std::int64_t>(datos.size()) / 2);
    terminando = true;
    job.Comprimir(copia, true, &enCurso);
    EXPECT_EQ(enCarpeta(), std::vector<std::string>{"EMPRESA.20250131.221500.zip"});
    EXPECT_EQ(contenidoZip("Clave.2025"), datos);
    EXPECT_EQ(flags & 0x0009, 0x0001) << "encrypted, no data descriptor";
    EXPECT_EQ(testing_support::ZipHeaderRule(zip, "Clave.2025"), "ok");
    ASSERT_NE(job.zipEscrito(zip), nullptr);
    EXPECT_EQ(job.zipEscrito(zip)->size, static_cast<std::int64_t>(std::filesystem::file_size(zip)));
}

TEST_F(ZipEnCursoTest, BytesWrittenOverBehindTheZipFailTheStepAndNothingIsZipped)
{
    TCopiaSeguridad job;
    job.PASS_COMPRIMIR = "clave";
    ZipEnCurso enCurso(copia, fd, job.PASS_COMPRIMIR, static_cast<std::int64_t>(datos.size()));
    escribeDespacio(true);
    esperaAlEscritor();
    EXPECT_THROW(job.Comprimir(copia, true, &enCurso), ECopiaCambiada);
    EXPECT_EQ(enCarpeta(), std::vector<std::string>{"EMPRESA.20250131.221500.FBK"}) << "no zip, the backup kept";
    EXPECT_EQ(job.zipEscrito(zip), nullptr);
}

// Any other failure of the zip that followed (here: it could not be begun, the descriptor
// being no file) lets the finished file be zipped afterwards.
TEST_F(ZipEnCursoTest, AZipThatCouldNotFollowLeavesTheFinishedFileToBeZipped)
{
    TCopiaSeguridad job;
    job.PASS_COMPRIMIR = "clave";
    ZipEnCurso enCurso(copia, -1, job.PASS_COMPRIMIR, static_cast<std::int64_t>(datos.size()));
    escribeDespacio();
    esperaAlEscritor();
    job.Comprimir(copia, true, &enCurso);
    EXPECT_EQ(enCarpeta(), std::vector<std::string>{"EMPRESA.20250131.221500.zip"});
    EXPECT_EQ(contenidoZip("clave"), datos);
}

// The backup's disk fills up while the zip follows the writer: the zip's failed write gives
// its room back at once, and the writer (the server) finishes its file. A writer that finds
// no room tries its piece once more after 50 ms, so only a zip that keeps its room fails it.
TEST_F(ZipEnCursoTest, AZipOutOfRoomGivesItBackToTheWriterAtOnce)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
    datos = testing_support::MixedData(16 * 1048576, 5); // its zip outgrows the spare room long before its end
    const std::string disco = sandbox + "/disco";
    std::filesystem::create_directories(disco);
    ASSERT_EQ(mount("tmpfs", disco.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    ("size=" + std::to_string(datos.size() + 256 * 1024)).c_str()),
              0)
        << std::strerror(errno);
    struct Desmonta {
        std::string carpeta;
        ~Desmonta() { umount2(carpeta.c_str(), MNT_DETACH); }
    } desmonta{disco};
    close(fd);
    copia = disco + "/EMPRESA.20250131.221500.FBK";
    fd = open(copia.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);

    TCopiaSeguridad job;
    job.PASS_COMPRIMIR = "clave";
    ZipEnCurso enCurso(copia, fd, job.PASS_COMPRIMIR, static_cast<std::int64_t>(datos.size()));
    std::atomic<bool> sinSitio{false};
    std::thread escribe([&] {
        const int w = open(copia.c_str(), O_WRONLY | O_CLOEXEC);
        for (std::size_t at = 0; at < datos.size(); at += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, datos.size() - at);
            if (pwrite(w, datos.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n)) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (pwrite(w, datos.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                sinSitio = true;
                break;
            }
        }
        close(w);
    });
    escribe.join();
    EXPECT_FALSE(sinSitio) << "the zip kept the room the writer needed";
    // Its room was given back at once; the file itself goes once its thread sees the failure.
    std::vector<std::string> enDisco;
    for (int i = 0; i < 5000; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        enDisco.clear();
        for (const auto &e : std::filesystem::directory_iterator(disco)) enDisco.push_back(e.path().filename());
        if (enDisco.size() == 1) break;
    }
    EXPECT_EQ(enDisco, std::vector<std::string>{"EMPRESA.20250131.221500.FBK"}) << "the zip went when it ran out of room";
    EXPECT_EQ(ReadFile(copia), datos);
    EXPECT_THROW(job.Comprimir(copia, true, &enCurso), rtl::EStreamError) << "no room for the zip made afterwards";
    EXPECT_EQ(ReadFile(copia), datos) << "the backup kept";
}

TEST_F(ZipEnCursoTest, AZipGivenUpInTheMiddleLeavesNothing)
{
    {
        ZipEnCurso enCurso(copia, fd, "clave", static_cast<std::int64_t>(datos.size()));
        escribeDespacio();
        while (leidosMientras == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } // the backup failed or the service stopped: the run drops its zip
    EXPECT_TRUE(escribiendo) << "given up while the writer still wrote";
    esperaAlEscritor();
    EXPECT_EQ(enCarpeta(), std::vector<std::string>{"EMPRESA.20250131.221500.FBK"});
}

class SubirFTPTest : public FtpServerTest {
protected:
    TCopiaSeguridad job(const std::string &user)
    {
        TCopiaSeguridad j;
        j.FTP_HOST = server.host;
        j.FTP_USER = user;
        j.FTP_PASS = uu(server.password);
        j.FTP_PORT = 2121; // stored ports are not applied: uploads go to port 21
        return j;
    }

    std::string zipLocal(const std::string &name)
    {
        const std::string path = sandbox + "/" + name;
        WriteFile(path, contenidoCopia());
        return path;
    }
};

TEST_F(SubirFTPTest, PlainUploadInActiveModeEvenWhenOptsIsRefused)
{
    for (const auto &[user, home] : {std::pair{server.user, server.home}, std::pair{server.userNoOpts, server.homeNoOpts}}) {
        SCOPED_TRACE(user);
        const std::string name = UniqueName(user);
        const std::string local = zipLocal(name);
        indy::TIdFTP ftp;
        TCopiaSeguridad j = job(user);
        j.SubirFTP(&ftp, local);
        EXPECT_FALSE(ftp.Connected());
        EXPECT_EQ(ReadFile(home + "/" + name), ReadFile(local));
        const auto comandos = server.SessionCommands("STOR " + name);
        ASSERT_FALSE(comandos.empty());
        EXPECT_NE(std::find(comandos.begin(), comandos.end(), "OPTS UTF8 ON"), comandos.end());
        EXPECT_NE(std::find(comandos.begin(), comandos.end(), "TYPE I"), comandos.end());
        EXPECT_TRUE(std::any_of(comandos.begin(), comandos.end(), [](const std::string &c) { return c.rfind("PORT", 0) == 0 || c.rfind("EPRT", 0) == 0; }))
            << "active mode";
    }
}

TEST_F(SubirFTPTest, SecureUploadIsPassiveWithOrWithoutTls)
{
    net::SetCAFile(server.caFile);
    struct Caso {
        bool tls, pasivo;
    };
    for (const Caso c : {Caso{true, false}, Caso{false, true}}) {
        SCOPED_TRACE(c.tls ? "tls" : "clear");
        const std::string name = UniqueName(c.tls ? "tls" : "clear");
        const std::string local = zipLocal(name);
        TCopiaSeguridad j = job(server.user);
        j.FTP_TLS = c.tls;
        j.FTP_PASIVO = c.pasivo;
        j.SubirFTPSeguro(local);
        EXPECT_EQ(ReadFile(server.home + "/" + name), ReadFile(local));
        const auto comandos = server.SessionCommands("STOR " + name);
        // PROT P follows a successful AUTH TLS (the server logs AUTH before the login's session).
        EXPECT_EQ(std::find(comandos.begin(), comandos.end(), "PROT P") != comandos.end(), c.tls);
        EXPECT_TRUE(std::any_of(comandos.begin(), comandos.end(), [](const std::string &x) { return x == "PASV" || x == "EPSV"; }))
            << "passive mode";
    }
    net::SetCAFile("");
}

TEST_F(SubirFTPTest, SecureUploadFailuresCarryTheirTexts)
{
    TCopiaSeguridad malaClave = job(server.user);
    malaClave.FTP_PASS = uu("no es la clave");
    try {
        malaClave.SubirFTPSeguro(zipLocal(UniqueName("login")));
        FAIL() << "no exception";
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Imposible conectar al FTP (CK): ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("530"), std::string::npos) << e.what();
    }
    try {
        job(server.user).SubirFTPSeguro(sandbox + "/no-existe.zip");
        FAIL() << "no exception";
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error al subir el fichero al FTP (CK): ", 0), 0u) << e.what();
    }
}
