// The backup run end to end: the real local server writes the backup of a database holding
// the application's "CONFIG" table, the share copy, the zip and the uploads to the real FTP
// server; each run is recorded as the job road records it.
#include "win32/shlobj.h"
#include "support/BackupJobFixture.h"
#include "support/TinyFtpServer.h"
#include "support/ZipHeaderRule.h"

#include "DestinationFolder.h"

#include "ibx/IBServices.h"
#include "rtl/Zip.h"
#include "indy/IdHTTP.h"
#include "rest/RESTClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The folder's entries by name.
std::vector<std::string> contenido(const std::string &carpeta)
{
    std::vector<std::string> nombres;
    if (!fs::exists(carpeta)) return nombres;
    for (const auto &e : fs::directory_iterator(carpeta)) nombres.push_back(e.path().filename().string());
    std::sort(nombres.begin(), nombres.end());
    return nombres;
}

// What Python's zipfile reads in the zip: "<entry name> <size>" or the error.
std::string entradaZip(const std::string &zip, const std::string &password = "")
{
    std::string out;
    RunPython("import sys, zipfile\n"
              "z = zipfile.ZipFile('" + zip + "')\n"
              "i = z.infolist()[0]\n"
              "print(i.filename, len(z.read(i, pwd=" + (password.empty() ? std::string("None") : "b'" + password + "'") + ")))\n",
              &out);
    return out;
}

std::string tamano(const std::string &fichero) { return std::to_string(fs::file_size(fichero)); }

std::string sha256(const std::string &fichero)
{
    std::string out;
    Run("sha256sum '" + fichero + "'", &out);
    return out.substr(0, 64);
}


// Runs accion in a child process as the account uid (its own group only), as a local user
// would; true when accion returned true there.
bool comoUsuario(uid_t uid, gid_t gid, const std::function<bool()> &accion)
{
    const pid_t hijo = fork();
    if (hijo == 0) {
        const bool ok = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && accion();
        _exit(ok ? 0 : 1);
    }
    int estado = 0;
    return hijo > 0 && waitpid(hijo, &estado, 0) == hijo && WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}

// An access ACL giving the user uid write access to a folder (owner rwx, group and others
// r-x), written as the kernel's xattr: version 2, then (tag, permissions, id) entries.
bool aclEscrituraPara(const std::string &carpeta, uid_t uid)
{
    std::string acl;
    auto u16 = [&](unsigned v) { acl += char(v & 0xFF), acl += char(v >> 8 & 0xFF); };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
    u32(2);
    const unsigned entradas[][3] = {{0x01, 7, 0xFFFFFFFFu}, {0x02, 7, uid}, {0x04, 5, 0xFFFFFFFFu}, {0x10, 7, 0xFFFFFFFFu}, {0x20, 5, 0xFFFFFFFFu}};
    for (const auto &e : entradas) u16(e[0]), u16(e[1]), u32(e[2]);
    return setxattr(carpeta.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// Two threads meet here: each waits (up to 20 s) until both arrived.
class Encuentro {
public:
    void llega()
    {
        std::unique_lock lock(m_);
        ++llegados_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return llegados_ >= 2; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int llegados_ = 0;
};

struct stat estadoDe(const std::string &ruta)
{
    struct stat st {};
    lstat(ruta.c_str(), &st);
    return st;
}

class RealizarCopiaTest : public BackupJobTest {
protected:
    void SetUp() override
    {
        BackupJobTest::SetUp();
        request.Client = &client;
    }
    void TearDown() override
    {
        AntesDeSubirZip = nullptr;
        AntesDeComprobarNombre = nullptr;
        AntesDelBackup = nullptr;
        TrasSeguirCopia = nullptr;
        TrasElBackup = nullptr;
        TrasCrearCarpeta = nullptr;
        BackupJobTest::TearDown();
    }

    // The road: load, run, record (and, with retener, retention).
    int corre(const Trabajo &t, std::string *nombre = nullptr, std::string *gdriveId = nullptr, bool retener = false)
    {
        auto copia = carga(t.id);
        const int r = copia->RealizarCopia(nullptr, &request, &client, &http, FRespaldoData->IBQuery1);
        copia->RegistrarCopia(FRespaldoData->IBQuery1, r);
        if (retener) {
            indy::TIdFTP ftp;
            copia->ComprobarCopiasAMantener(FRespaldoData->IBQuery1, &request, &client, &http, &ftp);
        }
        if (nombre) *nombre = copia->NOMBRE_ARCHIVO;
        if (gdriveId) *gdriveId = copia->GDRIVE_ID;
        return r;
    }

    // The road on a configuration connection of its own, as the service runs each job, for
    // runs on several threads at once.
    int correAparte(int id, std::string *nombre)
    {
        ibx::TIBDatabase bd;
        bd.DatabaseName = FRespaldoData->NombreConexion(FRespaldoData->RutaBD());
        bd.Params.Add("user_name=SYSDBA");
        bd.Params.Add("password=" + FRespaldoData->PasswordBD);
        ibx::TIBTransaction tr;
        tr.Params.Add("read_committed");
        tr.Params.Add("rec_version");
        tr.Params.Add("nowait");
        tr.SetDefaultDatabase(&bd);
        bd.SetDefaultTransaction(&tr);
        bd.Open();
        ibx::TIBQuery q;
        q.SetDatabase(&bd);
        q.SetTransaction(&tr);
        rest::TRESTClient cliente;
        rest::TRESTRequest peticion;
        peticion.Client = &cliente;
        indy::TIdHTTP h;
        TCopiaSeguridad copia;
        copia.SetID(id);
        copia.CargarRespaldo(&q);
        const int r = copia.RealizarCopia(nullptr, &peticion, &cliente, &h, &q);
        copia.RegistrarCopia(&q, r);
        *nombre = copia.NOMBRE_ARCHIVO;
        if (tr.InTransaction()) tr.Commit();
        bd.Close();
        return r;
    }

    // A job of bd, inserted, that keeps a zip with a password.
    Trabajo trabajoConClave(const TestDatabase &bd)
    {
        Trabajo t = trabajo();
        t.bdPath = bd.Path;
        t.comprimir = true;
        t.passZip = "Clave.2025";
        inserta(t);
        return t;
    }

    // The server restores backup into a new database at destino.
    static void restaura(const std::string &backup, const std::string &destino)
    {
        ibx::TIBRestoreService restore;
        restore.Params.Add("user_name=SYSDBA");
        restore.Params.Add("password=" + SysdbaPassword());
        restore.BackupFile.Add(backup);
        restore.DatabaseName.Add(destino);
        restore.Attach();
        restore.ServiceStart();
        while (!restore.Eof()) restore.GetNextLine();
        restore.Detach();
    }

    // A database whose backup takes the server a while: the shop's CONFIG and rows of numbers.
    static std::unique_ptr<TestDatabase> baseGrande(const std::string &ruta, int filas)
    {
        auto bd = std::make_unique<TestDatabase>(ruta, kFuente);
        bd->Run("CREATE TABLE NUMEROS (A INTEGER, B VARCHAR(40));\nCOMMIT;\n");
        ibx::TIBSQL sql;
        sql.SetDatabase(&bd->Db);
        sql.SetTransaction(&bd->Tr);
        sql.ParamCheck = false; // ":i" is the block's variable
        sql.SQL.Add("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(filas) +
                    ") DO BEGIN INSERT INTO NUMEROS VALUES (:i, UUID_TO_CHAR(GEN_UUID())); i = i + 1; END END");
        bd->Tr.StartTransaction();
        sql.ExecQuery();
        bd->Tr.Commit();
        return bd;
    }

    rest::TRESTClient client;
    rest::TRESTRequest request;
    indy::TIdHTTP http;
    std::string staging() const { return ProcessSandbox() + "/staging"; }
};

} // namespace

TEST(BackupFileName, NameWithoutExtensionAndTheRunsTime)
{
    const std::time_t t = horaLocal(2025, 1, 31, 22, 15, 0);
    const std::pair<const char *, const char *> casos[] = {
        {"/srv/datos/EMPRESA.FDB", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA.FDB.FDB", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos.v2/EMPRESA", "EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA.fdb.FDB", "EMPRESA.fdb.20250131.221500.FBK"}, // case-sensitive
        {"localhost:/srv/datos/EMPRESA.FDB", "EMPRESA.20250131.221500.FBK"},
        {"", ".20250131.221500.FBK"},
    };
    for (const auto &[ruta, nombre] : casos) EXPECT_EQ(backupFileName(ruta, t), nombre) << ruta;
    EXPECT_EQ(backupFileName("/d/B.FDB", horaLocal(2025, 3, 4, 5, 6, 7)), "B.20250304.050607.FBK");
}

TEST_F(RealizarCopiaTest, ShareCopyHoldsARestorableBackupAndTheOptionIsBackOn)
{
    Trabajo t = trabajo();
    t.unc = true;
    t.bdPath = "\"" + fuente->Path + "\""; // quotes are dropped before any test
    inserta(t);
    std::string nombre;
    ASSERT_EQ(corre(t, &nombre), 0) << ::testing::PrintToString(logNuevo());

    EXPECT_EQ(nombre.substr(0, 8), "EMPRESA.");
    EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre});
    EXPECT_EQ(contenido(staging()), std::vector<std::string>{}) << "the staging copy goes once it is on the share";
    EXPECT_EQ(fuente->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "N"}}));
    EXPECT_EQ(filas("SELECT CON_ERRORES, ULTIMA_COPIA IS NOT NULL FROM RESPALDO WHERE ID = " + std::to_string(t.id)),
              (std::vector<std::vector<std::string>>{{"N", "True"}}));
    EXPECT_EQ(logNuevo(), std::vector<LineaLog>{});

    // The copy on the share restores to the source's rows.
    const std::string restaurada = carpetaFuente + "/RESTAURADA.FDB";
    restaura(copias + "/" + nombre, restaurada);
    TestDatabase copia(restaurada, "", false);
    EXPECT_EQ(copia.Value("SELECT LIST(OPTIONNAME || '=' || OPTIONVALUE) FROM (SELECT * FROM CONFIG ORDER BY OPTIONNAME)"),
              "ChannelManagerActivo=FALSE,Empresa=Ferreteria");
}

// The server's backup of a larger database with a zip password: the zip reads the backup while
// the server writes it, and what it holds is a whole backup that restores to the rows.
TEST_F(RealizarCopiaTest, TheZipFollowsTheServerWhileItWritesTheBackup)
{
    auto grande = baseGrande(carpetaFuente + "/GRANDE.FDB", 300000);
    const Trabajo t = trabajoConClave(*grande);
    std::atomic<std::int64_t> primera{0};
    TrasSeguirCopia = [&](std::int64_t leidos) {
        if (primera == 0) primera = leidos;
    };
    std::string nombre;
    ASSERT_EQ(corre(t, &nombre), 0) << ::testing::PrintToString(logNuevo());
    TrasSeguirCopia = nullptr;
    const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
    EXPECT_EQ(contenido(copias), std::vector<std::string>{zip});

    std::string out;
    EXPECT_EQ(testing_support::Run("unzip -P Clave.2025 -tq '" + copias + "/" + zip + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(testing_support::Run("7z t -pClave.2025 '" + copias + "/" + zip + "' 2>&1", &out), 0) << out;
    rtl::TZipFile leido;
    leido.Open(copias + "/" + zip, rtl::zmRead);
    const rtl::TZipHeader entrada = leido.FileInfo(0);
    leido.Close();
    EXPECT_EQ(entrada.FileName, nombre);
    EXPECT_EQ(entrada.Flag & 0x0009, 0x0001) << "encrypted, no data descriptor";
    EXPECT_EQ(testing_support::ZipHeaderRule(copias + "/" + zip, "Clave.2025"), "ok");
    EXPECT_GT(primera, 0);
    EXPECT_LT(primera, static_cast<std::int64_t>(entrada.UncompressedSize) / 2)
        << "the zip's first read found only part of the backup: the server was still writing";

    // What the zip holds restores to the source's rows.
    const std::string extraida = carpetaFuente + "/extraida";
    ASSERT_EQ(testing_support::Run("unzip -P Clave.2025 -q -o '" + copias + "/" + zip + "' -d '" + extraida + "' 2>&1",
                                   &out),
              0)
        << out;
    ShareWithServer(extraida);
    const std::string restaurada = carpetaFuente + "/GRANDE.RESTAURADA.FDB";
    restaura(extraida + "/" + nombre, restaurada);
    TestDatabase copia(restaurada, "", false);
    EXPECT_EQ(copia.Value("SELECT COUNT(*) || '/' || SUM(A) FROM NUMEROS"), "300000/44999850000");
    fs::remove_all(extraida);
}

// The server's backup fails half-way (its attachment is shut down once the zip has read a
// first piece): the run fails as before and leaves neither the backup nor any zip.
TEST_F(RealizarCopiaTest, AServerBackupFailingHalfWayLeavesNoZip)
{
    auto grande = baseGrande(carpetaFuente + "/GRANDE.FDB", 300000);
    const Trabajo t = trabajoConClave(*grande);
    std::atomic<bool> cortada{false};
    TrasSeguirCopia = [&](std::int64_t) {
        if (cortada.exchange(true)) return;
        // The server's own attachment for the backup is the one without a client process.
        TestDatabase otra(grande->Path, "", false);
        otra.Run("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION"
                 " AND MON$SYSTEM_FLAG = 0 AND MON$REMOTE_PROCESS IS NULL;\n");
    };
    std::string nombre;
    EXPECT_EQ(corre(t, &nombre), -1);
    TrasSeguirCopia = nullptr;
    EXPECT_TRUE(cortada);
    EXPECT_EQ(contenido(copias), std::vector<std::string>{});
    EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
    EXPECT_EQ(grande->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
}

// Each way a run fails: its result, its log line, what it leaves on disk, and its record.
TEST_F(RealizarCopiaTest, FailureTable)
{
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 1, 31, 22, 15, 0);
    reloj.instala();
    const std::string nombre = "EMPRESA.20250131.221500.FBK";
    const std::string kBdAusente = "No se encuentra el fichero de la base de datos para realizar el backup.";
    struct Caso {
        const char *donde;
        std::function<void(Trabajo &)> prepara;
        std::string log;
        std::vector<std::string> enDestino, enStaging;
    };
    const std::vector<Caso> casos = {
        {"share folder missing", [&](Trabajo &t) { t.unc = true, t.destino = sandbox + "/recurso"; }, "", {}, {}},
        {"destination empty", [](Trabajo &t) { t.destino = ""; }, "", {}, {}},
        {"database file missing", [&](Trabajo &t) { t.bdPath = sandbox + "/otra/EMPRESA.FDB"; }, kBdAusente, {}, {}},
        {"server:path", [](Trabajo &t) { t.bdPath = "localhost:" + t.bdPath; }, kBdAusente, {}, {}},
        {"not a database",
         [&](Trabajo &t) {
             WriteFile(sandbox + "/EMPRESA.FDB", "no es una base de datos");
             t.bdPath = sandbox + "/EMPRESA.FDB";
         },
         "", {}, {}},
        {"server cannot write the destination",
         [&](Trabajo &t) {
             t.destino = sandbox + "/solo-root";
             fs::create_directory(t.destino);
             chmod(t.destino.c_str(), 0700);
         },
         "", {}, {}},
        {"share copy fails",
         [&](Trabajo &t) {
             t.unc = true;
             fs::create_directory(copias + "/" + nombre); // a folder where the file goes
         },
         "", {nombre}, {nombre}},
        {"zip fails",
         [&](Trabajo &t) {
             t.comprimir = true;
             t.ftp = true, t.ftpHost = "127.0.0.1", t.ftpUser = "nadie";
             fs::create_directory(copias + "/EMPRESA.20250131.221500.zip");
         },
         "", {nombre, "EMPRESA.20250131.221500.zip"}, {}},
        {"FTP upload fails",
         [&](Trabajo &t) {
             t.ftp = true, t.ftpHost = "127.0.0.1", t.ftpUser = "nadie", t.ftpPass = "mala";
         },
         "", {nombre, "EMPRESA.20250131.221500.zip"}, {}},
        {"drive without authorization code", [](Trabajo &t) { t.gdrive = true; }, "", {nombre}, {}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.donde);
        fs::remove_all(copias);
        ShareWithServer(copias);
        fs::remove_all(staging());
        // A fresh destination: names are unique per destination, across jobs.
        configuracion->Run("DELETE FROM HISTORIAL_RESPALDO;\n");
        inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
        Trabajo t = trabajo();
        c.prepara(t);
        inserta(t);
        std::string registrado;
        EXPECT_EQ(corre(t, &registrado), -1);
        EXPECT_EQ(registrado, nombre) << "named at the start of the run";
        const std::vector<LineaLog> esperado = c.log.empty() ? std::vector<LineaLog>{} : std::vector<LineaLog>{{0, c.log}};
        EXPECT_EQ(logNuevo(), esperado);
        if (t.destino == copias) {
            EXPECT_EQ(contenido(copias), c.enDestino);
        }
        EXPECT_EQ(contenido(staging()), c.enStaging);
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        EXPECT_EQ(filas("SELECT CON_ERRORES FROM RESPALDO WHERE ID = " + std::to_string(t.id))[0][0], "S");
        EXPECT_EQ(fuente->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    }
}

// Two runs of one job in the same second: the second takes the next second, so both get a
// name of their own and both are recorded, even when both fail before any backup.
TEST_F(RealizarCopiaTest, TwoEarlyFailuresInOneSecondAreBothRecorded)
{
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 8, 0, 59);
    reloj.instala();
    Trabajo t = trabajo();
    t.unc = true;
    t.destino = sandbox + "/recurso-ausente";
    inserta(t);
    std::string primero, segundo;
    EXPECT_EQ(corre(t, &primero), -1);
    EXPECT_EQ(corre(t, &segundo), -1);
    EXPECT_EQ(primero, "EMPRESA.20250601.080059.FBK");
    EXPECT_EQ(segundo, "EMPRESA.20250601.080100.FBK");
    EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{primero, "S"}, {segundo, "S"}}));

    // Another job in the same second, into no destination, keeps the second.
    Trabajo otro = trabajo();
    otro.destino = "";
    inserta(otro);
    std::string delOtro;
    EXPECT_EQ(corre(otro, &delOtro), -1);
    EXPECT_EQ(delOtro, primero);
}

TEST_F(RealizarCopiaTest, ANameLeftOnDiskByAnEarlierProcessIsNotTakenAgain)
{
    // A run killed and restarted within one second: its backup is still in the staging
    // folder, so the new run takes the next second instead of overwriting it.
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 8, 0, 59);
    reloj.instala();
    Trabajo t = trabajo();
    t.unc = true;
    t.destino = sandbox + "/recurso-ausente";
    inserta(t);
    std::filesystem::create_directories(win32::StagingFolder());
    const std::string anterior = win32::StagingFolder() + "/EMPRESA.20250601.080059.FBK";
    WriteFile(anterior, "copia anterior");
    std::string nombre;
    EXPECT_EQ(corre(t, &nombre), -1);
    EXPECT_EQ(nombre, "EMPRESA.20250601.080100.FBK");
    EXPECT_EQ(ReadFile(anterior), "copia anterior");
}

class RealizarCopiaFtpTest : public RealizarCopiaTest {
protected:
    void SetUp() override
    {
        RealizarCopiaTest::SetUp();
        auto found = FtpTestServer::Find();
        ASSERT_TRUE(found) << "FTP test server not set up: run 'bash scripts/ftp-server start' as root";
        server = *found;
        ASSERT_TRUE(server.Answers());
        net::SetCAFile(server.caFile);
        // Test processes run side by side and upload into one FTP account: a second of this
        // process's own keeps the names apart.
        reloj.ahora = horaLocal(2030, 1, 1, 0, 0, 0) + getpid();
        reloj.instala();
    }
    FtpTestServer server;
    RelojFijo reloj;
};

// What the zip that followed the server finds once the server has ended: a finished file that
// is not what it read (cut short behind it, as any member of group firebird can) fails the
// run with its line, and nothing is zipped or uploaded; a read error of the zip's own is named
// in the log, and the finished file is zipped and uploaded as before.
TEST_F(RealizarCopiaFtpTest, TheZipThatFollowedTheServerAtTheServersEnd)
{
    auto grande = baseGrande(carpetaFuente + "/GRANDE.FDB", 100000);
    for (const bool cortada : {true, false}) {
        SCOPED_TRACE(cortada ? "the finished file cut short" : "a read error of the zip");
        fs::remove_all(copias);
        ShareWithServer(copias);
        Trabajo t = trabajoFtp(server);
        t.bdPath = grande->Path;
        t.comprimir = true;
        t.passZip = "Clave.2025";
        inserta(t);
        std::atomic<std::int64_t> leidos{0};
        TrasSeguirCopia = [&](std::int64_t n) {
            if (!cortada) throw rtl::EReadError("unable to read the backup file: Input/output error");
            leidos = n;
        };
        TrasElBackup = [&](const std::string &backup) {
            if (!cortada) return;
            const auto entero = static_cast<std::int64_t>(fs::file_size(backup));
            for (int i = 0; i < 30000 && leidos < entero; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fs::resize_file(backup, static_cast<std::uintmax_t>(entero / 2));
        };
        const std::size_t lineasAntes = logNuevo().size();
        std::string nombre;
        const int r = corre(t, &nombre);
        TrasSeguirCopia = nullptr;
        TrasElBackup = nullptr;
        std::vector<LineaLog> lineas = logNuevo();
        lineas.erase(lineas.begin(), lineas.begin() + static_cast<std::ptrdiff_t>(lineasAntes));
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const std::string remoto = server.home + "/" + zip;
        if (cortada) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre}) << "the backup kept, no zip";
            EXPECT_FALSE(fs::exists(remoto)) << "nothing uploaded";
            EXPECT_EQ(lineas, (std::vector<LineaLog>{{0, "La copia de seguridad " + copias + "/" + nombre +
                                                                 " ha cambiado después de que el servidor la escribiera:"
                                                                 " no se comprime ni se sube"}}));
            EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(contenido(copias), std::vector<std::string>{zip});
            EXPECT_EQ(ReadFile(remoto), ReadFile(copias + "/" + zip));
            EXPECT_EQ(testing_support::ZipHeaderRule(copias + "/" + zip, "Clave.2025"), "ok");
            EXPECT_EQ(lineas, (std::vector<LineaLog>{{0, "Se descarta el zip hecho mientras el servidor escribía " +
                                                                 copias + "/" + zip +
                                                                 " (unable to read the backup file: Input/output error):"
                                                                 " se comprime la copia terminada"}}));
            fs::remove(remoto);
        }
    }
}

// Uploads always send the zip; a zip made only for an upload goes after it.
TEST_F(RealizarCopiaFtpTest, ZipAndUploadCombinations)
{
    struct Caso {
        const char *nombre;
        bool comprimir, tls, pasivo;
        const char *modo; // data connection the server saw
    };
    const Caso casos[] = {
        {"no zip kept, plain active", false, false, false, "PORT"},
        {"zip kept, TLS passive", true, true, false, "PASV"},
        {"zip kept, plain passive", true, false, true, "PASV"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        fs::remove_all(copias);
        ShareWithServer(copias);
        Trabajo t = trabajoFtp(server);
        t.comprimir = c.comprimir, t.tls = c.tls, t.pasivo = c.pasivo;
        t.passZip = c.comprimir ? "clave" : "";
        inserta(t);
        std::string nombre;
        ASSERT_EQ(corre(t, &nombre), 0) << ::testing::PrintToString(logNuevo());
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const std::string remoto = server.home + "/" + zip;
        if (c.comprimir) {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{zip}) << "only the zip stays";
            EXPECT_EQ(ReadFile(remoto), ReadFile(copias + "/" + zip));
            EXPECT_EQ(entradaZip(remoto, "clave").substr(0, nombre.size() + 1), nombre + " ");
        } else {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre}) << "the zip made for the upload is gone";
            EXPECT_EQ(entradaZip(remoto), nombre + " " + tamano(copias + "/" + nombre) + "\n");
        }
        const auto comandos = server.SessionCommands("STOR " + zip);
        EXPECT_TRUE(std::any_of(comandos.begin(), comandos.end(),
                                [&](const std::string &x) { return x.rfind(c.modo, 0) == 0 || x.rfind(c.modo[0] == 'P' && c.modo[1] == 'O' ? "EPRT" : "EPSV", 0) == 0; }))
            << ::testing::PrintToString(comandos);
        EXPECT_EQ(std::find(comandos.begin(), comandos.end(), "PROT P") != comandos.end(), c.tls);
        fs::remove(remoto);
    }
}

// Both uploads on: without a kept zip, one is made for each upload and goes after it; with
// one, both send that zip.
TEST_F(RealizarCopiaFtpTest, BothUploadsWithAndWithoutAKeptZip)
{
    CloudTestProvider &proveedor = usaNube();
    for (bool comprimir : {false, true}) {
        SCOPED_TRACE(comprimir ? "zip kept" : "no zip kept");
        fs::remove_all(copias);
        ShareWithServer(copias);
        proveedor.ClearRequests();
        Trabajo t = trabajoFtp(server);
        t.comprimir = comprimir;
        t.pasivo = comprimir; // plain passive, or plain active
        conNube(t);
        inserta(t);
        std::string nombre, gdriveId;
        ASSERT_EQ(corre(t, &nombre, &gdriveId), 0) << ::testing::PrintToString(logNuevo());
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const std::string remoto = server.home + "/" + zip;

        const auto subidas = proveedor.Requests(CloudEndpoint::Upload);
        ASSERT_EQ(subidas.size(), 1u);
        EXPECT_TRUE(subidas[0].bearerOk);
        EXPECT_EQ(proveedor.Requests(CloudEndpoint::Token).at(0).form.at("grant_type"), "refresh_token");
        const auto ficheros = proveedor.Files();
        ASSERT_EQ(ficheros.count(gdriveId), 1u);
        EXPECT_EQ(ficheros.at(gdriveId).title, zip);
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "N"}}));
        EXPECT_EQ(filas("SELECT GDRIVE_ID FROM HISTORIAL_RESPALDO WHERE ID = " + std::to_string(t.id))[0][0], gdriveId);
        if (comprimir) {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{zip});
            EXPECT_EQ(ficheros.at(gdriveId).sha256, sha256(copias + "/" + zip));
            EXPECT_EQ(sha256(remoto), sha256(copias + "/" + zip));
        } else {
            EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre}) << "each zip made for an upload is gone";
            EXPECT_EQ(entradaZip(remoto), nombre + " " + tamano(copias + "/" + nombre) + "\n");
            EXPECT_EQ(ficheros.at(gdriveId).size, subidas[0].bodySize);
        }
        fs::remove(remoto);
    }
}

// The cloud step's failures: the result, and whether the zip made for the upload stays.
TEST_F(RealizarCopiaFtpTest, CloudFailures)
{
    CloudTestProvider &proveedor = usaNube();
    struct Caso {
        const char *donde;
        std::function<void(Trabajo &)> prepara;
        bool zipQueda;
        size_t subidas;
        std::vector<LineaLog> log = {};
    };
    const std::vector<Caso> casos = {
        {"token refused",
         [&](Trabajo &) { proveedor.Queue(CloudEndpoint::Token, {400, R"({"error":"invalid_grant","error_description":"Bad"})"}); },
         true, 0},
        {"drive returns no id", [&](Trabajo &) { proveedor.Queue(CloudEndpoint::Upload, {200, "{}"}); }, false, 1},
        // The zip left by the failed FTP upload is made again for the cloud and goes after it.
        {"FTP fails, the cloud still runs",
         [&](Trabajo &t) {
             t.ftp = true, t.ftpHost = "127.0.0.2", t.ftpUser = server.user, t.ftpPass = server.password;
         },
         false, 1},
        // A token address in the clear: refused before the secret leaves, and logged.
        {"token address is plain HTTP",
         [&](Trabajo &) { SetGoogleHosts(proveedor.Url(), "http://127.0.0.1:1", "localhost"); }, true, 0,
         {{0, "La direcci\u00F3n de \"Google URL API\" no es https:// (http://127.0.0.1:1/oauth2/v3/token): no se "
              "env\u00EDa la petici\u00F3n"}}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.donde);
        SetGoogleHosts(proveedor.Url(), proveedor.Url(), "localhost");
        const size_t logAntes = logNuevo().size();
        fs::remove_all(copias);
        ShareWithServer(copias);
        proveedor.ClearRequests();
        Trabajo t = trabajo();
        conNube(t);
        c.prepara(t);
        inserta(t);
        std::string nombre, gdriveId;
        EXPECT_EQ(corre(t, &nombre, &gdriveId), -1);
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const std::vector<std::string> quedan = c.zipQueda ? std::vector<std::string>{nombre, zip} : std::vector<std::string>{nombre};
        EXPECT_EQ(contenido(copias), quedan);
        EXPECT_EQ(proveedor.Requests(CloudEndpoint::Upload).size(), c.subidas);
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        const auto log = logNuevo();
        EXPECT_EQ(std::vector<LineaLog>(log.begin() + static_cast<std::ptrdiff_t>(logAntes), log.end()), c.log);
    }
}

// A file put in the zip's place between the zip step and an upload (a link to a root-only
// file, or another file) is never sent: the run fails and is recorded so.
TEST_F(RealizarCopiaFtpTest, UploadsSendOnlyTheZipThatTheZipStepWrote)
{
    CloudTestProvider &proveedor = usaNube();
    // Both the FTP server's CA and the drive's.
    WriteFile(sandbox + "/ca.pem", ReadFile(server.caFile) + ReadFile(proveedor.CAFile()));
    net::SetCAFile(sandbox + "/ca.pem");
    const std::string secreto = sandbox + "/secreto";
    WriteFile(secreto, "solo root");
    chmod(secreto.c_str(), 0600);
    enum class Via { FtpPlain, FtpTls, Drive };
    struct Caso {
        const char *nombre;
        Via via;
        bool enlace; // else another regular file of the zip's size
    };
    const Caso casos[] = {
        {"FTP plain, link", Via::FtpPlain, true},
        {"FTP secure, link", Via::FtpTls, true},
        {"drive, link", Via::Drive, true},
        {"FTP plain, another file", Via::FtpPlain, false},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        fs::remove_all(copias);
        ShareWithServer(copias);
        proveedor.ClearRequests();
        Trabajo t = c.via == Via::Drive ? trabajo() : trabajoFtp(server);
        t.comprimir = true;
        t.tls = c.via == Via::FtpTls;
        if (c.via == Via::Drive) conNube(t);
        inserta(t);
        int cambiados = 0;
        AntesDeSubirZip = [&](const std::string &zip) {
            const std::string nuevo = zip + ".nuevo";
            if (c.enlace) {
                ASSERT_EQ(symlink(secreto.c_str(), nuevo.c_str()), 0);
            } else {
                std::string otro = ReadFile(zip);
                otro[otro.size() / 2] ^= 1;
                WriteFile(nuevo, otro);
            }
            ASSERT_EQ(rename(nuevo.c_str(), zip.c_str()), 0);
            ++cambiados;
        };
        std::string nombre;
        EXPECT_EQ(corre(t, &nombre), -1);
        AntesDeSubirZip = nullptr;
        EXPECT_EQ(cambiados, 1);
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        EXPECT_FALSE(fs::exists(fs::symlink_status(server.home + "/" + zip))) << "nothing reached the FTP server";
        EXPECT_TRUE(proveedor.Requests(CloudEndpoint::Upload).empty()) << "nothing reached the drive";
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        fs::remove(server.home + "/" + zip);
    }
}

// After the store the server's size must be the zip's: a server that keeps less fails the
// run like any failed upload; one that does not answer SIZE is taken at its word.
TEST_F(RealizarCopiaTest, FtpUploadsAreCheckedAgainstTheSizeTheServerHolds)
{
    TinyFtpServer servidor;
    ASSERT_TRUE(servidor.Listening());
    struct Caso {
        const char *nombre;
        TinyFtpServer::Mode modo;
        bool pasivo; // the secure road's client, in the clear
        int resultado;
    };
    const Caso casos[] = {
        {"truncated, plain client", TinyFtpServer::Mode::TruncatesStores, false, -1},
        {"truncated, secure road", TinyFtpServer::Mode::TruncatesStores, true, -1},
        {"no SIZE, plain client", TinyFtpServer::Mode::RefusesSize, false, 0},
        {"no SIZE, secure road", TinyFtpServer::Mode::RefusesSize, true, 0},
        {"whole, plain client", TinyFtpServer::Mode::Normal, false, 0},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        servidor.SetMode(c.modo);
        fs::remove_all(copias);
        ShareWithServer(copias);
        Trabajo t = trabajo();
        t.comprimir = true;
        t.ftp = true, t.ftpHost = servidor.Address(), t.ftpUser = "u", t.ftpPass = "p";
        t.pasivo = c.pasivo;
        inserta(t);
        std::string nombre;
        EXPECT_EQ(corre(t, &nombre), c.resultado);
        const std::string zip = nombre.substr(0, nombre.size() - 4) + ".zip";
        const auto local = ReadFile(copias + "/" + zip);
        ASSERT_FALSE(local.empty());
        const std::string guardado = servidor.Stored(zip);
        EXPECT_EQ(guardado.size(), c.modo == TinyFtpServer::Mode::TruncatesStores ? local.size() / 2 : local.size());
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, c.resultado < 0 ? "S" : "N"}}));
    }
}

// A name is never used twice by a job, whatever the clock does: the history is the authority
// (the runs here fail before any file is written, so only their rows hold the names).
TEST_F(RealizarCopiaTest, NamesNeverRepeatInAnyClock)
{
    const char *tzAntes = std::getenv("TZ");
    const std::string tzGuardado = tzAntes ? tzAntes : "";
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
        return timegm(&tm);
    };
    struct Caso {
        const char *nombre;
        std::vector<std::time_t> relojes; // the clock at each run
        bool reinicio;                    // the in-memory seconds forgotten before the last run
        std::vector<std::string> nombres;
    };
    const std::time_t t0 = utc(2025, 6, 1, 10, 0, 0); // 12:00:00 CEST
    const std::vector<Caso> casos = {
        // 02:30 CEST and 02:30 CET of 26 October 2025 read the same.
        {"the repeated summer-time hour", {utc(2025, 10, 26, 0, 30, 0), utc(2025, 10, 26, 1, 30, 0)}, false,
         {"EMPRESA.20251026.023000.FBK", "EMPRESA.20251026.023001.FBK"}},
        {"a clock set back", {t0, t0 + 5, t0}, false,
         {"EMPRESA.20250601.120000.FBK", "EMPRESA.20250601.120005.FBK", "EMPRESA.20250601.120001.FBK"}},
        {"a restart within the second of a failed run", {t0, t0}, true,
         {"EMPRESA.20250601.120000.FBK", "EMPRESA.20250601.120001.FBK"}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        Trabajo t = trabajo();
        t.bdPath = sandbox + "/no-existe/EMPRESA.FDB";
        // A destination of its own: names are unique per destination, across jobs.
        t.destino = sandbox + "/" + std::to_string(t.id);
        ShareWithServer(t.destino);
        inserta(t);
        RelojFijo reloj;
        std::vector<std::string> nombres;
        for (std::size_t i = 0; i < c.relojes.size(); ++i) {
            reloj.ahora = c.relojes[i];
            if (i == 0 || (c.reinicio && i + 1 == c.relojes.size())) reloj.instala();
            std::string nombre;
            EXPECT_NO_THROW(EXPECT_EQ(corre(t, &nombre), -1));
            nombres.push_back(nombre);
        }
        EXPECT_EQ(nombres, c.nombres);
        std::vector<std::vector<std::string>> esperado;
        for (const std::string &n : c.nombres) esperado.push_back({n, "S"});
        std::sort(esperado.begin(), esperado.end());
        EXPECT_EQ(historial(t.id), esperado);
    }
    if (tzAntes)
        setenv("TZ", tzGuardado.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A job whose name check hangs (a dead share) holds back no other job.
TEST_F(RealizarCopiaTest, ANameCheckThatHangsHoldsBackOnlyItsJob)
{
    Trabajo lento = trabajo(), rapido = trabajo();
    lento.destino = rapido.destino = ""; // both fail at once after naming
    inserta(lento);
    inserta(rapido);
    std::promise<void> dentro;
    AntesDeComprobarNombre = [&, id = lento.id](int job) {
        if (job != id) return;
        dentro.set_value();
        std::this_thread::sleep_for(std::chrono::seconds(4));
    };
    auto copiaLenta = carga(lento.id), copiaRapida = carga(rapido.id);
    auto hilo = std::async(std::launch::async, [&] { return copiaLenta->RealizarCopia(nullptr, &request, &client, &http); });
    dentro.get_future().wait();
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_EQ(copiaRapida->RealizarCopia(nullptr, &request, &client, &http), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(2));
    EXPECT_EQ(hilo.get(), -1);
}

// The staging folder: made group firebird, mode 2770; refused when everyone may write it;
// looked at by share jobs only.
TEST_F(RealizarCopiaTest, StagingFolder)
{
    fs::remove_all(staging());
    ASSERT_TRUE(PreparaCarpetaStaging());
    struct stat st {};
    ASSERT_EQ(stat(staging().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    const group *g = getgrnam("firebird");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(st.st_gid, g->gr_gid);

    // A file named after a non-share job's second in the staging folder does not delay it.
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 8, 0, 0);
    reloj.instala();
    WriteFile(staging() + "/EMPRESA.20250601.080000.FBK", "de otro");
    Trabajo local = trabajo();
    local.destino = "";
    inserta(local);
    std::string nombre;
    EXPECT_EQ(corre(local, &nombre), -1);
    EXPECT_EQ(nombre, "EMPRESA.20250601.080000.FBK");

    // World-writable: a share job fails, with the reason in the log; nothing is written there.
    ASSERT_EQ(chmod(staging().c_str(), 01777), 0);
    Trabajo compartido = trabajo();
    compartido.unc = true;
    inserta(compartido);
    inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
    EXPECT_EQ(corre(compartido, &nombre), -1);
    EXPECT_EQ(logNuevo(), (std::vector<LineaLog>{{0, "La carpeta temporal " + staging() + " es escribible por todos: no se usa"}}));
    EXPECT_EQ(contenido(staging()), std::vector<std::string>{"EMPRESA.20250601.080000.FBK"});
    EXPECT_EQ(historial(compartido.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
    chmod(staging().c_str(), 02770);

    // A link in the folder's place is not followed, even to a folder of the right kind.
    const std::string real = staging() + ".real";
    fs::rename(staging(), real);
    fs::create_directory_symlink(real, staging());
    inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
    EXPECT_FALSE(PreparaCarpetaStaging());
    EXPECT_EQ(logNuevo(), (std::vector<LineaLog>{{0, "La carpeta temporal " + staging() + " no es una carpeta"}}));
    fs::remove(staging());
    fs::rename(real, staging());
}

// The temporary files that a killed run of the job left go with its next run; those of
// other names, and anything that is not a regular file, stay.
// A destination whose path holds the backups' extension: every zip lies beside its backup in
// that folder, never in the folder named without the extension, and retention prunes it there.
// Zipped after the server and while the server writes (a zip password).
TEST_F(RealizarCopiaTest, ADestinationNamedWithTheExtensionKeepsItsZipsBesideTheBackups)
{
    for (const bool clave : {false, true}) {
        SCOPED_TRACE(clave ? "with a password" : "without");
        const std::string sinExtension = sandbox + "/z" + (clave ? "1" : "0");
        Trabajo t = trabajo();
        t.comprimir = true;
        if (clave) t.passZip = "Clave.2025";
        t.mantener = 1;
        t.destino = sinExtension + ".FBK";
        inserta(t);
        std::string primero, segundo;
        ASSERT_EQ(corre(t, &primero, nullptr, true), 0) << ::testing::PrintToString(logNuevo());
        ASSERT_EQ(contenido(t.destino), std::vector<std::string>{primero.substr(0, primero.size() - 4) + ".zip"});
        ASSERT_EQ(corre(t, &segundo, nullptr, true), 0) << ::testing::PrintToString(logNuevo());
        EXPECT_EQ(contenido(t.destino), std::vector<std::string>{segundo.substr(0, segundo.size() - 4) + ".zip"});
        EXPECT_FALSE(std::filesystem::exists(sinExtension));
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{segundo, "N"}}));
    }
}

TEST_F(RealizarCopiaTest, TheNextRunRemovesTheTemporaryFilesOfAKilledRun)
{
    Trabajo t = trabajo();
    t.bdPath = sandbox + "/no-existe/EMPRESA.FDB"; // fails once named
    inserta(t);
    const std::string muerto = "EMPRESA.20250601.070000.FBK";
    configuracion->Run("INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, BD_PATH_DESTINO, GDRIVE_ID, CON_ERRORES) VALUES (" +
                       std::to_string(t.id) + ", '" + muerto + "', '" + copias + "', NULL, 'S');\n");
    const std::vector<std::string> suyos = {".EMPRESA.20250601.070000.zip.0123456789ab.tmp",
                                            ".EMPRESA.20250601.070000.FBK.00000000ffff.tmp"};
    const std::vector<std::string> ajenos = {".EMPRESA.20250601.070001.zip.0123456789ab.tmp", // no run of the job
                                             "EMPRESA.20250601.070000.zip.0123456789ab.tmp", muerto};
    for (const auto &f : suyos) WriteFile(copias + "/" + f, "a medias");
    for (const auto &f : ajenos) WriteFile(copias + "/" + f, "otro");
    const std::string enlace = ".EMPRESA.20250601.070000.zip.aaaaaaaaaaaa.tmp";
    ASSERT_EQ(symlink((sandbox + "/fuera").c_str(), (copias + "/" + enlace).c_str()), 0);
    WriteFile(sandbox + "/fuera", "fuera");
    std::string nombre;
    EXPECT_EQ(corre(t, &nombre), -1);
    std::vector<std::string> quedan = ajenos;
    quedan.push_back(enlace);
    std::sort(quedan.begin(), quedan.end());
    EXPECT_EQ(contenido(copias), quedan);
    EXPECT_EQ(ReadFile(sandbox + "/fuera"), "fuera");
}

// The file the server writes is made by the service first (its account, group firebird,
// 0660) and is the same file afterwards: the server wrote into it.
TEST_F(RealizarCopiaTest, TheServerWritesIntoTheFileTheServiceMade)
{
    Trabajo t = trabajo();
    inserta(t);
    ino_t antes = 0;
    AntesDelBackup = [&](const std::string &ruta) {
        const struct stat st = estadoDe(ruta);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        antes = st.st_ino;
    };
    std::string nombre;
    ASSERT_EQ(corre(t, &nombre), 0) << ::testing::PrintToString(logNuevo());
    const struct stat st = estadoDe(copias + "/" + nombre);
    EXPECT_EQ(st.st_ino, antes);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getgrnam("firebird")->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Something else at the backup's name in the instant before the server writes (a link to
// another file, a FIFO that someone reads, another file): the run does not take it for its
// backup. It fails, is recorded failed, and nothing is zipped or kept under its name.
TEST_F(RealizarCopiaTest, AnythingButTheFileMadeForTheServerFailsTheRun)
{
    const std::string otraCarpeta = sandbox + "/otra";
    ShareWithServer(otraCarpeta);
    const std::string victima = otraCarpeta + "/OTRA.FBK";
    struct Caso {
        const char *nombre;
        std::function<void(const std::string &ruta)> cambia;
    };
    std::thread lector;
    std::atomic<std::size_t> leidos{0};
    const std::vector<Caso> casos = {
        {"link to another file", [&](const std::string &ruta) {
             ASSERT_EQ(unlink(ruta.c_str()), 0);
             ASSERT_EQ(symlink(victima.c_str(), ruta.c_str()), 0);
         }},
        {"FIFO", [&](const std::string &ruta) {
             ASSERT_EQ(unlink(ruta.c_str()), 0);
             ASSERT_EQ(mkfifo(ruta.c_str(), 0660), 0);
             chown(ruta.c_str(), static_cast<uid_t>(-1), getgrnam("firebird")->gr_gid);
             chmod(ruta.c_str(), 0660);
             // Whoever reads it gets the backup; the server waits until someone does.
             lector = std::thread([ruta, &leidos] {
                 const int fd = open(ruta.c_str(), O_RDONLY);
                 char buf[65536];
                 for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) leidos += static_cast<std::size_t>(n);
                 if (fd >= 0) close(fd);
             });
         }},
        {"another file renamed over it", [&](const std::string &ruta) {
             WriteFile(ruta + ".otro", "");
             chown((ruta + ".otro").c_str(), static_cast<uid_t>(-1), getgrnam("firebird")->gr_gid);
             chmod((ruta + ".otro").c_str(), 0660);
             ASSERT_EQ(rename((ruta + ".otro").c_str(), ruta.c_str()), 0);
         }},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        fs::remove_all(copias);
        ShareWithServer(copias);
        WriteFile(victima, "copia de otro trabajo");
        chmod(victima.c_str(), 0660);
        chown(victima.c_str(), static_cast<uid_t>(-1), getgrnam("firebird")->gr_gid);
        inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
        Trabajo t = trabajo();
        t.comprimir = true;
        inserta(t);
        int llamadas = 0;
        AntesDelBackup = [&](const std::string &ruta) {
            ++llamadas;
            c.cambia(ruta);
        };
        std::string nombre;
        EXPECT_EQ(corre(t, &nombre), -1);
        AntesDelBackup = nullptr;
        if (lector.joinable()) {
            lector.join();
            EXPECT_GT(leidos.load(), 0u) << "the server wrote into the FIFO";
        }
        EXPECT_EQ(llamadas, 1);
        EXPECT_EQ(logNuevo(), (std::vector<LineaLog>{{0, "No se encuentra el fichero de backup en la ruta correspondiente"}}));
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        EXPECT_EQ(contenido(copias), std::vector<std::string>{nombre}) << "no zip; what was put there stays";
        EXPECT_EQ(fuente->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    }
}

// The destination and every folder above it must be changeable only by root, the service's
// account and the server's group; otherwise nothing is written there, the reason is logged and
// the run is recorded failed. A sticky folder that everyone may write (as /tmp) is passed when
// what lies below it is safe.
TEST_F(RealizarCopiaTest, DestinationsThatAnotherAccountCanChangeAreNotUsed)
{
    const passwd *pwNadie = getpwnam("nobody");
    ASSERT_NE(pwNadie, nullptr);
    const passwd cuentaNadie = *pwNadie; // the library's record is overwritten by later look-ups
    const passwd *nadie = &cuentaNadie;
    const group *grUsuarios = getgrnam("users");
    ASSERT_NE(grUsuarios, nullptr);
    const gid_t gidUsuarios = grUsuarios->gr_gid;
    const std::string padre = sandbox + "/padre";
    const std::string destino = padre + "/copias";
    struct Caso {
        const char *nombre;
        std::function<bool()> prepara; // false: the file system cannot show the case
        std::string carpeta;           // the folder named in the log; empty: the run succeeds
        std::string quien;
    };
    const std::vector<Caso> casos = {
        {"parent owned by an ordinary user", [&] { return chown(padre.c_str(), nadie->pw_uid, 0) == 0; }, padre,
         "el usuario nobody"},
        {"destination writable by another group",
         [&] { return chown(destino.c_str(), static_cast<uid_t>(-1), gidUsuarios) == 0; }, destino, "el grupo users"},
        {"parent writable by everyone", [&] { return chmod(padre.c_str(), 0777) == 0; }, padre, "cualquier usuario"},
        {"destination sticky and writable by everyone", [&] { return chmod(destino.c_str(), 01777) == 0; }, destino,
         "cualquier usuario"},
        {"parent granting an ordinary user write by ACL", [&] { return aclEscrituraPara(padre, nadie->pw_uid); }, padre,
         "el usuario nobody"},
        {"parent sticky and writable by everyone", [&] { return chmod(padre.c_str(), 01777) == 0; }, "", ""},
        {"a link of an ordinary user in a sticky folder",
         [&] {
             const std::string real = sandbox + "/real";
             ShareWithServer(real);
             fs::remove(destino);
             return chmod(padre.c_str(), 01777) == 0 && symlink(real.c_str(), destino.c_str()) == 0 &&
                    lchown(destino.c_str(), nadie->pw_uid, nadie->pw_gid) == 0;
         },
         destino, "el usuario nobody"},
        {"missing under a parent of an ordinary user",
         [&] {
             fs::remove(destino);
             return chown(padre.c_str(), nadie->pw_uid, 0) == 0;
         },
         padre, "el usuario nobody"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        fs::remove_all(padre);
        fs::remove_all(sandbox + "/real");
        ASSERT_TRUE(fs::create_directory(padre));
        chmod(padre.c_str(), 0755);
        ShareWithServer(destino);
        if (!c.prepara()) {
            std::cout << "  skipped (not possible on this file system): " << c.nombre << "\n";
            continue;
        }
        inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
        Trabajo t = trabajo();
        t.destino = destino;
        inserta(t);
        std::string nombre;
        const int r = corre(t, &nombre);
        if (c.carpeta.empty()) {
            EXPECT_EQ(r, 0) << ::testing::PrintToString(logNuevo());
            EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "N"}}));
            continue;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(logNuevo(), (std::vector<LineaLog>{{0, "La carpeta destino " + c.carpeta + " la puede cambiar " + c.quien + ": no se usa"}}));
        EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{nombre, "S"}}));
        EXPECT_EQ(filas("SELECT CON_ERRORES FROM RESPALDO WHERE ID = " + std::to_string(t.id))[0][0], "S");
        EXPECT_EQ(contenido(destino), std::vector<std::string>{}) << "nothing written there";
        if (std::string(c.nombre).rfind("missing", 0) == 0) {
            EXPECT_FALSE(fs::exists(destino)) << "not made";
        }
        EXPECT_EQ(fuente->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    }
    fs::remove_all(padre);
}

// The owner of the destination's parent swaps the destination for a link to another job's
// folder: the run refuses the destination, and retention deletes nothing through the link.
TEST_F(RealizarCopiaTest, ADestinationReplacedByALinkSteersNeitherTheRunNorRetention)
{
    const passwd *pwNadie = getpwnam("nobody");
    ASSERT_NE(pwNadie, nullptr);
    const passwd cuentaNadie = *pwNadie; // the library's record is overwritten by later look-ups
    const passwd *nadie = &cuentaNadie;
    const std::string padre = sandbox + "/hogar";
    ASSERT_TRUE(fs::create_directory(padre));
    chmod(padre.c_str(), 0755);
    const std::string destino = padre + "/copias";
    ShareWithServer(destino);
    const std::string ajena = sandbox + "/ajena"; // another job's folder
    ShareWithServer(ajena);

    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 8, 0, 0);
    reloj.instala();
    Trabajo t = trabajo();
    t.destino = destino;
    inserta(t);
    std::string primero, segundo;
    ASSERT_EQ(corre(t, &primero, nullptr, true), 0) << ::testing::PrintToString(logNuevo());
    reloj.ahora += 60;
    ASSERT_EQ(corre(t, &segundo, nullptr, true), 0);
    // The other job's copies happen to bear the same names.
    for (const std::string &n : {primero, segundo}) WriteFile(ajena + "/" + n, "copia buena de otro trabajo");

    // The parent now belongs to the user, who swaps the destination for a link.
    ASSERT_EQ(chown(padre.c_str(), nadie->pw_uid, nadie->pw_gid), 0);
    ASSERT_TRUE(comoUsuario(nadie->pw_uid, nadie->pw_gid, [&] {
        return rename(destino.c_str(), (padre + "/antes").c_str()) == 0 && symlink(ajena.c_str(), destino.c_str()) == 0;
    }));
    configuracion->Run("UPDATE RESPALDO SET NUMCOPIAS_A_MANTENER = 1 WHERE ID = " + std::to_string(t.id) + ";\n");
    inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
    reloj.ahora += 60;
    std::string tercero;
    EXPECT_EQ(corre(t, &tercero, nullptr, true), -1);
    EXPECT_EQ(logNuevo(), (std::vector<LineaLog>{{0, "La carpeta destino " + padre + " la puede cambiar el usuario nobody: no se usa"}}));
    EXPECT_EQ(contenido(ajena), (std::vector<std::string>{primero, segundo})) << "nothing written or pruned through the link";
    EXPECT_EQ(ReadFile(ajena + "/" + primero), "copia buena de otro trabajo");
    EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{segundo, "N"}, {tercero, "S"}}));
    fs::remove(destino);
    chown(padre.c_str(), 0, 0);
}

// Two jobs of the same database into the same destination, started together: two names, two
// backups, two rows, each right.
TEST_F(RealizarCopiaTest, TwoJobsOfOneDatabaseAndDestinationStartedTogetherGetTwoNames)
{
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 9, 30, 0);
    reloj.instala();
    Trabajo a = trabajo(), b = trabajo();
    inserta(a);
    inserta(b);
    // Both have their names before either server backup starts.
    Encuentro encuentro;
    AntesDelBackup = [&](const std::string &) { encuentro.llega(); };
    std::string nombreA, nombreB;
    auto hiloA = std::async(std::launch::async, [&] { return correAparte(a.id, &nombreA); });
    auto hiloB = std::async(std::launch::async, [&] { return correAparte(b.id, &nombreB); });
    EXPECT_EQ(hiloA.get(), 0);
    EXPECT_EQ(hiloB.get(), 0);
    AntesDelBackup = nullptr;
    EXPECT_EQ((std::set<std::string>{nombreA, nombreB}),
              (std::set<std::string>{"EMPRESA.20250601.093000.FBK", "EMPRESA.20250601.093001.FBK"}));
    EXPECT_EQ(contenido(copias), (std::vector<std::string>{"EMPRESA.20250601.093000.FBK", "EMPRESA.20250601.093001.FBK"}));
    for (const std::string &n : contenido(copias)) EXPECT_GT(fs::file_size(copias + "/" + n), 0u) << n;
    EXPECT_EQ(historial(a.id), (std::vector<std::vector<std::string>>{{nombreA, "N"}}));
    EXPECT_EQ(historial(b.id), (std::vector<std::vector<std::string>>{{nombreB, "N"}}));
}

// A missing destination is made (each missing folder group firebird, 2770); a folder swapped
// for a link between its creation and its opening is not used, and the link's target keeps
// its mode.
TEST_F(RealizarCopiaTest, CreatedDestinationsAreSetUpThroughTheirOwnHandle)
{
    const gid_t firebird = getgrnam("firebird")->gr_gid;
    Trabajo t = trabajo();
    t.destino = sandbox + "/nueva/copias";
    inserta(t);
    ASSERT_EQ(corre(t), 0) << ::testing::PrintToString(logNuevo());
    for (const std::string &c : {sandbox + "/nueva", t.destino}) {
        EXPECT_EQ(estadoDe(c).st_mode & 07777, 02770u) << c;
        EXPECT_EQ(estadoDe(c).st_gid, firebird) << c;
    }

    const std::string victima = sandbox + "/solo-root";
    ASSERT_TRUE(fs::create_directory(victima));
    chmod(victima.c_str(), 0700);
    const std::string enlace = sandbox + "/enlace";
    ASSERT_EQ(symlink(victima.c_str(), enlace.c_str()), 0);
    Trabajo otro = trabajo();
    otro.destino = sandbox + "/cambiada";
    inserta(otro);
    int cambios = 0;
    TrasCrearCarpeta = [&](const std::string &carpeta) {
        if (carpeta != otro.destino) return;
        ++cambios;
        ASSERT_EQ(renameat2(AT_FDCWD, enlace.c_str(), AT_FDCWD, carpeta.c_str(), RENAME_EXCHANGE), 0);
    };
    inicioLog = ReadFile(FRespaldoData->FicheroLog).size();
    EXPECT_EQ(corre(otro), -1);
    EXPECT_EQ(cambios, 1);
    EXPECT_EQ(logNuevo(), (std::vector<LineaLog>{{0, "La carpeta destino " + otro.destino + " no es una carpeta: no se usa"}}));
    EXPECT_EQ(estadoDe(victima).st_mode & 07777, 0700u);
    EXPECT_EQ(estadoDe(victima).st_gid, 0u);
    EXPECT_EQ(contenido(victima), std::vector<std::string>{});
}

// A name longer than the history column cannot be claimed: the run fails with the database's
// error in the log, before any backup, and leaves no file.
TEST_F(RealizarCopiaTest, ANameTheHistoryCannotHoldFailsTheRunWithTheDatabaseError)
{
    const std::string largo = std::string(140, 'L');
    const std::string bd = carpetaFuente + "/" + largo + ".FDB";
    ASSERT_EQ(link(fuente->Path.c_str(), bd.c_str()), 0);
    RelojFijo reloj;
    reloj.ahora = horaLocal(2025, 6, 1, 10, 0, 0);
    reloj.instala();
    Trabajo t = trabajo();
    t.bdPath = bd;
    inserta(t);
    std::string nombre;
    EXPECT_EQ(corre(t, &nombre), -1);
    unlink(bd.c_str());
    const std::vector<LineaLog> log = logNuevo();
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    const std::string prefijo = "No se puede reservar el nombre de la copia " + largo + ".20250601.100000.FBK: ";
    EXPECT_EQ(log[0].mensaje.substr(0, prefijo.size()), prefijo);
    EXPECT_NE(log[0].mensaje.find("truncation"), std::string::npos) << log[0].mensaje;
    EXPECT_EQ(nombre, "");
    EXPECT_EQ(contenido(copias), std::vector<std::string>{});
    EXPECT_EQ(historial(t.id), (std::vector<std::vector<std::string>>{{"", "S"}}));
    EXPECT_EQ(filas("SELECT CON_ERRORES FROM RESPALDO WHERE ID = " + std::to_string(t.id))[0][0], "S");
}

// Names planted in the destination cost no waiting: the run takes the next free second at
// once (on the real clock).
TEST_F(RealizarCopiaTest, PlantedNamesDoNotHoldTheRun)
{
    Trabajo t = trabajo();
    inserta(t);
    const std::time_t ahora = std::time(nullptr);
    for (int i = 0; i < 8; ++i) WriteFile(copias + "/" + backupFileName(fuente->Path, ahora + i), "plantado");
    const auto inicio = std::chrono::steady_clock::now();
    std::string nombre;
    ASSERT_EQ(corre(t, &nombre), 0) << ::testing::PrintToString(logNuevo());
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(4));
    EXPECT_EQ(nombre, backupFileName(fuente->Path, ahora + 8));
}
