// The backup and restore window: a user backs up the database or restores it from a backup
// file through the server's services and watches the server's output lines. The server work
// itself (services, channel-manager option, output reading) is the headless backup module
// of the service (uFIBBackup.h), which the window owns and drives.
#pragma once

#include "uFBaseForm.h"
#include "uFIBBackup.h"
#include "vcl/widgets/Dialogs.h"

#include <QDateTime>

#include <functional>
#include <string>

namespace desktop {

class TFIBBackup : public TFBaseForm {
public:
    explicit TFIBBackup(vcl::TComponent *AOwner);
    ~TFIBBackup() override;
    std::string ClassName() const override { return "TFIBBackup"; }

    // What the host gives the window before showing it: the database path as the
    // connection names it ("/srv/EMPRESA.FDB", "host:/srv/EMPRESA.FDB",
    // "host/3051:/srv/EMPRESA.FDB"), its open connection (not owned; a restore closes it),
    // the stem and suffix of the two side files, and the database a restore writes (shown
    // in edTargetDB; empty: the database itself, as the server sees it).
    void SetDatabase(const std::string &databasePath, ibx::TIBDatabase *sourceDatabase,
                     const std::string &sideFileStem, const std::string &sideFileSuffix,
                     const std::string &restoreTarget = {});

    void acBackupExecute(vcl::TComponent *Sender);
    void acRestoreExecute(vcl::TComponent *Sender);
    void acBackupUpdate(vcl::TComponent *Sender);
    void acRestoreUpdate(vcl::TComponent *Sender);
    void FormCloseQuery(vcl::TComponent *Sender, bool &CanClose);
    void FormActivate(vcl::TComponent *Sender);

    // The proposed backup file: DbFile without its extension, the moment and ".FBK".
    QString ProposedBackupName() const;
    // The paths of the two side files beside the application.
    std::string CommonSideFile() const;
    std::string UserSideFile() const;

    // The backup module, owned by the form: services, channel-manager statements and the
    // members the actions use.
    ::TFIBBackup *Module;
    ibx::TIBBackupService *Backup;
    ibx::TIBRestoreService *Restore;
    ibx::TIBSQL *SQLChannel;
    ibx::TIBTransaction *TRANSACTION_CHANNEL;
    ibx::TIBQuery *QChannel;
    std::string &DbFile;
    std::string &Server;
    std::string &Port;
    std::string &SideFileSuffix;
    std::string &SideFileStem;
    ibx::TIBDatabase *&SourceDatabase;
    std::string &TargetFile;
    bool &RestoreDone;
    bool &ChannelManagerWasActive;
    // The database a restore writes.
    std::string RestoreTarget;

    vcl::TSaveDialog *SaveDialog1;
    vcl::TOpenDialog *OpenDialog1;
    vcl::TActionList *ActionList1;
    vcl::TAction *acBackup;
    vcl::TAction *acRestore;
    vcl::TAction *acSalir;
    vcl::TAction *acAutoBackup;
    vcl::TLabel *lbSourceDB;
    vcl::TLabel *lbTargetDB;
    vcl::TEdit *edSourceDB;
    vcl::TEdit *edTargetDB;
    vcl::TListView *lvStatus;
    vcl::TButton *Button1;
    vcl::TButton *Button2;
    vcl::TImage *imgBackup;

    // The clock of the proposed name; tests fix it.
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };

private:
    void buildFace();
    void addStatusLine(const std::string &line);
    // Runs an action handler; an error it lets out goes to the application's error display.
    void runAction(void (TFIBBackup::*handler)(vcl::TComponent *), vcl::TComponent *sender);
    void switchChannelManagerBack();
    // Copies the side files of backupFile back; one line, "<side file> (<why>)", per side
    // file that the copy holds and that could not be copied back.
    QString restoreSideFiles(const std::string &backupFile) const;
};

} // namespace desktop
