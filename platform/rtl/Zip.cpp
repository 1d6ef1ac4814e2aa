/*
 * Thin wrappers over zlib: CRC-32 helpers, a reusable block compressor for parallel deflate, and
 * stream adapters that compress into, inflate from, pass through or window another TStream. Each
 * zlib wrapper keeps its z_stream in a heap State made in the constructor and ended in the
 * destructor. zlib's per-call counts are fed at most 1 GiB at a time, so larger buffers go in
 * pieces. The compression stream pushes output to its destination as deflate produces it, while
 * the decompression stream pulls input from its source only when its buffer is empty.
 */
#include "rtl/Zip.h"

#include <algorithm>
#include <zlib.h>

namespace rtl {

namespace {
constexpr std::size_t ZBufferSize = 65536;
} // namespace

std::uint32_t Crc32(std::uint32_t crc, const void *data, std::size_t length)
{
    const auto *p = static_cast<const Bytef *>(data);
    while (length > 0) {
        // zlib takes an unsigned int length, so a 3 GiB buffer goes in three 1 GiB calls, each
        // continuing the previous CRC.
        const uInt n = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, p, n));
        p += n;
        length -= n;
    }
    return crc;
}

std::uint32_t Crc32Combine(std::uint32_t crc1, std::uint32_t crc2, std::int64_t length2)
{
    return static_cast<std::uint32_t>(::crc32_combine64(crc1, crc2, static_cast<z_off64_t>(length2)));
}

// --- TDeflateBlockCompressor ----------------------------------------------------------------

struct TDeflateBlockCompressor::State {
    z_stream z{};
};

TDeflateBlockCompressor::TDeflateBlockCompressor(int level) : z_(std::make_unique<State>())
{
    const int rc = deflateInit2(&z_->z, level, Z_DEFLATED, ZRawWindowBits, ZDefaultMemLevel, ZDefaultStrategy);
    if (rc != Z_OK) {
        z_.reset();
        throw EZCompressionError(std::string("unable to start the deflate compressor: ") + zError(rc));
    }
}

TDeflateBlockCompressor::~TDeflateBlockCompressor()
{
    if (z_) deflateEnd(&z_->z);
}

void TDeflateBlockCompressor::Compress(const char *dictionary, std::size_t dictionaryLength, const char *data,
                                       std::size_t length, bool last, std::string &out)
{
    z_stream &z = z_->z;
    // Each block starts from a fresh stream state, so only the dictionary links it to the data
    // before it and lets its matches reach back into that data.
    if (deflateReset(&z) != Z_OK) throw EZCompressionError("the deflate compressor failed to reset");
    if (dictionaryLength > 0 &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dictionary), static_cast<uInt>(dictionaryLength)) != Z_OK)
        throw EZCompressionError("the deflate compressor refused its dictionary");
    // deflateBound covers a whole stream; a sync flush adds an empty stored block (5 bytes).
    out.resize(deflateBound(&z, static_cast<uLong>(length)) + 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z.avail_in = static_cast<uInt>(length);
    std::size_t have = 0;
    // Z_FINISH is used only for the last block, so the joined output has exactly one final block.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef *>(out.data() + have);
        z.avail_out = static_cast<uInt>(out.size() - have);
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw EZCompressionError("the deflate compressor failed");
        have = out.size() - z.avail_out;
        // A middle block is done once all input is consumed and deflate left output space. A full
        // buffer may still hide pending output, so the buffer doubles (e.g. 100 to 200 bytes) and
        // deflate resumes at have.
        const bool done = last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0);
        if (done) break;
        out.resize(out.size() * 2);
    }
    out.resize(have);
}

// --- TZCompressionStream --------------------------------------------------------------------

struct TZCompressionStream::State {
    z_stream z{};
    unsigned char out[ZBufferSize];
};

TZCompressionStream::TZCompressionStream(TStream &dest, int level, int windowBits, int memLevel, int strategy)
    : z_(std::make_unique<State>()), dest_(dest)
{
    const int rc = deflateInit2(&z_->z, level, Z_DEFLATED, windowBits, memLevel, strategy);
    if (rc != Z_OK) {
        z_.reset();
        throw EZCompressionError(std::string("unable to start the deflate compressor: ") + zError(rc));
    }
}

TZCompressionStream::~TZCompressionStream()
{
    if (z_) deflateEnd(&z_->z);
}

std::int64_t TZCompressionStream::Read(void *, std::int64_t)
{
    throw EZCompressionError("a compression stream cannot be read");
}

void TZCompressionStream::drain(int flush)
{
    int rc;
    // Output goes out in 64 KiB rounds. With Z_NO_FLUSH the loop stops once deflate leaves space
    // in the buffer, meaning it has taken all the input it can; with Z_FINISH it goes on until the
    // stream end is written.
    do {
        z_->z.next_out = z_->out;
        z_->z.avail_out = ZBufferSize;
        rc = deflate(&z_->z, flush);
        if (rc == Z_STREAM_ERROR) throw EZCompressionError("the deflate compressor failed");
        const std::size_t have = ZBufferSize - z_->z.avail_out;
        if (have) dest_.WriteBuffer(z_->out, static_cast<std::int64_t>(have));
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : z_->z.avail_out == 0);
}

std::int64_t TZCompressionStream::Write(const void *buffer, std::int64_t count)
{
    if (finished_) throw EZCompressionError("a finished compression stream cannot be written");
    const auto *p = static_cast<const Bytef *>(buffer);
    std::int64_t left = count;
    while (left > 0) {
        // Input is handed over in pieces of at most 1 GiB, and count is returned whole because
        // every byte reaches deflate before returning.
        const uInt n = static_cast<uInt>(std::min<std::int64_t>(left, 1 << 30));
        z_->z.next_in = const_cast<Bytef *>(p);
        z_->z.avail_in = n;
        drain(Z_NO_FLUSH);
        p += n;
        left -= n;
    }
    return count;
}

std::int64_t TZCompressionStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    // The position is the count of plain bytes written so far.
    if (offset == 0 && origin == soCurrent) return static_cast<std::int64_t>(z_->z.total_in);
    throw EZCompressionError("a compression stream cannot seek");
}

void TZCompressionStream::Finish()
{
    // A second Finish does nothing; after the first, Write raises.
    if (finished_) return;
    z_->z.next_in = nullptr;
    z_->z.avail_in = 0;
    drain(Z_FINISH);
    finished_ = true;
}

// --- TZDecompressionStream ------------------------------------------------------------------

struct TZDecompressionStream::State {
    z_stream z{};
    unsigned char in[ZBufferSize];
};

TZDecompressionStream::TZDecompressionStream(TStream &source, int windowBits)
    : z_(std::make_unique<State>()), source_(source)
{
    const int rc = inflateInit2(&z_->z, windowBits);
    if (rc != Z_OK) {
        z_.reset();
        throw EZDecompressionError(std::string("unable to start the inflater: ") + zError(rc));
    }
}

TZDecompressionStream::TZDecompressionStream(std::unique_ptr<TStream> source, int windowBits)
    : TZDecompressionStream(*source, windowBits)
{
    // source_ was bound to the object before ownership moved, so source_ and owned_ name the same
    // stream.
    owned_ = std::move(source);
}

TZDecompressionStream::~TZDecompressionStream()
{
    if (z_) inflateEnd(&z_->z);
}

std::int64_t TZDecompressionStream::Read(void *buffer, std::int64_t count)
{
    if (ended_ || count <= 0) return 0;
    z_stream &z = z_->z;
    z.next_out = static_cast<Bytef *>(buffer);
    // Requests are capped at 1 GiB, so a larger count may return fewer bytes than asked.
    z.avail_out = static_cast<uInt>(std::min<std::int64_t>(count, 1 << 30));
    const uInt wanted = z.avail_out;
    while (z.avail_out > 0) {
        // Input is refilled only when used up. A source read of 0 or less marks the source ended
        // and leaves avail_in at 0.
        if (z.avail_in == 0 && !sourceEnded_) {
            const std::int64_t n = source_.Read(z_->in, ZBufferSize);
            if (n <= 0) sourceEnded_ = true;
            z.next_in = z_->in;
            z.avail_in = static_cast<uInt>(std::max<std::int64_t>(n, 0));
        }
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ended_ = true;
            break;
        }
        // With no input left and the source ended, inflate cannot progress, which means the data
        // was cut short.
        if (rc == Z_BUF_ERROR && sourceEnded_ && z.avail_in == 0)
            throw EZDecompressionError("the compressed data ends before the end of its stream");
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw EZDecompressionError(std::string("the compressed data is damaged: ") + (z.msg ? z.msg : zError(rc)));
    }
    return wanted - z.avail_out;
}

std::int64_t TZDecompressionStream::Write(const void *, std::int64_t)
{
    throw EZDecompressionError("a decompression stream cannot be written");
}

std::int64_t TZDecompressionStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const auto pos = static_cast<std::int64_t>(z_->z.total_out);
    // soEnd gives -1, which is below any position and so raises. For example, at position 100,
    // Seek(50, soCurrent) targets 150 and reads and drops 50 bytes.
    const std::int64_t target = origin == soCurrent ? pos + offset : origin == soBeginning ? offset : -1;
    if (target < pos) throw EZDecompressionError("a decompression stream can only move forward");
    char skip[8192];
    for (std::int64_t left = target - pos; left > 0;) {
        const std::int64_t n = Read(skip, std::min<std::int64_t>(left, sizeof skip));
        if (n <= 0) break;
        left -= n;
    }
    // The result is read from total_out, so a stream that ends before the target reports where it
    // stopped.
    return static_cast<std::int64_t>(z_->z.total_out);
}

// --- pass-through and window ----------------------------------------------------------------

std::int64_t TPassThroughStream::Read(void *, std::int64_t)
{
    throw EStreamError("a stored entry's writing stream cannot be read");
}

std::int64_t TPassThroughStream::Write(const void *buffer, std::int64_t count)
{
    const std::int64_t n = inner_.Write(buffer, count);
    // A negative result from the inner stream is not counted, so written_ only grows.
    written_ += std::max<std::int64_t>(n, 0);
    return n;
}

std::int64_t TPassThroughStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    if (offset == 0 && origin == soCurrent) return written_;
    throw EStreamError("a stored entry's writing stream cannot seek");
}

std::int64_t TWindowStream::Read(void *buffer, std::int64_t count)
{
    // The count is cut at the window's end: with size 50 and pos_ 40, Read(100) asks the inner
    // stream for 10 bytes at start+40.
    const std::int64_t n = std::min(count, size_ - pos_);
    if (n <= 0) return 0;
    inner_.Seek(start_ + pos_, soBeginning);
    const std::int64_t got = inner_.Read(buffer, n);
    pos_ += std::max<std::int64_t>(got, 0);
    return got;
}

std::int64_t TWindowStream::Write(const void *, std::int64_t)
{
    throw EStreamError("an entry's reading stream cannot be written");
}

std::int64_t TWindowStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const std::int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_;
    // Positions are clamped into the window: a negative target gives 0 and one past its end gives
    // size_.
    pos_ = std::clamp<std::int64_t>(base + offset, 0, size_);
    return pos_;
}

} // namespace rtl
