// The backup/restore module: the server's backup and restore services, the channel-manager
// option of the backed-up application switched off around a backup, and the server's output
// lines. It has no face: the automatic backup runs headless inside the service, and a desktop
// window drives the same object (its members, the option steps, runService) and shows the
// lines that OnStatusLine hands it.
#pragma once

#include "ibx/IBServices.h"
#include "ibx/IBX.h"
#include "rtl/Classes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Where a database path sends the server's work. One ':' marks a server ("host:/db",
// "host/3051:/db"; Linux paths have no drive letter); a path without ':', or one that begins
// with '/', is a file of the local server, whole.
struct DatabaseLocation {
    std::string DbFile;
    std::string Server;
    std::string Port;
};
DatabaseLocation parseDatabasePath(const std::string &path);

class NotaChannelManager;

// Switches the channel-manager option of a database on through a connection of its own;
// raises EIBError.
void activarOpcionAparte(const std::string &databaseName, const rtl::TStringList &params);

class TFIBBackup : public rtl::TComponent {
public:
    using TStatusLineEvent = std::function<void(const std::string &line)>;

    // For a window: the members are set by its host before the user acts.
    explicit TFIBBackup(rtl::TComponent *owner);
    // The automatic backup: makes the whole backup of databasePath into backupFile before it
    // returns, with the channel-manager option of sourceDatabase (open, not owned) switched
    // off meanwhile when it was on. Raises EIBError when the option cannot be read (no backup
    // is made then) or when the backup fails (the option is switched back first), and
    // EServiceStopping when the service stops (before the backup, or during it: the option is
    // switched back first).
    TFIBBackup(rtl::TComponent *owner, const std::string &databasePath, ibx::TIBDatabase *sourceDatabase,
               const std::string &sideFileStem, const std::string &sideFileSuffix, const std::string &backupFile,
               TStatusLineEvent onStatusLine = {});
    std::string ClassName() const override { return "TFIBBackup"; }

    // Backs up DbFile of Server/Port into TargetFile.
    void acAutoBackupExecute(rtl::TObject *Sender);

    // The option steps, shared by the automatic backup and the window's backup action.
    // True when "ChannelManagerActivo" reads exactly "TRUE"; errors are not handled here.
    bool readChannelManagerOption();
    // Sets the option to "TRUE" or "FALSE" and commits; on EIBError rolls back and raises
    // it again.
    void setChannelManagerOption(bool on);
    // Attaches the service (its action already described), starts it and hands every line
    // of the server's output to StatusLines and OnStatusLine until the server has finished;
    // detaches in every case.
    void runService(ibx::TIBBackupRestoreService &service);

    // Restores backupFile into target through Restore (its protocol and server already set)
    // so that a copy that cannot be restored leaves target as it was: the copy is restored
    // first into a new database beside target, and only when that restore read the whole
    // copy does beforeReplace run and Restore replace target with its own options. The
    // scratch database is dropped again.
    // On this machine's server a target whose folder this process cannot list and search is
    // refused before anything is made (EIBError naming the folder); scratch databases that
    // earlier restores of target left behind are dropped first when their process is gone; a
    // status line names each one dropped or kept. Before the replace, a target whose file
    // system cannot take the proven copy is refused (EIBError; target as it was, scratch
    // dropped). When the replace fails after the server dropped target, what it wrote there is
    // dropped too; the scratch database stays and the raised EIBError says that target is gone
    // and names the scratch database. A replace that fails without touching target says
    // whether target is as it was or was replaced meanwhile by another restore.
    void restoreDatabase(const std::string &backupFile, const std::string &target,
                         const std::function<void()> &beforeReplace = {});
    // The scratch database of a restore into target, beside it:
    // "<target>.restauracion.<yyyymmdd.HHmmss.zzz>.<host>.<pid>.tmp".
    static std::string scratchDatabaseFor(const std::string &target);

    // Components, owned by the module.
    ibx::TIBBackupService *Backup;
    ibx::TIBRestoreService *Restore;
    ibx::TIBTransaction *TRANSACTION_CHANNEL;
    ibx::TIBSQL *SQLChannel;
    ibx::TIBQuery *QChannel;

    std::string DbFile;
    std::string Server;
    std::string Port;
    std::string SideFileSuffix;
    std::string SideFileStem;
    ibx::TIBDatabase *SourceDatabase = nullptr; // not owned, never closed here
    std::string TargetFile;
    bool RestoreDone = false;
    bool ChannelManagerWasActive = false;

    // The output lines of the services run by this object, in order (the status list).
    std::vector<std::string> StatusLines;
    // Called with each line as it arrives.
    TStatusLineEvent OnStatusLine;
    // Called once the service is attached, before its action starts (a window refreshes
    // its actions there).
    std::function<void()> OnServiceAttached;

private:
    void crearComponentes();
    // Switches the option back on when this object switched it off; errors are dropped.
    void reactivarChannelManager();

    // Set by the automatic backup: a stop of the service ends its output loop.
    bool conServicio_ = false;
    // The automatic backup's note that it switched the option off (see NotaChannelManager).
    std::shared_ptr<NotaChannelManager> nota_;
    // Runs Restore and raises when the server's output does not reach the end of a whole
    // restore.
    void runWholeRestore();
    // Drops a database on Restore's server; false when it could not (errors are dropped).
    bool dropDatabaseQuietly(const std::string &path);
    // True when Restore's server is this machine's, so that its paths are ours too.
    bool restoreServerIsLocal() const;
    // Drops the scratch databases of target whose restore's process is gone.
    void dropLeftScratchDatabases(const std::string &target);
    // Raises when this process cannot list and search target's folder on this machine's
    // server: the checks of a restore look into it (the database stays as it was).
    void requireVisibleFolder(const std::string &target);
    // The error of a restore into target whose folder this process cannot examine.
    std::string unseenFolderMessage(const std::string &target, int error) const;
    // Raises when target's file system cannot take the proven scratch database, or cannot be
    // examined from here.
    void checkRoomForReplace(const std::string &scratch, const std::string &target);
    // A line of the restore's own in the status lines.
    void statusNote(const std::string &line);
};
