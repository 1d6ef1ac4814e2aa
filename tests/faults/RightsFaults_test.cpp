// Runs that the service's account may not make, run by the real executable as the installed
// unit runs it: the account "talvor-respaldos", group firebird. Each refusal is recorded failed
// and writes one line that names the path, the account and what it lacks.
#include "FaultTest.h"

#include "ServiceAccount.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// The service's account, made as the install makes it when this machine has none yet.
const passwd *serviceAccount()
{
    if (!getpwnam(kServiceAccount))
        Run(std::string("useradd --system --gid firebird --home-dir /nonexistent --no-create-home --shell "
                        "/usr/sbin/nologin ") + kServiceAccount + " 2>&1");
    return getpwnam(kServiceAccount);
}

// A folder of root with the given mode.
void rootFolder(const std::string &path, mode_t mode)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

} // namespace

TEST_F(FaultTest, RunsTheAccountMayNotMakeSayWhy)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can run the service as its account";
    const group *firebird = getgrnam("firebird");
    ASSERT_NE(firebird, nullptr);
    const passwd *cuenta = serviceAccount();
    ASSERT_NE(cuenta, nullptr) << "no account " << kServiceAccount;
    const std::string usuario = std::string("El usuario ") + kServiceAccount;

    // The service's tree passes to the account at the start: everything else stays root's.
    service = std::make_unique<ServiceProcess>(sandbox + "/servicio", "127.0.0.18");
    service->RunAs(cuenta->pw_uid, firebird->gr_gid, {firebird->gr_gid});
    const std::string ca = sandbox + "/ca.pem";
    WriteFile(ca, "-----BEGIN CERTIFICATE-----\n");
    ASSERT_EQ(chmod(ca.c_str(), 0600), 0);
    // The cloud step's endpoints answer nothing: its token request fails at once.
    service->Settings("Fichero CA=" + ca + "\nGoogle URL Cuentas=https://127.0.0.18:9\nGoogle URL API=https://127.0.0.18:9\n");

    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    fuente->Db.Close();
    // The server's own folder, closed to everyone else; the server still opens the file.
    auto cerrada = SourceDatabase(sandbox + "/firebird", 3050, 0);
    cerrada->Db.Close();
    ASSERT_EQ(chown((sandbox + "/firebird").c_str(), static_cast<uid_t>(FirebirdUid()), firebird->gr_gid), 0);
    ASSERT_EQ(chmod((sandbox + "/firebird").c_str(), 0700), 0);
    rootFolder(sandbox + "/raiz", 0755);
    rootFolder(sandbox + "/padre", 0755);

    struct Caso {
        int id;
        std::string bd, destino, linea;
        bool ftps = false;
    };
    const Caso casos[] = {
        {1, fuente->Path, sandbox + "/raiz", usuario + " no puede crear ficheros en la carpeta destino " + sandbox + "/raiz"},
        {2, fuente->Path, sandbox + "/padre/tienda",
         usuario + " no puede crear la carpeta destino " + sandbox + "/padre/tienda: no tiene permiso de escritura en " +
             sandbox + "/padre"},
        {3, cerrada->Path, copias,
         usuario + " no puede examinar el fichero de la base de datos " + cerrada->Path +
             ": no tiene permiso para entrar en " + sandbox + "/firebird"},
        {4, sandbox + "/datos/FALTA.FDB", copias, "No se encuentra el fichero de la base de datos para realizar el backup."},
        {5, fuente->Path, copias, usuario + " no puede leer el fichero CA " + ca, true},
    };

    ASSERT_TRUE(service->Start());
    for (const Caso &c : casos) {
        JobRow job = Job(c.id, c.bd);
        job.destino = c.destino;
        if (c.ftps) {
            // FTP with TLS and the cloud drive: both would read the CA file; one line per run.
            job.ftp = true;
            job.ftpHost = "127.0.0.18";
            job.ftpUser = "copias";
            job.ftpPass = "clave";
            job.gdrive = true;
            job.keyGdrive = "codigo";
            job.tokenRefresh = "refresco";
        }
        service->Insert(job);
    }
    service->Config().Run("UPDATE RESPALDO SET FTP_TLS = 'S' WHERE ID = 5;\n");
    service->CloseConfig();

    for (const Caso &c : casos) {
        SCOPED_TRACE(c.id);
        const std::size_t desde = LogLineCount(service->LogPath());
        ASSERT_TRUE(service->Trigger(c.id));
        const auto rows = service->WaitForHistory(c.id, 1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(FlagOf(rows[0]), "S") << rows[0];
        EXPECT_EQ(service->Log(desde), (std::vector<LogLine>{{0, c.linea}}));
    }
    EXPECT_EQ(Files(sandbox + "/raiz"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(sandbox + "/padre/tienda"));
    EXPECT_EQ(service->Stop(), 0);
}
