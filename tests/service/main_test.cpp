// The service executable as systemd runs it: it starts up in the foreground (creating its
// folders, log and configuration database), opens its listeners, ends cleanly on SIGTERM and
// starts again normally; --install and --uninstall write and remove its systemd unit.
#include "indy/IdCoderUUE.h"
#include "rtl/SysUtils.h"
#include "support/CloudTestProvider.h"
#include "support/FirebirdTestDb.h"
#include "support/FtpTestServer.h"
#include "support/Sandbox.h"
#include "support/ServiceLog.h"
#include "support/ServiceProcess.h"
#include "support/SmtpTestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <regex>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using testing_support::LogLine;

namespace {

// A connection to the port on the loopback; -1 when none is made.
int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

bool answers(int port)
{
    const int fd = connectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

} // namespace

class ServiceExecutable : public SandboxedTest {
protected:
    std::string base() const { return sandbox + "/Talvor Informatica/Zoziruzuv"; }
    std::string logPath() const { return base() + "/Log/Modulo Respaldo.log"; }

    // A service left running by a failed assertion is stopped with the test.
    void TearDown() override
    {
        if (child_ > 0 && waitpid(child_, nullptr, WNOHANG) == 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        SandboxedTest::TearDown();
    }

    pid_t start()
    {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("COMMON_APPDATA_DIR", sandbox.c_str(), 1);
            unsetenv("STAGING_DIR"); // the service's own staging folder, in the sandbox
            execl(SERVICE_EXECUTABLE, SERVICE_EXECUTABLE, static_cast<char *>(nullptr));
            _exit(127);
        }
        child_ = pid;
        return pid;
    }

    // Waits until cond holds (or 60 s passed).
    template <class F> bool waitFor(F cond)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return cond();
    }

    // SIGTERM, then the exit status (-1 when ended by a signal).
    int stop(pid_t pid)
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t child_ = -1;
};

TEST_F(ServiceExecutable, StartsListensStopsOnSigtermAndStartsAgain)
{
    for (int vez = 0; vez < 2; ++vez) {
        SCOPED_TRACE(vez == 0 ? "first start" : "second start");
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitFor([] { return answers(50003); }));
        EXPECT_TRUE(answers(2116));
        EXPECT_TRUE(rtl::FileExists(base() + "/data/RESPALDOS.SISTEMA.FDB"));
        EXPECT_TRUE(rtl::DirectoryExists(base() + "/Copias de seguridad"));
        // The staging folder of share jobs: made at start, for the database server's group only.
        struct stat st {};
        ASSERT_EQ(stat((base() + "/Temp").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 02770u);
        const group *g = getgrnam("firebird");
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(st.st_gid, g->gr_gid);
        EXPECT_EQ(stop(pid), 0);
        EXPECT_FALSE(answers(50003));
    }
    for (const LogLine &l : testing_support::ReadLog(logPath()))
        EXPECT_EQ(l.message.find("Error iniciando servicio"), std::string::npos) << l;
}

// A stop signal during start-up is not lost: it stops the service once it is up.
TEST_F(ServiceExecutable, SigtermDuringStartUpStopsTheService)
{
    const pid_t pid = start();
    ASSERT_TRUE(waitFor([this] { return rtl::FileExists(logPath()); }));
    EXPECT_EQ(stop(pid), 0);
}

TEST_F(ServiceExecutable, DataSnapPortTakenAtStartLeavesTheTriggerClosed)
{
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2116);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    const pid_t pid = start();
    const LogLine expected{0, "Error iniciando servicio unable to listen on 127.0.0.1:2116: Address already in use"};
    ASSERT_TRUE(waitFor([&] {
        const auto log = testing_support::ReadLog(logPath());
        return std::find(log.begin(), log.end(), expected) != log.end();
    }));
    EXPECT_FALSE(answers(50003));
    EXPECT_EQ(stop(pid), 0);
    close(taken);
}

// A scratch copy of the executable in folder, folder and file of group firebird, with the
// modes given; the copy's path.
static std::string copyExecutable(const std::string &folder, mode_t folderMode, mode_t fileMode)
{
    std::filesystem::create_directories(folder);
    const std::string copy = folder + "/TalvorModuloRespaldo";
    std::filesystem::copy_file(SERVICE_EXECUTABLE, copy, std::filesystem::copy_options::overwrite_existing);
    const group *g = getgrnam("firebird");
    if (!g || chown(folder.c_str(), 0, g->gr_gid) != 0 || chmod(folder.c_str(), folderMode) != 0 ||
        chown(copy.c_str(), 0, g->gr_gid) != 0 || chmod(copy.c_str(), fileMode) != 0)
        throw std::runtime_error("unable to prepare " + copy);
    return copy;
}

// Run from a folder the service's account can reach (as /usr/local/sbin, where
// `cmake --install` puts it), whatever the sources' folder is.
TEST_F(ServiceExecutable, InstallWritesAUnitThatSystemdAcceptsAndUninstallRemovesIt)
{
    const std::string units = sandbox + "/units";
    ASSERT_TRUE(rtl::ForceDirectories(units));
    const std::string env = "SYSTEMD_UNIT_DIR='" + units + "' COMMON_APPDATA_DIR='" + sandbox + "' ";
    const std::string unit = units + "/TalvorModuloRespaldo.service";
    const std::string executable = copyExecutable(sandbox + "/sbin", 0755, 0755);
    std::string out;

    ASSERT_EQ(testing_support::Run(env + "'" + executable + "' --install 2>&1", &out), 0) << out;
    // The modules were created for the installation too.
    EXPECT_TRUE(rtl::FileExists(base() + "/data/RESPALDOS.SISTEMA.FDB"));
    const std::string text = testing_support::ReadFile(unit);
    EXPECT_NE(text.find("ExecStart=\"" + executable + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("User=talvor-respaldos\nGroup=firebird\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos) << text;
    EXPECT_EQ(testing_support::Run("systemd-analyze verify '" + unit + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");

    ASSERT_EQ(testing_support::Run(env + "'" + executable + "' --uninstall 2>&1", &out), 0) << out;
    EXPECT_FALSE(rtl::FileExists(unit));
}

// --install refuses an executable the service's account could not start (a clone under
// /root, mode 0700, say), naming what stands in the way, and writes no unit; the account's
// group (firebird) counts.
TEST_F(ServiceExecutable, InstallRefusesAnExecutableTheServiceAccountCannotRun)
{
    ASSERT_EQ(geteuid(), 0u) << "the check takes the account's credentials: run as root";
    struct Case {
        const char *folder;
        mode_t folderMode, fileMode;
        const char *refusal; // nullptr: accepted
    };
    const Case cases[] = {
        {"root/clone/build", 0700, 0755, "the folder '@/root' is not searchable for that account"},
        {"sbin-private-file", 0755, 0700, "the file is not executable for that account"},
        {"sbin-group", 0750, 0750, nullptr},
        {"sbin", 0755, 0755, nullptr},
    };
    const std::string units = sandbox + "/units";
    ASSERT_TRUE(rtl::ForceDirectories(units));
    const std::string env = "SYSTEMD_UNIT_DIR='" + units + "' COMMON_APPDATA_DIR='" + sandbox + "' ";
    const std::string unit = units + "/TalvorModuloRespaldo.service";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        // A 0700 folder above the copy: the clone's root is made private, the folders below stay open.
        std::string executable;
        if (std::string(c.folder).rfind("root/", 0) == 0) {
            executable = copyExecutable(sandbox + "/" + c.folder, 0755, c.fileMode);
            ASSERT_EQ(chmod((sandbox + "/root").c_str(), c.folderMode), 0);
        } else {
            executable = copyExecutable(sandbox + "/" + c.folder, c.folderMode, c.fileMode);
        }
        std::filesystem::remove(unit);
        std::string out;
        const int status = testing_support::Run(env + "'" + executable + "' --install 2>&1", &out);
        if (c.refusal) {
            std::string refusal = c.refusal;
            if (const auto at = refusal.find('@'); at != std::string::npos) refusal.replace(at, 1, sandbox);
            EXPECT_EQ(status, 1) << out;
            EXPECT_NE(out.find("TalvorModuloRespaldo: the account 'talvor-respaldos' cannot run '" + executable +
                               "': " + refusal + ". Install the executable into a system folder"),
                      std::string::npos)
                << out;
            EXPECT_FALSE(rtl::FileExists(unit));
        } else {
            EXPECT_EQ(status, 0) << out;
            EXPECT_TRUE(rtl::FileExists(unit));
        }
    }
}

TEST(ServiceExecutableArguments, AnUnknownArgumentIsRefused)
{
    std::string out;
    EXPECT_EQ(testing_support::Run(std::string("'") + SERVICE_EXECUTABLE + "' --bogus 2>&1", &out), 2);
    EXPECT_NE(out.find("unknown argument '--bogus'"), std::string::npos) << out;
}

// -------------------------------------------------------------------------------------------
// End to end: the executable in a scratch tree against Firebird, vsftpd, aiosmtpd and the
// local cloud provider. A job triggered over port 50003 goes the whole road.

TEST_F(ServiceExecutable, JobTriggeredOverThePortGoesTheWholeRoad)
{
    using namespace testing_support;
    const auto ftp = FtpTestServer::Find();
    ASSERT_TRUE(ftp && ftp->Answers()) << "the FTP test server is not running (scripts/ftp-server start)";
    SmtpTestServer smtp;
    CloudTestProvider nube;

    // One CA file for the three TLS peers.
    const std::string ca = sandbox + "/ca.pem";
    WriteFile(ca, ReadFile(ftp->caFile) + ReadFile(SmtpTestServer::CaFile()) + ReadFile(nube.CAFile()));
    std::string ini = "[Configuracion]\n";
    std::istringstream ajustes(nube.IniSettings());
    for (std::string linea; std::getline(ajustes, linea);)
        if (linea.rfind("Fichero CA=", 0) != 0) ini += linea + "\n";
    ini += "Fichero CA=" + ca + "\n";
    WriteFile(base() + "/Zoziruzuv.ini", ini);

    const std::string datos = sandbox + "/datos", copias = sandbox + "/copias";
    ShareWithServer(datos);
    ShareWithServer(copias);
    TestDatabase fuente(datos + "/EMPRESA.FDB", kShopConfigScript);

    const pid_t pid = start();
    ASSERT_TRUE(waitFor([] { return answers(50003); }));

    TestDatabase configuracion(base() + "/data/RESPALDOS.SISTEMA.FDB", "", false);
    indy::TIdEncoderUUE uu;
    ibx::TIBSQL sql;
    sql.SetDatabase(&configuracion.Db);
    sql.SetTransaction(&configuracion.Tr);
    sql.SQL.Add("INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO, COMPRIMIR,"
                " FTP, FTP_USER, FTP_PASS, FTP_HOST, FTP_PORT, FTP_PASIVO, FTP_TLS, AVISO_EMAIL, EMAIL_DESTINO,"
                " DIR_REMITENTE, SERVIDOR_SMTP, USUARIO_EMAIL, PASS_EMAIL, TLS, PUERTO_EMAIL, SMTP_VERSIONSSL,"
                " LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO, DOMINGO, GDRIVE, KEY_GDRIVE, TOKEN_REFRESH,"
                " NUMCOPIAS_A_MANTENER, PATH_UNC, ACTIVO)"
                " VALUES (41, 'Empresa', '127.0.0.1', :BD, :DESTINO, '03:00:00', 'S', 'S', :FTPUSER, :FTPPASS,"
                " :FTPHOST, 21, 'N', 'N', 'S', 'gerencia@cliente.test', 'copias@talvor.test', '127.0.0.1', :MAILUSER,"
                " :MAILPASS, 'S', :MAILPORT, 5, 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'S', :KEY, :TOKEN, 0, 'N', 'N')");
    sql.ParamByName("BD").SetAsString(fuente.Path);
    sql.ParamByName("DESTINO").SetAsString(copias);
    sql.ParamByName("FTPUSER").SetAsString(ftp->user);
    sql.ParamByName("FTPPASS").SetAsString(uu.EncodeString(ftp->password));
    sql.ParamByName("FTPHOST").SetAsString(ftp->host);
    sql.ParamByName("MAILUSER").SetAsString(SmtpTestServer::kUser);
    sql.ParamByName("MAILPASS").SetAsString(uu.EncodeString(SmtpTestServer::kPassword));
    sql.ParamByName("MAILPORT").SetAsInteger(smtp.port);
    sql.ParamByName("KEY").SetAsString(nube.AuthCode);
    sql.ParamByName("TOKEN").SetAsString(nube.RefreshToken);
    configuracion.Tr.StartTransaction();
    sql.ExecQuery();
    configuracion.Tr.Commit();

    const int fd = connectLoopback(50003);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "41\r\n", 4, MSG_NOSIGNAL), 4);

    ASSERT_TRUE(waitFor([&] { return !smtp.Mails().empty(); })) << ReadFile(logPath());
    close(fd);

    const auto historia = configuracion.Value("SELECT NOMBRE_ARCHIVO || '|' || CON_ERRORES || '|' || "
                                              "COALESCE(GDRIVE_ID, '') FROM HISTORIAL_RESPALDO WHERE ID = 41");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(historia, m, std::regex(R"((EMPRESA\.\d{8}\.\d{6})\.FBK\|N\|(.+))"))) << historia;
    const std::string zip = m[1].str() + ".zip";
    EXPECT_TRUE(rtl::FileExists(copias + "/" + zip));
    EXPECT_TRUE(rtl::FileExists(ftp->home + "/" + zip));
    EXPECT_EQ(std::filesystem::file_size(ftp->home + "/" + zip), std::filesystem::file_size(copias + "/" + zip));
    const auto archivos = nube.Files();
    ASSERT_EQ(archivos.count(m[2].str()), 1u);
    EXPECT_EQ(archivos.at(m[2].str()).title, zip);
    EXPECT_EQ(configuracion.Value("SELECT CON_ERRORES FROM RESPALDO WHERE ID = 41"), "N");

    const auto correo = smtp.Mails().at(0);
    EXPECT_TRUE(correo.tls);
    EXPECT_EQ(correo.subject, "Copia de seguridad Talvor Software");
    EXPECT_EQ(correo.from, "Copia de seguridad Talvor Software <copias@talvor.test>");
    EXPECT_EQ(correo.rcptTos, std::vector<std::string>{"gerencia@cliente.test"});
    EXPECT_EQ(correo.body, "\n\nCopia de seguridad: 'Empresa' realizada correctamente.\n");
    ASSERT_TRUE(waitFor([&] {
        const auto log = ReadLog(logPath());
        return std::find(log.begin(), log.end(), LogLine{2, "Mensaje de aviso enviado"}) != log.end();
    }));

    EXPECT_EQ(stop(pid), 0);
    std::filesystem::remove(ftp->home + "/" + zip);
}

// End to end: a triggered job whose destination lies in a folder of an ordinary user. The
// run writes nothing there, logs why, is recorded failed, and its notice says so.
TEST_F(ServiceExecutable, ADestinationAnotherUserCanChangeIsRefusedAndTheNoticeSaysSo)
{
    using namespace testing_support;
    SmtpTestServer smtp({SmtpTestServer::Mode::Optional});
    const passwd *nadie = getpwnam("nobody");
    ASSERT_NE(nadie, nullptr);
    const uid_t uidNadie = nadie->pw_uid;
    const std::string datos = sandbox + "/datos", hogar = sandbox + "/hogar", copias = hogar + "/copias";
    ShareWithServer(datos);
    ASSERT_TRUE(std::filesystem::create_directory(hogar));
    ASSERT_EQ(chown(hogar.c_str(), uidNadie, 0), 0);
    ASSERT_EQ(chmod(hogar.c_str(), 0755), 0);
    ShareWithServer(copias);
    TestDatabase fuente(datos + "/EMPRESA.FDB", kShopConfigScript);

    const pid_t pid = start();
    ASSERT_TRUE(waitFor([] { return answers(50003); }));
    TestDatabase configuracion(base() + "/data/RESPALDOS.SISTEMA.FDB", "", false);
    indy::TIdEncoderUUE uu;
    ibx::TIBSQL sql;
    sql.SetDatabase(&configuracion.Db);
    sql.SetTransaction(&configuracion.Tr);
    sql.SQL.Add("INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO, COMPRIMIR,"
                " FTP, AVISO_EMAIL, EMAIL_DESTINO, DIR_REMITENTE, SERVIDOR_SMTP, USUARIO_EMAIL, PASS_EMAIL, TLS,"
                " PUERTO_EMAIL, SMTP_VERSIONSSL, LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO, DOMINGO, GDRIVE,"
                " NUMCOPIAS_A_MANTENER, PATH_UNC, ACTIVO)"
                " VALUES (42, 'Empresa', '127.0.0.1', :BD, :DESTINO, '03:00:00', 'N', 'N', 'S', 'gerencia@cliente.test',"
                " 'copias@talvor.test', '127.0.0.1', :MAILUSER, :MAILPASS, 'N', :MAILPORT, 5, 'N', 'N', 'N', 'N',"
                " 'N', 'N', 'N', 'N', 0, 'N', 'N')");
    sql.ParamByName("BD").SetAsString(fuente.Path);
    sql.ParamByName("DESTINO").SetAsString(copias);
    sql.ParamByName("MAILUSER").SetAsString(SmtpTestServer::kUser);
    sql.ParamByName("MAILPASS").SetAsString(uu.EncodeString(SmtpTestServer::kPassword));
    sql.ParamByName("MAILPORT").SetAsInteger(smtp.port);
    configuracion.Tr.StartTransaction();
    sql.ExecQuery();
    configuracion.Tr.Commit();

    const int fd = connectLoopback(50003);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "42\n", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(waitFor([&] { return !smtp.Mails().empty(); })) << ReadFile(logPath());
    close(fd);

    EXPECT_EQ(smtp.Mails().at(0).body, "\n\nHa habido algún problema al generar la copia de seguridad: Empresa\n");
    const auto log = ReadLog(logPath());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        LogLine{0, "La carpeta destino " + hogar + " la puede cambiar el usuario nobody: no se usa"}),
              log.end());
    EXPECT_EQ(configuracion.Value("SELECT CON_ERRORES FROM RESPALDO WHERE ID = 42"), "S");
    EXPECT_EQ(configuracion.Value("SELECT CON_ERRORES FROM HISTORIAL_RESPALDO WHERE ID = 42"), "S");
    EXPECT_TRUE(std::filesystem::is_empty(copias));
    EXPECT_EQ(fuente.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'"), "TRUE");
    EXPECT_EQ(stop(pid), 0);
}

// -------------------------------------------------------------------------------------------
// Retention and the files a run leaves, on the executable with listeners of its own
// (127.0.0.38), against the real server.

namespace {

// Sleeps until the next second begins, so that runs triggered together take the same second.
void hastaElSegundoSiguiente()
{
    using namespace std::chrono;
    const auto ahora = system_clock::now();
    std::this_thread::sleep_until(ceil<seconds>(ahora) + milliseconds(20));
}

std::vector<std::string> nombresEn(const std::string &carpeta)
{
    std::vector<std::string> nombres;
    for (const auto &e : std::filesystem::directory_iterator(carpeta)) nombres.push_back(e.path().filename().string());
    std::sort(nombres.begin(), nombres.end());
    return nombres;
}

} // namespace

// A member of the server's group wrote a history row for a job naming a file of root in a
// folder of root: the job's next run prunes, the file stays and one line names the row.
TEST_F(ServiceExecutable, APlantedHistoryRowNamingARootFileDeletesNothing)
{
    using namespace testing_support;
    ServiceProcess servicio(sandbox + "/raiz", "127.0.0.38");
    ASSERT_TRUE(servicio.Start());
    const auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    const std::string copias = sandbox + "/copias", secreto = sandbox + "/secreto";
    ShareWithServer(copias);
    ASSERT_TRUE(std::filesystem::create_directory(secreto));
    ASSERT_EQ(chmod(secreto.c_str(), 0700), 0);
    WriteFile(secreto + "/0secret", "de root");
    ASSERT_EQ(chmod((secreto + "/0secret").c_str(), 0600), 0);

    JobRow job;
    job.id = 1;
    job.bdPath = fuente->Path;
    job.destino = copias;
    job.mantener = 1;
    servicio.Insert(job);
    servicio.Config().Run("INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, BD_PATH_DESTINO, GDRIVE_ID, CON_ERRORES)"
                          " VALUES (1, '0secret', '" + secreto + "', 'id-nube', 'N');\n");

    ASSERT_TRUE(servicio.Trigger(1));
    const LogLine linea{0, "La fila del historial 0secret (carpeta " + secreto +
                               ") no es una copia de este trabajo: se quita sin borrar ningún fichero"};
    ASSERT_TRUE(WaitFor([&] { return servicio.Logged(linea); }, std::chrono::seconds(30))) << ReadFile(servicio.LogPath());
    const auto historia = servicio.WaitForHistory(1, 1);
    ASSERT_EQ(historia.size(), 1u);
    EXPECT_TRUE(std::regex_match(historia[0], std::regex(R"(EMPRESA\.\d{8}\.\d{6}\.FBK\|N\|)"))) << historia[0];
    EXPECT_EQ(ReadFile(secreto + "/0secret"), "de root");
    EXPECT_EQ(nombresEn(copias).size(), 1u);
    const auto log = servicio.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), linea), 1);
    EXPECT_EQ(servicio.Stop(), 0);
}

// Jobs of one database into destinations of their own, keep 1, triggered together three times
// by a service whose umask is 022: each destination ends with its newest copy only, each job
// with its row only, and every file the runs left is mode 0660, group firebird. The zip job's
// destination is a folder of root, mode 0755, as the folder rule accepts it.
TEST_F(ServiceExecutable, JobsOfOneDatabaseKeepTheirOwnCopiesAndEveryFileIsTheGroupsOnly)
{
    using namespace testing_support;
    const group *firebird = getgrnam("firebird");
    ASSERT_NE(firebird, nullptr);
    ServiceProcess servicio(sandbox + "/raiz", "127.0.0.38");
    const mode_t antes = umask(022);
    const bool arrancado = servicio.Start();
    umask(antes);
    ASSERT_TRUE(arrancado);
    const auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);

    struct Caso {
        int id;
        std::string destino;
        bool comprimir, compartida;
        const char *extension; // of the copy the destination keeps
    };
    const Caso casos[] = {
        {1, sandbox + "/abierta", true, false, ".zip"}, // root's, 0755
        {2, sandbox + "/copias", false, false, ".FBK"},
        {3, sandbox + "/recurso", false, true, ".FBK"}, // a share job: staged, then copied
    };
    ASSERT_TRUE(std::filesystem::create_directory(casos[0].destino));
    ASSERT_EQ(chmod(casos[0].destino.c_str(), 0755), 0);
    ShareWithServer(casos[1].destino);
    ShareWithServer(casos[2].destino);
    for (const Caso &c : casos) {
        JobRow job;
        job.id = c.id;
        job.bdPath = fuente->Path;
        job.destino = c.destino;
        job.comprimir = c.comprimir;
        job.mantener = 1;
        servicio.Insert(job);
        if (c.compartida) servicio.Config().Run("UPDATE RESPALDO SET PATH_UNC = 'S' WHERE ID = " + std::to_string(c.id) + ";\n");
    }

    auto ultimas = [&] {
        std::vector<std::string> v;
        for (const Caso &c : casos) {
            ibx::TIBTransaction tr;
            tr.SetDefaultDatabase(&servicio.Config().Db);
            ibx::TIBQuery q;
            q.SetDatabase(&servicio.Config().Db);
            q.SetTransaction(&tr);
            q.SQL.Add("SELECT COALESCE(CAST(ULTIMA_COPIA AS VARCHAR(30)), '') || CON_ERRORES FROM RESPALDO WHERE ID = " +
                      std::to_string(c.id));
            q.Open();
            v.push_back(q.Fields(0).AsString());
            q.Close();
            tr.Commit();
        }
        return v;
    };
    for (int ronda = 0; ronda < 3; ++ronda) {
        SCOPED_TRACE(ronda);
        const auto previas = ultimas();
        hastaElSegundoSiguiente();
        for (const Caso &c : casos) ASSERT_TRUE(servicio.Trigger(c.id));
        ASSERT_TRUE(WaitFor([&] {
            const auto ahora = ultimas();
            for (std::size_t i = 0; i < ahora.size(); ++i)
                if (ahora[i] == previas[i]) return false;
            return true;
        })) << ReadFile(servicio.LogPath());
        for (const std::string &u : ultimas()) EXPECT_EQ(u.back(), 'N') << ReadFile(servicio.LogPath());
    }

    // Retention follows each record: the state settles.
    auto asentado = [&] {
        for (const Caso &c : casos)
            if (nombresEn(c.destino).size() != 1 || servicio.History(c.id).size() != 1) return false;
        return true;
    };
    EXPECT_TRUE(WaitFor(asentado, std::chrono::seconds(20)));
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.destino);
        const auto historia = servicio.History(c.id);
        const auto nombres = nombresEn(c.destino);
        ASSERT_EQ(historia.size(), 1u) << ::testing::PrintToString(historia);
        ASSERT_EQ(nombres.size(), 1u) << ::testing::PrintToString(nombres);
        const std::string copia = historia[0].substr(0, historia[0].find('|'));
        EXPECT_EQ(nombres[0], copia.substr(0, copia.size() - 4) + c.extension);
    }
    // Every file the runs left, staging folder included.
    for (const std::string &carpeta : {casos[0].destino, casos[1].destino, casos[2].destino, sandbox + "/raiz/staging"})
        for (const auto &e : std::filesystem::recursive_directory_iterator(carpeta)) {
            struct stat st {};
            ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
            if (S_ISDIR(st.st_mode)) continue;
            EXPECT_EQ(st.st_mode & 07777, 0660u) << e.path();
            EXPECT_EQ(st.st_gid, firebird->gr_gid) << e.path();
        }
    EXPECT_EQ(servicio.Stop(), 0);
}

// What scripts/run-service ends with, started by root in a scratch tree: the account and its
// folders prepared as --install prepares them, then the service running under the account,
// its group firebird and the unit's umask; as root only when TALVOR_RUN_AS_ROOT=1 asks for it.
TEST_F(ServiceExecutable, RunServiceRunsTheServiceAsItsAccountUnlessRootIsAskedFor)
{
    using namespace testing_support;
    ASSERT_EQ(geteuid(), 0u) << "the script is started by root";
    const group *firebird = getgrnam("firebird");
    ASSERT_NE(firebird, nullptr);
    const std::string executable = copyExecutable(sandbox + "/sbin", 0755, 0755);
    struct Caso {
        const char *raiz;
        bool comoRoot;
    };
    for (const Caso &c : {Caso{"cuenta", false}, Caso{"root", true}}) {
        SCOPED_TRACE(c.raiz);
        const std::string raiz = sandbox + "/" + c.raiz, carpeta = raiz + "/Talvor Informatica/Zoziruzuv";
        ASSERT_TRUE(rtl::ForceDirectories(carpeta));
        WriteFile(carpeta + "/Zoziruzuv.ini", "[Configuracion]\nDireccion escucha=127.0.0.38\n");
        const std::string salida = sandbox + "/" + c.raiz + ".out";
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            setenv("COMMON_APPDATA_DIR", raiz.c_str(), 1);
            setenv("STAGING_DIR", (raiz + "/staging").c_str(), 1);
            if (c.comoRoot)
                setenv("TALVOR_RUN_AS_ROOT", "1", 1);
            else
                unsetenv("TALVOR_RUN_AS_ROOT");
            umask(022);
            const int fd = open(salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            const std::string script = std::string(SOURCE_DIR) + "/scripts/run-service-as-account";
            execl("/bin/bash", "bash", script.c_str(), executable.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        child_ = pid;
        auto responde = [] {
            const int fd = ConnectTo("127.0.0.38", 50003);
            if (fd >= 0) close(fd);
            return fd >= 0;
        };
        ASSERT_TRUE(waitFor([&] { return responde() || waitpid(pid, nullptr, WNOHANG) == pid; }) && responde())
            << ReadFile(salida);

        // The process the script became, as the kernel sees it.
        std::map<std::string, std::string> estado;
        std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string linea; std::getline(status, linea);)
            if (const auto dos = linea.find(":\t"); dos != std::string::npos) estado[linea.substr(0, dos)] = linea.substr(dos + 2);
        EXPECT_EQ(estado["Umask"], "0007");
        const passwd *cuenta = getpwnam("talvor-respaldos");
        if (c.comoRoot) {
            EXPECT_EQ(estado["Uid"], "0\t0\t0\t0");
        } else {
            ASSERT_NE(cuenta, nullptr) << "the account was not made";
            const std::string uid = std::to_string(cuenta->pw_uid), gid = std::to_string(firebird->gr_gid);
            EXPECT_EQ(estado["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
            EXPECT_EQ(estado["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
            EXPECT_EQ(estado["Groups"], gid + " ");
            EXPECT_EQ(estado["CapEff"], "0000000000000000");
            // Its folders were handed to it first: it writes its log there.
            struct stat st {};
            ASSERT_EQ(stat((carpeta + "/Log/Modulo Respaldo.log").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, cuenta->pw_uid);
        }
        EXPECT_EQ(stop(pid), 0) << ReadFile(salida);
    }
}

// One service per set of folders: a second start on the folders of a running service names the
// process that runs and exits at once, before it touches the configuration database; once the
// first is killed (its lock file left behind), a new start runs.
TEST_F(ServiceExecutable, ASecondServiceOnTheSameFoldersExitsAndAKilledOneHoldsNoStartBack)
{
    using namespace testing_support;
    WriteFile(base() + "/Zoziruzuv.ini", "[Configuracion]\nDireccion escucha=127.0.0.49\n");
    auto responde = [] {
        const int fd = ConnectTo("127.0.0.49", 50003);
        if (fd >= 0) close(fd);
        return fd >= 0;
    };
    const pid_t primero = start();
    ASSERT_TRUE(waitFor(responde));
    const std::size_t lineas = LogLineCount(logPath());

    std::string salida;
    const auto inicio = std::chrono::steady_clock::now();
    const int rc = testing_support::Run("env -u STAGING_DIR COMMON_APPDATA_DIR='" + sandbox + "' timeout 30 '" SERVICE_EXECUTABLE "' 2>&1",
                       &salida);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
    const std::string linea = "the service already runs for " + base() + ": process " + std::to_string(primero);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(salida, "TalvorModuloRespaldo: " + linea + "\n");
    // Its one line, and nothing of the database, the listeners or a run (the first service logs
    // the close of each probe of its port).
    std::vector<LogLine> nuevas = ReadLog(logPath(), lineas);
    std::erase(nuevas, LogLine{0, "IdTCPServer: Copia : Connection closed gracefully."});
    EXPECT_EQ(nuevas, (std::vector<LogLine>{{0, linea}}));
    EXPECT_TRUE(responde());

    kill(primero, SIGKILL);
    waitpid(primero, nullptr, 0);
    child_ = -1;
    ASSERT_TRUE(rtl::FileExists(base() + "/Log/TalvorModuloRespaldo.lock"));
    const pid_t segundo = start();
    ASSERT_TRUE(waitFor(responde)) << "the lock of the killed service held the start back";
    EXPECT_EQ(stop(segundo), 0);
}

// Every folder and file of the README's table keeps its mode whatever the umask of the account
// step (root) and of the service run as its account: the service creates its configuration
// database, and a desktop user of group talvor (with the same umask) writes the display's files
// and adds to the picture cache.
TEST_F(ServiceExecutable, TheTableOfModesHoldsUnderAnyUmask)
{
    using namespace testing_support;
    ASSERT_EQ(geteuid(), 0u) << "the account step is run by root";
    const std::string executable = copyExecutable(sandbox + "/sbin", 0755, 0755);
    auto responde = [] {
        const int fd = ConnectTo("127.0.0.49", 50003);
        if (fd >= 0) close(fd);
        return fd >= 0;
    };
    // Runs the executable with the umask, as root or (uid) as another account; its pid.
    auto lanza = [&](const std::string &raiz, mode_t mascara, const char *argumento, const passwd *cuenta) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("COMMON_APPDATA_DIR", raiz.c_str(), 1);
            unsetenv("STAGING_DIR");
            umask(mascara);
            if (cuenta && (setgroups(1, &cuenta->pw_gid) != 0 || setgid(cuenta->pw_gid) != 0 || setuid(cuenta->pw_uid) != 0))
                _exit(126);
            execl(executable.c_str(), executable.c_str(), argumento, static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    };
    for (const mode_t mascara : {mode_t(0077), mode_t(0027), mode_t(0022)}) {
        SCOPED_TRACE("umask " + std::to_string(mascara >> 3 & 7) + std::to_string(mascara & 7));
        const std::string raiz = sandbox + "/umask" + std::to_string(mascara);
        ASSERT_TRUE(rtl::ForceDirectories(raiz));
        chmod(raiz.c_str(), 0755);
        const std::string carpeta = raiz + "/Talvor Informatica/Zoziruzuv";

        const pid_t paso = lanza(raiz, mascara, "--prepare-account", nullptr);
        int estado = 0;
        ASSERT_EQ(waitpid(paso, &estado, 0), paso);
        ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
        const passwd *cuenta = getpwnam("talvor-respaldos");
        const group *talvor = getgrnam("talvor");
        ASSERT_TRUE(cuenta && talvor);
        // Rewritten in place: its owner and mode stay the account step's.
        WriteFile(carpeta + "/Zoziruzuv.ini", "[Configuracion]\nDireccion escucha=127.0.0.49\n");
        const pid_t pid = lanza(raiz, mascara, nullptr, cuenta);
        child_ = pid;
        ASSERT_TRUE(waitFor([&] { return responde() || waitpid(pid, nullptr, WNOHANG) == pid; }) && responde());

        const std::pair<const char *, mode_t> modos[] = {
            {"/Talvor Informatica", 0755},
            {"/Talvor Informatica/Zoziruzuv", 03775},
            {"/Talvor Informatica/Zoziruzuv/Zoziruzuv.ini", 0640},
            {"/Talvor Informatica/Zoziruzuv/Log", 02750},
            {"/Talvor Informatica/Zoziruzuv/Log/Modulo Respaldo.log", 0640},
            {"/Talvor Informatica/Zoziruzuv/Log/TalvorModuloRespaldo.lock", 0600},
            {"/Talvor Informatica/Zoziruzuv/Copias de seguridad", 02750},
            {"/Talvor Informatica/Zoziruzuv/data", 02770},
            {"/Talvor Informatica/Zoziruzuv/Temp", 02770},
            {"/Talvor Informatica/Zoziruzuv/html_docs", 0755},
            {"/Talvor Informatica/Zoziruzuv/pics_cache", 03775},
            {"/Talvor Informatica/Zoziruzuv/DEC.ini", 0664},
            {"/Talvor Informatica/Zoziruzuv/display.log", 0664},
        };
        for (const auto &[ruta, modo] : modos) {
            struct stat st {};
            ASSERT_EQ(lstat((raiz + ruta).c_str(), &st), 0) << ruta;
            EXPECT_EQ(st.st_mode & 07777, modo) << ruta;
        }
        EXPECT_TRUE(rtl::FileExists(carpeta + "/data/RESPALDOS.SISTEMA.FDB"));
        for (const LogLine &l : ReadLog(carpeta + "/Log/Modulo Respaldo.log")) {
            EXPECT_EQ(l.message.find("Permission denied"), std::string::npos) << l;
            EXPECT_EQ(l.message.find("se deja como está"), std::string::npos) << l;
        }

        // A desktop user of group talvor: one bit per file written.
        const pid_t usuario = fork();
        if (usuario == 0) {
            if (setgroups(1, &talvor->gr_gid) != 0 || setgid(talvor->gr_gid) != 0 || setuid(64049) != 0) _exit(0);
            umask(mascara);
            int ok = 0;
            for (const char *nombre : {"display.log", "DEC.ini"}) {
                const int fd = open((carpeta + "/" + nombre).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
                if (fd >= 0 && write(fd, "x\r\n", 3) == 3) ok |= nombre[0] == 'd' ? 1 : 2;
                if (fd >= 0) close(fd);
            }
            const int fd = open((carpeta + "/pics_cache/mine.png").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0 && write(fd, "png", 3) == 3) ok |= 4;
            _exit(ok);
        }
        ASSERT_EQ(waitpid(usuario, &estado, 0), usuario);
        EXPECT_EQ(WIFEXITED(estado) ? WEXITSTATUS(estado) : -1, 7) << "display.log 1, DEC.ini 2, pics_cache 4";
        EXPECT_EQ(stop(pid), 0);
    }
}
