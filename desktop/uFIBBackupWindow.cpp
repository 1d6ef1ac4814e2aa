/*
 * Runs the backup and restore window over the backup module it owns. The constructor binds the
 * window's reference members to the module's fields, so both read and write one shared state. It
 * also routes the module's output lines into lvStatus. SetDatabase must run before either action,
 * because it fills DbFile, Server, Port and RestoreTarget, which both services read. Each action
 * runs through runAction, and both actions end with the cursor back to default. The backup turns
 * the channel-manager option off and later back on. The restore writes the database first and then
 * copies the side files back.
 */
#include "uFIBBackupWindow.h"

#include "uFResources.h"
#include "uVistaPaths.h"
#include "win32/winbase.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace vcl;

namespace desktop {

namespace {

const char *const kDialogTitle = "Seleccionar copia de seguridad ...";
// Filter pairs are "description|pattern", giving three choices; DefaultExt supplies "FBK" when the
// user types a name without an extension.
const char *const kDialogFilter = "Copias de seguridad Firebird (*.FBK)|*.FBK|Copias de seguridad Interbase (*.GBK)|"
                                  "*.GBK|Todos los archivos (*.*)|*.*";

// Both overloads read the text as UTF-8, so accented literals and std::string values convert
// alike.
QString q(const std::string &s) { return QString::fromStdString(s); }
QString q(const char *s) { return QString::fromUtf8(s); }

// The extension of a file name, dot included, as the server's paths may use any of the
// delimiters (a remote Windows server names "C:\Datos\EMPRESA.FDB").
std::string extractFileExt(const std::string &path)
{
    // The last dot counts only when it comes after the last delimiter: "C:\Datos\EMPRESA.FDB"
    // gives ".FDB", while "/srv/db.v1/EMPRESA" gives an empty string.
    const std::size_t dot = path.find_last_of('.');
    const std::size_t delimiter = path.find_last_of("/\\:");
    if (dot == std::string::npos || (delimiter != std::string::npos && dot < delimiter)) return {};
    return path.substr(dot);
}

// Replaces every occurrence, not only the last one. An empty pattern returns the text unchanged,
// since finding an empty string would loop forever.
std::string replaceAll(std::string text, const std::string &what, const std::string &with)
{
    if (what.empty()) return text;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not matched again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

QImage picture48(const TImageList *list, int index)
{
    // A missing image list, such as when FResources is null, or an index past the end gives a null
    // image and so an empty picture.
    if (!list || index >= list->Count()) return {};
    return list->image(index).scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// Module is built first and owned by the form. The reference members after it alias its fields and
// pointers, so they rely on members initializing in declaration order, with Module declared before
// them.
TFIBBackup::TFIBBackup(TComponent *AOwner)
    : TFBaseForm(AOwner, QStringLiteral("FIBBackup")), Module(new ::TFIBBackup(this)),
      Backup(Module->Backup), Restore(Module->Restore), SQLChannel(Module->SQLChannel),
      TRANSACTION_CHANNEL(Module->TRANSACTION_CHANNEL), QChannel(Module->QChannel), DbFile(Module->DbFile),
      Server(Module->Server), Port(Module->Port), SideFileSuffix(Module->SideFileSuffix),
      SideFileStem(Module->SideFileStem), SourceDatabase(Module->SourceDatabase), TargetFile(Module->TargetFile),
      RestoreDone(Module->RestoreDone), ChannelManagerWasActive(Module->ChannelManagerWasActive)
{
    // Each output line of a running service is appended to lvStatus.
    Module->OnStatusLine = [this](const std::string &line) { addStatusLine(line); };
    // Once a service attaches, both actions recompute their enabled state at once rather than
    // waiting for the next idle update.
    Module->OnServiceAttached = [this] {
        acBackup->Update();
        acRestore->Update();
    };
    buildFace();
}

TFIBBackup::~TFIBBackup() = default;

void TFIBBackup::buildFace()
{
    SetCaption(QStringLiteral("Copias de Seguridad"));
    // The size is fixed, and the flags leave a title bar with the system menu and close button
    // only, with no resizing or minimizing.
    setFixedSize(686, 619); // single fixed border
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    // Centres the window on the primary screen's available area; without a screen the position is
    // left as it is.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    lbBaseCaption->SetCaption(QStringLiteral("IB/FB Backup/Restore Service"));
    lbBaseCaption->adjustSize();

    const TImageList *images22 = FResources ? FResources->imlBaseActions22px : nullptr;
    const TImageList *images32 = FResources ? FResources->imlBaseActions32px : nullptr;
    imgBaseMain->Picture().SetImage(picture48(images32, 78));
    imgBaseMain->PictureChanged();
    // imgBackup is placed exactly over imgBaseMain and hidden, so the two pictures can be swapped
    // in the same spot.
    imgBackup = new TImage(this, pnBaseTop);
    imgBackup->SetName(QStringLiteral("imgBackup"));
    imgBackup->setGeometry(imgBaseMain->geometry().x(), imgBaseMain->geometry().y(), 48, 48);
    imgBackup->Picture().SetImage(picture48(images32, 51));
    imgBackup->PictureChanged();
    imgBackup->hide();

    SaveDialog1 = new TSaveDialog(this);
    SaveDialog1->SetName(QStringLiteral("SaveDialog1"));
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->SetName(QStringLiteral("OpenDialog1"));
    // The save dialog is set up through its TOpenDialog base, so both dialogs share the extension,
    // title and filter.
    for (TOpenDialog *dialog : {static_cast<TOpenDialog *>(SaveDialog1), OpenDialog1}) {
        dialog->DefaultExt = QStringLiteral("FBK");
        dialog->Title = q(kDialogTitle);
        dialog->Filter = q(kDialogFilter);
    }

    ActionList1 = new TActionList(this);
    ActionList1->SetName(QStringLiteral("ActionList1"));
    ActionList1->SetImages(images22);
    acBackup = NewAction(ActionList1, QStringLiteral("acBackup"), QStringLiteral("Realizar Copia"), 51);
    acRestore = NewAction(ActionList1, QStringLiteral("acRestore"), QStringLiteral("Restaurar Copia"), 78);
    acSalir = NewAction(ActionList1, QStringLiteral("acSalir"), QStringLiteral("Salir"), 0);
    acAutoBackup = NewAction(ActionList1, QStringLiteral("acAutoBackup"), QStringLiteral("acAutoBackup"), 78);
    // Execution goes through runAction so errors the handler lets out become a message box. The
    // update handlers enable each action only while its service is idle.
    acBackup->OnExecute = [this](TComponent *s) { runAction(&TFIBBackup::acBackupExecute, s); };
    acBackup->OnUpdate = [this](TComponent *s) { acBackupUpdate(s); };
    acRestore->OnExecute = [this](TComponent *s) { runAction(&TFIBBackup::acRestoreExecute, s); };
    acRestore->OnUpdate = [this](TComponent *s) { acRestoreUpdate(s); };
    acAutoBackup->OnExecute = [this](TComponent *) { Module->acAutoBackupExecute(nullptr); };

    auto *layout = new QVBoxLayout(pnBaseMain);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    // Both path fields are read-only and shaded, because they only display what SetDatabase or the
    // dialogs chose.
    auto newEdit = [this](const QString &name) {
        auto *edit = new TEdit(this, pnBaseMain);
        edit->SetName(name);
        edit->setReadOnly(true);
        SetControlColor(edit, clInactiveBorder);
        return edit;
    };
    lbSourceDB = new TLabel(this, pnBaseMain);
    lbSourceDB->SetName(QStringLiteral("lbSourceDB"));
    lbSourceDB->SetCaption(QStringLiteral("Ruta de la Base de Datos a Copiar:"));
    edSourceDB = newEdit(QStringLiteral("edSourceDB"));
    lbTargetDB = new TLabel(this, pnBaseMain);
    lbTargetDB->SetName(QStringLiteral("lbTargetDB"));
    lbTargetDB->SetCaption(QStringLiteral("Ruta y Nombre de la Base de Datos Destino (la ruta debe existir en el "
                                          "servidor donde estén los datos):"));
    edTargetDB = newEdit(QStringLiteral("edTargetDB"));
    layout->addWidget(lbSourceDB);
    layout->addWidget(edSourceDB);
    layout->addSpacing(6);
    layout->addWidget(lbTargetDB);
    layout->addWidget(edTargetDB);
    layout->addSpacing(8);

    auto *buttons = new QHBoxLayout;
    // Both buttons share the size and image list; the caption and image come from the action each
    // one gets below.
    for (TButton **button : {&Button1, &Button2}) {
        *button = new TButton(this, pnBaseMain);
        (*button)->setFixedSize(149, 30);
        (*button)->SetImages(images22);
        buttons->addWidget(*button);
    }
    Button1->SetName(QStringLiteral("Button1"));
    Button1->SetAction(acRestore);
    Button2->SetName(QStringLiteral("Button2"));
    Button2->SetAction(acBackup);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addSpacing(8);

    lvStatus = new TListView(this, pnBaseMain);
    lvStatus->SetName(QStringLiteral("lvStatus"));
    lvStatus->AddColumn()->SetWidth(640);
    lvStatus->header()->setSectionsClickable(false);
    // A stretch of 1 gives the status list all the height left over below the buttons.
    layout->addWidget(lvStatus, 1);

    // FormCloseQuery refuses to close the window while a service runs.
    OnCloseQuery = [this](TComponent *s, bool &canClose) { FormCloseQuery(s, canClose); };
    OnActivate = [this](TComponent *s) { FormActivate(s); };
}

void TFIBBackup::SetDatabase(const std::string &databasePath, ibx::TIBDatabase *sourceDatabase,
                             const std::string &sideFileStem, const std::string &sideFileSuffix,
                             const std::string &restoreTarget)
{
    // The parsed location splits the connection path into the file, server and port that the
    // services later use.
    const DatabaseLocation location = parseDatabasePath(databasePath);
    DbFile = location.DbFile;
    Server = location.Server;
    Port = location.Port;
    SourceDatabase = sourceDatabase;
    SideFileStem = sideFileStem;
    SideFileSuffix = sideFileSuffix;
    // An empty restoreTarget makes a restore overwrite DbFile itself.
    RestoreTarget = restoreTarget.empty() ? DbFile : restoreTarget;
    edSourceDB->SetText(q(DbFile));
    edTargetDB->SetText(q(RestoreTarget));
}

// Both side-file paths join the same sub-folder, stem and suffix; the common one starts from the
// shared app-data folder, the user one from the user's.
std::string TFIBBackup::CommonSideFile() const
{
    const TVistaPaths *paths = GetVistaPaths();
    return paths->CommonAppDataPath() + paths->AppSubFolder + "/" + SideFileStem + SideFileSuffix;
}

std::string TFIBBackup::UserSideFile() const
{
    const TVistaPaths *paths = GetVistaPaths();
    return paths->AppDataPath() + paths->AppSubFolder + "/" + SideFileStem + SideFileSuffix;
}

// "/srv/EMPRESA.FDB" gives "/srv/EMPRESA" plus the moment as ".yyyyMMdd.HHmmss" plus ".FBK". A
// name without an extension is kept whole.
QString TFIBBackup::ProposedBackupName() const
{
    return q(replaceAll(DbFile, extractFileExt(DbFile), "")) + Now().toString(QStringLiteral(".yyyyMMdd.HHmmss")) +
           QStringLiteral(".FBK");
}

void TFIBBackup::addStatusLine(const std::string &line)
{
    TListItem *item = lvStatus->AddItem();
    item->SetCaption(q(line));
    lvStatus->scrollToItem(item);
    // Processing pending events here lets each new line be drawn and scrolled into view while a
    // long service call keeps the thread busy.
    Application()->ProcessMessages();
}

// Only std::exception is caught; the cursor is reset first because the handler may have left the
// hourglass on.
void TFIBBackup::runAction(void (TFIBBackup::*handler)(TComponent *), TComponent *sender)
{
    try {
        (this->*handler)(sender);
    } catch (const std::exception &e) {
        // The application's error display: what the action did not handle itself.
        Screen()->SetCursor(crDefault);
        MessageBox(QString::fromUtf8(e.what()), QApplication::applicationName(), MB_OK | MB_ICONERROR);
    }
}

void TFIBBackup::acBackupExecute(TComponent *)
{
    MessageBox(q("Durante la copia, se recomienda no usar la aplicación en los puestos que trabajan con esta "
                 "Base de Datos."),
               q("Copia de seguridad"), MB_OK | MB_ICONINFORMATION);
    // Cleared first, so a flag left from an earlier run cannot switch the option back on.
    ChannelManagerWasActive = false;
    try {
        // An option that cannot be read (no CONFIG table) leaves the action here.
        if (Module->readChannelManagerOption()) {
            // Set before trying to switch the option off, so switchChannelManagerBack still tries
            // to turn it on even if turning it off fails.
            ChannelManagerWasActive = true;
            try {
                Module->setChannelManagerOption(false);
            } catch (const ibx::EIBError &e) {
                // A failure to switch the option off is only reported, and the backup goes ahead.
                MessageBox(q("Excepción haciendo backup. No se ha podido desactivar la conexión con Channel Manager "
                             "antes de realizar el backup: ") +
                               QString::fromUtf8(e.what()),
                           QStringLiteral("Backup"), MB_OK | MB_ICONERROR);
            }
        }

        try {
            lvStatus->ClearItems();
            Module->StatusLines.clear();
            // An empty Server means a local attachment; any server name means TCP.
            Backup->Protocol = Server.empty() ? ibx::TProtocol::Local : ibx::TProtocol::TCP;
            SaveDialog1->FileName = ProposedBackupName();
            // Cancelling the dialog skips the backup, but the channel-manager option is still
            // switched back below.
            if (SaveDialog1->Execute()) {
                const std::string chosen = SaveDialog1->FileName.toStdString();
                edTargetDB->SetText(SaveDialog1->FileName);
                Backup->BackupFile.Clear();
                Backup->BackupFile.Add(chosen);
                Backup->ServerName = Server;
                // A port is joined as "server/port", so Server "host" and Port "3051" give
                // "host/3051".
                if (!Port.empty()) Backup->ServerName = Server + "/" + Port;
                Backup->DatabaseName = DbFile;
                Screen()->SetCursor(crHourGlass);
                // The cursor is restored on any failure, and the error is rethrown to the handlers
                // around it.
                try {
                    Module->runService(*Backup);
                    // Failed copies (a side file that does not exist) are not reported.
                    win32::CopyFile(CommonSideFile(), chosen + ".general." + SideFileSuffix, false);
                    win32::CopyFile(UserSideFile(), chosen + ".user." + SideFileSuffix, false);
                } catch (...) {
                    Screen()->SetCursor(crDefault);
                    throw;
                }
                Screen()->SetCursor(crDefault);
                MessageBox(QStringLiteral("Backup acabado con éxito!"), QStringLiteral("Backup"),
                           MB_OK | MB_ICONINFORMATION);
            }
        } catch (const ibx::EIBError &e) {
            MessageBox(q("Excepción haciendo backup: ") + QString::fromUtf8(e.what()), QStringLiteral("Backup"),
                       MB_OK | MB_ICONERROR);
        }
    } catch (...) {
        switchChannelManagerBack();
        throw;
    }
    switchChannelManagerBack();
}

void TFIBBackup::switchChannelManagerBack()
{
    // Only an option this backup found on is turned back on; a failure is shown and never thrown.
    if (!ChannelManagerWasActive) return;
    try {
        Module->setChannelManagerOption(true);
    } catch (const ibx::EIBError &e) {
        MessageBox(q("Excepción haciendo backup. No se ha podido reactivar la conexión con Channel Manager tras el "
                     "backup: ") +
                       QString::fromUtf8(e.what()),
                   QStringLiteral("Backup"), MB_OK | MB_ICONERROR);
    }
}

void TFIBBackup::acRestoreExecute(TComponent *)
{
    // RestoreDone stays false on every early return or failure and turns true only after a restore
    // that succeeded.
    RestoreDone = false;
    const QString question =
        q("Antes de continuar, asegúrese de que todos los puestos que trabajan con esta Base de Datos están "
          "cerrados.\n\nEste proceso reemplazará los datos existentes por los seleccionados. ¿Está seguro de "
          "continuar?");
    // MB_DEFBUTTON2 makes "No" the default, so pressing Enter does not start a restore.
    if (MessageBox(question, QStringLiteral("Restaurar copia"), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    try {
        lvStatus->ClearItems();
        Module->StatusLines.clear();
        // Cancelling the file choice leaves before any service is touched.
        if (!OpenDialog1->Execute()) return;
        const std::string chosen = OpenDialog1->FileName.toStdString();
        edSourceDB->SetText(OpenDialog1->FileName);
        QString notRestored;
        try {
            // For a local restore ServerName is left as it is; only a TCP restore sets it, with an
            // optional "/port".
            if (Server.empty()) {
                Restore->Protocol = ibx::TProtocol::Local;
            } else {
                Restore->Protocol = ibx::TProtocol::TCP;
                Restore->ServerName = Server;
                if (!Port.empty()) Restore->ServerName = Server + "/" + Port;
            }
            Screen()->SetCursor(crHourGlass);
            // The database the host named, never what a backup left in edTargetDB (the backup
            // file itself): a restore there would overwrite the backup being read.
            edTargetDB->SetText(q(RestoreTarget));
            // The copy is proven on a scratch database first: one that cannot be restored
            // leaves the database and the connection to it as they were.
            Module->restoreDatabase(chosen, RestoreTarget, [this] {
                // No attachment of this application may stay on the database being replaced.
                if (SourceDatabase) SourceDatabase->Close();
            });
            // Side files are copied back only after the database restore returned without an
            // exception.
            notRestored = restoreSideFiles(chosen);
        } catch (...) {
            // A service left active by a failure is stopped, or the restore action would stay
            // disabled and the window could not be closed.
            if (Restore->Active()) Restore->SetActive(false);
            Screen()->SetCursor(crDefault);
            throw;
        }
        Screen()->SetCursor(crDefault);
        // With side files that failed, the message is a warning listing them, yet RestoreDone is
        // still set.
        if (notRestored.isEmpty())
            MessageBox(q("Restauración acabada con éxito!"), QStringLiteral("Restore"), MB_OK | MB_ICONINFORMATION);
        else
            MessageBox(q("Restauración de la base de datos acabada, pero estos ficheros de la copia no se han podido "
                         "restaurar:\n") +
                           notRestored,
                       QStringLiteral("Restore"), MB_OK | MB_ICONWARNING);
        RestoreDone = true;
    } catch (const ibx::EIBError &e) {
        MessageBox(q("Excepción haciendo restauración: ") + QString::fromUtf8(e.what()), QStringLiteral("Backup"),
                   MB_OK | MB_ICONERROR);
    }
}

QString TFIBBackup::restoreSideFiles(const std::string &backupFile) const
{
    QString failed;
    const std::pair<std::string, std::string> copies[] = {
        {backupFile + ".general." + SideFileSuffix, CommonSideFile()},
        {backupFile + ".user." + SideFileSuffix, UserSideFile()}};
    for (const auto &[from, to] : copies) {
        // A backup without side files has nothing to copy back.
        struct stat st{};
        // Only a side file missing from the backup is skipped; any other lstat failure falls
        // through to the copy, which then reports its own error.
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (win32::CopyFile(from, to, false)) continue;
        // The copy's error code becomes readable text through strerror and is added after the
        // target path.
        const int error = static_cast<int>(win32::GetLastError());
        failed += q(to) + QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(error));
        // When the target exists and belongs to another user, that user's uid is added, giving
        // "<target> (<error text>: lo creó otro usuario (uid N))".
        if (::lstat(to.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            failed += q(": lo creó otro usuario (uid ") + QString::number(st.st_uid) + QLatin1Char(')');
        failed += QStringLiteral(")\n");
    }
    return failed;
}

// Each action is enabled only while its own service is inactive.
void TFIBBackup::acBackupUpdate(TComponent *) { acBackup->SetEnabled(!Backup->Active()); }

void TFIBBackup::acRestoreUpdate(TComponent *) { acRestore->SetEnabled(!Restore->Active()); }

// The window cannot close while either service is active.
void TFIBBackup::FormCloseQuery(TComponent *, bool &CanClose) { CanClose = !Restore->Active() && !Backup->Active(); }

void TFIBBackup::FormActivate(TComponent *Sender) { TFBaseForm::FormActivate(Sender); }

} // namespace desktop
