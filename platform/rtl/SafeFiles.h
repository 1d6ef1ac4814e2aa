// Files opened and written so that a symbolic link planted in a shared folder cannot redirect
// them, and so that a file reported as written is complete on disk. The service's folders are
// writable by the database server's group; these helpers keep that group from choosing which
// file the service reads or overwrites.
#pragma once

#include "rtl/Streams.h"

#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace rtl {

// digits lower-case hex digits of a random number that nobody can tell in advance (for the
// names of temporary and set-aside files).
std::string RandomHex(int digits);

// An existing regular file opened for reading, the descriptor bare, for callers that lock it
// or hand it to a C library (the caller closes fd). On failure fd is -1, error the system's
// error number (EINVAL for a file that is not regular) and why the reason for a message.
struct RegularFile {
    int fd = -1;
    struct stat st {};
    int error = 0;
    std::string why;
};
// Whether a symbolic link at the path's last component is followed. The service's own files
// are never reached through a link; a file a user hands in (a report, a categories file) may
// be a link to a regular file.
enum class Links { NotFollowed, Followed };

// A FIFO cannot hang the open, and anything but a regular file (device, FIFO, folder) is
// refused, also when a followed link leads to it.
RegularFile OpenRegularFile(const std::string &path, Links links = Links::NotFollowed);
// The same for a name relative to an open folder.
RegularFile OpenRegularFileAt(int folder, const std::string &path, Links links = Links::NotFollowed);

// The rest of the open file fd, read into bytes, of at most limit bytes (sizeHint, its size
// at the open, sizes the first read). 0, EFBIG when there is more (also a file that grew past
// the bound while read), else the read's error number.
int ReadAtMost(int fd, std::size_t sizeHint, std::size_t limit, std::string &bytes);

// OpenRegularFile as a stream; a refusal raises EFOpenError.
std::unique_ptr<TFileStream> OpenRegularFileForRead(const std::string &path, Links links = Links::NotFollowed);

// A new file that takes the place of target only once it is complete. It is written under a
// fresh, unpredictable name in target's folder (created with O_CREAT|O_EXCL|O_NOFOLLOW, so
// nothing already there is opened or followed); Commit() writes its data to disk, closes it
// with the result checked and renames it to target. The folder is opened once, and the file
// is created, checked and renamed relative to that handle, so all steps happen in one folder
// even when a name on the way is swapped meanwhile. Destroyed without a successful Commit(),
// the temporary file is removed and target is left as it was.
class TReplacingFileStream : public TFileStream {
public:
    explicit TReplacingFileStream(const std::string &target, unsigned permissions = 0666);
    // The same in an open folder: target is the name leaf inside folder (a descriptor the
    // stream duplicates, so the caller keeps its own); display is the folder's path ending in
    // "/" (or empty), for messages.
    TReplacingFileStream(int folder, const std::string &display, const std::string &leaf, unsigned permissions);
    ~TReplacingFileStream() override;

    // Also starts the write-back of what is written every few MiB, so that the sync of
    // Commit() does not wait for a whole large file.
    std::int64_t Write(const void *buffer, std::int64_t count) override;
    // replaceExisting false: fails with EFCreateError (Errno EEXIST) when target exists.
    void Commit(bool replaceExisting = true);
    const std::string &Target() const { return target_; }

    // For a process about to end at once: removes the temporary file of every stream not yet
    // committed, and any later Commit fails, so that the process leaves none behind.
    static void RemoveUncommitted();

private:
    struct Created {
        int folder;
        int handle;
        std::string leaf; // the temporary file's name inside folder
        std::string name; // its path, for messages
    };
    static Created createTemporary(const std::string &target, unsigned permissions);
    // Takes folder (closed on failure) and creates the temporary file for target there.
    static Created createTemporaryIn(int folder, const std::string &prefix, const std::string &target,
                                     unsigned permissions);
    TReplacingFileStream(const std::string &target, const Created &created);

    std::string target_;
    int folder_ = -1;
    std::string leaf_;
    bool committed_ = false;
    std::int64_t unsynced_ = 0;
};

// Makes bytes the whole content of target, through a TReplacingFileStream; the new file
// takes the permission bits of the regular file it replaces, else permissions. In a sticky
// folder the rename over a file of another account is refused (EPERM): then, when
// rewriteInPlace, that file is rewritten where it is, opened without following a link and
// only when it is a regular file with one name. Failures raise EStreamError (Errno set).
void ReplaceFileContents(const std::string &target, std::string_view bytes, unsigned permissions = 0666,
                         bool rewriteInPlace = true);

// Copies a regular file to target: source read without following a link, target written by
// a TReplacingFileStream with the source's mode whatever the umask (synced, close checked,
// renamed into place). Any failure raises an EStreamError (Errno set when the system gave
// one) and leaves target as it was.
void CopyRegularFile(const std::string &source, const std::string &target, bool failIfExists = false);

} // namespace rtl
