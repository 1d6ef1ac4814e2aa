// The zip container: PKWARE zip files (APPNOTE 6.3) with stored (0) and deflate (8) entries,
// ZIP64 where an entry, an offset or the entry count outgrows the classic fields, and a
// process-wide table of stream factories per compression method that other units may
// replace (the encrypting handlers do). Also the raw deflate/inflate streams and CRC-32 over
// zlib; this header's source is the only file that includes zlib.h.
#pragma once

#include "rtl/Streams.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtl {

class TReplacingFileStream;

class EZipException : public Exception {
public:
    using Exception::Exception;
};
class EZipCRCException : public EZipException {
public:
    using EZipException::EZipException;
};
class EZipFileNotFoundException : public EZipException {
public:
    using EZipException::EZipException;
};

class EZLibError : public Exception {
public:
    using Exception::Exception;
};
class EZCompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};
class EZDecompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};

// CRC-32 of the APPNOTE (zlib's): start from 0 and feed the pieces in order.
std::uint32_t Crc32(std::uint32_t crc, const void *data, std::size_t length);

// The CRC-32 of two pieces joined, from the CRC of each and the second's length (zlib's
// crc32_combine), so that pieces may be summed on different threads.
std::uint32_t Crc32Combine(std::uint32_t crc1, std::uint32_t crc2, std::int64_t length2);

// --- deflate / inflate streams ----------------------------------------------------------

constexpr int ZDefaultLevel = -1;     // zlib's default compression level (6)
constexpr int ZRawWindowBits = -15;  // raw deflate, as zip entries hold it
constexpr int ZDefaultMemLevel = 8;
constexpr int ZDefaultStrategy = 0;

// Compresses what is written into it and writes the result to dest (not owned).
// Finish() writes the last block; without it the output is incomplete.
class TZCompressionStream : public TStream {
public:
    TZCompressionStream(TStream &dest, int level = ZDefaultLevel, int windowBits = ZRawWindowBits,
                        int memLevel = ZDefaultMemLevel, int strategy = ZDefaultStrategy);
    ~TZCompressionStream() override;

    std::int64_t Read(void *buffer, std::int64_t count) override;        // raises
    std::int64_t Write(const void *buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override; // position query only
    void Finish() override;

private:
    void drain(int flush);

    struct State;
    std::unique_ptr<State> z_;
    TStream &dest_;
    bool finished_ = false;
};

// Deflates one block of a raw deflate stream cut into pieces that are compressed apart
// (on several threads) and joined in order: the block is compressed with the data before it
// (up to 32 KiB) as its dictionary and ends with a sync flush, which leaves it byte-aligned
// and not final, or, for the last block, with the stream's final block. One per thread;
// reused from block to block.
class TDeflateBlockCompressor {
public:
    explicit TDeflateBlockCompressor(int level = ZDefaultLevel);
    ~TDeflateBlockCompressor();
    TDeflateBlockCompressor(const TDeflateBlockCompressor &) = delete;
    TDeflateBlockCompressor &operator=(const TDeflateBlockCompressor &) = delete;

    // Replaces out with the compressed block.
    void Compress(const char *dictionary, std::size_t dictionaryLength, const char *data, std::size_t length,
                  bool last, std::string &out);

private:
    struct State;
    std::unique_ptr<State> z_;
};

// Reads compressed data from a source and returns it decompressed. The source is owned when
// given as a unique_ptr.
class TZDecompressionStream : public TStream {
public:
    explicit TZDecompressionStream(TStream &source, int windowBits = ZRawWindowBits);
    explicit TZDecompressionStream(std::unique_ptr<TStream> source, int windowBits = ZRawWindowBits);
    ~TZDecompressionStream() override;

    std::int64_t Read(void *buffer, std::int64_t count) override;
    std::int64_t Write(const void *buffer, std::int64_t count) override;  // raises
    // Position query, and forward moves by reading and dropping.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    struct State;
    std::unique_ptr<State> z_;
    std::unique_ptr<TStream> owned_;
    TStream &source_;
    bool ended_ = false;
    bool sourceEnded_ = false;
};

// A writing stream that sums the CRC-32 of the plain data written into it itself (on other
// threads); the container then takes the entry's CRC-32 from it after Finish() instead of
// summing it again on its own thread.
class TCrcSummingStream : public TStream {
public:
    virtual bool SumsCrc32() const = 0;
    virtual std::uint32_t Crc32() const = 0;
};

// Writes straight through to an inner stream (stored entries).
class TPassThroughStream : public TStream {
public:
    explicit TPassThroughStream(TStream &inner) : inner_(inner) {}
    std::int64_t Read(void *buffer, std::int64_t count) override;
    std::int64_t Write(const void *buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    TStream &inner_;
    std::int64_t written_ = 0;
};

// A read-only window [start, start+size) of an inner stream; positions are relative to the
// window. The inner stream is positioned before every read, so several windows may share it.
class TWindowStream : public TStream {
public:
    TWindowStream(TStream &inner, std::int64_t start, std::int64_t size)
        : inner_(inner), start_(start), size_(size) {}
    std::int64_t Read(void *buffer, std::int64_t count) override;
    std::int64_t Write(const void *buffer, std::int64_t count) override; // raises
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t GetSize() override { return size_; }

private:
    TStream &inner_;
    std::int64_t start_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

// --- the container ----------------------------------------------------------------------

enum TZipMode { zmClosed, zmRead, zmReadWrite, zmWrite };
enum TZipCompression : std::uint16_t { zcStored = 0, zcDeflate = 8 };

// One entry's header as the central directory holds it. Sizes and offset are the true 64-bit
// values (ZIP64 fields resolved); ExtraField holds the other extra blocks. FileName is the
// name's bytes as stored (UTF-8 when written here).
struct TZipHeader {
    std::uint16_t MadeByVersion = 0;
    std::uint16_t RequiredVersion = 0;
    std::uint16_t Flag = 0;
    std::uint16_t CompressionMethod = 0;
    std::uint32_t ModifiedDateTime = 0; // MS-DOS date (high word) and time (low word)
    std::uint32_t CRC32 = 0;
    std::uint64_t CompressedSize = 0;
    std::uint64_t UncompressedSize = 0;
    std::uint16_t DiskNumberStart = 0;
    std::uint16_t InternalAttributes = 0;
    std::uint32_t ExternalAttributes = 0;
    std::uint64_t LocalHeaderOffset = 0;
    std::string FileName;
    std::string ExtraField;
    std::string FileComment;
};

// Flag bit 3 (APPNOTE 4.4.4): the entry's CRC-32 and sizes follow its data in a data
// descriptor. Read, never written: every entry written here has them in its local header.
constexpr std::uint16_t ZipFlagDataDescriptor = 0x0008;

class TZipFile;

// Makes the stream that an entry's plain data is written into. outStream is the archive,
// positioned after the local header; item is the container's working header of the entry,
// whose changes reach the archive; source is the entry's plain data at its first byte,
// seekable, item.UncompressedSize bytes long (a handler that must see the data before it is
// written may read it and seek back). For an entry begun with BeginEntry (WritingInPieces)
// the data is not known yet: source is empty and item.UncompressedSize only the size expected.
using TZipCompressStreamFactory = std::function<std::unique_ptr<TStream>(
    TStream &outStream, TZipFile &zipFile, TZipHeader &item, TStream &source)>;
// Makes the stream that an entry's plain data is read from; inStream is the archive
// positioned at the entry's data.
using TZipDecompressStreamFactory = std::function<std::unique_ptr<TStream>(
    TStream &inStream, TZipFile &zipFile, const TZipHeader &item)>;
// Decompression hooks: give the inflater's source stream. A result other than inStream
// becomes owned by the inflater.
using TZipDecompressHook = std::function<TStream *(
    TStream &inStream, TZipFile &zipFile, const TZipHeader &item, bool isEncrypted)>;

struct TZipCompressionHandler {
    TZipCompressStreamFactory Compress;
    TZipDecompressStreamFactory Decompress;
};

class TZipFile {
public:
    TZipFile();
    // Closes an open archive; a failure there is lost, so writers call Close() themselves. An
    // archive opened with zmWrite on a file name and not closed is discarded.
    virtual ~TZipFile();
    TZipFile(const TZipFile &) = delete;
    TZipFile &operator=(const TZipFile &) = delete;

    // Sets, for every zip object of the process, the factories of one method, replacing
    // those registered before. Meant for start-up, before any thread uses a zip.
    static void RegisterCompressionHandler(std::uint16_t method, TZipCompressStreamFactory compress,
                                           TZipDecompressStreamFactory decompress);
    // The factories registered for a method; empty functions when none.
    static TZipCompressionHandler CompressionHandler(std::uint16_t method);
    static bool IsValid(const std::string &zipFileName);

    // Assigned by nobody in this system; the deflate reader asks them first.
    static TZipDecompressHook OnCreateDecompressStream;
    static TZipDecompressHook CreateDecompressStreamCallBack;

    // zmRead: an existing archive. zmWrite: a new archive, written under a temporary name and
    // put in place of an existing file by Close() (synced to disk, close checked); an archive
    // not closed successfully never appears. zmReadWrite: an existing archive that new entries
    // are appended to.
    void Open(const std::string &zipFileName, TZipMode openMode);
    // As above on a stream that stays the caller's. zmWrite starts the archive at the
    // stream's position; offsets are positions in the stream.
    void Open(TStream *zipFileStream, TZipMode openMode);
    // Writes the central directory when writing, then releases the archive.
    void Close();

    // Adds a regular file from disk (its modification time and mode recorded) under
    // archiveFileName, or under its own name without folders when that is empty. A symbolic
    // link or a special file is refused (EFOpenError).
    void Add(const std::string &fileName, const std::string &archiveFileName = "",
             TZipCompression compression = zcDeflate);
    // Adds the data from the stream's position to its end.
    void Add(TStream &data, const std::string &archiveFileName, TZipCompression compression = zcDeflate);

    // An entry whose data is handed over in pieces while its source still grows (a file being
    // written), its size unknown until EndEntry, which writes its CRC-32 and sizes into its
    // local header in place (no data descriptor). modified and mode are the entry's time and
    // file mode; expectedSize chooses the ZIP64 local header and the parallel deflate as a
    // whole entry's size does. An entry that outgrows a classic header raises in WriteEntry or
    // EndEntry. Nothing else may be added until EndEntry; an entry not ended is not part of
    // the archive.
    void BeginEntry(const std::string &archiveFileName, TZipCompression compression, std::time_t modified,
                    std::uint32_t mode, std::int64_t expectedSize);
    void WriteEntry(const void *data, std::int64_t count);
    void EndEntry();
    // Whether the entry being written was begun with BeginEntry: the handlers' factories ask,
    // as such an entry's data cannot be read before it is written.
    bool WritingInPieces() const;

    // The whole entry into bytes, with its size and CRC-32 checked.
    void Read(const std::string &fileName, std::string &bytes);
    void Read(int index, std::string &bytes);
    // The entry written into target in bounded pieces, size and CRC-32 checked.
    void Read(const std::string &fileName, TStream &target);
    void Read(int index, TStream &target);
    // The handler's stream of the entry's plain data (nothing checked) and its header.
    void Read(const std::string &fileName, std::unique_ptr<TStream> &stream, TZipHeader &header);
    void Read(int index, std::unique_ptr<TStream> &stream, TZipHeader &header);
    // Writes the entry below path (its folders too when createSubdirs). Names that would
    // leave path (absolute, or with a ".." part) are refused.
    void Extract(const std::string &fileName, const std::string &path, bool createSubdirs = true);
    void Extract(int index, const std::string &path, bool createSubdirs = true);

    // Index of the entry whose name equals fileName regardless of case; -1 when none.
    int IndexOf(const std::string &fileName) const;
    int FileCount() const { return static_cast<int>(files_.size()); }
    std::vector<std::string> FileNames() const { return names_; }
    const std::string &FileName(int index) const;      // UTF-8
    const TZipHeader &FileInfo(int index) const;
    TZipMode Mode() const { return mode_; }

    std::string Comment; // the archive's comment: read on open, written on close

private:
    void requireReadable() const;
    void requireWritable() const;
    int requireIndex(const std::string &fileName) const;
    void checkIndex(int index) const;
    struct PendingEntry;
    void addEntry(TStream &source, const std::string &name, TZipCompression compression, TZipHeader &item);
    // The local header and the handler's stream of an entry whose item is filled in but for
    // its offset, version and sizes; plainSize is its size, or the size expected.
    void startEntry(TStream &source, const std::string &name, TZipCompression compression, TZipHeader &item,
                    std::int64_t plainSize, bool inPieces);
    void finishEntry();
    void openStream(TStream *zipFileStream, TZipMode openMode);
    void releaseStream();

    TStream *stream_ = nullptr;
    std::unique_ptr<TStream> ownedStream_;
    TReplacingFileStream *replacing_ = nullptr; // the owned stream of zmWrite on a path
    std::string archiveName_;            // for messages
    TZipMode mode_ = zmClosed;
    std::vector<TZipHeader> files_;
    std::vector<std::string> names_;     // UTF-8 names, one per header
    std::int64_t endFileData_ = 0;       // where the next local header / the directory goes
    std::unique_ptr<PendingEntry> pending_; // the entry being written
};

} // namespace rtl
