// The configuration data module against the real local server: first and later starts, the
// schema and its upgrade steps, the INI settings and a server that is not there.
#include "uFScriptsDB.h"
#include "uGoogleDrive.h"
#include "uRespaldoData.h"

#include "indy/CurlSession.h"

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::Run;
using testing_support::WriteFile;

namespace {

const char *const kV1 = "V_1_01_00_000";
const char *const kV2 = "V_1_02_00_000";
const char *const kV3 = "V_1_03_00_000";

// SYSDBA password for the test's own connections, taken from the environment when set and not
// empty, otherwise a fixed default.
std::string password()
{
    const char *p = std::getenv("FB_SYSDBA_PASSWORD");
    return p && *p ? p : "plumtrove";
}

// The application folder; TVistaPaths reads the known folders once per process, so every
// start of this file uses the same one.
std::string base() { return testing_support::ProcessSandbox() + "/common-appdata/Talvor Informatica/Zoziruzuv"; }
// Every start creates the configuration database at this path; limpia drops it through the server.
std::string rutaBD() { return base() + "/data/RESPALDOS.SISTEMA.FDB"; }

// One parsed log record: its numeric level and its message with the padding trimmed.
struct Linea {
    int nivel;
    std::string mensaje;
};

// The log's 500-byte lines as (level, message), the message back in UTF-8.
std::vector<Linea> leeLog()
{
    // The whole log is read each time, so a test slices off the lines it counted before a start.
    const std::string bytes = ReadFile(base() + "/Log/Modulo Respaldo.log");
    // Every record is exactly 500 bytes, so any other size means a short or torn write.
    EXPECT_EQ(bytes.size() % 500, 0u);
    std::vector<Linea> lineas;
    // The loop bound skips a trailing partial record rather than reading past the end.
    for (size_t i = 0; i + 500 <= bytes.size(); i += 500) {
        // The first 498 bytes are text in the ANSI code page; they are converted so messages with
        // accents compare as UTF-8.
        std::string linea = rtl::AnsiToUtf8(bytes.substr(i, 498));
        EXPECT_EQ(bytes.substr(i + 498, 2), "\r\n");
        // A record holds a leading field, the level and then the message, separated by ", ". The
        // level lies between the two separators, and the message is everything after the second
        // one.
        const size_t c1 = linea.find(", "), c2 = linea.find(", ", c1 + 2);
        // Trim strips the blanks that pad each message out to the fixed record length.
        lineas.push_back({std::atoi(linea.substr(c1 + 2, c2 - c1 - 2).c_str()), rtl::Trim(linea.substr(c2 + 2))});
    }
    return lineas;
}

// A connection of the test's own to the configuration database.
class Conexion {
public:
    // The constructor connects at once, so limpia can drop the database through an instance. The
    // port is always 3050, whatever the INI names.
    Conexion()
    {
        db.DatabaseName = "127.0.0.1/3050:" + rutaBD();
        db.Params.Add("user_name=SYSDBA");
        db.Params.Add("password=" + password());
        // Linking the database and transaction both ways lets queries that name no transaction use
        // tr.
        tr.SetDefaultDatabase(&db);
        db.SetDefaultTransaction(&tr);
        db.Open();
    }

    // Rows of a query as texts ("<null>" for NULL), one parameter ":P" optional.
    std::vector<std::vector<std::string>> filas(const std::string &sql, const std::string &p = {})
    {
        ibx::TIBQuery q;
        q.SetDatabase(&db);
        q.SQL.Add(sql);
        // Only a parameter named P is bound, and only when the SQL has one.
        if (q.ParamCount() > 0) q.ParamByName("P").SetAsString(p);
        q.Open();
        std::vector<std::vector<std::string>> out;
        for (; !q.Eof(); q.Next()) {
            out.emplace_back();
            for (int i = 0; i < q.FieldCount(); ++i) out.back().push_back(q.Fields(i).IsNull() ? "<null>" : q.Fields(i).AsString());
        }
        // Committing after each read makes the next call start a fresh transaction, so it sees
        // what the module's connection committed since.
        tr.Commit();
        return out;
    }
    std::string valor(const std::string &sql, const std::string &p = {})
    {
        auto f = filas(sql, p);
        // "<no row>" keeps an empty result apart from a NULL value, which filas gives as "<null>".
        // The empty-APP_VERSION case expects it.
        return f.empty() ? "<no row>" : f[0][0];
    }
    // The script may hold several statements, COMMIT among them, as the upgrade cases'
    // preparations do.
    void ejecuta(const std::string &script) { testing_support::RunScript(db, tr, script); }
    std::string version()
    {
        return valor("SELECT V_MAYOR || '.' || V_MENOR || '.' || V_RELEASE || '.' || V_COMPILACION FROM APP_VERSION");
    }
    // Declared length of a RESPALDO column; -1 when the column is absent.
    int longitud(const std::string &columna)
    {
        // RDB$RELATION_FIELDS names the column's domain, and its character length lies in
        // RDB$FIELDS. KEY_GDRIVE, for example, reads 350 after kV1 and 200 before it.
        const std::string v = valor("SELECT F.RDB$CHARACTER_LENGTH FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F"
                                    " ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE"
                                    " WHERE RF.RDB$RELATION_NAME = 'RESPALDO' AND RF.RDB$FIELD_NAME = :P",
                                    columna);
        return v == "<no row>" ? -1 : std::atoi(v.c_str());
    }

    // Public so tests can drop the database, roll back after an expected error, or commit.
    ibx::TIBDatabase db;
    ibx::TIBTransaction tr;
};

// A Windows executable whose version resource names the given "DBVersion".
std::string ejecutableConVersion(const std::string &dir, const std::string &dbVersion)
{
    // The resource script and the executable are written into dir, normally base(), so limpia
    // removes them.
    const std::string rc = dir + "/v.rc", exe = dir + "/v.exe";
    WriteFile(rc, "1 VERSIONINFO\nFILEVERSION 1,0,0,0\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"0C0A04E4\"\n"
                  "  BEGIN\n   VALUE \"DBVersion\", \""
                      + dbVersion + "\"\n  END\n END\n BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x0C0A, 1252\n END\nEND\n");
    // The build's stderr is merged into its output. A non-zero exit fails the test, but the path
    // is returned all the same.
    EXPECT_EQ(Run(std::string("bash ") + SOURCE_DIR + "/tests/fixtures/make-pe-fixture.sh '" + exe + "' '" + rc + "' 2>&1"), 0);
    return exe;
}

// Each test starts and ends with no database file and no application folder.
class RespaldoDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        limpia();
        // The constructor reads this static to learn the target schema version; the service
        // executable names the current one.
        TFRespaldoData::FicheroVersion = SERVICE_EXECUTABLE;
    }
    void TearDown() override
    {
        // termina comes first so the module is gone before its database is dropped. Clearing
        // FicheroVersion leaves the static empty for other suites.
        termina();
        limpia();
        TFRespaldoData::FicheroVersion.clear();
    }

    // Drops the database a start left (the server holds the file) and removes the folder.
    static void limpia()
    {
        if (rtl::FileExists(rutaBD())) {
            Conexion c;
            c.db.DropDatabase();
        }
        // This also removes the INI, the log and any fixture executables written there.
        fs::remove_all(base());
    }

    // Each call deletes the previous module first, so at most one instance lives. Construction
    // alone runs the whole start: INI, folders, log, creation and upgrade.
    TFRespaldoData &arranca()
    {
        termina();
        datos = new TFRespaldoData(nullptr);
        return *datos;
    }
    void termina()
    {
        // termina may be called when no module exists, as SetUp's limpia and the case loops do.
        if (!datos) return;
        if (datos->HandleLog >= 0) close(datos->HandleLog); // the module leaves it to the process's end
        delete datos;
        datos = nullptr;
    }

    // A database at schema 1.0.0.0: a start whose executable names no "DBVersion" creates
    // the tables and APP_VERSION, then stops at the target.
    void baseEnVersion10()
    {
        // The static is read during construction, so it is restored right after the start.
        TFRespaldoData::FicheroVersion = "/proc/self/exe"; // the test program: no version resource
        arranca();
        TFRespaldoData::FicheroVersion = SERVICE_EXECUTABLE;
        const auto log = leeLog();
        ASSERT_EQ(log.size(), 1u);
        // Creation logs nothing on success. The one line is the failure to parse an empty
        // DBVersion part, at level 0.
        EXPECT_EQ(log[0].nivel, 0);
        EXPECT_EQ(log[0].mensaje, "Error en TFRespaldoData: '' is not a valid integer value");
        EXPECT_FALSE(rtl::DirectoryExists(base() + "/Copias de seguridad")) << "the steps after a failure do not run";
        ASSERT_EQ(Conexion().version(), "1.0.0.0");
    }

    TFRespaldoData *datos = nullptr;
};

// The second start must leave the data the first one created untouched.
TEST_F(RespaldoDataTest, FirstStartCreatesEverythingAndTheSecondChangesNothing)
{
    // The section and key are written in lower case; other tests use "[Configuracion]" and
    // "[CONFIGURACION]", so names match whatever their case.
    WriteFile(base() + "/Zoziruzuv.ini", "[configuracion]\npuerto bd = abc\n"); // not a number: 3050
    TFRespaldoData &d = arranca();
    EXPECT_EQ(d.PuertoBD, 3050);
    EXPECT_EQ(d.BDRESPALDO->DatabaseName, "127.0.0.1/3050:" + rutaBD());
    // The module builds its connection name but leaves the connection closed after the start.
    EXPECT_FALSE(d.BDRESPALDO->Connected());

    // The empty suffix checks the application folder itself.
    for (const char *sub : {"", "/Log", "/data", "/Copias de seguridad"}) EXPECT_TRUE(rtl::DirectoryExists(base() + sub)) << sub;
    struct stat st{};
    ASSERT_EQ(stat((base() + "/data").c_str(), &st), 0);
    // 02770 is set-group-ID plus full access for owner and group, none for others.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    // The group is checked only on hosts that have a firebird group; the owner check below works
    // the same way.
    if (const group *g = getgrnam("firebird")) {
        EXPECT_EQ(st.st_gid, g->gr_gid);
    }
    ASSERT_EQ(stat(rutaBD().c_str(), &st), 0);
    if (const passwd *p = getpwnam("firebird")) {
        EXPECT_EQ(st.st_uid, p->pw_uid) << "the server, not this process, wrote the file";
    }

    std::vector<std::string> pasos;
    for (const auto &l : leeLog()) {
        // A clean first start writes only level-2 step lines.
        EXPECT_EQ(l.nivel, 2) << l.mensaje;
        pasos.push_back(l.mensaje);
    }
    EXPECT_EQ(pasos, (std::vector<std::string>{std::string("Ejecutando script ") + kV1, std::string("Ejecutando script ") + kV2,
                                               std::string("Ejecutando script ") + kV3}));

    {
        Conexion c;
        // Exactly four user tables exist, listed by name.
        EXPECT_EQ(c.filas("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1"),
                  (std::vector<std::vector<std::string>>{{"APP_VERSION"}, {"CONFIG"}, {"HISTORIAL_RESPALDO"}, {"RESPALDO"}}));
        EXPECT_EQ(c.version(), "1.3.0.0");
        EXPECT_EQ(c.valor("SELECT COUNT(*) FROM APP_VERSION"), "1");
        // RDB$FIELD_POSITION counts from 0, so 41 columns put positions 37 to 40 at the end: the
        // four columns checked next.
        EXPECT_EQ(c.valor("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'RESPALDO'"), "41");
        EXPECT_EQ(c.filas("SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'RESPALDO'"
                          " AND RDB$FIELD_POSITION >= 37 ORDER BY RDB$FIELD_POSITION"),
                  (std::vector<std::vector<std::string>>{{"FTP_PASIVO"}, {"FTP_TLS"}, {"SMTP_VERSIONSSL"}, {"PATH_UNC"}}));
        EXPECT_EQ(c.longitud("KEY_GDRIVE"), 350);
        EXPECT_EQ(c.longitud("TOKEN_REFRESH"), 350);
        // PK_ID is one of four keys and belongs to HISTORIAL_RESPALDO alone.
        EXPECT_EQ(c.filas("SELECT TRIM(RDB$CONSTRAINT_NAME), TRIM(RDB$RELATION_NAME) FROM RDB$RELATION_CONSTRAINTS"
                          " WHERE RDB$CONSTRAINT_TYPE IN ('PRIMARY KEY', 'FOREIGN KEY') ORDER BY 1"),
                  (std::vector<std::vector<std::string>>{{"FK_ID_HISTORIAL", "HISTORIAL_RESPALDO"},
                                                         {"PK_CONFIG", "CONFIG"},
                                                         {"PK_ID", "HISTORIAL_RESPALDO"},
                                                         {"PK_RESPALDO", "RESPALDO"}}));
        // Deleting a job deletes its history rows (see HistoryKeyAndCascade).
        EXPECT_EQ(c.filas("SELECT TRIM(RDB$UPDATE_RULE), TRIM(RDB$DELETE_RULE) FROM RDB$REF_CONSTRAINTS"
                          " WHERE RDB$CONSTRAINT_NAME = 'FK_ID_HISTORIAL'"),
                  (std::vector<std::vector<std::string>>{{"NO ACTION", "CASCADE"}}));
        // D, I, R, S and U are Firebird's privilege letters. LIST over the ordered subquery yields
        // them sorted and concatenated.
        for (const char *tabla : {"CONFIG", "RESPALDO", "HISTORIAL_RESPALDO", "APP_VERSION"})
            EXPECT_EQ(c.valor("SELECT LIST(TRIM(RDB$PRIVILEGE), '') FROM (SELECT RDB$PRIVILEGE FROM RDB$USER_PRIVILEGES"
                              " WHERE RDB$RELATION_NAME = :P AND RDB$USER = 'SYSDBA' AND RDB$GRANT_OPTION = 1"
                              " AND RDB$GRANTOR = 'SYSDBA' ORDER BY 1)",
                              tabla),
                      "DIRSU")
                << tabla;
        // A non-ASCII value shows that the second start keeps the rows intact.
        c.ejecuta("INSERT INTO CONFIG VALUES ('S', 'O', 'mañana');");
    }

    // Second start: the creation fails on the existing file, and that is all.
    arranca();
    const auto log = leeLog();
    // Three step lines from the first start plus one from the second.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].nivel, 0);
    EXPECT_EQ(log[3].mensaje.rfind("Error en CreaBDRespaldo: ", 0), 0u) << log[3].mensaje;
    // The server's error text is passed into the log line, and it names the file.
    EXPECT_NE(log[3].mensaje.find(rutaBD()), std::string::npos) << "the server's message names the file: " << log[3].mensaje;
    Conexion c;
    EXPECT_EQ(c.version(), "1.3.0.0");
    EXPECT_EQ(c.valor("SELECT OPTIONVALUE FROM CONFIG"), "mañana");
}

TEST_F(RespaldoDataTest, UpgradeRunsTheStepsAboveTheStoredVersion)
{
    struct Caso {
        const char *nombre;
        const char *preparacion; // run on a 1.0.0.0 database
        std::string dbVersion;   // empty: the service executable's
        std::vector<std::string> pasos;
        bool falla;
        const char *version;
        int keyGdrive, ftpPasivo, pathUnc; // column lengths afterwards, -1 absent
    };
    // KEY_GDRIVE reads 350 only in the cases where kV1 ran. PATH_UNC reads -1 only in the case
    // where kV2 failed and kV3 never ran.
    const std::vector<Caso> casos = {
        {"from 1.0.0.0", "", "", {kV1, kV2, kV3}, false, "1.3.0.0", 350, 1, 1},
        {"from 1.1.0.0", "UPDATE APP_VERSION SET V_MENOR = 1;", "", {kV2, kV3}, false, "1.3.0.0", 200, 1, 1},
        // The UPDATEs of the steps find no row, so the table stays empty.
        {"empty APP_VERSION", "DELETE FROM APP_VERSION;", "", {kV1, kV2, kV3}, false, "<no row>", 350, 1, 1},
        // Steps are chosen against the stored version: one above the target runs too.
        {"target below the last step", "", "1.2.0.0", {kV1, kV2, kV3}, false, "1.3.0.0", 350, 1, 1},
        // The third statement of V_1_02_00_000 meets its column already there.
        {"failing step", "UPDATE APP_VERSION SET V_MENOR = 1; COMMIT; ALTER TABLE RESPALDO ADD FTP_TLS VARCHAR(1);", "", {kV2}, true,
         "1.1.0.0", 200, 1, -1},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        termina();
        limpia();
        baseEnVersion10();
        if (*caso.preparacion) Conexion().ejecuta(caso.preparacion);
        // The target executable is set only for the next start and restored right after it.
        if (!caso.dbVersion.empty()) TFRespaldoData::FicheroVersion = ejecutableConVersion(base(), caso.dbVersion);
        // Lines logged before this start are counted so they can be cut away below.
        const size_t antes = leeLog().size();

        arranca();
        TFRespaldoData::FicheroVersion = SERVICE_EXECUTABLE;
        auto log = leeLog();
        log.erase(log.begin(), log.begin() + static_cast<long>(antes));
        ASSERT_FALSE(log.empty());
        // The database already exists, so every start here begins with the creation error.
        EXPECT_EQ(log[0].mensaje.rfind("Error en CreaBDRespaldo: ", 0), 0u);
        std::vector<std::string> pasos;
        size_t i = 1;
        for (; i < log.size() && log[i].mensaje.rfind("Ejecutando script ", 0) == 0; ++i) {
            EXPECT_EQ(log[i].nivel, 2);
            // 18 is the length of "Ejecutando script ", leaving only the step name.
            pasos.push_back(log[i].mensaje.substr(18));
        }
        EXPECT_EQ(pasos, caso.pasos);
        // A failing step logs one more line, at level 2 rather than 0, and no later step runs.
        if (caso.falla) {
            ASSERT_EQ(log.size(), i + 1);
            EXPECT_EQ(log[i].nivel, 2);
            // The line feed after the text is written as a blank: the record stays one line.
            const std::string cabecera = "Ha habido un problema actualizando la Base de Datos a la nueva versión  ";
            EXPECT_EQ(log[i].mensaje.rfind(cabecera, 0), 0u) << log[i].mensaje;
            EXPECT_NE(log[i].mensaje.find("FTP_TLS"), std::string::npos) << "the server's message follows: " << log[i].mensaje;
        } else {
            EXPECT_EQ(log.size(), i) << "no other line";
        }
        // Unlike a constructor error, a failed step does not stop the later start steps.
        EXPECT_TRUE(rtl::DirectoryExists(base() + "/Copias de seguridad"));

        Conexion c;
        EXPECT_EQ(c.version(), caso.version);
        EXPECT_EQ(c.longitud("KEY_GDRIVE"), caso.keyGdrive);
        EXPECT_EQ(c.longitud("FTP_PASIVO"), caso.ftpPasivo);
        EXPECT_EQ(c.longitud("PATH_UNC"), caso.pathUnc);
    }
}

// With "1.3" as the target, the constructor error arrives after creation and before any step runs.
TEST_F(RespaldoDataTest, AMalformedTargetStopsTheUpgradeWithTheConstructorsLine)
{
    baseEnVersion10();
    TFRespaldoData::FicheroVersion = ejecutableConVersion(base(), "1.3");
    const size_t antes = leeLog().size();
    arranca();
    const auto log = leeLog();
    // Exactly two new lines: the creation error and the constructor's error, with no step between
    // them.
    ASSERT_EQ(log.size(), antes + 2);
    EXPECT_EQ(log[antes].mensaje.rfind("Error en CreaBDRespaldo: ", 0), 0u);
    EXPECT_EQ(log[antes + 1].nivel, 0);
    EXPECT_EQ(log[antes + 1].mensaje, "Error en TFRespaldoData: '' is not a valid integer value");
    EXPECT_EQ(Conexion().version(), "1.0.0.0");
}

// Each case's INI writes its section name in a different case.
TEST_F(RespaldoDataTest, StartWithoutAServerLogsAndGoesOn)
{
    struct Caso {
        const char *nombre, *ini, *conexion, *motivo;
    } casos[] = {
        {"server down", "[Configuracion]\nPuerto BD=3099\nFichero CA=/etc/talvor/ca.pem\n", "127.0.0.1/3099:",
         "127.0.0.1"},
        // A quote in the password stays inside its clause: the server rejects the login.
        {"wrong password", "[CONFIGURACION]\nPassword BD = x'; DROP DATABASE\n", "127.0.0.1/3050:", "password"},
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        termina();
        limpia();
        // Each case writes a fresh INI after limpia has removed the folder.
        WriteFile(base() + "/Zoziruzuv.ini", caso.ini);
        TFRespaldoData &d = arranca();
        // The connection name uses the INI's port, or 3050 when none is given.
        EXPECT_EQ(d.BDRESPALDO->DatabaseName, caso.conexion + rutaBD());
        const auto log = leeLog();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].nivel, 0);
        EXPECT_EQ(log[0].mensaje.rfind("Error en CreaBDRespaldo: ", 0), 0u) << log[0].mensaje;
        // The motivo text is the server address for the first case and "password" for the second.
        EXPECT_NE(log[0].mensaje.find(caso.motivo), std::string::npos) << log[0].mensaje;
        EXPECT_EQ(log[1].nivel, 0);
        EXPECT_EQ(log[1].mensaje.rfind("Error en TFRespaldoData: ", 0), 0u) << log[1].mensaje;
        EXPECT_FALSE(rtl::FileExists(rutaBD()));
        EXPECT_FALSE(d.BDRESPALDO->Connected());
        // Only the first case's INI names a CA file.
        if (caso.nombre == std::string("server down")) {
            EXPECT_EQ(net::CAFile(), "/etc/talvor/ca.pem");
        }
    }
    // After the loop, datos is the second case's module; its INI names no port, so the default
    // applies.
    EXPECT_EQ(datos->PuertoBD, 3050);
    // The blanks around "=" are trimmed, and the quote and the text after it are kept as given.
    EXPECT_EQ(datos->PasswordBD, "x'; DROP DATABASE");
    // Each start resets the CA file from its own INI rather than keeping the previous start's
    // value.
    EXPECT_EQ(net::CAFile(), ""); // the second start's INI names no CA file
}

// A settings file that cannot be read (a FIFO planted at its name) neither hangs the start
// nor stops it: the settings keep their defaults and the log says why.
TEST_F(RespaldoDataTest, SettingsFileThatCannotBeReadIsLoggedAndDefaultsApply)
{
    fs::create_directories(base());
    const std::string ini = base() + "/Zoziruzuv.ini";
    // A FIFO at the INI's name would block a plain open; the start must report it instead.
    ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
    TFRespaldoData &d = arranca();
    EXPECT_EQ(d.PuertoBD, 3050);
    // Ini stays null when the file could not be read.
    EXPECT_EQ(d.Ini, nullptr);
    const auto log = leeLog();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0].nivel, 0);
    EXPECT_EQ(log[0].mensaje, "Error en TFRespaldoData: unable to read '" + ini + "': it is not a regular file");
    EXPECT_TRUE(rtl::FileExists(rutaBD())) << "the start went on";
}

TEST_F(RespaldoDataTest, CloudDriveSettings)
{
    // The accounts URL ends in a slash and the API URL carries a port; both shapes must give a
    // single slash before the path.
    WriteFile(base() + "/Zoziruzuv.ini",
              "[Configuracion]\nPuerto BD=3099\nGoogle URL Cuentas=https://cuentas.example.com/\n"
              "Google URL API=https://api.example.com:8443\nGoogle Host Redireccion=127.0.0.1\n"
              "Google ClientId=id.apps\nGoogle ClientSecret=secreto\nGoogle ApiKey=clave\n");
    TFRespaldoData &d = arranca();
    EXPECT_EQ(d.GoogleClientId, "id.apps");
    EXPECT_EQ(d.GoogleClientSecret, "secreto");
    EXPECT_EQ(d.GoogleApiKey, "clave");
    // "o/oauth2/auth" is appended to the accounts URL without doubling its slash.
    EXPECT_EQ(GoogleAuthEndpoint, "https://cuentas.example.com/o/oauth2/auth");
    EXPECT_EQ(GoogleTokenEndpoint, "https://api.example.com:8443/oauth2/v3/token");
    // The redirect URI takes only the host from the INI; the port is fixed.
    EXPECT_EQ(GoogleRedirectURI(), "http://127.0.0.1:20858");
    EXPECT_EQ(GoogleDriveFileScope(), "https://api.example.com:8443/auth/drive.file");

    // The first module is deleted before the INI is rewritten, so the next start reads the new
    // file.
    termina();
    WriteFile(base() + "/Zoziruzuv.ini", "[Configuracion]\nPuerto BD=3099\n");
    // A start whose INI lacks the Google keys puts every global endpoint back to its default.
    TFRespaldoData &defecto = arranca();
    EXPECT_EQ(defecto.GoogleClientId, "");
    EXPECT_EQ(GoogleAuthEndpoint, "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(GoogleTokenEndpoint, "https://www.googleapis.com/oauth2/v3/token");
    EXPECT_EQ(GoogleRedirectURI(), "http://localhost:20858");
}

TEST_F(RespaldoDataTest, HistoryKeyAndCascade)
{
    arranca();
    Conexion c;
    // Two history rows for the same job with different file names are both accepted.
    c.ejecuta("INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO, COMPRIMIR, FTP,"
              " LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO, DOMINGO, GDRIVE, NUMCOPIAS_A_MANTENER)"
              " VALUES (1, 'BD', '127.0.0.1', '/srv/bd.fdb', '/srv/copias', '03:00', 'N', 'N', 'S', 'S', 'S', 'S', 'S', 'N', 'N', 'N', 0);"
              "INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, CON_ERRORES, BD_PATH_DESTINO) VALUES (1, 'a.FBK', 'N', '/srv/copias');"
              "INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, CON_ERRORES, BD_PATH_DESTINO) VALUES (1, 'b.FBK', 'N', '/srv/copias');");
    // The insert repeats a job and file name already stored, so the key covers both. SQLCODE -803
    // is Firebird's duplicate key.
    try {
        c.ejecuta("INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, CON_ERRORES, BD_PATH_DESTINO) VALUES (1, 'a.FBK', 'S', '/x');");
        FAIL() << "a second history row with the same file name was accepted";
    } catch (const ibx::EIBError &e) {
        EXPECT_EQ(e.SQLCode(), -803) << e.what();
        EXPECT_NE(std::string(e.what()).find("PK_ID"), std::string::npos) << e.what();
        // The failed script left the transaction open; rolling it back lets the next statement
        // run.
        c.tr.Rollback();
    }
    // Job 2 does not exist, so FK_ID_HISTORIAL rejects the row.
    EXPECT_THROW(c.ejecuta("INSERT INTO HISTORIAL_RESPALDO (ID, NOMBRE_ARCHIVO, CON_ERRORES, BD_PATH_DESTINO) VALUES (2, 'c', 'N', '/x');"),
                 ibx::EIBError)
        << "history of a job that does not exist";
    c.tr.Rollback();
    // The cascade delete removes both history rows of job 1.
    c.ejecuta("DELETE FROM RESPALDO WHERE ID = 1;");
    EXPECT_EQ(c.valor("SELECT COUNT(*) FROM HISTORIAL_RESPALDO"), "0");
}

TEST_F(RespaldoDataTest, ScriptListAndVersionNumbers)
{
    // No server listens on 3099, so creation fails, but NumeroVersion and ListaScripts need no
    // connection.
    WriteFile(base() + "/Zoziruzuv.ini", "[Configuracion]\nPuerto BD=3099\n"); // no server needed here
    TFRespaldoData &d = arranca();

    struct Caso {
        int mayor, menor, release, compilacion, numero;
    } casos[] = {{1, 3, 0, 0, 10300000}, {1, 0, 0, 0, 10000000}, {0, 0, 0, 0, 0},           {1, 10, 5, 123, 11005123},
                 {12, 34, 56, 789, 123456789}, {1, -1, 0, 0, -1},     {99999, 0, 0, 0, -1}, {1, 2, 3, 1000, 102031000}};
    // The expected numbers are the parts' digits concatenated: minor and release padded to two
    // digits, build to at least three. For example 1.2.3.1000 gives "1"+"02"+"03"+"1000". A
    // negative part, or 99999.0.0.0 with its 13 digits, yields -1.
    for (const auto &c : casos) EXPECT_EQ(d.NumeroVersion(c.mayor, c.menor, c.release, c.compilacion), c.numero) << c.mayor << "." << c.menor << "." << c.release << "." << c.compilacion;

    // With FScriptsDB not yet created, ListaScripts returns null.
    EXPECT_EQ(d.ListaScripts(), nullptr) << "no upgrade module";
    // Owned by d, the module's scripts carry the kV1 to kV3 names.
    FScriptsDB = new TFScriptsDB(&d);
    // BD_SCRIPT_ERROR is left out of the list, while the lower-case older name is kept and sorts
    // first.
    auto *excluido = new ibx::TIBScript(FScriptsDB);
    excluido->Name = "BD_SCRIPT_ERROR";
    auto *antiguo = new ibx::TIBScript(FScriptsDB);
    antiguo->Name = "v_1_00_05_000";
    const auto lista = d.ListaScripts();
    ASSERT_NE(lista, nullptr);
    std::vector<std::string> nombres;
    for (int i = 0; i < lista->Count(); ++i) nombres.push_back(lista->Strings(i));
    EXPECT_EQ(nombres, (std::vector<std::string>{"v_1_00_05_000", kV1, kV2, kV3})) << "sorted ignoring case";
    // Each list entry carries its script component as the object; index 1 is kV1.
    auto *paso = static_cast<ibx::TIBScript *>(lista->Objects(1));
    EXPECT_EQ(paso, FScriptsDB->V_1_01_00_000);
    // ListaScripts points every listed script at the module's database and transaction.
    EXPECT_EQ(paso->Database(), d.BDRESPALDO);
    EXPECT_EQ(paso->Transaction(), d.TranSIS);
    delete FScriptsDB;
    // Deleting the module clears the global pointer.
    EXPECT_EQ(FScriptsDB, nullptr);
}

} // namespace

// Inside the common folder shared with the desktop users' group (set-group-ID, 3775), the
// folders the start re-creates are the service's alone, and a folder of that name that a
// user made first is moved aside rather than written into.
TEST_F(RespaldoDataTest, FoldersRemadeAtStartAreNotTheDesktopGroups)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for a desktop user";
    // Numeric ids stand for a desktop user and group with no account needed.
    constexpr uid_t kUsuario = 64002;
    constexpr gid_t kGrupo = 64003;
    fs::create_directories(base() + "/Copias de seguridad");
    WriteFile(base() + "/Copias de seguridad/suyo.txt", "de un usuario");
    chown((base() + "/Copias de seguridad").c_str(), kUsuario, kGrupo);
    // The common folder belongs to the desktop group with set-group-ID and sticky bits, so new
    // entries would inherit kGrupo.
    chown(base().c_str(), 0, kGrupo);
    chmod(base().c_str(), 03775);
    // umask is set to the service's value for the start and restored afterwards.
    const mode_t mascara = umask(0007); // the unit's
    arranca();
    umask(mascara);

    struct stat st {};
    for (const char *sub : {"/Log", "/Copias de seguridad"}) {
        SCOPED_TRACE(sub);
        ASSERT_EQ(lstat((base() + sub).c_str(), &st), 0);
        // Group read and execute only, although the umask would allow group write.
        EXPECT_EQ(st.st_mode & 07777, 02750u);
        // The owner and group are the service's, not the kGrupo inherited from the set-group-ID
        // parent.
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_gid, getegid());
    }
    std::string apartada;
    // The moved folder keeps the old name followed by the prefix's suffix.
    for (const auto &e : fs::directory_iterator(base()))
        if (e.path().filename().string().rfind("Copias de seguridad.ajena-", 0) == 0) apartada = e.path().string();
    ASSERT_FALSE(apartada.empty());
    EXPECT_EQ(ReadFile(apartada + "/suyo.txt"), "de un usuario");
    bool avisado = false;
    for (const auto &l : leeLog())
        avisado |= l.mensaje == "La carpeta " + base() + "/Copias de seguridad no era del servicio: se ha apartado como " + apartada;
    EXPECT_TRUE(avisado);

    // A log folder a user made, with a link at the log's name: the log is not written through it.
    const std::string victima = testing_support::MakeTempDir("victima") + "/precious.txt";
    WriteFile(victima, "precious");
    fs::remove_all(base() + "/Log");
    fs::create_directories(base() + "/Log");
    // The symbolic link sits at the log's own name inside a user-owned Log folder.
    fs::create_symlink(victima, base() + "/Log/Modulo Respaldo.log");
    chown((base() + "/Log").c_str(), kUsuario, kGrupo);
    arranca();
    // The linked file is untouched, so nothing was written through the link.
    EXPECT_EQ(ReadFile(victima), "precious");
    ASSERT_EQ(lstat((base() + "/Log/Modulo Respaldo.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat((base() + "/Log").c_str(), &st), 0);
    // The Log folder is re-made as the service's own.
    EXPECT_EQ(st.st_uid, geteuid());
}
