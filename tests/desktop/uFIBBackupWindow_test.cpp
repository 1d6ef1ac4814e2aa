// The backup and restore window against the real local server, its dialogs answered through
// the layer's seams: the channel-manager option around a backup, the proposed name, the
// protocols, a restore that replaces the database, the side files both ways, the form kept
// open while a service runs, and the server's errors as the user reads them.
#include "uFIBBackupWindow.h"

#include "rtl/SysUtils.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"
#include "uFResources.h"
#include "uVistaPaths.h"

#include <QApplication>
#include <QFontInfo>

#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using namespace vcl;

namespace {

// Makes CONFIG with the channel-manager option at TRUE. It also makes CAMBIOS and its sequence,
// which crearFuente uses to add a trigger that logs every update in order.
const char *const kConfig =
    "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
    " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\n"
    "COMMIT;\n"
    "INSERT INTO CONFIG VALUES ('General', 'Empresa', 'Ferreteria');\n"
    "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'TRUE');\n"
    "CREATE TABLE CAMBIOS (N INTEGER, VALOR VARCHAR(500));\n"
    "CREATE SEQUENCE S_CAMBIOS;\n";
// Read through the observer connection, so it sees only what the window's transactions have
// committed.
const char *const kLeerOpcion = "SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'ChannelManagerActivo'";
// The information box that must come before any backup starts, even one whose save dialog is then
// cancelled.
const char *const kAviso = "Durante la copia, se recomienda no usar la aplicación en los puestos que trabajan con "
                           "esta Base de Datos.";
// The confirmation asked before a restore; answering anything but Yes must leave the database and
// RestoreDone untouched.
const char *const kPregunta = "Antes de continuar, asegúrese de que todos los puestos que trabajan con esta Base de "
                              "Datos están cerrados.\n\nEste proceso reemplazará los datos existentes por los "
                              "seleccionados. ¿Está seguro de continuar?";

// The expected texts hold accented characters, so every literal is turned into a QString as UTF-8.
QString q(const char *s) { return QString::fromUtf8(s); }

// One message box as the window asked for it; the defaulted equality lets whole sequences of boxes
// be compared with EXPECT_EQ.
struct Message {
    QString caption, text;
    unsigned flags;
    bool operator==(const Message &) const = default;
};

// Lets gtest print a Message that differs as caption, text and flags, instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Message &m)
{
    return os << "[" << m.caption.toStdString() << " | " << m.text.toStdString() << " | " << m.flags << "]";
}

// Answers every message box and file dialog at once and records what was asked.
struct DialogScript {
    // Kept in the order the window asked, so tests can index the warning, success or error boxes
    // by position.
    std::vector<Message> messages;
    // The reply to Yes/No boxes only; leaving it at IDYES lets a restore go past its confirmation
    // unless a test sets IDNO.
    int answer = IDYES;
    // Each file dialog the window opened, with its title, filter, default name and whether it was
    // a save dialog.
    std::vector<TFileDialogRequest> files;
    // Left empty, every file dialog is answered as cancelled; a path makes the dialog return that
    // path.
    std::optional<QString> chosen;

    DialogScript()
    {
        // Both answerers capture this, so the script must outlive every window call made while it
        // is in scope.
        SetDialogAnswerer([this](const TDialogRequest &r) {
            messages.push_back({r.Caption, r.Text, r.Flags});
            // The low four bits of the flags hold the button set, as in the Windows message-box
            // flags; a Yes/No box gets answer and any other box gets IDOK.
            return (r.Flags & 0xF) == MB_YESNO ? answer : IDOK;
        });
        SetFileDialogAnswerer([this](const TFileDialogRequest &r) {
            files.push_back(r);
            return chosen;
        });
    }
    // Clears both answerers so no later dialog reaches a script that no longer exists; tests that
    // make one per loop step depend on this.
    ~DialogScript()
    {
        SetDialogAnswerer({});
        SetFileDialogAnswerer({});
    }
};

class FIBBackupWindowTest : public SandboxedTest {
protected:
    // The application subfolder decides where the common and per-user side files live. FResources
    // is made once and never freed, so every window in the suite finds it.
    static void SetUpTestSuite()
    {
        GetVistaPaths()->SetAppSubFolder("/Talvor Informatica/Zoziruzuv");
        if (!FResources) new TFResources(nullptr); // lives for the process, as at start-up
    }

    void SetUp() override
    {
        SandboxedTest::SetUp();
        // A window with no database, made only to learn the side-file paths for the stem and
        // suffix the tests use. Those paths are removed so no file left by an earlier test is
        // taken for one a backup wrote.
        desktop::TFIBBackup sinDatos(nullptr);
        sinDatos.SideFileStem = "Ajustes";
        sinDatos.SideFileSuffix = ".ini";
        std::filesystem::remove(sinDatos.CommonSideFile());
        std::filesystem::remove(sinDatos.UserSideFile());
        datos = sandbox + "/datos";
        copias = sandbox + "/copias";
        // The server process reads and writes the database and the backups, so these two folders
        // are shared with it; the bare sandbox is not, which ServerErrorsAreShownWithTheirTexts
        // relies on.
        ShareWithServer(datos);
        ShareWithServer(copias);
        rutaBD = datos + "/EMPRESA.FDB";
    }
    void TearDown() override
    {
        // The window goes first because it holds a pointer to fuente's connection. The observer
        // goes before fuente so the database has no extra attachment when fuente drops it.
        ventana.reset();
        observador.reset();
        fuente.reset();
        SandboxedTest::TearDown();
    }

    void crearFuente(const std::string &script = kConfig)
    {
        // Two connections to one database: fuente plays the host's connection handed to the
        // window, and observador is an independent reader.
        fuente = std::make_unique<TestDatabase>(rutaBD, script);
        observador = std::make_unique<TestDatabase>(rutaBD, "", false);
        ibx::TIBSQL sql;
        sql.SetDatabase(&fuente->Db);
        sql.SetTransaction(&fuente->Tr);
        // With ParamCheck off, the trigger body is sent as written instead of being scanned for
        // parameters.
        sql.ParamCheck = false;
        // Only scripts that make CAMBIOS get the logging trigger. For example, one backup that
        // switches the option off and back on leaves rows 1 and 2 holding FALSE and TRUE.
        if (script.find("CAMBIOS") != std::string::npos) {
            sql.SQL.Add("CREATE TRIGGER CONFIG_AU FOR CONFIG AFTER UPDATE AS BEGIN"
                        " INSERT INTO CAMBIOS VALUES (NEXT VALUE FOR S_CAMBIOS, NEW.OPTIONVALUE); END");
            fuente->Tr.StartTransaction();
            sql.ExecQuery();
            fuente->Tr.Commit();
        }
    }
    void abrirVentana(const std::string &ruta)
    {
        // Each call replaces the window, so a test can reopen it with another path form against
        // the same database and host connection.
        ventana.reset(CreateForm<desktop::TFIBBackup>(nullptr));
        ventana->SetDatabase(ruta, &fuente->Db, "Ajustes", ".ini");
        // A fixed clock makes the proposed backup name predictable: the name of the database file,
        // then the date and time stamps, then .FBK.
        ventana->Now = [] { return QDateTime(QDate(2025, 1, 31), QTime(22, 15, 0)); };
    }
    std::string opcion() { return observador->Value(kLeerOpcion); }
    std::string cambios()
    {
        // LIST joins the logged values in sequence order, giving a text such as "FALSE,TRUE" for
        // one switch off followed by one switch on.
        return observador->Value("SELECT LIST(VALOR) FROM (SELECT VALOR FROM CAMBIOS ORDER BY N)");
    }
    QStringList lineas() const
    {
        QStringList r;
        // Captions of the status list in the order they were added, one per line the service
        // reported.
        for (int i = 0; i < ventana->lvStatus->ItemCount(); ++i) r << ventana->lvStatus->Items(i)->Caption();
        return r;
    }
    void escribirFicherosLaterales(const std::string &general, const std::string &usuario)
    {
        // Written at the window's own side-file paths, which are the files a backup copies out and
        // a restore copies back.
        WriteFile(ventana->CommonSideFile(), general);
        WriteFile(ventana->UserSideFile(), usuario);
    }

    // The database and a backup of it, "<copias>/EMPRESA.FBK", made in the window with the side
    // files "general de la copia" and "usuario de la copia" beside it.
    std::string copiaConFicherosLaterales(DialogScript &dialogos)
    {
        crearFuente();
        abrirVentana(rutaBD);
        escribirFicherosLaterales("general de la copia", "usuario de la copia");
        const std::string fbk = copias + "/EMPRESA.FBK";
        // The save dialog returns this path; the window's proposed name is recorded in
        // dialogos.files rather than used.
        dialogos.chosen = QString::fromStdString(fbk);
        ventana->acBackup->Execute();
        return fbk;
    }

    std::string datos, copias, rutaBD;
    std::unique_ptr<TestDatabase> fuente, observador;
    std::unique_ptr<desktop::TFIBBackup> ventana;
};

} // namespace

TEST_F(FIBBackupWindowTest, BackupSwitchesTheOptionOffWhileTheServerWorksAndKeepsTheFormOpen)
{
    crearFuente();
    abrirVentana(rutaBD);
    escribirFicherosLaterales("general", "usuario");
    DialogScript dialogos;
    const std::string fbk = copias + "/EMPRESA.FBK";
    dialogos.chosen = QString::fromStdString(fbk);
    // A link planted in the shared backup folder is replaced, not written through.
    const std::string ajeno = MakeTempDir("ajeno") + "/ajeno.ini";
    WriteFile(ajeno, "ajeno");
    // Named exactly as the common side file the backup writes beside the copy, so the backup meets
    // the link where it would write.
    std::filesystem::create_symlink(ajeno, fbk + ".general..ini");
    ventana->show();

    std::vector<std::string> valores;
    bool accionHabilitada = true, siguioAbierta = true;
    // The original handler is kept and called last, so each line still reaches lvStatus and the
    // line count can be compared with the samples.
    const auto mostrar = ventana->Module->OnStatusLine;
    // Runs once for each line the server reports during the service. It samples the option as
    // other connections see it, whether the action is enabled, and whether the form survives a
    // close attempt.
    ventana->Module->OnStatusLine = [&](const std::string &linea) {
        valores.push_back(opcion());
        accionHabilitada = accionHabilitada && ventana->acBackup->Enabled();
        ventana->close(); // refused while the service is attached
        siguioAbierta = siguioAbierta && ventana->isVisible();
        mostrar(linea);
    };
    ventana->acBackup->Execute();

    ASSERT_FALSE(valores.empty());
    // Every sample reading FALSE shows that the option stayed off for the whole time the server
    // worked.
    EXPECT_EQ(valores, std::vector<std::string>(valores.size(), "FALSE"));
    EXPECT_FALSE(accionHabilitada);
    EXPECT_TRUE(siguioAbierta);
    EXPECT_EQ(opcion(), "TRUE");
    // Exactly one switch off and one switch on, in that order, with no extra updates.
    EXPECT_EQ(cambios(), "FALSE,TRUE");

    // The dialog proposed the database's name and moment; the chosen file is written.
    ASSERT_EQ(dialogos.files.size(), 1u);
    EXPECT_TRUE(dialogos.files[0].Save);
    // The proposal lies in the database's folder, not in the folder that was finally chosen.
    EXPECT_EQ(dialogos.files[0].FileName, QString::fromStdString(datos + "/EMPRESA.20250131.221500.FBK"));
    EXPECT_EQ(dialogos.files[0].Title, q("Seleccionar copia de seguridad ..."));
    EXPECT_EQ(dialogos.files[0].DefaultExt, q("FBK"));
    EXPECT_EQ(NameFiltersOf(dialogos.files[0].Filter),
              QStringList({q("Copias de seguridad Firebird (*.FBK)"), q("Copias de seguridad Interbase (*.GBK)"),
                           q("Todos los archivos (*.*)")}));
    EXPECT_TRUE(rtl::FileExists(fbk));
    EXPECT_EQ(ventana->edTargetDB->Text(), QString::fromStdString(fbk));
    EXPECT_EQ(ventana->Backup->Protocol, ibx::TProtocol::Local);
    EXPECT_EQ(ventana->Backup->DatabaseName, rutaBD);
    const QStringList vistas = lineas();
    ASSERT_FALSE(vistas.isEmpty());
    EXPECT_EQ(vistas.size(), int(valores.size()));
    // The server's first line ends in a space, and the comparison keeps it.
    EXPECT_EQ(vistas.front(), QString::fromStdString("gbak:readied database " + rutaBD + " for backup "));
    EXPECT_TRUE(vistas.back().startsWith(q("gbak:closing file, committing, and finishing.")));

    // The side files lie beside the backup.
    EXPECT_EQ(ReadFile(fbk + ".general..ini"), "general");
    EXPECT_EQ(ReadFile(fbk + ".user..ini"), "usuario");
    // The link was replaced by a regular file, and its former target still holds its own text.
    EXPECT_FALSE(std::filesystem::is_symlink(fbk + ".general..ini"));
    EXPECT_EQ(ReadFile(ajeno), "ajeno");

    // Exactly two boxes, the notice before and the success after; a side-file problem would have
    // added to or changed the second.
    EXPECT_EQ(dialogos.messages,
              (std::vector<Message>{{q("Copia de seguridad"), q(kAviso), MB_ICONINFORMATION},
                                    {q("Backup"), q("Backup acabado con éxito!"), MB_ICONINFORMATION}}));
    EXPECT_FALSE(ventana->Backup->Active());
    EXPECT_TRUE(fuente->Db.Connected());
    // The busy cursor set for the service must be put back even after success.
    EXPECT_EQ(Screen()->Cursor(), crDefault);

    // Idle now: the action is enabled again and the form closes.
    ventana->ActionList1->UpdateActions();
    EXPECT_TRUE(ventana->acBackup->Enabled());
    ventana->close();
    EXPECT_FALSE(ventana->isVisible());
}

TEST_F(FIBBackupWindowTest, ACancelledSaveDialogStillSwitchesTheOptionBackOn)
{
    crearFuente();
    abrirVentana(rutaBD);
    // No chosen path, so the save dialog comes back cancelled after the option has already been
    // switched off.
    DialogScript dialogos; // chosen: none, the dialog is cancelled
    ventana->acBackup->Execute();
    EXPECT_EQ(dialogos.files.size(), 1u);
    // Even with the dialog cancelled, the option goes off and comes back on, so a cancel never
    // leaves it off.
    EXPECT_EQ(cambios(), "FALSE,TRUE");
    EXPECT_EQ(opcion(), "TRUE");
    EXPECT_EQ(dialogos.messages, (std::vector<Message>{{q("Copia de seguridad"), q(kAviso), MB_ICONINFORMATION}}));
    // A cancelled dialog writes nothing into the backup folder and adds no status lines.
    EXPECT_TRUE(std::filesystem::is_empty(copias));
    EXPECT_EQ(ventana->lvStatus->ItemCount(), 0);

    // Switched off by hand in between: a second backup does not switch it on.
    observador->Run("UPDATE CONFIG SET OPTIONVALUE = 'FALSE' WHERE OPTIONNAME = 'ChannelManagerActivo';\n");
    dialogos.chosen = QString::fromStdString(copias + "/SEGUNDA.FBK");
    ventana->acBackup->Execute();
    // The option was off before this backup, so ChannelManagerWasActive is false and the option is
    // not switched on afterwards.
    EXPECT_FALSE(ventana->ChannelManagerWasActive);
    EXPECT_EQ(opcion(), "FALSE");
    EXPECT_TRUE(rtl::FileExists(copias + "/SEGUNDA.FBK"));
}

TEST_F(FIBBackupWindowTest, TheProposedNameDropsEveryOccurrenceOfTheExtension)
{
    // The cases show that .FDB is removed in any case and from folder names as well. Other dotted
    // parts stay, and a server prefix before the colon is dropped from the proposal.
    struct Caso {
        const char *ruta, *propuesto;
    } casos[] = {
        {"/srv/datos/EMPRESA.FDB", "/srv/datos/EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA", "/srv/datos/EMPRESA.20250131.221500.FBK"},
        {"/srv/datos/EMPRESA.fdb", "/srv/datos/EMPRESA.20250131.221500.FBK"},
        {"/srv/a.FDB.old/EMPRESA.FDB", "/srv/a.old/EMPRESA.20250131.221500.FBK"},
        {"/srv/copia.2024/EMPRESA", "/srv/copia.2024/EMPRESA.20250131.221500.FBK"},
        {"servidor:C:\\Datos\\EMPRESA.FDB", "C:\\Datos\\EMPRESA.20250131.221500.FBK"},
    };
    // Proposing a name needs only the path and the clock, so no connection is passed.
    desktop::TFIBBackup v(nullptr);
    v.Now = [] { return QDateTime(QDate(2025, 1, 31), QTime(22, 15, 0)); };
    for (const auto &c : casos) {
        v.SetDatabase(c.ruta, nullptr, "", "");
        EXPECT_EQ(v.ProposedBackupName(), q(c.propuesto)) << c.ruta;
    }
}

TEST_F(FIBBackupWindowTest, ServerAndPortChooseTheProtocolOfBothServices)
{
    crearFuente();
    struct Caso {
        std::string ruta;
        ibx::TProtocol protocolo;
        std::string servidor;
    } casos[] = {
        {rutaBD, ibx::TProtocol::Local, ""},
        {"localhost:" + rutaBD, ibx::TProtocol::TCP, "localhost"},
        {"127.0.0.1/3050:" + rutaBD, ibx::TProtocol::TCP, "127.0.0.1/3050"},
    };
    for (const auto &c : casos) {
        abrirVentana(c.ruta);
        DialogScript dialogos;
        const std::string fbk = copias + "/EMPRESA.FBK";
        dialogos.chosen = QString::fromStdString(fbk);
        ventana->acBackup->Execute();
        EXPECT_EQ(ventana->Backup->Protocol, c.protocolo) << c.ruta;
        EXPECT_EQ(ventana->Backup->ServerName, c.servidor) << c.ruta;
        EXPECT_EQ(ventana->Backup->DatabaseName, rutaBD) << c.ruta;
        ASSERT_TRUE(rtl::FileExists(fbk)) << c.ruta;

        // The same backup restored in place over the same way.
        observador.reset();
        dialogos.answer = IDYES;
        // Called directly rather than through the action, so any exception would reach the test
        // instead of the error display.
        ventana->acRestoreExecute(nullptr);
        // On failure, the text of the last box is printed next to the path form.
        EXPECT_TRUE(ventana->RestoreDone) << c.ruta << " " << (dialogos.messages.empty() ? "" : dialogos.messages.back().text.toStdString());
        EXPECT_EQ(ventana->Restore->Protocol, c.protocolo) << c.ruta;
        // The restore's server name is only checked for the TCP forms.
        if (c.protocolo == ibx::TProtocol::TCP) {
            EXPECT_EQ(ventana->Restore->ServerName, c.servidor) << c.ruta;
        }
        // The restore closes the host's connection, so it is reopened and the observer reattached
        // before the next path form.
        fuente->Db.Open();
        observador = std::make_unique<TestDatabase>(rutaBD, "", false);
        // Removed so the next case's backup writes a fresh file and does not rely on this one.
        std::filesystem::remove(fbk);
    }
}

TEST_F(FIBBackupWindowTest, ARestoreReplacesTheDatabaseAndBringsTheSideFilesBack)
{
    DialogScript dialogos;
    const std::string fbk = copiaConFicherosLaterales(dialogos);
    ASSERT_TRUE(rtl::FileExists(fbk));
    // The size is remembered to show that the restore reads the backup without changing it.
    const auto tamano = std::filesystem::file_size(fbk);

    // Work goes on after the backup; the side files change too.
    fuente->Run("UPDATE CONFIG SET OPTIONVALUE = 'Otra' WHERE OPTIONNAME = 'Empresa';\n");
    escribirFicherosLaterales("general nuevo", "usuario nuevo");
    // Leaves only the host's connection, which the restore closes before replacing the database.
    observador.reset();

    // Cleared so only the restore's confirmation and result are compared.
    dialogos.messages.clear();
    dialogos.files.clear();
    ventana->acRestoreExecute(nullptr);

    EXPECT_TRUE(ventana->RestoreDone);
    EXPECT_FALSE(fuente->Db.Connected()); // closed for the restore, not reopened
    EXPECT_FALSE(ventana->Restore->Active());
    ASSERT_EQ(dialogos.files.size(), 1u);
    EXPECT_FALSE(dialogos.files[0].Save);
    EXPECT_EQ(ventana->edSourceDB->Text(), QString::fromStdString(fbk));
    // The database the host named is written, not the backup that the backup left shown.
    EXPECT_EQ(ventana->Restore->DatabaseName.Text(), rutaBD + "\n");
    EXPECT_EQ(ventana->edTargetDB->Text(), QString::fromStdString(rutaBD));
    EXPECT_EQ(std::filesystem::file_size(fbk), tamano);
    EXPECT_TRUE(ventana->lvStatus->ItemCount() > 0);
    EXPECT_EQ(dialogos.messages,
              (std::vector<Message>{{q("Restaurar copia"), q(kPregunta), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2},
                                    {q("Restore"), q("Restauración acabada con éxito!"), MB_ICONINFORMATION}}));

    TestDatabase restaurada(rutaBD, "", false);
    // "Ferreteria", not "Otra": the update made after the backup is gone.
    EXPECT_EQ(restaurada.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"), "Ferreteria");
    // The copy was made with the option off.
    EXPECT_EQ(restaurada.Value(kLeerOpcion), "FALSE");
    // The side files written after the backup were overwritten with the copies saved beside the
    // backup.
    EXPECT_EQ(ReadFile(ventana->CommonSideFile()), "general de la copia");
    EXPECT_EQ(ReadFile(ventana->UserSideFile()), "usuario de la copia");
}

// A copy that cannot be restored leaves the database as it was, its data and the host's
// connection included, over the local and the TCP way; no scratch database stays behind.
TEST_F(FIBBackupWindowTest, ACopyThatCannotBeRestoredLeavesTheDatabaseAsItWas)
{
    crearFuente();
    const std::string fbk = copias + "/EMPRESA.FBK";
    {
        abrirVentana(rutaBD);
        DialogScript dialogos;
        dialogos.chosen = QString::fromStdString(fbk);
        ventana->acBackup->Execute();
        ASSERT_TRUE(rtl::FileExists(fbk));
    }
    const std::string copia = ReadFile(fbk);
    const std::string falsa = copias + "/FALSA.FBK", truncada = copias + "/TRUNCADA.FBK";
    // One file that is not a backup at all and one real backup cut in half; the server must reject
    // both.
    WriteFile(falsa, std::string(4096, 'x'));
    WriteFile(truncada, copia.substr(0, copia.size() / 2));
    // A change made after the backup, so a restore that slipped through would show up as lost
    // data.
    fuente->Run("UPDATE CONFIG SET OPTIONVALUE = 'Despues de la copia' WHERE OPTIONNAME = 'Empresa';\n");
    // Lists the data folder, so a scratch database left by a failed restore would show as a second
    // entry.
    auto ficheros = [&] {
        std::vector<std::string> r;
        for (const auto &f : std::filesystem::directory_iterator(datos)) r.push_back(f.path().filename());
        return r;
    };

    for (const std::string &ruta : {rutaBD, "localhost:" + rutaBD}) {
        for (const std::string &elegida : {falsa, truncada}) {
            SCOPED_TRACE(ruta + " <- " + elegida);
            abrirVentana(ruta);
            DialogScript dialogos;
            dialogos.chosen = QString::fromStdString(elegida);
            observador.reset(); // only the host's connection stays on the database
            ventana->acRestoreExecute(nullptr);
            // Reattached so the checks below read through a connection independent of the host's.
            observador = std::make_unique<TestDatabase>(rutaBD, "", false);

            EXPECT_FALSE(ventana->RestoreDone);
            ASSERT_EQ(dialogos.messages.size(), 2u);
            EXPECT_TRUE(dialogos.messages[1].text.startsWith(q("Excepción haciendo restauración: ")))
                << dialogos.messages[1].text.toStdString();
            EXPECT_TRUE(fuente->Db.Connected());
            EXPECT_EQ(observador->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"),
                      "Despues de la copia");
            // Only the database file remains, so no scratch database survived the failure.
            EXPECT_EQ(ficheros(), std::vector<std::string>{"EMPRESA.FDB"});
        }
    }

    // A sound copy whose replace fails (another attachment keeps the database in use): the
    // database stays, and the error says so and names the scratch database, which keeps the
    // restored data.
    abrirVentana(rutaBD);
    DialogScript dialogos;
    dialogos.chosen = QString::fromStdString(fbk);
    // The observer reattached in the last loop step is still attached, and that keeps the database
    // in use.
    ventana->acRestoreExecute(nullptr);
    EXPECT_FALSE(ventana->RestoreDone);
    ASSERT_EQ(ficheros().size(), 2u);
    // The scratch database is whichever of the two entries is not the database file.
    const std::string scratch = datos + "/" + (ficheros()[0] == "EMPRESA.FDB" ? ficheros()[1] : ficheros()[0]);
    const QString aviso = QString::fromStdString(" (la base de datos " + rutaBD +
                                                 " sigue como estaba; la copia restaurada queda en " + scratch + ")");
    EXPECT_TRUE(dialogos.messages.back().text.endsWith(aviso)) << dialogos.messages.back().text.toStdString();
    // The scratch database holds the backup's data, the value from before the later update.
    EXPECT_EQ(TestDatabase(scratch, "", false).Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"),
              "Ferreteria"); // and is dropped by the test database

    // Without the other attachment the copy replaces the database.
    dialogos.messages.clear();
    fuente->Db.Open(); // the host's connection again, which the restore closes
    // With the other attachment gone, only the host's connection is left, and the restore closes
    // it.
    observador.reset();
    ventana->acRestoreExecute(nullptr);
    EXPECT_TRUE(ventana->RestoreDone);
    TestDatabase restaurada(rutaBD, "", false);
    EXPECT_EQ(restaurada.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"), "Ferreteria");
    // After a successful replace, the scratch database is gone as well.
    EXPECT_EQ(ficheros(), std::vector<std::string>{"EMPRESA.FDB"});
}

// Another member of the desktop group made the common side file first; in the sticky shared
// folder it cannot be replaced by her who restores: the closing message names it and why,
// instead of announcing a plain success. The per-user side file comes back.
TEST_F(FIBBackupWindowTest, ASideFileThatCannotBeCopiedBackIsNamed)
{
    // Acting as two group members needs setuid, setgid and setgroups, which only root may call.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two members of the desktop group: not tested";
    // Her supplementary groups include the server's group as well as the desktop group.
    const group *firebird = ::getgrnam("firebird");
    ASSERT_NE(firebird, nullptr);
    // Numeric ids used only inside this test; kOtro reappears in the expected message as the
    // creator's uid.
    constexpr uid_t kServicio = 64020, kElla = 64021, kOtro = 64022;
    constexpr gid_t kEscritorio = 64023;
    DialogScript dialogos;
    const std::string fbk = copiaConFicherosLaterales(dialogos);
    ASSERT_TRUE(rtl::FileExists(fbk + ".general..ini"));
    // As the install leaves the shared folder; her own folder; the copy readable by her.
    const std::string comun = rtl::ExtractFilePath(ventana->CommonSideFile());
    const std::string suya = rtl::ExtractFilePath(ventana->UserSideFile());
    std::filesystem::remove(ventana->CommonSideFile());
    std::filesystem::remove(ventana->UserSideFile());
    ::chown(comun.c_str(), kServicio, kEscritorio);
    ::chmod(comun.c_str(), 03775);
    ::chown(suya.c_str(), kElla, kEscritorio);
    ::chmod(copias.c_str(), 02775);
    ::chmod(sandbox.c_str(), 0755);
    // The saved side files are made readable to her, since she runs the restore without root.
    for (const std::string &f : {fbk + ".general..ini", fbk + ".user..ini"}) ::chmod(f.c_str(), 0644);

    // The other member, first.
    const pid_t otro = ::fork();
    ASSERT_GE(otro, 0);
    if (otro == 0) {
        const gid_t grupos[] = {kEscritorio};
        // Exit code 125 means the identity change failed, and 1 means the file could not be
        // created or written.
        if (::setgroups(1, grupos) != 0 || ::setgid(kEscritorio) != 0 || ::setuid(kOtro) != 0) ::_exit(125);
        ::umask(022);
        // O_EXCL makes the call fail if the file already exists, so a file found there afterwards
        // was created by this child.
        const int fd = ::open(ventana->CommonSideFile().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ::_exit(fd >= 0 && ::write(fd, "suyo", 4) == 4 ? 0 : 1);
    }
    int estado = 0;
    // Waiting is required: the restore must meet the file only after the other member has made it.
    ASSERT_EQ(::waitpid(otro, &estado, 0), otro);
    ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "the other member could not make the file";

    // She restores: a member of the desktop group and of the server's group.
    observador.reset();
    dialogos.messages.clear();
    const gid_t grupos[] = {kEscritorio, firebird->gr_gid};
    ASSERT_EQ(::setgroups(2, grupos), 0);
    ASSERT_EQ(::setegid(kEscritorio), 0);
    ASSERT_EQ(::seteuid(kElla), 0);
    ventana->acRestoreExecute(nullptr);
    // The effective uid must be root again before the group calls below are allowed.
    ASSERT_EQ(::seteuid(0), 0);
    ::setegid(0);
    ::setgroups(0, nullptr);

    EXPECT_TRUE(ventana->RestoreDone);
    ASSERT_EQ(dialogos.messages.size(), 2u);
    // Success with a warning, naming the common file, the system error text and the uid of the
    // user who created the file.
    EXPECT_EQ(dialogos.messages[1],
              (Message{q("Restore"),
                       q("Restauración de la base de datos acabada, pero estos ficheros de la copia no se han podido "
                         "restaurar:\n") +
                           QString::fromStdString(ventana->CommonSideFile() +
                                                  " (Operation not permitted: lo creó otro usuario (uid 64022))\n"),
                       MB_ICONWARNING}));
    // The other member's file is left as it was, while the per-user copy was restored.
    EXPECT_EQ(ReadFile(ventana->CommonSideFile()), "suyo");
    EXPECT_EQ(ReadFile(ventana->UserSideFile()), "usuario de la copia");
    TestDatabase restaurada(rutaBD, "", false);
    EXPECT_EQ(restaurada.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"), "Ferreteria");
}

TEST_F(FIBBackupWindowTest, NoOrACancelledOpenDialogLeavesEverythingAsItWas)
{
    crearFuente();
    abrirVentana(rutaBD);
    // Set beforehand so the test can see that a refused restore clears it.
    ventana->RestoreDone = true;
    {
        DialogScript dialogos;
        // Answering No: no file dialog follows and only the question is shown.
        dialogos.answer = IDNO;
        ventana->acRestoreExecute(nullptr);
        EXPECT_TRUE(dialogos.files.empty());
        EXPECT_EQ(dialogos.messages.size(), 1u);
    }
    EXPECT_FALSE(ventana->RestoreDone);
    {
        DialogScript dialogos; // Yes, then the open dialog is cancelled
        ventana->acRestoreExecute(nullptr);
        EXPECT_EQ(dialogos.files.size(), 1u);
        // Only the question was shown; a cancelled open dialog reports nothing.
        EXPECT_EQ(dialogos.messages.size(), 1u);
    }
    EXPECT_FALSE(ventana->RestoreDone);
    // Neither refusal closed the host's connection or touched the data.
    EXPECT_TRUE(fuente->Db.Connected());
    EXPECT_EQ(observador->Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"), "Ferreteria");
}

TEST_F(FIBBackupWindowTest, MissingSideFilesAreNotReported)
{
    crearFuente();
    abrirVentana(rutaBD);
    DialogScript dialogos;
    const std::string fbk = copias + "/EMPRESA.FBK";
    dialogos.chosen = QString::fromStdString(fbk);
    // No side files were written, so none is copied and the success text carries no warning.
    ventana->acBackup->Execute();
    EXPECT_TRUE(rtl::FileExists(fbk));
    EXPECT_FALSE(rtl::FileExists(fbk + ".general..ini"));
    EXPECT_EQ(dialogos.messages.back().text, q("Backup acabado con éxito!"));
}

TEST_F(FIBBackupWindowTest, ServerErrorsAreShownWithTheirTexts)
{
    crearFuente();
    abrirVentana(rutaBD);
    DialogScript dialogos;
    // A folder the server may not write.
    const std::string fbk = sandbox + "/EMPRESA.FBK";
    dialogos.chosen = QString::fromStdString(fbk);
    ventana->acBackup->Execute();
    // The notice first, then the server's error.
    ASSERT_EQ(dialogos.messages.size(), 2u);
    EXPECT_EQ(dialogos.messages[1].caption, q("Backup"));
    EXPECT_EQ(dialogos.messages[1].flags, unsigned(MB_ICONERROR));
    EXPECT_TRUE(dialogos.messages[1].text.startsWith(q("Excepción haciendo backup: cannot open backup file ") +
                                                     QString::fromStdString(fbk)))
        << dialogos.messages[1].text.toStdString();
    // A failed service still switches the option back on and restores the cursor.
    EXPECT_EQ(opcion(), "TRUE");
    EXPECT_EQ(Screen()->Cursor(), crDefault);

    // A file that is no backup.
    const std::string falsa = copias + "/FALSA.FBK";
    WriteFile(falsa, std::string(4096, 'x'));
    dialogos.messages.clear();
    dialogos.chosen = QString::fromStdString(falsa);
    // Only the host's connection stays attached, so the failure comes from the file itself.
    observador.reset();
    ventana->acRestoreExecute(nullptr);
    ASSERT_EQ(dialogos.messages.size(), 2u);
    // The restore error is also shown under the caption "Backup".
    EXPECT_EQ(dialogos.messages[1].caption, q("Backup"));
    EXPECT_EQ(dialogos.messages[1].flags, unsigned(MB_ICONERROR));
    EXPECT_TRUE(dialogos.messages[1].text.startsWith(q("Excepción haciendo restauración: ")))
        << dialogos.messages[1].text.toStdString();
    EXPECT_FALSE(ventana->RestoreDone);
    EXPECT_FALSE(ventana->Restore->Active());
    EXPECT_EQ(Screen()->Cursor(), crDefault);
}

TEST_F(FIBBackupWindowTest, OptionUpdatesThatFailAreShownAndTheBackupGoesOn)
{
    crearFuente(std::string(kConfig) + "CREATE EXCEPTION E_SOLO_LECTURA 'CONFIG es de solo lectura';\n");
    ibx::TIBSQL sql;
    sql.SetDatabase(&fuente->Db);
    sql.SetTransaction(&fuente->Tr);
    sql.ParamCheck = false;
    // Every update of CONFIG now raises the exception, so switching the option off and switching
    // it back on both fail.
    sql.SQL.Add("CREATE TRIGGER CONFIG_BU FOR CONFIG BEFORE UPDATE AS BEGIN EXCEPTION E_SOLO_LECTURA; END");
    fuente->Tr.StartTransaction();
    sql.ExecQuery();
    fuente->Tr.Commit();
    abrirVentana(rutaBD);
    DialogScript dialogos;
    const std::string fbk = copias + "/EMPRESA.FBK";
    dialogos.chosen = QString::fromStdString(fbk);
    ventana->acBackup->Execute();
    EXPECT_TRUE(rtl::FileExists(fbk));
    // Four boxes: the notice, the failed switch off, the success of the backup itself, and the
    // failed switch back on.
    ASSERT_EQ(dialogos.messages.size(), 4u);
    EXPECT_TRUE(dialogos.messages[1].text.startsWith(
        q("Excepción haciendo backup. No se ha podido desactivar la conexión con Channel Manager antes de realizar "
          "el backup: ")));
    EXPECT_NE(dialogos.messages[1].text.indexOf(q("CONFIG es de solo lectura")), -1);
    EXPECT_EQ(dialogos.messages[2].text, q("Backup acabado con éxito!"));
    EXPECT_TRUE(dialogos.messages[3].text.startsWith(
        q("Excepción haciendo backup. No se ha podido reactivar la conexión con Channel Manager tras el backup: ")));
    for (int i : {1, 3}) {
        EXPECT_EQ(dialogos.messages[size_t(i)].caption, q("Backup"));
        EXPECT_EQ(dialogos.messages[size_t(i)].flags, unsigned(MB_ICONERROR));
    }
    // The failed updates do not leave the option's transaction open.
    EXPECT_FALSE(ventana->TRANSACTION_CHANNEL->InTransaction());
    // The option reads TRUE because neither update was applied.
    EXPECT_EQ(opcion(), "TRUE");
}

TEST_F(FIBBackupWindowTest, WithoutConfigTableTheActionEndsInTheErrorDisplay)
{
    // A database with no CONFIG table, so reading the option fails before the save dialog opens.
    crearFuente("CREATE TABLE OTRA (ID INTEGER);\n");
    abrirVentana(rutaBD);
    DialogScript dialogos;
    // A direct call lets the database error escape as an exception.
    EXPECT_THROW(ventana->acBackupExecute(nullptr), ibx::EIBError);
    dialogos.messages.clear();
    // Through the action, the same error is caught and shown as a box instead.
    ventana->acBackup->Execute(); // through the action: the application's error display
    EXPECT_TRUE(dialogos.files.empty());
    // The second box is the error, and its text names the missing table.
    ASSERT_EQ(dialogos.messages.size(), 2u);
    EXPECT_EQ(dialogos.messages[1].flags, unsigned(MB_ICONERROR));
    EXPECT_NE(dialogos.messages[1].text.indexOf(q("CONFIG")), -1);
    // The failure leaves the host's connection open.
    EXPECT_TRUE(fuente->Db.Connected());
}

TEST_F(FIBBackupWindowTest, Screenshot)
{
    crearFuente();
    abrirVentana(rutaBD);
    DialogScript dialogos;
    dialogos.chosen = QString::fromStdString(copias + "/EMPRESA.FBK");
    ventana->show();
    ventana->acBackup->Execute();
    // Lets pending layout and paint events run before sizes and fonts are measured.
    QApplication::processEvents();
    EXPECT_EQ(ventana->size(), QSize(686, 619));
    EXPECT_EQ(ventana->lbBaseCaption->Caption(), q("IB/FB Backup/Restore Service"));
    EXPECT_EQ(ventana->Button2->text(), q("Realizar Copia"));
    EXPECT_EQ(ventana->Button1->text(), q("Restaurar Copia"));
    // Captions show whole in the fonts the window names.
    for (TLabel *label : {ventana->lbSourceDB, ventana->lbTargetDB})
        EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->Name().toStdString() << " in " << QFontInfo(label->font()).family().toStdString();
    // The saved image goes to the test artifact folder for viewing.
    EXPECT_TRUE(ventana->grab().save(TEST_ARTIFACT_DIR "/FIBBackup.png"));
}
