// Backup folders reached through descriptors: opened one component at a time from "/", each
// folder checked for who else may change it, created with mkdirat and given its owner and mode
// through its own descriptor. A run then creates, checks, copies and deletes relative to the
// folder's descriptor, so that no name swapped in the meantime steers it elsewhere.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// An open folder descriptor, closed with the object.
class FolderHandle {
public:
    FolderHandle() = default;
    explicit FolderHandle(int fd) : fd_(fd) {}
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    ~FolderHandle();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class FolderRule {
    // Every folder on the way (links resolved) may be changed only by root, the service's
    // account (the process's effective user) and the database server's group (firebird, and
    // root's group): owner, group write, ACL entries and write for others all count. A sticky
    // folder that others may write (such as /tmp) is passed when the entry below it belongs to a
    // trusted account; the folder itself must not be one.
    Trusted,
    // A mounted share as it is: only the last component is not followed.
    Share,
};

struct OpenedFolder {
    // Denied: the process's account lacks a right on a folder of the way (Right says which).
    enum class Failure { None, Missing, Untrusted, NotAFolder, Denied, Error };
    // Search: it cannot enter the folder; Write: it cannot make a folder in it; Read: it
    // cannot open it.
    enum class Right { Search, Write, Read };
    FolderHandle handle;
    Failure failure = Failure::None;
    std::string folder; // the folder the failure concerns
    std::string who;    // Untrusted: "el usuario <u>", "el grupo <g>" or "cualquier usuario"
    int error = 0;      // Error: the system's error number
    Right lacks = Right::Search; // Denied
};

// Opens path as a folder under rule. With create, missing folders (the last one and any above
// it) are made with mkdirat, then given group firebird and mode 2770 through their descriptor;
// a folder that is no longer the one just made when it is opened (a link put in its place)
// fails the open. An empty path is Missing.
OpenedFolder openFolder(const std::string &path, FolderRule rule, bool create);

// The folder creation of openFolder without the trust rule (the service's own folders).
// False when the folder cannot be made or opened.
bool makeServerFolder(const std::string &path);

// Test seam: called with the path of each folder openFolder made, before it is opened.
extern std::function<void(const std::string &folder)> TrasCrearCarpeta;

// The name of the process's account (the service's), for messages.
std::string accountName();

// The first folder on the way to path that the process's account may not enter (search);
// empty when there is none.
std::string unsearchableFolder(const std::string &path);

// Device and inode of a file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};

// Gives the open file fd the mode of a backup file, whatever the umask: group firebird (the
// service's group; left as it is when it cannot be given), mode 0660. 0, or the error number
// of the mode change.
int giveBackupMode(int fd);

// Creates name in folder exclusively (O_CREAT|O_EXCL|O_NOFOLLOW: nothing already there, link
// or otherwise, is opened) as an empty regular file of the process's account, group firebird,
// mode 0660. 0 on success with *id set, else the error number (EEXIST: the name is taken).
// With descriptor, the file stays open (read and write) there for the caller to close.
int createEmptyFile(int folder, const std::string &name, FileId *id, int *descriptor = nullptr);

// The regular file at name in folder, not following a link; false when there is none (a
// link, a FIFO, a folder or nothing). *st gets its status.
bool statRegular(int folder, const std::string &name, struct stat *st);

// Anything but a folder at name (a link counts, not where it points).
bool holdsFile(int folder, const std::string &name);

// Copies the regular file sourceName of sourceFolder, which must still be the file expected,
// to targetName in targetFolder: written under a temporary name (".<name>.<12 hex>.tmp",
// created exclusively), synced, closed with its result checked, then renamed into place
// (replacing what was there). False with errno set on failure; the temporary file is removed
// and the target left as it was.
bool copyBetweenFolders(int sourceFolder, const std::string &sourceName, const FileId &expected, int targetFolder,
                        const std::string &targetName);
