// Byte streams in the runtime library's shape: an abstract stream with 64-bit positions,
// a file stream over a POSIX descriptor and a memory stream. Large data moves between them
// in bounded pieces (CopyFrom), never as a whole.
#pragma once

#include "rtl/SysUtils.h"

#include <cstdint>
#include <string>

namespace rtl {

class EStreamError : public Exception {
public:
    using Exception::Exception;
    EStreamError(const std::string &message, int error) : Exception(message), Errno(error) {}
    int Errno = 0; // the system's error number when the system reported the failure
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    TStream() = default;
    TStream(const TStream &) = delete;
    TStream &operator=(const TStream &) = delete;
    virtual ~TStream() = default;

    // Reads up to count bytes; returns how many were read (0 at the end).
    virtual std::int64_t Read(void *buffer, std::int64_t count) = 0;
    // Writes up to count bytes; returns how many were written.
    virtual std::int64_t Write(const void *buffer, std::int64_t count) = 0;
    // Moves and returns the new position.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    // Length of the stream; the default measures it by seeking. -1 when unknown.
    virtual std::int64_t GetSize();
    virtual void SetSize(std::int64_t newSize);
    // Ends what a transforming stream writes (a compressor's last block). Writers that hold
    // nothing back need no override. Call it before destruction so that its failures raise.
    virtual void Finish() {}

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t pos) { Seek(pos, soBeginning); }
    std::int64_t Size() { return GetSize(); }

    // Exactly count bytes or EReadError / EWriteError.
    void ReadBuffer(void *buffer, std::int64_t count);
    void WriteBuffer(const void *buffer, std::int64_t count);
    // Copies count bytes from source (0: from its position to its end) through a buffer of at
    // most bufferSize bytes; returns the number copied.
    std::int64_t CopyFrom(TStream &source, std::int64_t count, std::int64_t bufferSize = 1048576);
};

enum TFileMode { fmCreate, fmOpenRead, fmOpenWrite, fmOpenReadWrite };

// A file on disk. fmCreate creates the file or empties an existing one. Linux has no share
// modes, so none are taken.
class TFileStream : public TStream {
public:
    TFileStream(const std::string &fileName, TFileMode mode, unsigned permissions = 0666);
    // Takes over an open descriptor; fileName names it in messages.
    TFileStream(int handle, const std::string &fileName);
    ~TFileStream() override;

    // Writes the file's data through to the storage (fdatasync); raises EWriteError.
    void FlushToDisk();
    // Closes the file, raising EWriteError when the system reports an error there (on network
    // file systems a failed write may surface only at close). The stream is unusable after.
    void Close();

    std::int64_t Read(void *buffer, std::int64_t count) override;
    std::int64_t Write(const void *buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t GetSize() override;
    void SetSize(std::int64_t newSize) override;

    const std::string &FileName() const { return fileName_; }
    int Handle() const { return fd_; }

private:
    std::string fileName_;
    int fd_ = -1;
};

// A stream held in memory; grows as it is written.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string bytes) : data_(std::move(bytes)) {}

    std::int64_t Read(void *buffer, std::int64_t count) override;
    std::int64_t Write(const void *buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t GetSize() override { return static_cast<std::int64_t>(data_.size()); }
    void SetSize(std::int64_t newSize) override;

    const char *Memory() const { return data_.data(); }
    const std::string &Bytes() const { return data_; }
    void Clear();

private:
    std::string data_;
    std::int64_t pos_ = 0;
};

} // namespace rtl
