/*
 * Reads and writes zip archives over a stream that is either opened from a file name and owned
 * here or handed in by the caller. Open loads the central directory into files_ and names_, two
 * vectors kept index-aligned, and sets endFileData_ to where entry data ends. Each new entry is
 * written at endFileData_ in three steps: a provisional local header, the data through the
 * compression handler for its method, then the local header rewritten with the true CRC and sizes.
 * Only one entry may be pending at a time. Close writes the directory at endFileData_, and reads
 * seek to an entry's data and wrap it in the handler's decompressor.
 */
#include "rtl/Zip.h"

#include "rtl/CodePage.h"
#include "rtl/ParallelDeflate.h"
#include "rtl/SafeFiles.h"
#include "rtl/ZipRecords.h"

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace rtl {

using namespace zipfmt;

// The entry being written: its working header and the handler's stream.
struct TZipFile::PendingEntry {
    // Working header; UncompressedSize starts as the expected size and is replaced by the bytes
    // actually written when the entry ends.
    TZipHeader item;
    std::string name;
    // Fixed once in startEntry, so the provisional and final local headers have the same length
    // and the rewrite never shifts the data behind them.
    bool zip64 = false;
    // Position just after the provisional local header; the compressed size is measured from here.
    std::int64_t dataPos = 0;
    std::unique_ptr<TStream> writer;
    const TCrcSummingStream *summing = nullptr; // the writer, when it sums the CRC-32 itself
    // Running CRC-32, summed by WriteEntry only when summing is null.
    std::uint32_t crc = 0;
    std::uint64_t written = 0;
    bool inPieces = false; // begun with BeginEntry
};

namespace {

// Upper bound of the copy buffers in addEntry and Read; smaller entries get a buffer of their own
// size, at least 1 byte.
constexpr std::int64_t CopyBufferSize = 1048576;

// A byte sink over a string, for whole-entry reads.
class StringSink : public TStream {
public:
    explicit StringSink(std::string &s) : s_(s) {}
    std::int64_t Read(void *, std::int64_t) override { throw EStreamError("a byte sink cannot be read"); }
    std::int64_t Write(const void *buffer, std::int64_t count) override
    {
        s_.append(static_cast<const char *>(buffer), static_cast<std::size_t>(count));
        return count;
    }
    // Ignores offset and origin and reports the string's length, so the sink's position is always
    // the count of bytes appended so far.
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(s_.size()); }

private:
    std::string &s_;
};

// --- the platform's handlers --------------------------------------------------------------

std::unique_ptr<TStream> storedCompress(TStream &out, TZipFile &, TZipHeader &, TStream &)
{
    // Stored entries pass bytes through unchanged, so their compressed size equals their plain
    // size.
    return std::make_unique<TPassThroughStream>(out);
}

std::unique_ptr<TStream> storedDecompress(TStream &in, TZipFile &, const TZipHeader &item)
{
    // The window starts at the current position, which Read has already moved to the entry's data.
    return std::make_unique<TWindowStream>(in, in.Position(), static_cast<std::int64_t>(item.CompressedSize));
}

std::unique_ptr<TStream> deflateCompress(TStream &out, TZipFile &, TZipHeader &item, TStream &)
{
    // Receives the expected plain size, which for BeginEntry is the caller's estimate, with a
    // negative estimate turned into 0.
    return NewDeflateStream(out, static_cast<std::int64_t>(item.UncompressedSize));
}

std::unique_ptr<TStream> deflateDecompress(TStream &in, TZipFile &zip, const TZipHeader &item)
{
    const bool encrypted = (item.Flag & FlagEncrypted) != 0;
    TStream *source = nullptr;
    // OnCreateDecompressStream is tried first; CreateDecompressStreamCallBack is consulted only
    // when the first is empty.
    if (TZipFile::OnCreateDecompressStream)
        source = TZipFile::OnCreateDecompressStream(in, zip, item, encrypted);
    else if (TZipFile::CreateDecompressStreamCallBack)
        source = TZipFile::CreateDecompressStreamCallBack(in, zip, item, encrypted);
    // A hook returning the archive stream itself gets inflation straight from it, without a
    // window.
    if (source == &in) return std::make_unique<TZDecompressionStream>(in, ZRawWindowBits);
    // Any other pointer a hook returns is taken over and owned by the decompression stream.
    if (source) return std::make_unique<TZDecompressionStream>(std::unique_ptr<TStream>(source), ZRawWindowBits);
    // A window of the entry, so that a damaged stream cannot run on into the next entry.
    return std::make_unique<TZDecompressionStream>(
        std::make_unique<TWindowStream>(in, in.Position(), static_cast<std::int64_t>(item.CompressedSize)),
        ZRawWindowBits);
}

std::map<std::uint16_t, TZipCompressionHandler> &handlerTable()
{
    // Created on first use and shared by every TZipFile; RegisterCompressionHandler adds methods
    // to it or replaces these two.
    static std::map<std::uint16_t, TZipCompressionHandler> table{
        {zcStored, {storedCompress, storedDecompress}},
        {zcDeflate, {deflateCompress, deflateDecompress}},
    };
    return table;
}

} // namespace

// --- TZipFile -------------------------------------------------------------------------------

TZipDecompressHook TZipFile::OnCreateDecompressStream;
TZipDecompressHook TZipFile::CreateDecompressStreamCallBack;

TZipFile::TZipFile() = default;

TZipFile::~TZipFile()
{
    // An archive being written to a file name appears only through a successful Close(): one
    // abandoned after a failed Add is discarded, not completed.
    if (replacing_) {
        // The owned stream is dropped without Commit, so the half-written archive never replaces
        // the file.
        releaseStream();
        return;
    }
    try {
        // For a writable archive this writes the directory; for a read-only or closed one it only
        // releases the stream.
        Close();
    } catch (const std::exception &) {
        // Caught and dropped: a destructor cannot report; writers call Close() themselves.
    }
}

void TZipFile::RegisterCompressionHandler(std::uint16_t method, TZipCompressStreamFactory compress,
                                          TZipDecompressStreamFactory decompress)
{
    // Registering a method again overwrites the earlier pair.
    handlerTable()[method] = TZipCompressionHandler{std::move(compress), std::move(decompress)};
}

TZipCompressionHandler TZipFile::CompressionHandler(std::uint16_t method)
{
    const auto &table = handlerTable();
    const auto it = table.find(method);
    // An unknown method yields an empty handler; callers test Compress or Decompress before using
    // them.
    return it == table.end() ? TZipCompressionHandler{} : it->second;
}

bool TZipFile::IsValid(const std::string &zipFileName)
{
    // The whole central directory is parsed, so any damage readDirectory detects turns into false;
    // only Exception is caught here.
    try {
        TZipFile zip;
        zip.Open(zipFileName, zmRead);
        return true;
    } catch (const Exception &) {
        return false;
    }
}

void TZipFile::Open(const std::string &zipFileName, TZipMode openMode)
{
    // Any archive still open is finished first, so a pending write can make this throw before the
    // new file is touched.
    Close();
    archiveName_ = zipFileName;
    std::unique_ptr<TStream> file;
    switch (openMode) {
    case zmRead:
        file = std::make_unique<TFileStream>(zipFileName, fmOpenRead);
        break;
    case zmWrite: {
        // Written beside the old file and renamed over it by Close(): a link planted at the
        // name is replaced, never followed, and a failed write leaves no partial archive.
        auto replacing = std::make_unique<TReplacingFileStream>(zipFileName);
        replacing_ = replacing.get();
        file = std::move(replacing);
        break;
    }
    case zmReadWrite:
        // A missing file is created empty, and openStream then treats the zero size as a new
        // archive.
        file = FileExists(zipFileName) ? std::make_unique<TFileStream>(zipFileName, fmOpenReadWrite)
                                       : std::make_unique<TFileStream>(zipFileName, fmCreate);
        break;
    case zmClosed:
        // Nothing is opened; the object stays closed with archiveName_ set.
        return;
    }
    // The raw pointer is taken before ownership moves to ownedStream_, which closes the file on
    // release.
    TStream *raw = file.get();
    ownedStream_ = std::move(file);
    openStream(raw, openMode);
}

void TZipFile::Open(TStream *zipFileStream, TZipMode openMode)
{
    Close();
    // Used only in error messages.
    archiveName_ = "zip stream";
    // The caller keeps ownership and must keep the stream alive until Close.
    if (openMode != zmClosed) openStream(zipFileStream, openMode);
}

void TZipFile::openStream(TStream *zipFileStream, TZipMode openMode)
{
    stream_ = zipFileStream;
    files_.clear();
    names_.clear();
    Comment.clear();
    try {
        if (openMode == zmWrite || (openMode == zmReadWrite && stream_->Size() == 0)) {
            // New archive: the first local header goes at the current position, so a stream
            // positioned at 100 gets its first entry at offset 100 and keeps the bytes before it.
            endFileData_ = stream_->Position();
        } else {
            // Existing archive: new entries start where the old directory began and overwrite it;
            // Close writes a fresh directory.
            Directory dir = readDirectory(*stream_, archiveName_);
            files_ = std::move(dir.files);
            names_ = std::move(dir.names);
            Comment = std::move(dir.comment);
            endFileData_ = static_cast<std::int64_t>(dir.offset);
        }
    } catch (...) {
        // mode_ is set only after success, so a failed open leaves the object closed.
        releaseStream();
        throw;
    }
    mode_ = openMode;
}

void TZipFile::Close()
{
    if (mode_ == zmClosed) {
        releaseStream();
        return;
    }
    try {
        if (mode_ == zmWrite || mode_ == zmReadWrite) {
            // Bytes of an unfinished entry lie past endFileData_ and are overwritten by the
            // directory.
            pending_.reset(); // not part of the archive: the directory goes over it
            stream_->Seek(endFileData_, soBeginning);
            writeDirectory(*stream_, files_, Comment);
            // Whatever lies beyond (an older directory, an entry that failed) is not part of the archive.
            const std::int64_t end = stream_->Position();
            // Needed in read-write mode when the new directory is shorter than what the file held
            // before.
            if (stream_->Size() > end) stream_->SetSize(end);
            // Committed only once the directory is fully written.
            if (replacing_) replacing_->Commit();
        }
    } catch (...) {
        releaseStream();
        throw;
    }
    releaseStream();
}

void TZipFile::releaseStream()
{
    // The pending writer was built over *stream_, so it goes before the stream it writes to.
    pending_.reset(); // an entry not ended is dropped, its threads stopped
    stream_ = nullptr;
    replacing_ = nullptr;
    ownedStream_.reset(); // closes the file; an archive never committed is removed
    files_.clear();
    names_.clear();
    mode_ = zmClosed;
}

void TZipFile::requireReadable() const
{
    if (mode_ != zmRead && mode_ != zmReadWrite)
        throw EZipException("the zip archive '" + archiveName_ + "' is not open for reading");
}

void TZipFile::requireWritable() const
{
    if (mode_ != zmWrite && mode_ != zmReadWrite)
        throw EZipException("the zip archive '" + archiveName_ + "' is not open for writing");
}

void TZipFile::checkIndex(int index) const
{
    // Valid indexes run from 0 to FileCount() - 1.
    if (index < 0 || index >= FileCount())
        throw EZipException("no entry " + std::to_string(index) + " in '" + archiveName_ + "'");
}

int TZipFile::requireIndex(const std::string &fileName) const
{
    const int index = IndexOf(fileName);
    if (index < 0) throw EZipFileNotFoundException("'" + fileName + "' is not in '" + archiveName_ + "'");
    return index;
}

int TZipFile::IndexOf(const std::string &fileName) const
{
    // Linear, case-insensitive search over the decoded names; the first match wins, so a later
    // duplicate is reachable only by index.
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (sameText(names_[i], fileName)) return static_cast<int>(i);
    return -1;
}

const std::string &TZipFile::FileName(int index) const
{
    checkIndex(index);
    // The reference points into names_ and is invalidated when an entry is added or the archive
    // closes.
    return names_[static_cast<std::size_t>(index)];
}

const TZipHeader &TZipFile::FileInfo(int index) const
{
    checkIndex(index);
    return files_[static_cast<std::size_t>(index)];
}

void TZipFile::Add(const std::string &fileName, const std::string &archiveFileName, TZipCompression compression)
{
    requireWritable();
    // Never through a link: the folders of backups are shared with the database server's group.
    const std::unique_ptr<TFileStream> opened = OpenRegularFileForRead(fileName);
    TFileStream &source = *opened;
    struct stat st {};
    // Attributes come from the opened handle, not the path, so they describe the file actually
    // read.
    if (::fstat(source.Handle(), &st) != 0)
        throw EZipException("unable to read the attributes of '" + fileName + "'");
    TZipHeader item;
    item.ModifiedDateTime = dosDateTime(st.st_mtime);
    // The Unix mode goes into the upper 16 bits, matching the HostUnix made-by value that
    // startEntry sets.
    item.ExternalAttributes = static_cast<std::uint32_t>(st.st_mode & 0xFFFF) << 16;
    std::string name = archiveFileName;
    if (name.empty()) {
        const auto slash = fileName.find_last_of('/');
        // With no archive name the last path component is used, so "/var/bk/db.dump" becomes
        // "db.dump".
        name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    }
    addEntry(source, name, compression, item);
}

void TZipFile::Add(TStream &data, const std::string &archiveFileName, TZipCompression compression)
{
    requireWritable();
    TZipHeader item;
    item.ModifiedDateTime = dosDateTime(std::time(nullptr));
    // Stream entries get the current time and a regular-file mode of 0644.
    item.ExternalAttributes = static_cast<std::uint32_t>(S_IFREG | 0644) << 16;
    addEntry(data, archiveFileName, compression, item);
}

namespace {

// The source of an entry whose data is not known yet.
class NoSource : public TStream {
public:
    // Reads as empty; it stands in as the handler's source for entries whose data arrives later
    // through WriteEntry.
    std::int64_t Read(void *, std::int64_t) override { return 0; }
    std::int64_t Write(const void *, std::int64_t) override { throw EStreamError("an empty source cannot be written"); }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
};

} // namespace

void TZipFile::startEntry(TStream &source, const std::string &name, TZipCompression compression, TZipHeader &item,
                          std::int64_t plainSize, bool inPieces)
{
    if (pending_) throw EZipException("an entry of '" + archiveName_ + "' is still being written");
    if (name.empty()) throw EZipException("an entry of '" + archiveName_ + "' needs a name");
    // The name must fit the 16-bit length field; the message quotes only its first 64 bytes.
    if (name.size() > 0xFFFF) throw EZipException("the entry name '" + name.substr(0, 64) + "...' is too long");
    const TZipCompressionHandler handler = CompressionHandler(compression);
    if (!handler.Compress)
        throw EZipException("compression method " + std::to_string(compression) + " is not supported for '" + name + "'");

    auto entry = std::make_unique<PendingEntry>();
    item.CompressionMethod = compression;
    // Only non-ASCII names get the UTF-8 flag; the handler receives the item by reference and may
    // set further bits.
    item.Flag = static_cast<std::uint16_t>(IsAscii(name) ? 0 : FlagUtf8);
    item.FileName = name;
    // A negative expected size counts as 0, so such an entry is not ZIP64 and fails in WriteEntry
    // once its data reaches Max32.
    item.UncompressedSize = static_cast<std::uint64_t>(std::max<std::int64_t>(plainSize, 0));
    item.LocalHeaderOffset = static_cast<std::uint64_t>(endFileData_);
    entry->zip64 = needsZip64Sizes(item.UncompressedSize);
    item.RequiredVersion = entry->zip64 ? VersionZip64 : VersionDefault;
    // High byte is the host system, low byte the version.
    item.MadeByVersion = static_cast<std::uint16_t>((HostUnix << 8) | item.RequiredVersion);

    // Local header first with CRC and sizes still unknown; the handler's stream writes the
    // data; then the header is rewritten in place from the working header, so that readers
    // that trust the local header see the true values.
    stream_->Seek(endFileData_, soBeginning);
    TZipHeader unknown = item;
    // Zeroed sizes keep the header length equal to the final one: with zip64 the 32-bit slots hold
    // all ones either way and the zeros go into the extra block.
    unknown.CompressedSize = unknown.UncompressedSize = 0;
    const std::string first = localHeader(unknown, entry->zip64);
    stream_->WriteBuffer(first.data(), static_cast<std::int64_t>(first.size()));
    entry->dataPos = stream_->Position();
    entry->name = name;
    entry->item = item;
    entry->inPieces = inPieces;
    // Set before the handler runs so that the handler can adjust pending_->item; a throwing
    // handler leaves nothing pending.
    pending_ = std::move(entry);
    try {
        pending_->writer = handler.Compress(*stream_, *this, pending_->item, source);
    } catch (...) {
        pending_.reset();
        throw;
    }
    const auto *summing = dynamic_cast<const TCrcSummingStream *>(pending_->writer.get());
    // A writer that sums the CRC itself spares WriteEntry a second pass over the data.
    if (summing && summing->SumsCrc32()) pending_->summing = summing;
}

void TZipFile::WriteEntry(const void *data, std::int64_t count)
{
    if (!pending_) throw EZipException("no entry of '" + archiveName_ + "' is being written");
    // Zero or negative counts are ignored.
    if (count <= 0) return;
    if (!pending_->summing) pending_->crc = Crc32(pending_->crc, data, static_cast<std::size_t>(count));
    pending_->written += static_cast<std::uint64_t>(count);
    // Checked before the bytes reach the writer, so a non-ZIP64 entry stops before its size
    // overflows the 32-bit header fields.
    if (!pending_->zip64 && pending_->written >= Max32)
        throw EZipException("'" + pending_->name + "' outgrew the size its header was written for");
    pending_->writer->WriteBuffer(data, count);
}

void TZipFile::finishEntry()
{
    PendingEntry &entry = *pending_;
    // Finish pushes the compressor's tail into the archive before the end position is taken; the
    // CRC is read before the reset because summing points into the writer.
    entry.writer->Finish();
    if (entry.summing) entry.crc = entry.summing->Crc32();
    entry.writer.reset();
    TZipHeader &item = entry.item;
    const std::int64_t end = stream_->Position();
    item.CRC32 = entry.crc;
    item.UncompressedSize = entry.written;
    // Everything the handler wrote after the header counts as compressed data.
    item.CompressedSize = static_cast<std::uint64_t>(end - entry.dataPos);
    // Compressed data can outgrow the 32-bit fields even when the plain size did not.
    if (!entry.zip64 && (item.CompressedSize >= Max32 || item.UncompressedSize >= Max32))
        throw EZipException("'" + entry.name + "' outgrew the size its header was written for");

    stream_->Seek(static_cast<std::int64_t>(item.LocalHeaderOffset), soBeginning);
    const std::string final = localHeader(item, entry.zip64);
    stream_->WriteBuffer(final.data(), static_cast<std::int64_t>(final.size()));
    stream_->Seek(end, soBeginning);
    // endFileData_ advances only here, so a failed entry's bytes are overwritten by the next entry
    // or by the directory.
    endFileData_ = end;
    // Pushed together so that an index names the same entry in both vectors.
    files_.push_back(item);
    names_.push_back(entry.name);
    pending_.reset();
}

void TZipFile::addEntry(TStream &source, const std::string &name, TZipCompression compression, TZipHeader &item)
{
    // Only what lies from the current position to the end is stored: size 1000 at position 200
    // gives 800 bytes.
    const std::int64_t plainSize = source.Size() - source.Position();
    try {
        startEntry(source, name, compression, item, plainSize, false);
        // An empty source still gets a 1-byte buffer; the loop never runs and an empty entry is
        // finished.
        const std::int64_t bufLen = std::clamp<std::int64_t>(plainSize, 1, CopyBufferSize);
        std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(bufLen)]);
        for (std::int64_t left = plainSize; left > 0;) {
            const std::int64_t n = std::min(left, bufLen);
            source.ReadBuffer(buf.get(), n);
            WriteEntry(buf.get(), n);
            left -= n;
        }
        finishEntry();
    } catch (...) {
        // Resetting is harmless when startEntry failed before anything was pending.
        pending_.reset();
        throw;
    }
}

void TZipFile::BeginEntry(const std::string &archiveFileName, TZipCompression compression, std::time_t modified,
                          std::uint32_t mode, std::int64_t expectedSize)
{
    requireWritable();
    TZipHeader item;
    item.ModifiedDateTime = dosDateTime(modified);
    item.ExternalAttributes = (mode & 0xFFFF) << 16;
    NoSource none;
    // none lives only for this call, so it serves only as the source argument while Compress runs.
    startEntry(none, archiveFileName, compression, item, expectedSize, true);
}

bool TZipFile::WritingInPieces() const
{
    return pending_ && pending_->inPieces;
}

void TZipFile::EndEntry()
{
    if (!pending_) throw EZipException("no entry of '" + archiveName_ + "' is being written");
    try {
        finishEntry();
    } catch (...) {
        // A failed end drops the entry while the archive stays open for further entries.
        pending_.reset();
        throw;
    }
}

// --- reading entries ------------------------------------------------------------------------

void TZipFile::Read(int index, std::unique_ptr<TStream> &stream, TZipHeader &header)
{
    requireReadable();
    checkIndex(index);
    const TZipHeader &item = files_[static_cast<std::size_t>(index)];
    const std::string &name = names_[static_cast<std::size_t>(index)];
    // The start comes from the local header's own name and extra lengths and is bounded by
    // endFileData_, the directory's offset.
    const std::uint64_t start = dataStart(*stream_, item, static_cast<std::uint64_t>(endFileData_), archiveName_, name);
    if (item.Flag & FlagStrongEncryption)
        throw EZipException("'" + name + "' uses strong encryption, which is not supported");
    const TZipCompressionHandler handler = CompressionHandler(item.CompressionMethod);
    if (!handler.Decompress)
        throw EZipException("compression method " + std::to_string(item.CompressionMethod) + " of '" + name +
                            "' is not supported");
    // Handlers read from the current position, so the seek must come first.
    stream_->Seek(static_cast<std::int64_t>(start), soBeginning);
    header = item;
    stream = handler.Decompress(*stream_, *this, item);
}

void TZipFile::Read(const std::string &fileName, std::unique_ptr<TStream> &stream, TZipHeader &header)
{
    requireReadable();
    // Checked before the lookup so a closed archive reports that it is not open rather than that
    // the name is missing.
    Read(requireIndex(fileName), stream, header);
}

void TZipFile::Read(int index, TStream &target)
{
    std::unique_ptr<TStream> stream;
    TZipHeader header;
    Read(index, stream, header);
    const std::string &name = names_[static_cast<std::size_t>(index)];
    // Exactly UncompressedSize bytes are read; any decompressed bytes past that are never pulled.
    const auto size = static_cast<std::int64_t>(header.UncompressedSize);
    const std::int64_t bufLen = std::clamp<std::int64_t>(size, 1, CopyBufferSize);
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(bufLen)]);
    std::uint32_t crc = 0;
    for (std::int64_t left = size; left > 0;) {
        const std::int64_t n = stream->Read(buf.get(), std::min(left, bufLen));
        if (n <= 0)
            throw EZipException("'" + name + "' in '" + archiveName_ + "' ends before its " + std::to_string(size) +
                                " bytes");
        crc = Crc32(crc, buf.get(), static_cast<std::size_t>(n));
        target.WriteBuffer(buf.get(), n);
        left -= n;
    }
    // Checked after all data reached target, so target holds the bytes even when this throws.
    if (crc != header.CRC32)
        throw EZipCRCException("the CRC-32 of '" + name + "' in '" + archiveName_ + "' does not match its data");
}

void TZipFile::Read(const std::string &fileName, TStream &target)
{
    requireReadable();
    Read(requireIndex(fileName), target);
}

void TZipFile::Read(int index, std::string &bytes)
{
    std::string data;
    StringSink sink(data);
    Read(index, sink);
    // bytes changes only on success; on failure it keeps its old value.
    bytes = std::move(data);
}

void TZipFile::Read(const std::string &fileName, std::string &bytes)
{
    requireReadable();
    Read(requireIndex(fileName), bytes);
}

void TZipFile::Extract(int index, const std::string &path, bool createSubdirs)
{
    requireReadable();
    const std::string &name = FileName(index);
    // Zip slip: an entry name never chooses a place outside the target folder.
    bool unsafe = name.empty() || name[0] == '/' || name.find('\\') != std::string::npos;
    // Splits on '/' and refuses any component that is exactly "..": "a/../b" is refused, "a..b" is
    // not.
    for (std::size_t b = 0; !unsafe && b <= name.size();) {
        const std::size_t e = std::min(name.find('/', b), name.size());
        unsafe = name.compare(b, e - b, "..") == 0;
        b = e + 1;
    }
    if (unsafe) throw EZipException("the entry name '" + name + "' in '" + archiveName_ + "' is not safe to extract");

    // The name is not empty here; the check above refused empty names.
    const bool isDir = name.back() == '/';
    std::string rel = name;
    if (!createSubdirs) {
        if (isDir) return;
        // Flattened to its last component: "docs/a.txt" becomes "a.txt".
        rel = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    }
    // With an empty path the destination is relative to the current folder.
    const std::string dest = path.empty() ? rel : path + "/" + rel;
    const std::size_t slash = dest.find_last_of('/');
    if (isDir || slash != std::string::npos) {
        const std::string dir = isDir ? dest : dest.substr(0, slash);
        if (!dir.empty() && !ForceDirectories(dir))
            throw EZipException("unable to create the folder '" + dir + "' for '" + name + "'");
    }
    if (isDir) return;
    TFileStream out(dest, fmCreate);
    Read(index, out);
}

void TZipFile::Extract(const std::string &fileName, const std::string &path, bool createSubdirs)
{
    requireReadable();
    Extract(requireIndex(fileName), path, createSubdirs);
}

} // namespace rtl
