// Traditional PKWARE encryption (APPNOTE 6.1) for the zip container. Loading this unit
// replaces, for the whole process, the container's handlers of methods 0 and 8 with ones that
// encrypt when the zip is a TEncryptedZipFile with a password and decrypt encrypted entries
// read through a TEncryptedZipFile; for everything else they do what the platform's do.
//
// An entry is encrypted as a stream: its CRC-32 (the encryption header's check byte) is taken
// in a first pass over the source, so nothing proportional to the entry is held in memory.
// Entries of 1 MiB and more are deflated and summed on every core (rtl/ParallelDeflate.h);
// the encryption itself runs on the writing thread, behind the compressor. An entry handed
// over in pieces (TZipFile::BeginEntry) has no source to take a first pass over: it is
// deflated at its final place and encrypted there once its CRC-32 is known (the encryption
// keeps the length), so it is written in the same form as any other.
#pragma once

#include "rtl/Classes.h"
#include "rtl/ParallelDeflate.h"
#include "rtl/Zip.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EZipPasswordException : public rtl::EZipException {
public:
    using rtl::EZipException::EZipException;
};
class EZipNoPassword : public EZipPasswordException {
public:
    EZipNoPassword();
};
class EZipInvalidPassword : public EZipPasswordException {
public:
    EZipInvalidPassword();
};
class EZipInvalidOperation : public rtl::EZipException {
public:
    EZipInvalidOperation();
};

class TEncryptedZipFile : public rtl::TZipFile {
public:
    // An empty password writes entries without encryption.
    explicit TEncryptedZipFile(const std::string &password = "");

    const std::string &Password() const { return FPassword; }
    void SetPassword(const std::string &password) { FPassword = password; }

    // True when zipFile is a TEncryptedZipFile whose password is not empty.
    static bool HasPassword(const rtl::TZipFile *zipFile);

    // Asked between two pieces of the encryption of an entry handed over in pieces; true
    // gives that entry up (EZipException).
    std::function<bool()> GiveUp;

private:
    std::string FPassword;
};

namespace crypt_detail {
constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}
inline constexpr std::array<std::uint32_t, 256> CrcTable = makeCrcTable();
} // namespace crypt_detail

// The three keys of the scheme; inline because every byte of an entry passes through them.
class TCryptor : public rtl::TObject {
public:
    std::string ClassName() const override { return "TCryptor"; }

    // Keys from the password's bytes in the ANSI code page (Windows-1252).
    void InitKeys(const std::string &password);

    void DecryptByte(std::uint8_t &value)
    {
        value ^= KeyStreamByte();
        UpdateKeys(value);
    }
    void EncryptByte(std::uint8_t &value)
    {
        const std::uint8_t k = KeyStreamByte();
        UpdateKeys(value);
        value ^= k;
    }

    // The same over a whole buffer, with the keys kept in registers (a byte pointer may alias
    // the keys, so the per-byte forms reload them every time).
    void EncryptBuffer(std::uint8_t *data, std::size_t count);
    void DecryptBuffer(std::uint8_t *data, std::size_t count);

private:
    static std::uint64_t Crc32Step(std::uint64_t key, std::uint8_t b)
    {
        return crypt_detail::CrcTable[(key ^ b) & 0xFF] ^ (key >> 8);
    }
    void UpdateKeys(std::uint8_t plain)
    {
        FKey[0] = Crc32Step(FKey[0], plain);
        FKey[1] = ((FKey[1] + (FKey[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF;
        FKey[2] = Crc32Step(FKey[2], static_cast<std::uint8_t>(FKey[1] >> 24));
    }
    std::uint8_t KeyStreamByte() const
    {
        const std::uint64_t t = (FKey[2] | 2) & 0xFFFF;
        return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
    }

    std::uint64_t FKey[3] = {0x12345678, 0x23456789, 0x34567890};
};

// Base of the two crypt streams over an entry's bytes in the archive. The constructor of
// each derived class ends by running ProcessHeader (a base constructor cannot reach it).
class TCryptStream : public rtl::TStream {
public:
    // Raises EZipNoPassword for an empty password.
    TCryptStream(rtl::TStream &stream, const rtl::TZipHeader &zipHeader, const std::string &password);
    ~TCryptStream() override;

    std::int64_t Read(void *buffer, std::int64_t count) override;         // EZipInvalidOperation
    std::int64_t Write(const void *buffer, std::int64_t count) override;  // EZipInvalidOperation
    std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override; // position query only

protected:
    virtual void ProcessHeader() = 0;
    void ResetKeys();

    std::unique_ptr<TCryptor> FCryptor;
    std::string FPassword;
    rtl::TStream &FStream;           // the archive, not owned
    std::int64_t FStreamStartPos = 0; // where the 12-byte encryption header begins
    std::int64_t FStreamSize = 0;     // encrypted data after the header
    rtl::TZipHeader FZipHeader;
};

// Reads and decrypts one entry's data; checks the encryption header on creation.
class TDecryptStream : public TCryptStream {
public:
    TDecryptStream(rtl::TStream &stream, const rtl::TZipHeader &zipHeader, const std::string &password);

    // Reads at most up to the end of the entry's data.
    std::int64_t Read(void *buffer, std::int64_t count) override;
    // Positions are the archive's: a query answers without moving, a later target is reached
    // by reading, an earlier one by Rewind and reading again.
    std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;

protected:
    // Raises EZipInvalidPassword when the header's check byte does not match.
    void ProcessHeader() override;

private:
    void Rewind();
    void SkipForward(std::int64_t count);
    std::int64_t DataStart() const { return FStreamStartPos + 12; }

    std::int64_t FConsumed = 0; // bytes of data after the header read so far
};

// Encrypts what is written into it onto the archive; writes the encryption header on creation.
class TEncryptStream : public TCryptStream {
public:
    TEncryptStream(rtl::TStream &stream, const rtl::TZipHeader &zipHeader, const std::string &password);

    // Encrypts a copy, never the caller's buffer.
    std::int64_t Write(const void *buffer, std::int64_t count) override;

protected:
    void ProcessHeader() override;

private:
    std::vector<std::uint8_t> FBuffer;
};

// The stream that the container writes an encrypted entry's plain data into. Its creation
// marks the working header encrypted, puts the source's CRC-32 into it (first pass over the
// source) and writes the encryption header; written data goes straight through deflate (method
// 8) and the encryptor to the archive. Finish() ends the deflate stream and checks that the
// data written was the data of the first pass. For an entry handed over in pieces (inPieces)
// the header's room is kept and the data deflated unencrypted; Finish() then writes the header
// from the CRC-32 of what was written and encrypts the data in place (the archive is read back,
// so it must be readable), asking giveUp between two pieces.
class TEncryptedStream : public rtl::TCrcSummingStream {
public:
    TEncryptedStream(rtl::TStream &target, rtl::TZipHeader *zipHeader, const std::string &password,
                     rtl::TStream &source, bool inPieces = false, std::function<bool()> giveUp = {});
    ~TEncryptedStream() override;

    std::int64_t Read(void *buffer, std::int64_t count) override; // EZipInvalidOperation
    std::int64_t Write(const void *buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override; // position query only
    void Finish() override;
    // Summed by the parallel compressor's workers when there is one.
    bool SumsCrc32() const override { return FParallel != nullptr; }
    std::uint32_t Crc32() const override { return FCrc; }

private:
    void EncryptInPlace();

    std::string FPassword;
    rtl::TStream &FTarget;
    rtl::TZipHeader *FZipHeader;
    std::unique_ptr<TEncryptStream> FEncryptor;
    std::unique_ptr<rtl::TStream> FCompressor;
    rtl::TParallelDeflateStream *FParallel = nullptr; // FCompressor when it runs on every core
    std::uint32_t FCrc = 0;
    std::uint64_t FWritten = 0;
    bool FInPieces = false;
    std::int64_t FHeaderPos = 0; // where the encryption header goes
    std::function<bool()> FGiveUp;
};

// A deflate stream whose size is unknown (-1), so that a copy into it never tries to size it.
class TExtZCompressionStream : public rtl::TZCompressionStream {
public:
    using rtl::TZCompressionStream::TZCompressionStream;
    std::int64_t GetSize() override { return -1; }
};
