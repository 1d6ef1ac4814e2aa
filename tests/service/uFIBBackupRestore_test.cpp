// The restore of the backup module against the real local server: a replace that runs out of
// room on a small disk, and a restore killed while it proves the copy.
#include "uFIBBackup.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <regex>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// CONFIG and 8192 rows the server cannot pack: some 5 MB of database.
const char *const kDatos =
    "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
    " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\n"
    "CREATE TABLE FILAS (N INTEGER, V VARCHAR(300));\n"
    "COMMIT;\n"
    "INSERT INTO CONFIG VALUES ('General', 'Empresa', 'Ferreteria');\n"
    "INSERT INTO FILAS WITH RECURSIVE R (N) AS (SELECT 1 FROM RDB$DATABASE UNION ALL SELECT N + 1 FROM R"
    " WHERE N < 128) SELECT A.N * 128 + B.N, UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) ||"
    " UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) ||"
    " UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID())"
    " FROM R A CROSS JOIN R B WHERE A.N <= 64;\n";
const char *const kEmpresa = "SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'";
// The child's part in the kill test: "<backup file>\n<target>".
const char *const kHija = "TALVOR_RESTAURACION_HIJA";
// The part of a restore run as another account: "<backup file>\n<target>"; it writes its
// outcome between kInicio and kFin on its standard output.
const char *const kComoOtro = "TALVOR_RESTAURACION_COMO_OTRO";
const char *const kInicio = "<<<", *const kFin = ">>>";
// The database to replace: small, its CONFIG says 'Vieja'.
const char *const kVieja =
    "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
    " OPTIONVALUE VARCHAR(500));\nCOMMIT;\nINSERT INTO CONFIG VALUES ('General', 'Empresa', 'Vieja');\n";

// A tmpfs of `bytes` mounted at folder for the life of the object, writable by the server.
struct SmallDisk {
    SmallDisk(const std::string &folder, std::uintmax_t bytes) : folder(folder)
    {
        fs::create_directories(folder);
        const group *g = getgrnam("firebird");
        const std::string options =
            "size=" + std::to_string(bytes) + ",mode=2770,gid=" + std::to_string(g ? g->gr_gid : 0);
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
    }
    std::string folder;
    bool mounted = false;
};

std::vector<std::string> ficheros(const std::string &carpeta)
{
    std::vector<std::string> r;
    for (const auto &f : fs::directory_iterator(carpeta)) r.push_back(f.path().filename());
    std::sort(r.begin(), r.end());
    return r;
}

bool contiene(const std::vector<std::string> &lineas, const std::string &linea)
{
    return std::find(lineas.begin(), lineas.end(), linea) != lineas.end();
}

class FIBBackupRestoreTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        if (std::getenv(kComoOtro)) return; // another account's part: nothing of its own
        datos = sandbox + "/datos";
        ShareWithServer(datos);
    }

    // What a restored copy of fbk takes on disk.
    std::uintmax_t restaurada(const std::string &fbk)
    {
        TFIBBackup modulo(nullptr);
        modulo.restoreDatabase(fbk, datos + "/MEDIDA.FDB");
        const std::uintmax_t r = fs::file_size(datos + "/MEDIDA.FDB");
        TestDatabase medida(datos + "/MEDIDA.FDB", "", false);
        return r;
    }

    // A backup of the rows, made by the server.
    std::string copiaDeSeguridad()
    {
        TestDatabase fuente(datos + "/FUENTE.FDB", kDatos);
        const std::string fbk = datos + "/FUENTE.FBK";
        TFIBBackup(nullptr, fuente.Path, &fuente.Db, "", "", fbk);
        return fbk;
    }

    std::string datos;
};

} // namespace

// Before the replace the file system of the target must hold the proven copy, else the restore
// is refused and the target stays; when the replace runs out of room all the same, what the
// server wrote under the target's name is dropped and the error names the whole copy.
TEST_F(FIBBackupRestoreTest, AReplaceWithoutRoomNeverLeavesAPartialDatabase)
{
    const std::string fbk = copiaDeSeguridad();
    const std::uintmax_t copia = restaurada(fbk);
    const std::uintmax_t margen = 1 << 20;
    SmallDisk disco(sandbox + "/disco", 2 * copia + margen);
    if (!disco.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): the replace on a full disk is not tested";
    const std::string destino = disco.folder + "/EMPRESA.FDB", relleno = disco.folder + "/relleno";
    auto objetivo = std::make_unique<TestDatabase>(destino, kVieja);
    ASSERT_LT(fs::file_size(destino) + copia / 4, copia) << "the database to replace must be the smaller one";

    // Room for the proof, not for the copy that replaces the target.
    WriteFile(relleno, std::string(margen + copia / 4, 'x'));
    {
        TFIBBackup modulo(nullptr);
        try {
            modulo.restoreDatabase(fbk, destino);
            ADD_FAILURE() << "the restore did not fail";
        } catch (const ibx::EIBError &e) {
            EXPECT_NE(std::string(e.what()).find("no hay sitio para reemplazar " + destino), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("La base de datos sigue como estaba."), std::string::npos) << e.what();
        }
        EXPECT_EQ(ficheros(disco.folder), (std::vector<std::string>{"EMPRESA.FDB", "relleno"}));
        EXPECT_EQ(objetivo->Value(kEmpresa), "Vieja");
    }

    // The disk fills between the check and the replace.
    fs::remove(relleno);
    TFIBBackup modulo(nullptr);
    std::string mensaje;
    try {
        modulo.restoreDatabase(fbk, destino, [&] {
            objetivo->Db.Close();
            WriteFile(relleno, std::string(margen + copia / 2, 'x'));
        });
        ADD_FAILURE() << "the restore did not fail";
    } catch (const ibx::EIBError &e) {
        mensaje = e.what();
    }
    const std::vector<std::string> quedan = ficheros(disco.folder);
    objetivo.reset();
    ASSERT_EQ(quedan.size(), 2u) << mensaje;
    EXPECT_EQ(quedan[1], "relleno");
    EXPECT_EQ(quedan[0].rfind("EMPRESA.FDB.restauracion.", 0), 0u) << quedan[0];
    const std::string entera = disco.folder + "/" + quedan[0];
    EXPECT_NE(mensaje.find("No space left on device"), std::string::npos) << mensaje;
    EXPECT_NE(mensaje.find(". La base de datos " + destino + " ya no existe: el servidor la borró para reemplazarla y "
                           "no pudo acabar. La copia restaurada entera está en " + entera + ": úsela en su lugar."),
              std::string::npos)
        << mensaje;
    TestDatabase restaurada(entera, "", false);
    EXPECT_EQ(restaurada.Value(kEmpresa), "Ferreteria");
    EXPECT_EQ(restaurada.Value("SELECT COUNT(*) FROM FILAS"), "8192");
}

// A restore killed while the server writes its scratch database leaves it behind under a name
// that tells whose it is; the next restore of the same target drops it, and names those it
// keeps: of a process that still runs, or of another machine.
TEST_F(FIBBackupRestoreTest, TheNextRestoreDropsTheScratchOfAKilledOne)
{
    if (const char *hija = std::getenv(kHija)) {
        const std::string partes = hija;
        const std::size_t salto = partes.find('\n');
        TFIBBackup modulo(nullptr);
        modulo.restoreDatabase(partes.substr(0, salto), partes.substr(salto + 1));
        std::_Exit(0);
    }

    const std::string fbk = copiaDeSeguridad();
    const std::string destino = datos + "/EMPRESA.FDB";
    // The scratch names of others: process 1 runs, and a machine of another name.
    const std::string propio = TFIBBackup::scratchDatabaseFor(destino);
    const std::string sinProceso = propio.substr(0, propio.rfind('.', propio.size() - 5) + 1);
    const std::string vivo = sinProceso + "1.tmp";
    const std::string sinEquipo = sinProceso.substr(0, sinProceso.rfind('.', sinProceso.size() - 2) + 1);
    const std::string ajeno = sinEquipo + "otro-equipo.77.tmp";
    TestDatabase bdVivo(vivo, ""), bdAjeno(ajeno, "");
    bdVivo.Db.Close();
    bdAjeno.Db.Close();

    // The child restores; it is killed while its scratch database grows.
    std::vector<std::string> entorno;
    for (char **e = environ; *e; ++e) entorno.emplace_back(*e);
    entorno.push_back(std::string(kHija) + "=" + fbk + "\n" + destino);
    entorno.push_back("TMPDIR=" + sandbox); // the child's own scratch folder stays in ours
    std::vector<char *> envp;
    for (std::string &e : entorno) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filtro = "--gtest_filter=FIBBackupRestoreTest.TheNextRestoreDropsTheScratchOfAKilledOne";
    char *argv[] = {const_cast<char *>("hija"), filtro.data(), nullptr};
    const pid_t hija = fork();
    ASSERT_GE(hija, 0);
    if (hija == 0) {
        const int nulo = open("/dev/null", O_WRONLY);
        if (nulo >= 0) dup2(nulo, STDOUT_FILENO);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    const std::string prefijo = "EMPRESA.FDB.restauracion.", sufijo = "." + std::to_string(hija) + ".tmp";
    std::string resto;
    bool acabo = false;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limite) {
        for (const std::string &f : ficheros(datos))
            if (f.rfind(prefijo, 0) == 0 && f.size() > sufijo.size() &&
                f.compare(f.size() - sufijo.size(), sufijo.size(), sufijo) == 0)
                resto = datos + "/" + f;
        std::error_code ec;
        if (!resto.empty() && fs::file_size(resto, ec) > (2u << 20)) break;
        if (waitpid(hija, nullptr, WNOHANG) == hija) {
            acabo = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!acabo) {
        kill(hija, SIGKILL);
        waitpid(hija, nullptr, 0);
    }
    ASSERT_FALSE(acabo) << "the child's restore ended before it could be killed";
    ASSERT_FALSE(resto.empty()) << "the child made no scratch database";
    EXPECT_TRUE(std::regex_match(fs::path(resto).filename().string(),
                                 std::regex(R"(EMPRESA\.FDB\.restauracion\.\d{8}\.\d{6}\.\d{3}\.[A-Za-z0-9-]+\.)" +
                                            std::to_string(hija) + R"(\.tmp)")))
        << resto;

    // The server may go on writing it for a while after the child is gone.
    for (;;) {
        try {
            ibx::TIBDatabase bd;
            bd.DatabaseName = resto;
            bd.Params.Add("user_name=SYSDBA");
            bd.Params.Add("password=" + SysdbaPassword());
            bd.Open();
            bd.Close();
            break;
        } catch (const ibx::EIBError &) {
            ASSERT_LT(std::chrono::steady_clock::now(), limite) << "the server keeps " << resto;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    TFIBBackup modulo(nullptr);
    modulo.restoreDatabase(fbk, destino);
    const auto &lineas = modulo.StatusLines;
    EXPECT_TRUE(contiene(lineas, "Se ha borrado la base de datos temporal de una restauración interrumpida: " + resto));
    EXPECT_TRUE(contiene(lineas, "Se conserva la base de datos temporal de una restauración que sigue en marcha "
                                 "(proceso 1): " + vivo));
    EXPECT_TRUE(contiene(lineas, "Se conserva la base de datos temporal de una restauración hecha desde otro equipo "
                                 "(otro-equipo): " + ajeno));
    std::vector<std::string> esperados{"EMPRESA.FDB", fs::path(vivo).filename(), fs::path(ajeno).filename(),
                                       "FUENTE.FBK"};
    std::sort(esperados.begin(), esperados.end());
    EXPECT_EQ(ficheros(datos), esperados);
    TestDatabase restaurada(destino, "", false);
    EXPECT_EQ(restaurada.Value(kEmpresa), "Ferreteria");
}

// A user outside the server's group cannot look into the database's folder (2770, group
// firebird): her restore cannot check the room, the identity of the database nor the scratch
// databases left there, so it stops before it makes or drops anything and says why. Here the
// disk has room for the proof and not for the replace, as in the room test.
TEST_F(FIBBackupRestoreTest, AUserWhoCannotSeeTheFolderNeverReplacesTheDatabase)
{
    if (const char *partes = std::getenv(kComoOtro)) {
        const std::string p = partes;
        const std::size_t salto = p.find('\n');
        std::string resultado = "<sin error>";
        try {
            TFIBBackup modulo(nullptr);
            modulo.restoreDatabase(p.substr(0, salto), p.substr(salto + 1));
        } catch (const std::exception &e) {
            resultado = e.what();
        }
        std::cout << kInicio << resultado << kFin << std::flush;
        std::_Exit(0);
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to restore as another account: not tested";
    const passwd *nadie = getpwnam("nobody");
    if (!nadie) GTEST_SKIP() << "no account 'nobody' to restore as: not tested";
    const group *firebird = getgrnam("firebird");
    ASSERT_NE(firebird, nullptr);
    for (char **m = firebird->gr_mem; *m; ++m) ASSERT_NE(std::string(*m), "nobody") << "nobody is in group firebird";
    const std::string fbk = copiaDeSeguridad();
    const std::uintmax_t copia = restaurada(fbk);
    const std::uintmax_t margen = 1 << 20;
    SmallDisk disco(sandbox + "/disco", 2 * copia + margen);
    if (!disco.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): not tested";
    ::chmod(sandbox.c_str(), 0755); // the way to the folder, not into it
    const std::string destino = disco.folder + "/EMPRESA.FDB", relleno = disco.folder + "/relleno";
    TestDatabase objetivo(destino, kVieja);
    objetivo.Db.Close(); // as the window does before the replace
    WriteFile(relleno, std::string(margen + copia / 4, 'x'));

    std::vector<std::string> entorno;
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0) entorno.emplace_back(*e);
    entorno.push_back(std::string(kComoOtro) + "=" + fbk + "\n" + destino);
    std::vector<char *> envp;
    for (std::string &e : entorno) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filtro = "--gtest_filter=FIBBackupRestoreTest.AUserWhoCannotSeeTheFolderNeverReplacesTheDatabase";
    char *argv[] = {const_cast<char *>("como-otro"), filtro.data(), nullptr};
    int salida[2];
    ASSERT_EQ(pipe(salida), 0);
    const pid_t hijo = fork();
    ASSERT_GE(hijo, 0);
    if (hijo == 0) {
        dup2(salida[1], STDOUT_FILENO);
        close(salida[0]);
        if (setgroups(0, nullptr) != 0 || setgid(nadie->pw_gid) != 0 || setuid(nadie->pw_uid) != 0) _exit(126);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(salida[1]);
    std::string texto;
    char trozo[4096];
    for (ssize_t n; (n = read(salida[0], trozo, sizeof trozo)) > 0;) texto.append(trozo, std::size_t(n));
    close(salida[0]);
    int estado = 0;
    waitpid(hijo, &estado, 0);
    if (WIFEXITED(estado) && WEXITSTATUS(estado) >= 126)
        GTEST_SKIP() << "this test cannot run as nobody (status " << WEXITSTATUS(estado) << "): not tested";
    const std::size_t inicio = texto.find(kInicio), fin = texto.find(kFin);
    ASSERT_TRUE(inicio != std::string::npos && fin != std::string::npos) << texto;
    const std::string mensaje = texto.substr(inicio + 3, fin - inicio - 3);

    EXPECT_EQ(mensaje, "no se puede restaurar en la carpeta " + disco.folder + "/: este usuario no puede examinarla "
                       "(Permission denied), y sin ella no se comprueba que haya sitio para reemplazar " + destino +
                       ", que se reemplaza la base de datos comprobada, ni qué bases de datos temporales (" + destino +
                       ".restauracion.*.tmp) dejaron allí restauraciones anteriores. Haga la restauración como un "
                       "usuario del grupo firebird o como root. La base de datos sigue como estaba.");
    EXPECT_EQ(ficheros(disco.folder), (std::vector<std::string>{"EMPRESA.FDB", "relleno"}));
    objetivo.Db.Open();
    EXPECT_EQ(objetivo.Value(kEmpresa), "Vieja");
}

// A replace that fails says what became of the database, as the server's answer and the
// folder show: as it was when no restore touched it, replaced by another restore when one did
// meanwhile (which this one leaves alone).
TEST_F(FIBBackupRestoreTest, AReplaceThatFailsSaysWhatBecameOfTheDatabase)
{
    const std::string fbk = copiaDeSeguridad();
    const std::string destino = datos + "/EMPRESA.FDB";
    const struct {
        bool otra;
        std::string aviso;
        const char *queda;
    } casos[] = {
        {false, " sigue como estaba; la copia restaurada queda en ", "Vieja"},
        {true,
         " fue reemplazada por otra restauración mientras se hacía esta, que no la ha tocado; la copia "
         "restaurada por esta queda en ",
         "Ferreteria"},
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE(caso.otra);
        auto objetivo = std::make_unique<TestDatabase>(destino, kVieja);
        std::unique_ptr<TestDatabase> enUso;
        std::string mensaje;
        try {
            TFIBBackup modulo(nullptr);
            modulo.restoreDatabase(fbk, destino, [&] {
                if (caso.otra) {
                    objetivo->Db.Close();
                    TFIBBackup otra(nullptr);
                    otra.restoreDatabase(fbk, destino);
                }
                // An attachment keeps the database in use: this replace fails.
                enUso = std::make_unique<TestDatabase>(destino, "", false);
            });
            ADD_FAILURE() << "the restore did not fail";
        } catch (const ibx::EIBError &e) {
            mensaje = e.what();
        }
        std::string scratch;
        for (const std::string &f : ficheros(datos))
            if (f.rfind("EMPRESA.FDB.restauracion.", 0) == 0) scratch = datos + "/" + f;
        ASSERT_FALSE(scratch.empty()) << mensaje;
        EXPECT_NE(mensaje.find("(la base de datos " + destino + caso.aviso + scratch + ")"), std::string::npos)
            << mensaje;
        EXPECT_EQ(enUso->Value(kEmpresa), caso.queda);
        TestDatabase(scratch, "", false); // dropped
        enUso.reset();
        objetivo.reset();
    }
}
