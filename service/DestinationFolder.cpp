/*
 * Opens folders by descriptor for backup runs. Under FolderRule::Trusted, openFolder has walk
 * resolve the path one component at a time from the root with openat and fstatat. walk follows
 * links itself, creates missing folders when asked, and refuses any folder that someone other than
 * root, this process or the firebird account can change. Otherwise the path is opened directly,
 * without following a final link. Each OpenedFolder carries either an open FolderHandle or a
 * failure with the folder, the account or group concerned and errno. Files are then made and
 * copied relative to those descriptors, getting group firebird and mode 0660.
 */
#include "DestinationFolder.h"

#include "rtl/SafeFiles.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

// walk calls it with the path of each folder it has just made, before opening it. When empty,
// nothing is called.
std::function<void(const std::string &folder)> TrasCrearCarpeta;

// Moving leaves other holding -1, so only one handle ever closes a descriptor.
FolderHandle::FolderHandle(FolderHandle &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        // The descriptor held before is closed first. Self-assignment skips this, so a handle
        // never closes its own descriptor.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Counts every link followed during one walk, not per component. The 41st gives ELOOP.
constexpr int kMaxLinks = 40; // as the kernel's own path walk

gid_t firebirdGid()
{
    // Looked up once per process. Without a firebird group the value is -1, and fchown with -1
    // leaves a file's group as it is.
    static const gid_t gid = [] {
        const group *g = getgrnam("firebird");
        return g ? g->gr_gid : static_cast<gid_t>(-1);
    }();
    return gid;
}

uid_t firebirdUid()
{
    static const uid_t uid = [] {
        const passwd *p = getpwnam("firebird");
        return p ? p->pw_uid : static_cast<uid_t>(-1);
    }();
    return uid;
}

// The database server's own account is of its group.
bool trustedUser(uid_t uid) { return uid == 0 || uid == geteuid() || uid == firebirdUid(); }
bool trustedGroup(gid_t gid) { return gid == 0 || gid == firebirdGid(); }

std::string userName(uid_t uid)
{
    char buf[1024];
    passwd pw{}, *found = nullptr;
    // Gives the number when the account has no entry or its entry does not fit the buffer.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    char buf[4096];
    group gr{}, *found = nullptr;
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

// Who besides the trusted accounts may change the folder open at fd; empty when nobody. The
// owner first (it can always change the mode), then the access ACL's named entries under its
// mask, the owning group and everyone else.
std::string otherWriter(int fd, const struct stat &st, bool *ownerTrusted)
{
    *ownerTrusted = trustedUser(st.st_uid);
    // The text is for messages. It reads "el usuario 1001" when the uid has no name.
    if (!*ownerTrusted) return "el usuario " + userName(st.st_uid);

    // system.posix_acl_access: a 4-byte version, then entries of tag (16 bits), permissions
    // (16 bits) and id (32 bits), little-endian.
    constexpr std::uint16_t kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10;
    constexpr std::uint16_t kWrite = 0x02;
    unsigned char acl[4096];
    // Without an ACL, or when reading it fails, n is negative. Then only the plain group write bit
    // below is judged.
    const ssize_t n = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
    if (n >= 4) {
        auto u16 = [&](ssize_t at) { return static_cast<std::uint16_t>(acl[at] | acl[at + 1] << 8); };
        auto u32 = [&](ssize_t at) {
            return static_cast<std::uint32_t>(acl[at]) | static_cast<std::uint32_t>(acl[at + 1]) << 8 |
                   static_cast<std::uint32_t>(acl[at + 2]) << 16 | static_cast<std::uint32_t>(acl[at + 3]) << 24;
        };
        // With no mask entry, 7 lets every permission through. With one, a named entry rw- (6)
        // under mask r-- (4) is left with 4, which lacks the write bit.
        std::uint16_t mask = 7;
        // Entries are 8 bytes from offset 4. A partial entry at the end is ignored.
        for (ssize_t at = 4; at + 8 <= n; at += 8)
            if (u16(at) == kMask) mask = u16(at + 2);
        for (ssize_t at = 4; at + 8 <= n; at += 8) {
            const std::uint16_t tag = u16(at), perm = u16(at + 2) & mask;
            if (!(perm & kWrite)) continue;
            if (tag == kUser && !trustedUser(u32(at + 4))) return "el usuario " + userName(u32(at + 4));
            if (tag == kGroup && !trustedGroup(u32(at + 4))) return "el grupo " + groupName(u32(at + 4));
            // With an ACL, the owning group's entry stands for the group bits, so those bits are
            // judged here under the mask rather than from st_mode.
            if (tag == kGroupObj && !trustedGroup(st.st_gid)) return "el grupo " + groupName(st.st_gid);
        }
    } else if ((st.st_mode & S_IWGRP) && !trustedGroup(st.st_gid)) {
        return "el grupo " + groupName(st.st_gid);
    }
    // Everyone else's write bit is read from the mode whether or not an ACL exists.
    if (st.st_mode & S_IWOTH) return "cualquier usuario";
    return "";
}

// Splits on '/', dropping empty and "." parts but keeping "..". For example, "/a//./b/../c" gives
// a, b, .., c.
std::deque<std::string> components(const std::string &path)
{
    std::deque<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

std::string join(const std::string &folder, const std::string &name)
{
    // join("/", "x") gives "/x", not "//x".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder made by a run: group firebird (the server writes there), mode 2770, set through
// its descriptor so that nothing put at its name meanwhile is changed.
void shareWithServer(int fd)
{
    (void)!fchown(fd, static_cast<uid_t>(-1), firebirdGid());
    (void)fchmod(fd, 02770);
}

// levels holds the opened folders from the root down, so ".." steps back to a descriptor already
// held instead of looking a name up again.
struct Level {
    FolderHandle handle;
    std::string path;
    bool shared = false; // others may add entries (sticky): entries must belong to trusted users
};

// The handle stays invalid, so a failure never carries an open folder.
OpenedFolder fail(OpenedFolder::Failure failure, std::string folder, std::string who = "", int error = 0)
{
    OpenedFolder r;
    r.failure = failure;
    r.folder = std::move(folder);
    r.who = std::move(who);
    r.error = error;
    return r;
}

bool deniedError(int error) { return error == EACCES || error == EPERM; }

// A right the account lacks on folder, or the error as it is.
OpenedFolder failFor(int error, const std::string &folder, OpenedFolder::Right right)
{
    // EACCES and EPERM become Denied, naming the missing right. Any other errno is an Error.
    if (!deniedError(error)) return fail(OpenedFolder::Failure::Error, folder, "", error);
    OpenedFolder r = fail(OpenedFolder::Failure::Denied, folder, "", error);
    r.lacks = right;
    return r;
}

OpenedFolder walk(const std::string &path, bool checkTrust, bool create)
{
    using F = OpenedFolder::Failure;
    if (path.empty()) return fail(F::Missing, path);
    std::string start = path;
    if (start.front() != '/') {
        char cwd[4096];
        // A relative path is made absolute from the working directory. A working directory longer
        // than the buffer fails here.
        if (!getcwd(cwd, sizeof cwd)) return fail(F::Error, path, "", errno);
        start = join(cwd, path);
    }

    std::vector<Level> levels;
    // Drops every level and starts again from a fresh descriptor of "/", as an absolute link
    // target requires.
    auto openRoot = [&]() -> bool {
        levels.clear();
        Level root;
        root.handle = FolderHandle(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        root.path = "/";
        if (!root.handle.valid()) return false;
        levels.push_back(std::move(root));
        return true;
    };
    if (!openRoot()) return fail(F::Error, "/", "", errno);
    std::deque<std::string> pending = components(start);
    int links = 0;

    // The root itself is a folder like any other.
    auto judge = [&](Level &level, bool last) -> OpenedFolder {
        // Without trust checks every folder passes. makeServerFolder walks this way.
        if (!checkTrust) return {};
        struct stat st {};
        if (fstat(level.handle.fd(), &st) != 0) return fail(F::Error, level.path, "", errno);
        bool ownerTrusted = false;
        const std::string who = otherWriter(level.handle.fd(), st, &ownerTrusted);
        if (who.empty()) return {};
        // Others may add entries here but, the folder being sticky, not touch those of the
        // trusted accounts.
        if (!last && ownerTrusted && (st.st_mode & S_ISVTX)) {
            level.shared = true;
            return {};
        }
        return fail(F::Untrusted, level.path, who);
    };
    // The root is judged first. "last" is true only when the path names "/" itself.
    if (OpenedFolder r = judge(levels.back(), pending.empty()); r.failure != F::None) return r;

    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            // ".." at the root stays at the root.
            if (levels.size() > 1) levels.pop_back();
            continue;
        }
        Level &here = levels.back();
        const std::string entry = join(here.path, name);
        struct stat lst {};
        bool made = false;
        // The lookup is relative to the held descriptor, so no path above it is read again.
        if (fstatat(here.handle.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
            // EACCES here means the folder cannot be searched.
            if (errno == EACCES) return failFor(errno, here.path, OpenedFolder::Right::Search);
            if (errno != ENOENT) return fail(F::Error, entry, "", errno);
            if (!create) return fail(F::Missing, entry);
            // Created private. Its group and mode change only after it is opened and its owner is
            // checked.
            if (mkdirat(here.handle.fd(), name.c_str(), 0700) != 0) {
                if (deniedError(errno)) return failFor(errno, here.path, OpenedFolder::Right::Write);
                if (errno != EEXIST) return fail(F::Error, entry, "", errno);
                pending.push_front(name); // made by someone else meanwhile: looked at again
                continue;
            }
            made = true;
            if (TrasCrearCarpeta) TrasCrearCarpeta(entry);
            // The owner and type are set by hand, so the checks below treat the new folder as this
            // account's without another lookup.
            lst.st_uid = geteuid();
            lst.st_mode = S_IFDIR;
        }
        if (checkTrust && here.shared && !trustedUser(lst.st_uid))
            return fail(F::Untrusted, entry, "el usuario " + userName(lst.st_uid));
        if (S_ISLNK(lst.st_mode) && !made) {
            if (++links > kMaxLinks) return fail(F::Error, entry, "", ELOOP);
            // The buffer is one byte longer than the link's size, or 4096 bytes when the size
            // reads 0. A result that fills it is taken as cut short and gives ENAMETOOLONG.
            std::vector<char> target(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : 4095) + 1);
            const ssize_t n = readlinkat(here.handle.fd(), name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail(F::Error, entry, "", n < 0 ? errno : ENAMETOOLONG);
            const std::string to(target.data(), static_cast<std::size_t>(n));
            std::deque<std::string> more = components(to);
            // The target's parts go before what remains. With "c" pending and a link pointing to
            // "../x/y", the walk continues with .., x, y, c from the link's folder.
            pending.insert(pending.begin(), more.begin(), more.end());
            // An absolute target restarts at the root, which is judged again.
            if (!to.empty() && to.front() == '/') {
                if (!openRoot()) return fail(F::Error, "/", "", errno);
                if (OpenedFolder r = judge(levels.back(), pending.empty()); r.failure != F::None) return r;
            }
            continue;
        }
        Level next;
        next.path = entry;
        // With O_NOFOLLOW, a link put at the name after fstatat fails with ELOOP instead of being
        // followed.
        next.handle = FolderHandle(openat(here.handle.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.handle.valid()) {
            const int err = errno;
            // A link or a file in the folder's place.
            if (err == ENOTDIR || err == ELOOP) return fail(F::NotAFolder, entry, "", err);
            return failFor(err, entry, OpenedFolder::Right::Read);
        }
        // A folder made a moment ago is shared with the server only once the open descriptor is
        // known to belong to this account.
        if (made) {
            struct stat st {};
            // Not the folder made a moment ago: leave it alone.
            if (fstat(next.handle.fd(), &st) != 0 || st.st_uid != geteuid()) return fail(F::NotAFolder, entry, "", EEXIST);
            shareWithServer(next.handle.fd());
        }
        // Judged before being pushed. "last" forbids a shared final folder, since entries are made
        // inside it.
        if (OpenedFolder r = judge(next, pending.empty()); r.failure != F::None) return r;
        levels.push_back(std::move(next));
    }
    OpenedFolder r;
    // Only the final descriptor is handed over. The others close when levels is destroyed.
    r.handle = std::move(levels.back().handle);
    r.folder = levels.back().path;
    return r;
}

} // namespace

OpenedFolder openFolder(const std::string &path, FolderRule rule, bool create)
{
    if (rule == FolderRule::Trusted) return walk(path, true, create);
    using F = OpenedFolder::Failure;
    if (path.empty()) return fail(F::Missing, path);
    OpenedFolder r;
    r.folder = path;
    // Only the last component refuses links; links higher in the path are followed by the kernel.
    r.handle = FolderHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (r.handle.valid()) return r;
    const int err = errno;
    if (err == ENOENT) return fail(F::Missing, path);
    if (err == ENOTDIR || err == ELOOP) return fail(F::NotAFolder, path, "", err);
    if (err == EACCES) {
        // Names the first folder above that cannot be entered, so the missing right is Search on
        // that folder rather than Read on the path.
        const std::string closed = unsearchableFolder(path);
        if (!closed.empty()) return failFor(err, closed, OpenedFolder::Right::Search);
    }
    return failFor(err, path, OpenedFolder::Right::Read);
}

std::string accountName() { return userName(geteuid()); }

std::string unsearchableFolder(const std::string &path)
{
    const std::size_t last = path.rfind('/');
    // A path without a slash has no folder above it to test.
    if (last == std::string::npos) return "";
    // Each folder above the last component, from the root down: the first one the account
    // may not enter is the one that closes the way.
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        const std::string folder = end == 0 ? "/" : path.substr(0, end);
        // AT_EACCESS judges by the effective ids, as the open did.
        if (faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) return folder;
        // Stops at the last slash, so the final component is never tested. "/a/b/c" tests "/",
        // "/a" and "/a/b".
        if (end == last) return "";
    }
}

// Follows links without trust checks, creates missing folders and shares each new one with the
// server. The handle closes when the temporary result is destroyed.
bool makeServerFolder(const std::string &path) { return walk(path, false, true).handle.valid(); }

int giveBackupMode(int fd)
{
    (void)!fchown(fd, static_cast<uid_t>(-1), firebirdGid());
    // Returns 0 or fchmod's errno. A failing fchown does not change the result.
    return fchmod(fd, 0660) == 0 ? 0 : errno;
}

int createEmptyFile(int folder, const std::string &name, FileId *id, int *descriptor)
{
    // O_EXCL with O_NOFOLLOW makes an existing name, link included, fail with EEXIST instead of
    // being opened.
    const int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // The server (user firebird) writes it through the group.
    struct stat st {};
    int err = giveBackupMode(fd);
    if (err == 0 && fstat(fd, &st) != 0) err = errno;
    // On failure the file just made is closed and unlinked, and the error is returned.
    if (err != 0) {
        ::close(fd);
        (void)unlinkat(folder, name.c_str(), 0);
        return err;
    }
    // When descriptor is given, the caller receives the open descriptor and must close it.
    if (descriptor)
        *descriptor = fd;
    else
        ::close(fd);
    // Device and inode identify the file, so copyBetweenFolders can check it opens the same one.
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return 0;
}

bool statRegular(int folder, const std::string &name, struct stat *st)
{
    return fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}

bool holdsFile(int folder, const std::string &name)
{
    struct stat st {};
    // Anything but a folder counts, links and FIFOs included. A missing name or a failed lookup
    // gives false.
    return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

bool copyBetweenFolders(int sourceFolder, const std::string &sourceName, const FileId &expected, int targetFolder,
                        const std::string &targetName)
{
    // A FIFO at the name cannot hang the open, and anything but the regular file expected is
    // refused.
    const rtl::RegularFile in = rtl::OpenRegularFileAt(sourceFolder, sourceName);
    if (in.fd < 0) {
        errno = in.error;
        return false;
    }
    rtl::TFileStream source(in.fd, sourceName);
    // A file swapped in at the name since createEmptyFile fails with EINVAL.
    if (FileId{in.st.st_dev, in.st.st_ino} != expected) {
        errno = EINVAL;
        return false;
    }
    try {
        // Readable by the service's group only, whatever the umask (a share may keep its own).
        rtl::TReplacingFileStream target(targetFolder, "", targetName, 0660);
        (void)giveBackupMode(target.Handle());
        // Commit runs only after the whole copy. An exception from either step sets errno from the
        // stream error, or EIO when it carries none.
        target.CopyFrom(source, 0);
        target.Commit();
        return true;
    } catch (const rtl::EStreamError &e) {
        errno = e.Errno ? e.Errno : EIO;
        return false;
    }
}
