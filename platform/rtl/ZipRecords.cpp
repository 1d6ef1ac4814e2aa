#include "rtl/ZipRecords.h"

#include "rtl/CodePage.h"
#include "rtl/DateUtils.h"
#include "rtl/ParallelDeflate.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <string_view>

namespace rtl::zipfmt {

namespace {

constexpr std::uint32_t LocalHeaderSig = 0x04034b50;
constexpr std::uint32_t CentralHeaderSig = 0x02014b50;
constexpr std::uint32_t EndOfCentralSig = 0x06054b50;
constexpr std::uint32_t Zip64EndSig = 0x06064b50;
constexpr std::uint32_t Zip64LocatorSig = 0x07064b50;
constexpr std::uint16_t Zip64ExtraId = 0x0001;
constexpr std::uint16_t UnicodePathExtraId = 0x7075;

constexpr std::size_t CentralHeaderSize = 46;
constexpr std::size_t EndOfCentralSize = 22;
constexpr std::size_t Zip64EndSize = 56;
constexpr std::size_t Zip64LocatorSize = 20;
constexpr std::uint16_t Max16 = 0xFFFF;
constexpr std::size_t WriteChunk = 65536;
constexpr std::size_t ReadChunk = 65536;
// The longest central directory record: name, extra field and comment of 65,535 bytes each.
constexpr std::uint64_t MaxCentralRecordSize = CentralHeaderSize + 3 * std::uint64_t(Max16);
// A digital signature record may close the directory (APPNOTE 4.3.13): 6 bytes and its data.
constexpr std::uint64_t MaxSignatureSize = 6 + std::uint64_t(Max16);

void put16(std::string &s, std::uint16_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

void put32(std::string &s, std::uint32_t v)
{
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

void put64(std::string &s, std::uint64_t v)
{
    put32(s, static_cast<std::uint32_t>(v & Max32));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Little-endian reads over a byte range whose bounds are checked on every read; a record
// that claims more than it holds is a damaged archive.
class Cursor {
public:
    Cursor(const std::string &bytes, std::size_t off, std::size_t end, std::string_view what)
        : bytes_(bytes), off_(off), end_(end), what_(what) {}
    bool has(std::size_t n) const { return end_ - off_ >= n; }
    std::size_t offset() const { return off_; }
    std::uint64_t le(std::size_t n)
    {
        need(n);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[off_ + i])) << (8 * i);
        off_ += n;
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    std::string bytes(std::size_t n)
    {
        need(n);
        std::string s = bytes_.substr(off_, n);
        off_ += n;
        return s;
    }

private:
    void need(std::size_t n) const
    {
        if (!has(n)) throw EZipException("'" + std::string(what_) + "' is damaged: a record runs past its end");
    }
    const std::string &bytes_;
    std::size_t off_;
    std::size_t end_;
    std::string_view what_; // a literal or the archive's name, both outliving the cursor
};

// Reads one structure of the archive; an archive that ends inside it is damaged.
std::string readAt(TStream &s, std::int64_t pos, std::size_t n, const std::string &what)
{
    std::string buf(n, '\0');
    s.Seek(pos, soBeginning);
    for (std::size_t got = 0; got < n;) {
        const std::int64_t r = s.Read(buf.data() + got, static_cast<std::int64_t>(n - got));
        if (r <= 0) throw EZipException("'" + what + "' is damaged: it ends inside a zip record");
        got += static_cast<std::size_t>(r);
    }
    return buf;
}

// Finds one extra block by id; returns its data, or nothing.
bool findExtra(const std::string &extra, std::uint16_t id, std::string &data)
{
    std::size_t off = 0;
    while (extra.size() - off >= 4) {
        Cursor c(extra, off, extra.size(), "extra field");
        const std::uint16_t blockId = c.u16();
        const std::uint16_t size = c.u16();
        if (!c.has(size)) return false;
        if (blockId == id) {
            data = c.bytes(size);
            return true;
        }
        off = c.offset() + size;
    }
    return false;
}

// The extra field without its ZIP64 blocks, which are rebuilt from the true sizes on writing.
std::string withoutZip64(const std::string &extra)
{
    std::string kept;
    std::size_t off = 0;
    while (extra.size() - off >= 4) {
        Cursor c(extra, off, extra.size(), "extra field");
        const std::uint16_t blockId = c.u16();
        const std::uint16_t size = c.u16();
        if (!c.has(size)) break;
        if (blockId != Zip64ExtraId) kept += extra.substr(off, 4 + size);
        off = c.offset() + size;
    }
    return kept;
}

// Names without the UTF-8 flag: Info-ZIP's Unicode path block when it matches the name,
// else the OEM code page that such names were written in.
std::string decodeName(const TZipHeader &h)
{
    if ((h.Flag & FlagUtf8) || IsAscii(h.FileName)) return h.FileName;
    std::string up;
    if (findExtra(h.ExtraField, UnicodePathExtraId, up) && up.size() >= 5 && up[0] == 1) {
        Cursor c(up, 1, up.size(), "unicode path");
        if (c.u32() == Crc32(0, h.FileName.data(), h.FileName.size())) return up.substr(5);
    }
    return OemToUtf8(h.FileName);
}

void appendCentralRecord(std::string &out, const TZipHeader &item)
{
    const bool bigU = item.UncompressedSize >= Max32;
    const bool bigC = item.CompressedSize >= Max32;
    const bool bigO = item.LocalHeaderOffset >= Max32;
    std::string extra;
    if (bigU || bigC || bigO) {
        // APPNOTE 4.5.3: only the fields whose classic slot holds 0xFFFFFFFF, in this order.
        std::string fields;
        if (bigU) put64(fields, item.UncompressedSize);
        if (bigC) put64(fields, item.CompressedSize);
        if (bigO) put64(fields, item.LocalHeaderOffset);
        put16(extra, Zip64ExtraId);
        put16(extra, static_cast<std::uint16_t>(fields.size()));
        extra += fields;
    }
    extra += item.ExtraField;
    if (extra.size() > Max16) throw EZipException("the extra field of '" + item.FileName + "' is too long");
    const bool zip64 = bigU || bigC || bigO;
    const std::uint16_t required = std::max<std::uint16_t>(item.RequiredVersion, zip64 ? VersionZip64 : 0);
    const std::uint16_t madeBy = static_cast<std::uint16_t>(
        (item.MadeByVersion & 0xFF00) | std::max<std::uint16_t>(item.MadeByVersion & 0xFF, required));

    put32(out, CentralHeaderSig);
    put16(out, madeBy);
    put16(out, required);
    put16(out, item.Flag);
    put16(out, item.CompressionMethod);
    put32(out, item.ModifiedDateTime);
    put32(out, item.CRC32);
    put32(out, static_cast<std::uint32_t>(std::min(item.CompressedSize, Max32)));
    put32(out, static_cast<std::uint32_t>(std::min(item.UncompressedSize, Max32)));
    put16(out, static_cast<std::uint16_t>(item.FileName.size()));
    put16(out, static_cast<std::uint16_t>(extra.size()));
    put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(item.FileComment.size(), Max16)));
    put16(out, item.DiskNumberStart);
    put16(out, item.InternalAttributes);
    put32(out, item.ExternalAttributes);
    put32(out, static_cast<std::uint32_t>(std::min(item.LocalHeaderOffset, Max32)));
    out += item.FileName;
    out += extra;
    out += item.FileComment.substr(0, Max16);
}

// What the end records say about the central directory.
struct EndRecords {
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::int64_t limit = 0; // the directory ends at or before this position
    std::string comment;
};

EndRecords readEndRecords(TStream &stream, const std::string &what)
{
    const std::int64_t size = stream.Size();
    if (size < static_cast<std::int64_t>(EndOfCentralSize))
        throw EZipException("'" + what + "' is not a zip archive: it is too short");

    // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
    const auto tailLen = static_cast<std::size_t>(std::min<std::int64_t>(size, EndOfCentralSize + Max16));
    const std::int64_t tailStart = size - static_cast<std::int64_t>(tailLen);
    const std::string tail = readAt(stream, tailStart, tailLen, what);
    std::size_t eocd = std::string::npos;
    for (std::size_t i = tailLen - EndOfCentralSize + 1; i-- > 0;) {
        Cursor c(tail, i, tailLen, what);
        if (c.u32() != EndOfCentralSig) continue;
        Cursor len(tail, i + 20, tailLen, what);
        if (i + EndOfCentralSize + len.u16() <= tailLen) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) throw EZipException("'" + what + "' is not a zip archive: no end of central directory");

    EndRecords end;
    Cursor e(tail, eocd + 4, tailLen, what);
    std::uint32_t disk = e.u16();
    std::uint32_t cdDisk = e.u16();
    e.u16(); // entries on this disk
    end.count = e.u16();
    end.size = e.u32();
    end.offset = e.u32();
    end.comment = e.bytes(e.u16());
    const std::int64_t eocdPos = tailStart + static_cast<std::int64_t>(eocd);
    end.limit = eocdPos;

    // APPNOTE 4.3.15: a ZIP64 locator right before the end record points to the ZIP64 end record.
    if (eocdPos >= static_cast<std::int64_t>(Zip64LocatorSize)) {
        const std::string loc = readAt(stream, eocdPos - static_cast<std::int64_t>(Zip64LocatorSize), Zip64LocatorSize, what);
        Cursor l(loc, 0, loc.size(), what);
        if (l.u32() == Zip64LocatorSig) {
            l.u32(); // disk with the ZIP64 end record
            const std::uint64_t z64Pos = l.u64();
            const std::int64_t z64Max = eocdPos - static_cast<std::int64_t>(Zip64LocatorSize + Zip64EndSize);
            if (z64Max < 0 || z64Pos > static_cast<std::uint64_t>(z64Max))
                throw EZipException("'" + what + "' is damaged: the ZIP64 end record is out of place");
            const std::string rec = readAt(stream, static_cast<std::int64_t>(z64Pos), Zip64EndSize, what);
            Cursor z(rec, 0, rec.size(), what);
            if (z.u32() != Zip64EndSig) throw EZipException("'" + what + "' is damaged: no ZIP64 end record");
            z.u64(); // record size
            z.u16(); // made by
            z.u16(); // needed
            disk = z.u32();
            cdDisk = z.u32();
            z.u64(); // entries on this disk
            end.count = z.u64();
            end.size = z.u64();
            end.offset = z.u64();
            end.limit = static_cast<std::int64_t>(z64Pos);
        }
    }
    if (disk != 0 || cdDisk != 0) throw EZipException("'" + what + "' spans several disks, which is not supported");
    if (end.offset > static_cast<std::uint64_t>(end.limit) || end.size > static_cast<std::uint64_t>(end.limit) - end.offset)
        throw EZipException("'" + what + "' is damaged: the central directory lies outside the archive");
    if (end.count > end.size / CentralHeaderSize)
        throw EZipException("'" + what + "' is damaged: the central directory is shorter than its entry count");
    // Nor can it be longer than its entries' records at their longest: an end record that
    // claims more is refused before anything is read.
    if (end.size > MaxSignatureSize &&
        (end.size - MaxSignatureSize + MaxCentralRecordSize - 1) / MaxCentralRecordSize > end.count)
        throw EZipException("'" + what + "' is damaged: the central directory is longer than its entries can be");
    return end;
}

TZipHeader readCentralRecord(Cursor &c, const std::string &what)
{
    if (c.u32() != CentralHeaderSig) throw EZipException("'" + what + "' is damaged: bad central directory record");
    TZipHeader h;
    h.MadeByVersion = c.u16();
    h.RequiredVersion = c.u16();
    h.Flag = c.u16();
    h.CompressionMethod = c.u16();
    h.ModifiedDateTime = c.u32();
    h.CRC32 = c.u32();
    h.CompressedSize = c.u32();
    h.UncompressedSize = c.u32();
    const std::uint16_t nameLen = c.u16();
    const std::uint16_t extraLen = c.u16();
    const std::uint16_t commentLen = c.u16();
    h.DiskNumberStart = c.u16();
    h.InternalAttributes = c.u16();
    h.ExternalAttributes = c.u32();
    h.LocalHeaderOffset = c.u32();
    h.FileName = c.bytes(nameLen);
    const std::string extra = c.bytes(extraLen);
    h.FileComment = c.bytes(commentLen);

    // APPNOTE 4.5.3: the ZIP64 block holds, in this order, the fields whose slot is all ones.
    std::string z64;
    if (findExtra(extra, Zip64ExtraId, z64)) {
        Cursor f(z64, 0, z64.size(), what);
        if (h.UncompressedSize == Max32) h.UncompressedSize = f.u64();
        if (h.CompressedSize == Max32) h.CompressedSize = f.u64();
        if (h.LocalHeaderOffset == Max32) h.LocalHeaderOffset = f.u64();
        if (h.DiskNumberStart == Max16) h.DiskNumberStart = static_cast<std::uint16_t>(f.u32());
    }
    h.ExtraField = withoutZip64(extra);
    return h;
}

// The central directory read record by record through a window of at most a record or
// ReadChunk bytes, so that memory follows the records actually there, not what the end
// record claims.
class DirectoryReader {
public:
    DirectoryReader(TStream &stream, std::uint64_t offset, std::uint64_t size, const std::string &what)
        : stream_(stream), next_(offset), left_(size), what_(what) {}

    TZipHeader record()
    {
        need(CentralHeaderSize);
        Cursor lengths(window_, at_ + 28, window_.size(), what_);
        const std::size_t size = CentralHeaderSize + lengths.u16() + lengths.u16() + lengths.u16();
        need(size);
        Cursor c(window_, at_, at_ + size, what_);
        TZipHeader h = readCentralRecord(c, what_);
        at_ += size;
        return h;
    }

private:
    // Makes n bytes available at at_, reading on from the stream; a record that runs past the
    // directory's end is damage.
    void need(std::size_t n)
    {
        const std::size_t held = window_.size() - at_;
        if (held >= n) return;
        if (n - held > left_) throw EZipException("'" + what_ + "' is damaged: a record runs past its end");
        window_.erase(0, at_);
        at_ = 0;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, std::max(n - held, ReadChunk)));
        window_ += readAt(stream_, static_cast<std::int64_t>(next_), want, what_);
        next_ += want;
        left_ -= want;
    }

    TStream &stream_;
    std::uint64_t next_;
    std::uint64_t left_;
    const std::string &what_;
    std::string window_;
    std::size_t at_ = 0;
};

} // namespace

std::uint32_t dosDateTime(std::time_t when)
{
    TDateTimeParts t = DecodeDateTime(TimeToDateTime(when));
    if (t.Year < 1980) return (1u << 21) | (1u << 16); // 1980-01-01 00:00, the format's first day
    if (t.Year > 2107) t = {2107, 12, 31, 23, 59, 58, 0}; // the last time the format holds
    const std::uint32_t date = static_cast<std::uint32_t>(((t.Year - 1980) << 9) | (t.Month << 5) | t.Day);
    const std::uint32_t time = static_cast<std::uint32_t>((t.Hour << 11) | (t.Minute << 5) | (t.Second / 2));
    return (date << 16) | time;
}

bool sameText(const std::string &a, const std::string &b)
{
    if (IsAscii(a) && IsAscii(b)) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    }
    return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
               .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())), Qt::CaseInsensitive) == 0;
}

std::uint64_t compressedSizeBound(std::uint64_t size)
{
    // One deflate stream: zlib's deflateBound for raw streams (stored blocks of about 16 KiB,
    // 5 bytes of header each).
    const std::uint64_t single = size + (size >> 12) + (size >> 14) + (size >> 25) + 7;
    // The parallel stream: every block is a deflate stream of its own (the same bound for its
    // 128 KiB) ended by a sync flush, an empty stored block of up to 5 bytes, with one more
    // stored header for the block's partial tail; the last block counts as a whole one.
    constexpr std::uint64_t block = TParallelDeflateStream::DefaultBlockSize;
    constexpr std::uint64_t perBlock = (block >> 12) + (block >> 14) + 7 + 5 + 5;
    const std::uint64_t parallel = size + (size / block + 1) * perBlock;
    // Room for an encryption header (12 bytes for ZipCrypto, up to 28 for AES).
    return std::max(single, parallel) + 64;
}

// The decision is made before the local header is written, since that header cannot grow
// later; whichever deflate stream the entry then gets must fit.
bool needsZip64Sizes(std::uint64_t size)
{
    return size >= Max32 || compressedSizeBound(size) >= Max32;
}

std::string localHeader(const TZipHeader &item, bool zip64)
{
    std::string h;
    h.reserve(LocalHeaderSize + item.FileName.size() + 20);
    put32(h, LocalHeaderSig);
    put16(h, item.RequiredVersion);
    put16(h, item.Flag);
    put16(h, item.CompressionMethod);
    put32(h, item.ModifiedDateTime);
    put32(h, item.CRC32);
    put32(h, zip64 ? static_cast<std::uint32_t>(Max32) : static_cast<std::uint32_t>(item.CompressedSize));
    put32(h, zip64 ? static_cast<std::uint32_t>(Max32) : static_cast<std::uint32_t>(item.UncompressedSize));
    put16(h, static_cast<std::uint16_t>(item.FileName.size()));
    put16(h, static_cast<std::uint16_t>(zip64 ? 20 : 0));
    h += item.FileName;
    if (zip64) {
        // APPNOTE 4.5.3: the local block holds both sizes.
        put16(h, Zip64ExtraId);
        put16(h, 16);
        put64(h, item.UncompressedSize);
        put64(h, item.CompressedSize);
    }
    return h;
}

std::uint64_t dataStart(TStream &stream, const TZipHeader &item, std::uint64_t limit, const std::string &what,
                        const std::string &name)
{
    if (item.LocalHeaderOffset > limit || limit - item.LocalHeaderOffset < LocalHeaderSize)
        throw EZipException("'" + what + "' is damaged: the local header of '" + name + "' is missing");
    const std::string lh = readAt(stream, static_cast<std::int64_t>(item.LocalHeaderOffset), LocalHeaderSize, what);
    Cursor c(lh, 0, lh.size(), what);
    if (c.u32() != LocalHeaderSig) throw EZipException("'" + what + "' is damaged: bad local header of '" + name + "'");
    Cursor lens(lh, 26, lh.size(), what);
    const std::uint64_t start = item.LocalHeaderOffset + LocalHeaderSize + lens.u16() + lens.u16();
    if (start > limit || item.CompressedSize > limit - start)
        throw EZipException("'" + what + "' is damaged: the data of '" + name + "' runs past the archive");
    return start;
}

Directory readDirectory(TStream &stream, const std::string &what)
{
    const EndRecords end = readEndRecords(stream, what);
    Directory d;
    d.comment = end.comment;
    d.offset = end.offset;
    DirectoryReader reader(stream, end.offset, end.size, what);
    for (std::uint64_t n = 0; n < end.count; ++n) {
        TZipHeader h = reader.record();
        if (h.LocalHeaderOffset >= end.offset)
            throw EZipException("'" + what + "' is damaged: an entry starts inside the central directory");
        d.names.push_back(decodeName(h));
        d.files.push_back(std::move(h));
    }
    return d;
}

void writeDirectory(TStream &stream, const std::vector<TZipHeader> &files, const std::string &archiveComment)
{
    const auto cdStart = static_cast<std::uint64_t>(stream.Position());
    std::string buf;
    for (const TZipHeader &item : files) {
        appendCentralRecord(buf, item);
        if (buf.size() >= WriteChunk) {
            stream.WriteBuffer(buf.data(), static_cast<std::int64_t>(buf.size()));
            buf.clear();
        }
    }
    stream.WriteBuffer(buf.data(), static_cast<std::int64_t>(buf.size()));
    buf.clear();
    const auto z64Pos = static_cast<std::uint64_t>(stream.Position());
    const std::uint64_t cdSize = z64Pos - cdStart;
    const std::uint64_t count = files.size();

    // APPNOTE 4.4.1.4: fields too small for their value hold all ones and the ZIP64 end
    // record (4.3.14) with its locator (4.3.15) carries the values.
    const bool zip64 = count >= Max16 || cdSize >= Max32 || cdStart >= Max32;
    if (zip64) {
        put32(buf, Zip64EndSig);
        put64(buf, Zip64EndSize - 12);
        put16(buf, static_cast<std::uint16_t>((HostUnix << 8) | VersionZip64));
        put16(buf, VersionZip64);
        put32(buf, 0);
        put32(buf, 0);
        put64(buf, count);
        put64(buf, count);
        put64(buf, cdSize);
        put64(buf, cdStart);
        put32(buf, Zip64LocatorSig);
        put32(buf, 0);
        put64(buf, z64Pos);
        put32(buf, 1);
    }
    const std::string comment = archiveComment.substr(0, Max16);
    put32(buf, EndOfCentralSig);
    put16(buf, 0);
    put16(buf, 0);
    put16(buf, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, Max16)));
    put16(buf, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, Max16)));
    put32(buf, static_cast<std::uint32_t>(std::min(cdSize, Max32)));
    put32(buf, static_cast<std::uint32_t>(std::min(cdStart, Max32)));
    put16(buf, static_cast<std::uint16_t>(comment.size()));
    buf += comment;
    stream.WriteBuffer(buf.data(), static_cast<std::int64_t>(buf.size()));
}

} // namespace rtl::zipfmt
