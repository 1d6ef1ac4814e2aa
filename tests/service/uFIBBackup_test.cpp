// The automatic server backup against the real local server: the channel-manager option seen
// from a second connection while the server works and after it, the output lines, failures,
// and the parse of database paths.
#include "uFIBBackup.h"
#include "uRespaldoData.h"
#include "rtl/SysUtils.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace testing_support;

namespace {

// Base script for every backup test: a CONFIG table keyed by SECTION and OPTIONNAME plus one
// unrelated row. The COMMIT separates the table's creation from the rows that follow, and tests
// append the ChannelManagerActivo row with filaOpcion, or leave it out.
const char *const kConfig =
    "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
    " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\n"
    "COMMIT;\n"
    "INSERT INTO CONFIG VALUES ('General', 'Empresa', 'Ferreteria');\n";

// The value is pasted into the literal as given, so "TRUE " keeps its trailing blank; the no-row
// case passes an empty string instead of calling this.
std::string filaOpcion(const std::string &valor)
{
    return "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', '" + valor + "');\n";
}

// Matches on OPTIONNAME alone, so it finds the row whatever its SECTION.
const char *const kLeerOpcion = "SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'";

// The fuente attachment is the one handed to TFIBBackup; observador is a second attachment on the
// same file, so opcion() and cambios() see only what that connection has committed, both during
// the backup and after it.
class FIBBackupTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        datos = sandbox + "/datos";
        copias = sandbox + "/copias";
        // The server process reads the database and writes the backup file itself, so both folders
        // must be open to it and not only to the test.
        ShareWithServer(datos);
        ShareWithServer(copias);
        rutaBD = datos + "/EMPRESA.FDB";
    }
    void TearDown() override
    {
        // Both attachments are closed before the sandbox is torn down, since they hold the
        // database file open.
        observador.reset();
        fuente.reset();
        SandboxedTest::TearDown();
    }

    void crearFuente(const std::string &script)
    {
        fuente = std::make_unique<TestDatabase>(rutaBD, script);
        // The observer opens the same file with an empty script instead of building a new
        // database.
        observador = std::make_unique<TestDatabase>(rutaBD, "", false); // a second attachment
    }
    // Every committed change of CONFIG is recorded in CAMBIOS, in order.
    void auditar()
    {
        // CAMBIOS with its sequence keeps every committed update of CONFIG in order, so a switch
        // off and back on reads "FALSE,TRUE" through cambios().
        fuente->Run("CREATE TABLE CAMBIOS (N INTEGER, VALOR VARCHAR(500));\n"
                    "CREATE SEQUENCE S_CAMBIOS;\n");
        // The trigger body holds ';', so it goes through ejecutar as one statement and not through
        // Run.
        ejecutar("CREATE TRIGGER CONFIG_AU FOR CONFIG AFTER UPDATE AS BEGIN"
                 " INSERT INTO CAMBIOS VALUES (NEXT VALUE FOR S_CAMBIOS, NEW.OPTIONVALUE); END");
    }
    // One statement whose body holds the script terminator.
    void ejecutar(const std::string &sentencia)
    {
        ibx::TIBSQL sql;
        sql.SetDatabase(&fuente->Db);
        sql.SetTransaction(&fuente->Tr);
        // With ParamCheck off the statement text is sent as it is, with no parameter parsing.
        sql.ParamCheck = false;
        sql.SQL.Add(sentencia);
        fuente->Tr.StartTransaction();
        sql.ExecQuery();
        // Committed here so the trigger is in force for the backup's own transaction and visible
        // to the observer.
        fuente->Tr.Commit();
    }
    std::string opcion() { return observador->Value(kLeerOpcion); }
    std::string cambios()
    {
        // LIST joins the values with commas in N order; with no rows it is NULL, which Value
        // reports as "<null>", as the test for a non-TRUE option expects.
        return observador->Value("SELECT LIST(VALOR) FROM (SELECT VALOR FROM CAMBIOS ORDER BY N)");
    }

    std::string datos, copias, rutaBD;
    std::unique_ptr<TestDatabase> fuente, observador;
};

} // namespace

// Each case names the input and the three parts it must give. A server prefix may carry a port
// after '/', a Windows drive after the server's colon stays in the file part, a local folder
// holding ':' stays local, and an empty path gives three empty parts.
TEST(ParseDatabasePath, OneColonMarksAServer)
{
    struct Caso {
        const char *ruta, *dbFile, *server, *port;
    } casos[] = {
        {"/srv/datos/EMPRESA.FDB", "/srv/datos/EMPRESA.FDB", "", ""},
        {"EMPRESA.FDB", "EMPRESA.FDB", "", ""},
        {"dbhost:/srv/datos/EMPRESA.FDB", "/srv/datos/EMPRESA.FDB", "dbhost", ""},
        {"dbhost/3051:/srv/datos/EMPRESA.FDB", "/srv/datos/EMPRESA.FDB", "dbhost", "3051"},
        {"192.168.1.10:C:\\Datos\\EMPRESA.FDB", "C:\\Datos\\EMPRESA.FDB", "192.168.1.10", ""},
        {"dbhost:empresa", "empresa", "dbhost", ""},
        // A local file whose folder holds ':' stays local, as the connection treats it.
        {"/srv/copias 10:30/EMPRESA.FDB", "/srv/copias 10:30/EMPRESA.FDB", "", ""},
        {"", "", "", ""},
    };
    // Each field is checked on its own, with the input path streamed in so a failure names the
    // case.
    for (const auto &c : casos) {
        const DatabaseLocation r = parseDatabasePath(c.ruta);
        EXPECT_EQ(r.DbFile, c.dbFile) << c.ruta;
        EXPECT_EQ(r.Server, c.server) << c.ruta;
        EXPECT_EQ(r.Port, c.port) << c.ruta;
    }
}

// With the option at TRUE, the backup must switch it to FALSE, run, and set it back to TRUE. The
// callback reads the option through the observer at each output line, which proves FALSE was
// committed for the whole run.
TEST_F(FIBBackupTest, OptionIsOffWhileTheServerWorksAndOnAfterwards)
{
    crearFuente(std::string(kConfig) + filaOpcion("TRUE"));
    auditar();
    const std::string fbk = copias + "/EMPRESA.20250131.221500.FBK";
    std::vector<std::string> recibidas, valores;
    // The constructor runs the whole backup before it returns, calling the lambda once per output
    // line.
    auto backup = std::make_unique<TFIBBackup>(nullptr, rutaBD, &fuente->Db, "", "", fbk,
                                               [&](const std::string &linea) {
                                                   recibidas.push_back(linea);
                                                   valores.push_back(opcion());
                                               });
    EXPECT_EQ(opcion(), "TRUE");
    EXPECT_EQ(cambios(), "FALSE,TRUE");
    EXPECT_TRUE(backup->ChannelManagerWasActive);
    // Without this the next comparison would pass on an empty vector.
    ASSERT_FALSE(valores.empty());
    EXPECT_EQ(valores, std::vector<std::string>(valores.size(), "FALSE"));

    // Local path: the local server over loopback, the file as the server sees it.
    EXPECT_EQ(backup->Backup->Protocol, ibx::TProtocol::Local);
    EXPECT_EQ(backup->Backup->ServerName, "");
    EXPECT_EQ(backup->Backup->DatabaseName, rutaBD);
    // BackupFile is a string list with one entry, so its text ends in a newline.
    EXPECT_EQ(backup->Backup->BackupFile.Text(), fbk + "\n");
    EXPECT_FALSE(backup->Backup->Active());
    EXPECT_TRUE(fuente->Db.Connected()); // the caller's connection stays open

    // Every line once, in order, and the file is whole when the constructor returns.
    EXPECT_EQ(backup->StatusLines, recibidas);
    EXPECT_EQ(recibidas.front(), "gbak:readied database " + rutaBD + " for backup ");
    // The last line's byte count equals the file's size on disk, which shows the file is complete
    // once the constructor returns.
    EXPECT_EQ(recibidas.back(), "gbak:closing file, committing, and finishing. " +
                                    std::to_string(std::filesystem::file_size(fbk)) + " bytes written ");
    // Destroyed before the restore reads the file.
    backup.reset();

    // The restored copy holds the rows, with the option as it was during the backup.
    ibx::TIBRestoreService restore;
    restore.Params.Add("user_name=SYSDBA");
    restore.Params.Add("password=" + SysdbaPassword());
    restore.BackupFile.Add(fbk);
    restore.DatabaseName.Add(datos + "/RESTAURADA.FDB");
    restore.Attach();
    restore.ServiceStart();
    while (!restore.Eof()) restore.GetNextLine();
    restore.Detach();
    TestDatabase restaurada(datos + "/RESTAURADA.FDB", "", false);
    EXPECT_EQ(restaurada.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"), "Ferreteria");
    // The copy holds FALSE because the backup took the database while the option was switched off.
    EXPECT_EQ(restaurada.Value(kLeerOpcion), "FALSE");
}

// Both destinations fail, and each attempt must still write FALSE then TRUE, leave no file and
// raise the server's error.
TEST_F(FIBBackupTest, AFailedBackupSwitchesTheOptionBackAndRaises)
{
    crearFuente(std::string(kConfig) + filaOpcion("TRUE"));
    auditar();
    std::string esperados;
    // A missing folder, and one the server may not write.
    for (const std::string &fbk : {sandbox + "/no-existe/EMPRESA.FBK", sandbox + "/EMPRESA.FBK"}) {
        std::vector<std::string> valores;
        try {
            TFIBBackup backup(nullptr, rutaBD, &fuente->Db, "", "", fbk,
                              [&](const std::string &) { valores.push_back(opcion()); });
            ADD_FAILURE() << "no error for " << fbk;
        } catch (const ibx::EIBError &e) {
            // rfind at position 0 checks that the message starts with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind("cannot open backup file " + fbk, 0), 0u) << e.what();
        }
        // Each attempt adds one off/on pair: "FALSE,TRUE" after the first path and
        // "FALSE,TRUE,FALSE,TRUE" after the second.
        esperados += esperados.empty() ? "FALSE,TRUE" : ",FALSE,TRUE";
        EXPECT_EQ(cambios(), esperados) << fbk;
        EXPECT_EQ(opcion(), "TRUE") << fbk;
        EXPECT_FALSE(rtl::FileExists(fbk));
        EXPECT_EQ(valores, std::vector<std::string>(valores.size(), "FALSE"));
    }
    EXPECT_TRUE(fuente->Db.Connected());
}

// Without CONFIG, the read of the option fails with SQLCODE -204 before any backup output, so no
// line reaches the callback and no file is made, while the caller's connection stays open.
TEST_F(FIBBackupTest, WithoutConfigTableNothingIsBackedUp)
{
    crearFuente("CREATE TABLE OTRA (ID INTEGER);\n");
    const std::string fbk = copias + "/EMPRESA.FBK";
    int lineas = 0;
    try {
        TFIBBackup backup(nullptr, rutaBD, &fuente->Db, "", "", fbk, [&](const std::string &) { ++lineas; });
        ADD_FAILURE() << "no error without CONFIG";
    } catch (const ibx::EIBError &e) {
        EXPECT_NE(std::string(e.what()).find("CONFIG"), std::string::npos) << e.what();
        EXPECT_EQ(e.SQLCode(), -204);
    }
    EXPECT_EQ(lineas, 0);
    EXPECT_FALSE(rtl::FileExists(fbk));
    EXPECT_TRUE(fuente->Db.Connected());
}

// Only the exact text "TRUE" switches the option, so each of these cases leaves CONFIG untouched
// while the backup still runs and writes its file.
TEST_F(FIBBackupTest, AnOptionThatIsNotExactlyTrueIsLeftAsItIs)
{
    struct Caso {
        std::string fila, esperado;
    } casos[] = {
        {filaOpcion("FALSE"), "FALSE"},
        {filaOpcion("true"), "true"},
        // The SELECT matches it (SQL ignores trailing blanks) but the text is not "TRUE".
        {filaOpcion("TRUE "), "TRUE "},
        {"", "<no row>"},
    };
    for (const auto &c : casos) {
        crearFuente(std::string(kConfig) + c.fila);
        auditar();
        const std::string fbk = copias + "/EMPRESA.FBK";
        std::vector<std::string> valores;
        auto backup = std::make_unique<TFIBBackup>(nullptr, rutaBD, &fuente->Db, "", "", fbk,
                                                   [&](const std::string &) { valores.push_back(opcion()); });
        EXPECT_FALSE(backup->ChannelManagerWasActive) << c.esperado;
        EXPECT_EQ(valores, std::vector<std::string>(valores.size(), c.esperado));
        EXPECT_EQ(opcion(), c.esperado);
        // No update ran, so CAMBIOS is empty and LIST gives NULL.
        EXPECT_EQ(cambios(), "<null>"); // nothing written
        EXPECT_TRUE(rtl::FileExists(fbk));
        // Backup, file and both attachments are released at the end of each case so the next
        // case's crearFuente starts on the same paths with nothing held open.
        backup.reset();
        std::filesystem::remove(fbk);
        observador.reset();
        fuente.reset();
    }
}

// The BEFORE UPDATE trigger makes the switch-off fail, yet the backup still runs.
// ChannelManagerWasActive is true because the option was read as TRUE before the update was tried,
// and the option is still TRUE at the end.
TEST_F(FIBBackupTest, AFailedUpdateIsDroppedAndTheBackupStillRuns)
{
    crearFuente(std::string(kConfig) + filaOpcion("TRUE") +
                "CREATE EXCEPTION E_SOLO_LECTURA 'CONFIG es de solo lectura';\n");
    ejecutar("CREATE TRIGGER CONFIG_BU FOR CONFIG BEFORE UPDATE AS BEGIN EXCEPTION E_SOLO_LECTURA; END");
    const std::string fbk = copias + "/EMPRESA.FBK";
    auto backup = std::make_unique<TFIBBackup>(nullptr, rutaBD, &fuente->Db, "", "", fbk);
    EXPECT_TRUE(backup->ChannelManagerWasActive);
    EXPECT_FALSE(backup->TRANSACTION_CHANNEL->InTransaction()); // rolled back
    EXPECT_TRUE(rtl::FileExists(fbk));
    EXPECT_FALSE(backup->StatusLines.empty());
    EXPECT_EQ(opcion(), "TRUE");
}

// A server prefix selects TCP, with ServerName keeping any port and DatabaseName holding just the
// file part. Both cases point at the local server, so the file is written and the option is set
// back to TRUE.
TEST_F(FIBBackupTest, ARemotePathGoesToItsServerOverTcp)
{
    crearFuente(std::string(kConfig) + filaOpcion("TRUE"));
    struct Caso {
        std::string ruta, servidor;
    } casos[] = {
        {"127.0.0.1/3050:" + rutaBD, "127.0.0.1/3050"},
        {"localhost:" + rutaBD, "localhost"},
    };
    for (const auto &c : casos) {
        const std::string fbk = copias + "/EMPRESA.FBK";
        auto backup = std::make_unique<TFIBBackup>(nullptr, c.ruta, &fuente->Db, "", "", fbk);
        EXPECT_EQ(backup->Backup->Protocol, ibx::TProtocol::TCP);
        EXPECT_EQ(backup->Backup->ServerName, c.servidor);
        EXPECT_EQ(backup->Backup->DatabaseName, rutaBD);
        EXPECT_TRUE(rtl::FileExists(fbk)) << c.ruta;
        EXPECT_EQ(opcion(), "TRUE");
        std::filesystem::remove(fbk);
    }
}

// TFIBBackup takes the server password from the live TFRespaldoData module's PasswordBD, as the
// two outcomes here show: a wrong one raises with no file and the option set back, the right one
// writes the file.
TEST_F(FIBBackupTest, TheServerPasswordComesFromTheConfiguration)
{
    crearFuente(std::string(kConfig) + filaOpcion("TRUE"));
    auto modulo = std::make_unique<TFRespaldoData>(nullptr);
    modulo->PasswordBD = "no-es-la-clave";
    const std::string fbk = copias + "/EMPRESA.FBK";
    // The temporary is built and destroyed inside EXPECT_THROW.
    EXPECT_THROW(TFIBBackup(nullptr, rutaBD, &fuente->Db, "", "", fbk), ibx::EIBError);
    EXPECT_FALSE(rtl::FileExists(fbk));
    EXPECT_EQ(opcion(), "TRUE");

    modulo->PasswordBD = SysdbaPassword();
    TFIBBackup conClave(nullptr, rutaBD, &fuente->Db, "", "", fbk);
    EXPECT_TRUE(rtl::FileExists(fbk));
}
