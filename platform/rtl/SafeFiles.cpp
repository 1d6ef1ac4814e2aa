/*
 * Writes files so that a reader sees either the old or the new contents, and never follows a
 * planted link or FIFO. `TReplacingFileStream` creates an unguessable temporary file beside the
 * target, takes the writes and, on `Commit`, syncs the data, checks that the temporary name still
 * leads to the same file, and renames it over the target. Streams not yet committed are kept in a
 * process-wide set, so that `RemoveUncommitted` can delete their temporary files when the process
 * ends. `ReplaceFileContents` and `CopyRegularFile` build on this stream. `ReadAtMost` and
 * `OpenRegularFileAt` read only regular files, up to a size limit.
 */
#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

std::string RandomHex(int digits)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // A 64-bit draw is taken every 16 digits; 12 digits use one draw, that is 48 random bits.
    for (std::uint64_t bits = 0; int(out.size()) < digits; bits >>= 4) {
        if (out.size() % 16 == 0) bits = random();
        out += kHex[bits & 0xF];
    }
    return out;
}

namespace {

std::string folderOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // "a.ini" gives ".", "/a.ini" gives "/", "x/a.ini" gives "x".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ".<name>.<48 random bits>.tmp": nobody can tell the name in advance.
std::string temporaryLeaf(const std::string &targetLeaf) { return "." + targetLeaf + "." + RandomHex(12) + ".tmp"; }

// The folder that holds target, for the *at calls. Read access is asked for so that it can
// be synced; a folder that only grants search access is still usable.
int openFolder(const std::string &folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // `O_PATH` still serves as a base for the `*at` calls, but its `fsync` fails, which
    // `syncFolder` ignores.
    if (fd < 0 && errno == EACCES) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Best effort: the rename is durable only once the folder is synced, but some network file
// systems refuse to sync a folder, and the file's own data is already on disk.
void syncFolder(int folder) { ::fsync(folder); }

std::string errnoMessage(const std::string &what, const std::string &path, int err)
{
    return what + " '" + path + "': " + std::strerror(err);
}

} // namespace

int ReadAtMost(int fd, std::size_t sizeHint, std::size_t limit, std::string &bytes)
{
    // Returns 0 or an errno value rather than raising. With hint 10 and limit 100 the buffer
    // starts at 11 bytes; a file that grew to 30 bytes doubles it to 22 and then 44, and 30 ≤ 100
    // is accepted.
    if (sizeHint > limit) return EFBIG;
    // One byte over the hint tells a file that grew.
    bytes.assign(sizeHint + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit) return EFBIG;
            // Never grows past limit + 1, so one byte more than the limit is enough to tell a file
            // that is too large.
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return EFBIG;
    bytes.resize(got);
    return 0;
}

RegularFile OpenRegularFile(const std::string &path, Links links) { return OpenRegularFileAt(AT_FDCWD, path, links); }

RegularFile OpenRegularFileAt(int folder, const std::string &path, Links links)
{
    RegularFile file;
    // Each failure closes the descriptor and returns a copy of `file` with fd -1, an errno and a
    // readable reason.
    const auto fail = [&file](int error, std::string why) {
        if (file.fd >= 0) ::close(file.fd);
        file.fd = -1;
        file.error = error;
        file.why = std::move(why);
        return file;
    };
    // O_NONBLOCK so that opening a FIFO planted at the path cannot hang the caller.
    const int noFollow = links == Links::Followed ? 0 : O_NOFOLLOW;
    file.fd = ::openat(folder, path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
        const int err = errno;
        // With `O_NOFOLLOW` a final symbolic link fails with `ELOOP`, reported in plain words.
        return fail(err, err == ELOOP && links == Links::NotFollowed ? "it is a symbolic link" : std::strerror(err));
    }
    if (::fstat(file.fd, &file.st) != 0) {
        const int err = errno;
        return fail(err, std::strerror(err));
    }
    if (!S_ISREG(file.st.st_mode)) return fail(EINVAL, "it is not a regular file");
    const int flags = ::fcntl(file.fd, F_GETFL);
    // Blocking mode is restored only after the file is known to be regular, so later reads behave
    // normally.
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        return fail(err, std::strerror(err));
    }
    return file;
}

std::unique_ptr<TFileStream> OpenRegularFileForRead(const std::string &path, Links links)
{
    const RegularFile file = OpenRegularFile(path, links);
    // The errno of the failure is kept in the exception next to its message.
    if (file.fd < 0) throw EFOpenError("unable to open '" + path + "': " + file.why, file.error);
    return std::make_unique<TFileStream>(file.fd, path);
}

TReplacingFileStream::Created TReplacingFileStream::createTemporary(const std::string &target, unsigned permissions)
{
    const std::string folderPath = folderOf(target);
    const int folder = openFolder(folderPath);
    if (folder < 0) {
        const int err = errno;
        throw EFCreateError(errnoMessage("unable to create", target, err), err);
    }
    // The prefix builds the temporary file's display path: "/" for the root, else the folder
    // followed by "/".
    return createTemporaryIn(folder, folderPath == "/" ? "/" : folderPath + "/", target, permissions);
}

TReplacingFileStream::Created TReplacingFileStream::createTemporaryIn(int folder, const std::string &prefix,
                                                                      const std::string &target, unsigned permissions)
{
    for (int attempt = 0;; ++attempt) {
        std::string leaf = temporaryLeaf(ExtractFileName(target));
        // `O_EXCL` with `O_NOFOLLOW` fails rather than open anything already at that name; a
        // collision just draws a new name.
        const int fd = ::openat(folder, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
        if (fd >= 0) return {folder, fd, leaf, prefix + leaf};
        const int err = errno;
        if (err != EEXIST || attempt >= 100) {
            ::close(folder);
            throw EFCreateError(errnoMessage("unable to create", target, err), err);
        }
    }
}

TReplacingFileStream::TReplacingFileStream(const std::string &target, unsigned permissions)
    : TReplacingFileStream(target, createTemporary(target, permissions))
{
}

TReplacingFileStream::TReplacingFileStream(int folder, const std::string &display, const std::string &leaf,
                                           unsigned permissions)
    : TReplacingFileStream(display + leaf, [&] {
          // A duplicate is used because `createTemporaryIn` and the stream take over the folder
          // descriptor, while the caller keeps its own.
          const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
          if (own < 0) {
              const int err = errno;
              throw EFCreateError(errnoMessage("unable to create", display + leaf, err), err);
          }
          return createTemporaryIn(own, display, display + leaf, permissions);
      }())
{
}

namespace {

// The streams whose temporary file is still there; none is committed once the process ends.
std::mutex uncommittedMutex;
std::set<const TReplacingFileStream *> uncommitted;
bool ending = false;

} // namespace

TReplacingFileStream::TReplacingFileStream(const std::string &target, const Created &created)
    : TFileStream(created.handle, created.name), target_(target), folder_(created.folder), leaf_(created.leaf)
{
    const std::lock_guard<std::mutex> lock(uncommittedMutex);
    // A stream created after `RemoveUncommitted` loses its temporary name at once, so nothing is
    // left behind; `Commit` then refuses it.
    if (ending) ::unlinkat(folder_, leaf_.c_str(), 0);
    uncommitted.insert(this);
}

void TReplacingFileStream::RemoveUncommitted()
{
    const std::lock_guard<std::mutex> lock(uncommittedMutex);
    ending = true;
    // The names are deleted but the streams stay in the set; each destructor still erases its own
    // entry.
    for (const TReplacingFileStream *stream : uncommitted) ::unlinkat(stream->folder_, stream->leaf_.c_str(), 0);
}

TReplacingFileStream::~TReplacingFileStream()
{
    {
        const std::lock_guard<std::mutex> lock(uncommittedMutex);
        // Erased first, so `RemoveUncommitted` cannot act on a stream being destroyed.
        uncommitted.erase(this);
    }
    // Also true after a failed rename in `Commit`, so the temporary file is removed then too.
    if (!committed_) {
        try {
            TFileStream::Close();
        } catch (const EStreamError &) {
            // Caught and dropped: the file is being discarded anyway.
        }
        ::unlinkat(folder_, leaf_.c_str(), 0);
    }
    ::close(folder_);
}

std::int64_t TReplacingFileStream::Write(const void *buffer, std::int64_t count)
{
    constexpr std::int64_t WriteBackStep = 8 << 20;
    const std::int64_t n = TFileStream::Write(buffer, count);
    unsynced_ += n;
    if (unsynced_ >= WriteBackStep) {
        // Only a hint to the kernel; errors are reported by the fdatasync of Commit().
        ::sync_file_range(Handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
        unsynced_ = 0;
    }
    return n;
}

void TReplacingFileStream::Commit(bool replaceExisting)
{
    const std::string &temp = FileName();
    const std::string targetLeaf = ExtractFileName(target_);
    // The data is on disk before the rename, so the new name never leads to a file with missing
    // contents.
    FlushToDisk();
    // The folder may be shared: make sure the name still leads to the file that was written
    // before it is given the target's name.
    struct stat mine {}, named {};
    if (::fstat(Handle(), &mine) != 0 || ::fstatat(folder_, leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)
        throw EWriteError("'" + temp + "' was replaced while it was being written", EEXIST);
    Close();
    {
        const std::lock_guard<std::mutex> lock(uncommittedMutex);
        // Checked under the same lock as `RemoveUncommitted`, so a temporary file it deleted is
        // never renamed; erasing the entry afterwards keeps it from being deleted later.
        if (ending) throw EWriteError("'" + temp + "' was not given its name: the process is ending", ECANCELED);
        uncommitted.erase(this);
    }
    int rc = 0;
    if (replaceExisting) {
        rc = ::renameat(folder_, leaf_.c_str(), folder_, targetLeaf.c_str());
    } else {
        // `RENAME_NOREPLACE` fails with `EEXIST` when the target exists; the `linkat` fallback
        // fails the same way, since a link never overwrites.
        rc = ::renameat2(folder_, leaf_.c_str(), folder_, targetLeaf.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) { // a file system without RENAME_NOREPLACE
            rc = ::linkat(folder_, leaf_.c_str(), folder_, targetLeaf.c_str(), 0);
            if (rc == 0) ::unlinkat(folder_, leaf_.c_str(), 0);
        }
    }
    if (rc != 0) {
        const int err = errno;
        throw EFCreateError(errnoMessage("unable to create", target_, err), err);
    }
    committed_ = true;
    // Runs after `committed_` is set, so a failed folder sync cannot make the destructor delete a
    // file that already has its name.
    syncFolder(folder_);
}

namespace {

// The in-place rewrite of ReplaceFileContents: truncated only once it is known to be a
// regular file with no second name (a hard link planted by another account).
void rewriteRegularFile(const std::string &target, std::string_view bytes)
{
    const std::string folderPath = folderOf(target);
    const int folder = openFolder(folderPath);
    if (folder < 0) {
        const int err = errno;
        throw EFOpenError(errnoMessage("unable to open", target, err), err);
    }
    // No `O_CREAT`: only an existing file is rewritten; `O_NONBLOCK` keeps a FIFO at the name from
    // blocking the open.
    const int fd = ::openat(folder, ExtractFileName(target).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Saved before `close`, which may change `errno`.
    const int openErr = errno;
    ::close(folder);
    if (fd < 0) throw EFOpenError(errnoMessage("unable to open", target, openErr), openErr);
    TFileStream file(fd, target);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        throw EFOpenError("unable to open '" + target + "': it is not a regular file of one name", EINVAL);
    file.SetSize(0);
    file.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    file.FlushToDisk();
    file.Close();
}

} // namespace

void ReplaceFileContents(const std::string &target, std::string_view bytes, unsigned permissions, bool rewriteInPlace)
{
    struct stat st {};
    // `lstat` keeps a symbolic link's own mode out of it; an existing regular file keeps its mode
    // bits, setuid and sticky bits included.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) permissions = st.st_mode & 07777;
    try {
        TReplacingFileStream out(target, permissions);
        out.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        out.Commit();
    } catch (const EFCreateError &e) {
        // `EPERM` from creating or renaming the temporary file, for example in a folder that
        // refuses new names, leads to an in-place rewrite only when the caller allows it.
        if (e.Errno != EPERM || !rewriteInPlace) throw;
        rewriteRegularFile(target, bytes);
    }
}

void CopyRegularFile(const std::string &source, const std::string &target, bool failIfExists)
{
    const std::unique_ptr<TFileStream> in = OpenRegularFileForRead(source);
    struct stat st {};
    ::fstat(in->Handle(), &st);
    TReplacingFileStream out(target, st.st_mode & 0777);
    (void)!::fchmod(out.Handle(), st.st_mode & 0777); // the source's mode, whatever the umask
    out.CopyFrom(*in, 0);
    // With `failIfExists` an existing target makes `Commit` raise, and the temporary file is then
    // removed by the destructor.
    out.Commit(!failIfExists);
}

} // namespace rtl
