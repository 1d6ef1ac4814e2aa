#include "rtl/SafeFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

std::string folderOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temporaryName(const std::string &target)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    return folder + "." + name + suffix;
}

// Best effort: the rename is durable only once the folder is synced, but some network file
// systems refuse to sync a folder, and the file's own data is already on disk.
void syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

RegularFile OpenRegularFile(const std::string &path, Links links)
{
    RegularFile file;
    const auto fail = [&file](int error, std::string why) {
        if (file.fd >= 0) ::close(file.fd);
        file.fd = -1;
        file.error = error;
        file.why = std::move(why);
        return file;
    };
    // O_NONBLOCK so that opening a FIFO planted at the path cannot hang the caller.
    const int noFollow = links == Links::Followed ? 0 : O_NOFOLLOW;
    file.fd = ::open(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
        const int err = errno;
        return fail(err, err == ELOOP && links == Links::NotFollowed ? "it is a symbolic link" : std::strerror(err));
    }
    if (::fstat(file.fd, &file.st) != 0) {
        const int err = errno;
        return fail(err, std::strerror(err));
    }
    if (!S_ISREG(file.st.st_mode)) return fail(EINVAL, "it is not a regular file");
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        return fail(err, std::strerror(err));
    }
    return file;
}

std::unique_ptr<TFileStream> OpenRegularFileForRead(const std::string &path, Links links)
{
    const RegularFile file = OpenRegularFile(path, links);
    if (file.fd < 0) throw EFOpenError("unable to open '" + path + "': " + file.why, file.error);
    return std::make_unique<TFileStream>(file.fd, path);
}

TReplacingFileStream::Created TReplacingFileStream::createTemporary(const std::string &target, unsigned permissions)
{
    for (int attempt = 0;; ++attempt) {
        std::string name = temporaryName(target);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
        if (fd >= 0) return {fd, std::move(name)};
        const int err = errno;
        if (err != EEXIST || attempt >= 100)
            throw EFCreateError("unable to create '" + target + "': " + std::strerror(err), err);
    }
}

TReplacingFileStream::TReplacingFileStream(const std::string &target, unsigned permissions)
    : TReplacingFileStream(target, createTemporary(target, permissions))
{
}

TReplacingFileStream::TReplacingFileStream(const std::string &target, const Created &created)
    : TFileStream(created.handle, created.name), target_(target)
{
}

TReplacingFileStream::~TReplacingFileStream()
{
    if (committed_) return;
    const std::string temp = FileName();
    try {
        TFileStream::Close();
    } catch (const EStreamError &) {
        // Caught and dropped: the file is being discarded anyway.
    }
    ::unlink(temp.c_str());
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
    FlushToDisk();
    // The folder is shared: make sure the name still leads to the file that was written
    // before it is given the target's name.
    struct stat mine {}, named {};
    if (::fstat(Handle(), &mine) != 0 || ::lstat(temp.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
        mine.st_ino != named.st_ino)
        throw EWriteError("'" + temp + "' was replaced while it was being written", EEXIST);
    Close();
    int rc = 0;
    if (replaceExisting) {
        rc = ::rename(temp.c_str(), target_.c_str());
    } else {
        rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) { // a file system without RENAME_NOREPLACE
            rc = ::link(temp.c_str(), target_.c_str());
            if (rc == 0) ::unlink(temp.c_str());
        }
    }
    if (rc != 0) {
        const int err = errno;
        throw EFCreateError("unable to create '" + target_ + "': " + std::strerror(err), err);
    }
    committed_ = true;
    syncFolder(folderOf(target_));
}

void CopyRegularFile(const std::string &source, const std::string &target, bool failIfExists)
{
    const std::unique_ptr<TFileStream> in = OpenRegularFileForRead(source);
    struct stat st {};
    ::fstat(in->Handle(), &st);
    TReplacingFileStream out(target, st.st_mode & 0777);
    out.CopyFrom(*in, 0);
    out.Commit(!failIfExists);
}

} // namespace rtl
