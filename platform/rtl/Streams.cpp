/*
 * TStream's shared helpers build exact-count reads, writes and copies out of the virtual Read,
 * Write and Seek that each concrete stream supplies: TFileStream works over a POSIX descriptor it
 * owns, TMemoryStream over a std::string with its own position. ReadBuffer and WriteBuffer loop
 * over partial transfers and treat a zero or negative result as failure, and CopyFrom moves data
 * through one bounded buffer on top of them. File failures carry the system's error number in the
 * exception's Errno, while a memory stream fails only on a seek before its start.
 */
#include "rtl/Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

// Turns a saved error number into the system's text for exception messages.
std::string errnoText(int err)
{
    return std::strerror(err);
}

} // namespace

// Finds the length by seeking to the end and then restoring the position: at position 10 of a
// 100-byte stream it returns 100 and leaves the stream at 10. It needs a stream that can seek.
std::int64_t TStream::GetSize()
{
    const std::int64_t pos = Seek(0, soCurrent);
    const std::int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(std::int64_t)
{
    throw EStreamError("this stream cannot change its size");
}

void TStream::ReadBuffer(void *buffer, std::int64_t count)
{
    auto *p = static_cast<char *>(buffer);
    while (count > 0) {
        const std::int64_t n = Read(p, count);
        // A result of 0 means the source ended before count bytes arrived, so a short read raises
        // instead of leaving the buffer partly filled.
        if (n <= 0) throw EReadError("stream read error: the data ends early");
        p += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void *buffer, std::int64_t count)
{
    const auto *p = static_cast<const char *>(buffer);
    while (count > 0) {
        const std::int64_t n = Write(p, count);
        if (n <= 0) throw EWriteError("stream write error: nothing was written");
        p += n;
        count -= n;
    }
}

std::int64_t TStream::CopyFrom(TStream &source, std::int64_t count, std::int64_t bufferSize)
{
    // A count of 0 means the rest of the source: with size 100 and position 30 it becomes 70.
    if (count == 0) count = source.Size() - source.Position();
    if (count <= 0) return 0;
    // The buffer is never larger than count nor smaller than 1 byte: count 70 with the default 1
    // MiB gives a 70-byte buffer, and bufferSize 0 gives 1 byte.
    const std::int64_t bufLen = std::min(count, std::max<std::int64_t>(bufferSize, 1));
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(bufLen)]);
    std::int64_t left = count;
    while (left > 0) {
        const std::int64_t n = std::min(left, bufLen);
        // Each piece is moved exactly or raises; pieces already written before a failure stay in
        // this stream.
        source.ReadBuffer(buf.get(), n);
        WriteBuffer(buf.get(), n);
        left -= n;
    }
    return count;
}

// --- TFileStream -------------------------------------------------------------------------

TFileStream::TFileStream(const std::string &fileName, TFileMode mode, unsigned permissions)
    : fileName_(fileName)
{
    // O_CLOEXEC keeps the descriptor from passing to child processes that this process starts.
    int flags = O_CLOEXEC;
    switch (mode) {
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    }
    // permissions take effect only when O_CREAT creates the file, and the umask still clears bits
    // from them.
    fd_ = ::open(fileName.c_str(), flags, permissions);
    if (fd_ < 0) {
        // errno is saved at once, because building the message can overwrite it.
        const int err = errno;
        if (mode == fmCreate)
            throw EFCreateError("unable to create '" + fileName + "': " + errnoText(err), err);
        throw EFOpenError("unable to open '" + fileName + "': " + errnoText(err), err);
    }
}

// The stream owns handle from here on; the destructor or Close closes it.
TFileStream::TFileStream(int handle, const std::string &fileName) : fileName_(fileName), fd_(handle) {}

TFileStream::~TFileStream()
{
    if (fd_ >= 0) ::close(fd_); // an unchecked close: writers that care call Close()
}

void TFileStream::FlushToDisk()
{
    // fdatasync writes the data and the metadata needed to read it back, not every attribute such
    // as timestamps.
    if (::fdatasync(fd_) != 0) {
        const int err = errno;
        throw EWriteError("unable to write '" + fileName_ + "' to disk: " + errnoText(err), err);
    }
}

void TFileStream::Close()
{
    if (fd_ < 0) return;
    const int fd = fd_;
    // fd_ is cleared before the close, so neither a second Close nor the destructor touches the
    // descriptor again.
    fd_ = -1;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        throw EWriteError("unable to close '" + fileName_ + "': " + errnoText(err), err);
    }
}

std::int64_t TFileStream::Read(void *buffer, std::int64_t count)
{
    for (;;) {
        // Each call asks for at most 1 GiB (1 << 30), so the size_t cast and the ssize_t result
        // stay in range. ReadBuffer loops for the rest, and a call interrupted by a signal is
        // retried.
        const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(std::min<std::int64_t>(count, 1 << 30)));
        if (n >= 0) return n;
        const int err = errno;
        if (err != EINTR) throw EReadError("unable to read '" + fileName_ + "': " + errnoText(err), err);
    }
}

std::int64_t TFileStream::Write(const void *buffer, std::int64_t count)
{
    for (;;) {
        // Capped at 1 GiB per call like Read. The result may be short, so callers that need every
        // byte go through WriteBuffer.
        const ssize_t n = ::write(fd_, buffer, static_cast<size_t>(std::min<std::int64_t>(count, 1 << 30)));
        if (n >= 0) return n;
        const int err = errno;
        if (err != EINTR) throw EWriteError("unable to write '" + fileName_ + "': " + errnoText(err), err);
    }
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) throw EStreamError("unable to seek in '" + fileName_ + "': " + errnoText(errno));
    return pos;
}

std::int64_t TFileStream::GetSize()
{
    // fstat measures the file without moving the position, unlike the seeking base version.
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw EStreamError("unable to measure '" + fileName_ + "': " + errnoText(errno));
    return st.st_size;
}

void TFileStream::SetSize(std::int64_t newSize)
{
    // ftruncate cuts the file or extends it with zero bytes and leaves the position where it was.
    if (::ftruncate(fd_, newSize) != 0)
        throw EStreamError("unable to resize '" + fileName_ + "': " + errnoText(errno));
}

// --- TMemoryStream -----------------------------------------------------------------------

std::int64_t TMemoryStream::Read(void *buffer, std::int64_t count)
{
    const std::int64_t size = GetSize();
    // n is clamped to the range from 0 to count: with size 10, position 7 and count 5 it is 3, and
    // a position past the end gives 0.
    const std::int64_t n = std::clamp<std::int64_t>(size - pos_, 0, std::max<std::int64_t>(count, 0));
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void *buffer, std::int64_t count)
{
    if (count <= 0) return 0;
    // A position past the end grows the data, and the gap is zero-filled: at position 12 of 10
    // bytes, writing 3 gives 15 bytes with bytes 10 and 11 zero.
    const auto end = static_cast<size_t>(pos_ + count);
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    // Only a seek before the start is refused; a seek past the end is allowed and takes effect at
    // the next Write.
    const std::int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : GetSize();
    if (base + offset < 0) throw EStreamError("unable to seek before the start of a memory stream");
    pos_ = base + offset;
    return pos_;
}

void TMemoryStream::SetSize(std::int64_t newSize)
{
    data_.resize(static_cast<size_t>(newSize));
    // The position is pulled back when the data shrinks below it.
    pos_ = std::min(pos_, newSize);
}

void TMemoryStream::Clear()
{
    data_.clear();
    pos_ = 0;
}

} // namespace rtl
