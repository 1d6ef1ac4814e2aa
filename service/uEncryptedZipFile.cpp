/*
 * Adds traditional zip encryption by replacing the process's handlers for stored and deflated
 * entries with ones that wrap the platform's. On writing, the handler checks whether the zip is a
 * TEncryptedZipFile with a password and, if so, builds a TEncryptedStream. That stream takes the
 * CRC-32 in a first pass, then chains compressor, TEncryptStream and archive, and verifies the
 * data in Finish. On reading, an encrypted entry of a TEncryptedZipFile gets a TDecryptStream,
 * which checks the 12-byte header and decrypts as it reads; for deflate it is wrapped in a raw
 * inflater. TCryptor's three keys carry the state from each byte to the next, so every crypt
 * stream moves strictly forward.
 */
#include "uEncryptedZipFile.h"

#include "rtl/CodePage.h"

#include <algorithm>
#include <random>

namespace {

const char *const SZipNoPassword = "no password";
const char *const SZipInvalidPassword = "invalid password";
const char *const SZipInvalidOperation = "Invalid Stream operation!";

// Bit 0 of the general-purpose flag: the writers set it and decrypts() tests it.
constexpr std::uint16_t FlagEncrypted = 0x0001;
// Eleven random bytes plus the check byte; DataStart() and the data size (CompressedSize minus
// this) both depend on it.
constexpr std::int64_t EncryptionHeaderSize = 12;
// TEncryptStream encrypts at most this many bytes per copy; a 200000-byte write goes out as 65536,
// 65536, 65536 and 3392.
constexpr std::int64_t EncryptBufferSize = 65536;
constexpr std::int64_t SkipBufferSize = 61440;
// Chunk size for both the CRC pass and the in-place encryption, so neither holds more than 1 MiB
// of an entry.
constexpr std::int64_t CrcPassBufferSize = 1048576;

// The check byte of the encryption header (APPNOTE 6.1.6): the CRC's high byte, or, for an
// entry whose CRC follows in a data descriptor (flag bit 3, as Info-ZIP writes; read only,
// never written here), the high byte of the entry's DOS time.
std::uint8_t checkByte(const rtl::TZipHeader &header)
{
    // Takes bits 8 to 15 of ModifiedDateTime, the high byte of its low 16-bit half: 0x5A3B6C21
    // gives 0x6C.
    if (header.Flag & rtl::ZipFlagDataDescriptor) return static_cast<std::uint8_t>((header.ModifiedDateTime >> 8) & 0xFF);
    // The CRC's top byte: 0xCBF43926 gives 0xCB.
    return static_cast<std::uint8_t>(header.CRC32 >> 24);
}

// The CRC-32 of the next size bytes of source, which is left where it was.
std::uint32_t crcPass(rtl::TStream &source, std::int64_t size, bool parallel)
{
    // The start is remembered so that the write pass that follows reads the same bytes again from
    // here.
    const std::int64_t start = source.Position();
    std::uint32_t crc = 0;
    if (parallel) {
        crc = rtl::ParallelCrc32(source, size);
    } else {
        // The buffer is at least one byte even for size 0, which leaves crc at 0 without entering
        // the loop. A 3 MiB entry is read as three 1 MiB chunks.
        std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, CrcPassBufferSize)));
        for (std::int64_t left = size; left > 0;) {
            const std::int64_t n = std::min(left, static_cast<std::int64_t>(buf.size()));
            source.ReadBuffer(buf.data(), n);
            crc = rtl::Crc32(crc, buf.data(), static_cast<std::size_t>(n));
            left -= n;
        }
    }
    source.Seek(start, rtl::soBeginning);
    return crc;
}

} // namespace

EZipNoPassword::EZipNoPassword() : EZipPasswordException(SZipNoPassword) {}
EZipInvalidPassword::EZipInvalidPassword() : EZipPasswordException(SZipInvalidPassword) {}
EZipInvalidOperation::EZipInvalidOperation() : rtl::EZipException(SZipInvalidOperation) {}

// --- TEncryptedZipFile ------------------------------------------------------------------

TEncryptedZipFile::TEncryptedZipFile(const std::string &password) : FPassword(password) {}

bool TEncryptedZipFile::HasPassword(const rtl::TZipFile *zipFile)
{
    // The cast accepts any TZipFile: a plain one gives false, so the writers fall back to the
    // platform's handlers.
    const auto *zip = dynamic_cast<const TEncryptedZipFile *>(zipFile);
    return zip && !zip->FPassword.empty();
}

// --- TCryptor -----------------------------------------------------------------------------

void TCryptor::InitKeys(const std::string &password)
{
    // The keys are restarted from fixed values on every call, so InitKeys fully resets a cryptor
    // before the password is fed in.
    FKey[0] = 0x12345678;
    FKey[1] = 0x23456789;
    FKey[2] = 0x34567890;
    // The password is converted first, so a non-ASCII character feeds its single ANSI byte rather
    // than its UTF-8 bytes.
    for (const char c : rtl::Utf8ToAnsi(password)) UpdateKeys(static_cast<std::uint8_t>(c));
}

void TCryptor::EncryptBuffer(std::uint8_t *data, std::size_t count)
{
    // Works on a local copy and stores the keys back once at the end; the bytes and final keys
    // match calling EncryptByte on each byte.
    TCryptor keys = *this;
    for (std::size_t i = 0; i < count; ++i) keys.EncryptByte(data[i]);
    std::copy(std::begin(keys.FKey), std::end(keys.FKey), std::begin(FKey));
}

void TCryptor::DecryptBuffer(std::uint8_t *data, std::size_t count)
{
    TCryptor keys = *this;
    for (std::size_t i = 0; i < count; ++i) keys.DecryptByte(data[i]);
    std::copy(std::begin(keys.FKey), std::end(keys.FKey), std::begin(FKey));
}

// --- TCryptStream -------------------------------------------------------------------------

TCryptStream::TCryptStream(rtl::TStream &stream, const rtl::TZipHeader &zipHeader, const std::string &password)
    : FCryptor(std::make_unique<TCryptor>()), FPassword(password), FStream(stream), FZipHeader(zipHeader)
{
    // Checked before anything else, so no crypt stream exists without a password. The position
    // taken next is where the header is read or written.
    if (FPassword.empty()) throw EZipNoPassword();
    FStreamStartPos = FStream.Position();
    ResetKeys();
}

TCryptStream::~TCryptStream() = default;

void TCryptStream::ResetKeys()
{
    FCryptor->InitKeys(FPassword);
}

std::int64_t TCryptStream::Read(void *, std::int64_t)
{
    throw EZipInvalidOperation();
}

std::int64_t TCryptStream::Write(const void *, std::int64_t)
{
    throw EZipInvalidOperation();
}

std::int64_t TCryptStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin)
{
    // Only a position query is answered: the keys depend on every earlier byte, so a real move
    // cannot be served here.
    if (offset == 0 && origin == rtl::soCurrent) return FStream.Position();
    throw EZipInvalidOperation();
}

// --- TDecryptStream -----------------------------------------------------------------------

TDecryptStream::TDecryptStream(rtl::TStream &stream, const rtl::TZipHeader &zipHeader, const std::string &password)
    : TCryptStream(stream, zipHeader, password)
{
    // The check runs here; a wrong check byte throws and construction fails.
    ProcessHeader();
}

void TDecryptStream::ProcessHeader()
{
    // CompressedSize 112 leaves 100 data bytes; anything under 12 throws.
    FStreamSize = static_cast<std::int64_t>(FZipHeader.CompressedSize) - EncryptionHeaderSize;
    if (FStreamSize < 0)
        throw rtl::EZipException("'" + FZipHeader.FileName + "' is too short to hold an encryption header");
    std::uint8_t header[EncryptionHeaderSize];
    // The archive may have been moved by another reader, and Rewind relies on this seek to restart
    // at the header.
    FStream.Seek(FStreamStartPos, rtl::soBeginning);
    FStream.ReadBuffer(header, EncryptionHeaderSize);
    // All 12 bytes pass through the keys, so data decryption continues from the key state after
    // the header.
    for (std::uint8_t &b : header) FCryptor->DecryptByte(b);
    // Reset here so that Rewind, which calls this again, starts counting from zero.
    FConsumed = 0;
    // Only the last decrypted byte is compared; the other eleven only advance the keys.
    if (header[EncryptionHeaderSize - 1] != checkByte(FZipHeader)) throw EZipInvalidPassword();
}

std::int64_t TDecryptStream::Read(void *buffer, std::int64_t count)
{
    // Bounded by the entry: a reader that reads to the end must not run into the next entry.
    const std::int64_t n = std::min(count, FStreamSize - FConsumed);
    // At the end of the entry, or for a count of 0 or less, this returns 0 without touching the
    // archive.
    if (n <= 0) return 0;
    // The archive's stream may have been moved by another reader of the same zip.
    FStream.Seek(DataStart() + FConsumed, rtl::soBeginning);
    const std::int64_t got = FStream.Read(buffer, n);
    // Only the bytes that actually arrived are decrypted and counted, which keeps the keys and
    // FConsumed in step after a short read.
    if (got > 0) FCryptor->DecryptBuffer(static_cast<std::uint8_t *>(buffer), static_cast<std::size_t>(got));
    FConsumed += std::max<std::int64_t>(got, 0);
    return got;
}

std::int64_t TDecryptStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin)
{
    // Positions are archive offsets: with the header at 1000 and 30 bytes consumed, current is
    // 1042.
    const std::int64_t current = DataStart() + FConsumed;
    if (offset == 0 && origin == rtl::soCurrent) return current;
    const std::int64_t end = DataStart() + FStreamSize;
    // With the header at 1000 and 100 data bytes, end is 1112, so soEnd with offset -10 targets
    // 1102.
    std::int64_t target = origin == rtl::soBeginning ? offset : origin == rtl::soCurrent ? current + offset : end + offset;
    // Targets outside the data are pulled to its ends; any offset before DataStart goes to
    // DataStart.
    target = std::clamp(target, DataStart(), end);
    // The key stream cannot run backwards, so an earlier target restarts at the header and reads
    // forward again; its cost grows with the target's distance from the start.
    if (target < current) {
        Rewind();
        SkipForward(target - DataStart());
    } else {
        SkipForward(target - current);
    }
    // Returns where reading actually got to, which is short of the target when the archive ran
    // out.
    return DataStart() + FConsumed;
}

void TDecryptStream::Rewind()
{
    FStream.Seek(FStreamStartPos, rtl::soBeginning);
    ResetKeys();
    // Re-reads and re-checks the header, which also zeroes FConsumed.
    ProcessHeader();
}

void TDecryptStream::SkipForward(std::int64_t count)
{
    if (count <= 0) return;
    // A skip of 100000 bytes reads 61440, then 38560, into at most 60 KiB that is discarded.
    std::vector<char> buf(static_cast<std::size_t>(std::min(count, SkipBufferSize)));
    while (count > 0) {
        const std::int64_t n = Read(buf.data(), std::min<std::int64_t>(count, static_cast<std::int64_t>(buf.size())));
        // A read of 0 at the entry's end stops the loop, so skipping past the end cannot spin.
        if (n <= 0) break;
        count -= n;
    }
}

// --- TEncryptStream -----------------------------------------------------------------------

TEncryptStream::TEncryptStream(rtl::TStream &stream, const rtl::TZipHeader &zipHeader, const std::string &password)
    : TCryptStream(stream, zipHeader, password)
{
    ProcessHeader();
}

void TEncryptStream::ProcessHeader()
{
    // Eleven bytes that an attacker cannot guess, then the check byte.
    std::random_device random;
    std::uint8_t header[EncryptionHeaderSize];
    // Each byte is the low byte of a fresh value from the system source.
    for (std::int64_t i = 0; i < EncryptionHeaderSize - 1; ++i) header[i] = static_cast<std::uint8_t>(random() % 256);
    header[EncryptionHeaderSize - 1] = checkByte(FZipHeader);
    // The header goes through this stream's Write, so it is encrypted with the fresh keys and
    // advances them exactly as data does.
    WriteBuffer(header, EncryptionHeaderSize);
}

std::int64_t TEncryptStream::Write(const void *buffer, std::int64_t count)
{
    if (count <= 0) return 0;
    const std::int64_t bufLen = std::min(count, EncryptBufferSize);
    // FBuffer only grows, up to 64 KiB, and is reused by later writes.
    if (static_cast<std::int64_t>(FBuffer.size()) < bufLen) FBuffer.resize(static_cast<std::size_t>(bufLen));
    const auto *src = static_cast<const std::uint8_t *>(buffer);
    std::int64_t result = 0;
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t n = std::min(count - done, bufLen);
        // The copy is encrypted, so the caller's bytes stay unchanged.
        std::copy(src + done, src + done + n, FBuffer.begin());
        FCryptor->EncryptBuffer(FBuffer.data(), static_cast<std::size_t>(n));
        const std::int64_t written = FStream.Write(FBuffer.data(), n);
        if (written <= 0) break;
        result += written;
        if (written < n) break; // the keys have moved on: the caller sees the short write
        done += n;
    }
    return result;
}

// --- TEncryptedStream ---------------------------------------------------------------------

TEncryptedStream::TEncryptedStream(rtl::TStream &target, rtl::TZipHeader *zipHeader, const std::string &password,
                                   rtl::TStream &source, bool inPieces, std::function<bool()> giveUp)
    : FPassword(password), FTarget(target), FZipHeader(zipHeader), FInPieces(inPieces), FGiveUp(std::move(giveUp))
{
    // The container writes this header, so marking it here makes the entry read back as encrypted.
    FZipHeader->Flag |= FlagEncrypted;

    // The check byte needs the CRC of all plain data before the first encrypted byte: take it
    // in a first pass and come back, instead of holding the entry in memory. An entry handed
    // over in pieces cannot be read first: its header's room is kept, and it is encrypted in
    // place at the end.
    const auto size = static_cast<std::int64_t>(FZipHeader->UncompressedSize);
    // One choice covers both passes: a large entry is summed and deflated in parallel, and it
    // needs both the size threshold and more than one core.
    const bool large = size >= rtl::ParallelDeflateMinSize && rtl::AvailableCores() > 1;
    rtl::TStream *out = &FTarget;
    if (FInPieces) {
        // Only this path checks here; the other is checked by TCryptStream's constructor.
        if (FPassword.empty()) throw EZipNoPassword();
        // Twelve zero bytes hold the header's place at FHeaderPos until EncryptInPlace overwrites
        // them.
        FHeaderPos = FTarget.Position();
        const std::uint8_t room[EncryptionHeaderSize] = {};
        FTarget.WriteBuffer(room, EncryptionHeaderSize);
    } else {
        // The CRC must be in the header before TEncryptStream copies that header, since its check
        // byte is taken from the copy.
        FZipHeader->CRC32 = crcPass(source, size, large);
        FEncryptor = std::make_unique<TEncryptStream>(FTarget, *FZipHeader, FPassword);
        out = FEncryptor.get();
    }
    // A stored entry gets no compressor: Write then sends its data straight to the encryptor or
    // the target.
    if (FZipHeader->CompressionMethod != rtl::zcDeflate) return;
    if (large) {
        auto parallel = std::make_unique<rtl::TParallelDeflateStream>(*out);
        FParallel = parallel.get();
        FCompressor = std::move(parallel);
    } else {
        FCompressor = std::make_unique<TExtZCompressionStream>(*out, rtl::ZDefaultLevel, rtl::ZRawWindowBits,
                                                               rtl::ZDefaultMemLevel, rtl::ZDefaultStrategy);
    }
}

TEncryptedStream::~TEncryptedStream() = default;

std::int64_t TEncryptedStream::Read(void *, std::int64_t)
{
    throw EZipInvalidOperation();
}

std::int64_t TEncryptedStream::Write(const void *buffer, std::int64_t count)
{
    if (count <= 0) return 0;
    // Without a parallel compressor the CRC is summed here; otherwise Finish takes it from
    // FParallel.
    if (!FParallel) FCrc = rtl::Crc32(FCrc, buffer, static_cast<std::size_t>(count)); // else summed by its workers
    FWritten += static_cast<std::uint64_t>(count);
    // The compressor writes into out, which is the encryptor or the target chosen in the
    // constructor.
    if (FCompressor)
        FCompressor->WriteBuffer(buffer, count);
    else if (FEncryptor)
        FEncryptor->WriteBuffer(buffer, count);
    else
        FTarget.WriteBuffer(buffer, count);
    return count;
}

std::int64_t TEncryptedStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin)
{
    // The position is the count of plain bytes taken in, not an archive offset.
    if (offset == 0 && origin == rtl::soCurrent) return static_cast<std::int64_t>(FWritten);
    throw EZipInvalidOperation();
}

void TEncryptedStream::Finish()
{
    // The compressor is finished first, so every compressed byte has reached the archive before
    // the CRC is read or the data is read back.
    if (FCompressor) FCompressor->Finish();
    if (FParallel) FCrc = FParallel->Crc32();
    if (FInPieces) {
        EncryptInPlace();
        return;
    }
    // A source that changed between the two passes would leave a header that no password opens.
    if (FWritten != FZipHeader->UncompressedSize || FCrc != FZipHeader->CRC32)
        throw rtl::EZipException("'" + FZipHeader->FileName + "' changed while it was being zipped");
}

void TEncryptedStream::EncryptInPlace()
{
    // The header receives what was actually written, and the TEncryptStream created at FHeaderPos
    // then writes the real encryption header over the zeros.
    FZipHeader->CRC32 = FCrc;
    FZipHeader->UncompressedSize = FWritten;
    const std::int64_t end = FTarget.Position();
    FTarget.Seek(FHeaderPos, rtl::soBeginning);
    FEncryptor = std::make_unique<TEncryptStream>(FTarget, *FZipHeader, FPassword);
    // After the header, Position is FHeaderPos + 12, so the buffer spans the deflated data,
    // clamped to between one byte and 1 MiB.
    std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(end - FTarget.Position(), 1, CrcPassBufferSize)));
    for (std::int64_t at = FTarget.Position(); at < end;) {
        // Asked before each chunk; giving up throws and leaves the entry encrypted only up to that
        // point.
        if (FGiveUp && FGiveUp())
            throw rtl::EZipException("the encryption of '" + FZipHeader->FileName + "' was given up");
        const std::int64_t n = std::min(end - at, static_cast<std::int64_t>(buf.size()));
        // Each chunk is read, then written back encrypted at the same offset: the encryption keeps
        // the length, so later chunks stay where they were.
        FTarget.Seek(at, rtl::soBeginning);
        FTarget.ReadBuffer(buf.data(), n);
        FTarget.Seek(at, rtl::soBeginning);
        FEncryptor->WriteBuffer(buf.data(), n);
        at += n;
    }
    // Leaves the archive at the entry's end so the container continues after it.
    FTarget.Seek(end, rtl::soBeginning);
}

// --- the handlers -------------------------------------------------------------------------

namespace {

// The platform's handlers, which the ones below fall back on.
rtl::TZipCompressionHandler PlatformStored;
// Filled by the registration with the handlers it replaces.
rtl::TZipCompressionHandler PlatformDeflate;

const std::string &passwordOf(rtl::TZipFile &zip)
{
    // Only reached after decrypts() has confirmed the type.
    return static_cast<TEncryptedZipFile &>(zip).Password();
}

bool decrypts(rtl::TZipFile &zip, const rtl::TZipHeader &item)
{
    // Both conditions are required: an encrypted entry read through a plain TZipFile goes to the
    // platform's handler.
    return (item.Flag & FlagEncrypted) && dynamic_cast<TEncryptedZipFile *>(&zip);
}

std::unique_ptr<rtl::TStream> encryptedWriter(rtl::TStream &out, rtl::TZipFile &zip, rtl::TZipHeader &item,
                                              rtl::TStream &source)
{
    const auto &encrypted = static_cast<TEncryptedZipFile &>(zip);
    return std::make_unique<TEncryptedStream>(out, &item, encrypted.Password(), source, zip.WritingInPieces(),
                                              encrypted.GiveUp);
}

std::unique_ptr<rtl::TStream> storedWriter(rtl::TStream &out, rtl::TZipFile &zip, rtl::TZipHeader &item,
                                           rtl::TStream &source)
{
    if (TEncryptedZipFile::HasPassword(&zip)) return encryptedWriter(out, zip, item, source);
    return PlatformStored.Compress(out, zip, item, source);
}

std::unique_ptr<rtl::TStream> deflateWriter(rtl::TStream &out, rtl::TZipFile &zip, rtl::TZipHeader &item,
                                            rtl::TStream &source)
{
    if (TEncryptedZipFile::HasPassword(&zip)) return encryptedWriter(out, zip, item, source);
    return PlatformDeflate.Compress(out, zip, item, source);
}

std::unique_ptr<rtl::TStream> storedReader(rtl::TStream &in, rtl::TZipFile &zip, const rtl::TZipHeader &item)
{
    if (decrypts(zip, item)) return std::make_unique<TDecryptStream>(in, item, passwordOf(zip));
    return PlatformStored.Decompress(in, zip, item);
}

std::unique_ptr<rtl::TStream> deflateReader(rtl::TStream &in, rtl::TZipFile &zip, const rtl::TZipHeader &item)
{
    // The decompression hooks take precedence exactly as in the platform's own handler.
    if (rtl::TZipFile::OnCreateDecompressStream || rtl::TZipFile::CreateDecompressStreamCallBack || !decrypts(zip, item))
        return PlatformDeflate.Decompress(in, zip, item);
    // Raw window bits: zip stores deflate data without a zlib header, and TDecryptStream supplies
    // exactly the entry's data.
    return std::make_unique<rtl::TZDecompressionStream>(std::make_unique<TDecryptStream>(in, item, passwordOf(zip)),
                                                        rtl::ZRawWindowBits);
}

// Registered once while the process starts, before any thread uses a zip; the table keeps
// these handlers for the life of the process.
struct THandlerRegistration {
    THandlerRegistration()
    {
        // Saved before the registration replaces them, so the fallbacks above reach the platform's
        // own code.
        PlatformStored = rtl::TZipFile::CompressionHandler(rtl::zcStored);
        PlatformDeflate = rtl::TZipFile::CompressionHandler(rtl::zcDeflate);
        rtl::TZipFile::RegisterCompressionHandler(rtl::zcStored, storedWriter, storedReader);
        rtl::TZipFile::RegisterCompressionHandler(rtl::zcDeflate, deflateWriter, deflateReader);
    }
};
// A namespace-scope object, so its constructor runs during static initialization.
const THandlerRegistration Registration;

} // namespace
