// Traditional zip encryption checked against unzip, 7z and Python in both directions, the
// exact failure texts, the handlers' plain behaviour for other zips, and a 4.5 GiB entry
// that must stream through ZIP64 in bounded memory.
#include "uEncryptedZipFile.h"

#include "support/MixedData.h"
#include "support/Sandbox.h"
#include "support/ZipHeaderRule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace rtl;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

const std::string Clave = "Clave.2025";

// Reads n bytes of b starting at off as a little-endian unsigned value, placing byte i at bit 8*i;
// for example the bytes 0x50 0x4B give 0x4B50. The caller must keep off+n within b.
std::uint64_t le(const std::string &b, std::size_t off, int n)
{
    std::uint64_t v = 0;
    // Each char goes through unsigned char first, so a byte of 0x80 or more adds its own eight
    // bits and is not sign-extended across the higher bits.
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
    return v;
}

// What the local header of an entry says, and the 12 bytes that follow its name and extra.
struct LocalView {
    std::uint16_t flag;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t uncompressed;
    std::size_t dataStart;
    std::string encryptionHeader;
};

// Decodes the local header at off using the fixed offsets of the zip format: flag at 6, CRC-32 at
// 14, sizes at 18 and 22, name and extra lengths at 26 and 28. The fixed part is 30 bytes long.
LocalView localAt(const std::string &zip, std::size_t off)
{
    LocalView v{};
    v.flag = static_cast<std::uint16_t>(le(zip, off + 6, 2));
    v.crc = static_cast<std::uint32_t>(le(zip, off + 14, 4));
    v.compressed = static_cast<std::uint32_t>(le(zip, off + 18, 4));
    v.uncompressed = static_cast<std::uint32_t>(le(zip, off + 22, 4));
    // Entry data begins after the 30 fixed bytes, the name and the extra field. A name of 11 bytes
    // with no extra field at offset 0 gives a dataStart of 41.
    v.dataStart = off + 30 + le(zip, off + 26, 2) + le(zip, off + 28, 2);
    v.encryptionHeader = zip.substr(v.dataStart, 12);
    return v;
}

// The twelfth byte of the encryption header decrypted under a password.
std::uint8_t checkByteUnder(const std::string &encryptionHeader, const std::string &password)
{
    TCryptor c;
    c.InitKeys(password);
    std::uint8_t b = 0;
    for (char ch : encryptionHeader) {
        b = static_cast<std::uint8_t>(ch);
        c.DecryptByte(b);
    }
    return b;
}

// Writes a new archive holding one entry taken from memory. Close finishes the archive, and an
// empty password gives an unencrypted entry, as the empty-password test shows.
void zipOne(const std::string &zipPath, const std::string &password, const std::string &name, const std::string &data,
            TZipCompression method)
{
    TEncryptedZipFile zip(password);
    zip.Open(zipPath, zmWrite);
    TMemoryStream s(data);
    zip.Add(s, name, method);
    zip.Close();
}

// Opens the archive for reading and returns one entry by name. Any exception from Read reaches the
// caller, and the password tests rely on that.
std::string readWith(const std::string &zipPath, const std::string &password, const std::string &name)
{
    TEncryptedZipFile zip(password);
    zip.Open(zipPath, zmRead);
    std::string bytes;
    zip.Read(name, bytes);
    return bytes;
}

// The tests build every file below the sandbox directory path that this fixture inherits.
class EncryptedZipTest : public SandboxedTest {};

} // namespace

// Both archives get the same two entries, one plain and one encrypted, so that CRC and sizes can
// be compared entry by entry.
TEST_F(EncryptedZipTest, EncryptedEntriesOpenInEveryToolWithThePassword)
{
    const std::string zipPath = sandbox + "/cifrado.zip";
    const std::string plainPath = sandbox + "/plano.zip";
    const std::string backup = sandbox + "/EMPRESA.20250131.221500.FBK";
    // The size is 3145733 bytes, the file_size that the Python listing below must report for this
    // entry.
    WriteFile(backup, testing_support::MixedData(3 * 1048576 + 5, 1)); // more than one copy buffer
    const std::string small = testing_support::MixedData(200000, 2);
    for (const char *path : {zipPath.c_str(), plainPath.c_str()}) {
        // The entry goes to the encrypted archive only when path is the encrypted one; the other
        // archive gets an empty password and so stays plain.
        TEncryptedZipFile zip(path == zipPath ? Clave : "");
        zip.Open(path, zmWrite);
        // An empty entry name makes the entry take the backup file's own name, which is the name
        // the Python listing expects.
        zip.Add(backup, "", zcDeflate); // as the backup's compression step adds it
        TMemoryStream s(small);
        zip.Add(s, "pequeno.bin", zcStored);
        zip.Close();
    }

    std::string out;
    EXPECT_EQ(testing_support::Run("unzip -P " + Clave + " -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(testing_support::Run("7z t -p" + Clave + " '" + zipPath + "' 2>&1", &out), 0) << out;
    // testzip decrypts and checks every entry. The listing prints flag bits, method and size: 1
    // means encrypted with no data descriptor, 8 means deflate and 0 means stored.
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + zipPath + "')\n"
                     "z.setpassword(b'" + Clave + "')\n"
                     "assert z.testzip() is None\n"
                     "for i in z.infolist(): print(i.filename, i.flag_bits, i.compress_type, i.file_size)\n",
                     &out),
              0)
        << out;
    EXPECT_EQ(out, "EMPRESA.20250131.221500.FBK 1 8 3145733\npequeno.bin 1 0 200000\n");

    const std::string bytes = ReadFile(zipPath);
    TZipFile plain, encrypted;
    plain.Open(plainPath, zmRead);
    encrypted.Open(zipPath, zmRead);
    // Entry i is the same file in both archives, so the central record of the encrypted archive is
    // checked against its local header and against the plain twin.
    for (int i = 0; i < 2; ++i) {
        const TZipHeader &c = encrypted.FileInfo(i);
        const LocalView l = localAt(bytes, c.LocalHeaderOffset);
        // The mask 0x0009 keeps bit 0 (encrypted) and bit 3 (data descriptor). A result of 1 means
        // the CRC and sizes must be in the local header itself.
        EXPECT_EQ(c.Flag & 0x0009, 1) << "encrypted, no data descriptor";
        EXPECT_EQ(l.flag, c.Flag);
        EXPECT_EQ(l.crc, c.CRC32);
        EXPECT_EQ(l.compressed, c.CompressedSize);
        EXPECT_EQ(l.uncompressed, c.UncompressedSize);
        EXPECT_EQ(c.CRC32, plain.FileInfo(i).CRC32);
        // Only the 12-byte encryption header is added. The compressed payload has the same length
        // with or without a password.
        EXPECT_EQ(c.CompressedSize, plain.FileInfo(i).CompressedSize + 12) << "payload plus the 12-byte header";
        // When there is no data descriptor, readers compare the last decrypted header byte with
        // the CRC-32's high byte, so the writer must key it that way.
        EXPECT_EQ(checkByteUnder(l.encryptionHeader, Clave), c.CRC32 >> 24);
    }
    EXPECT_EQ(readWith(zipPath, Clave, "EMPRESA.20250131.221500.FBK"), ReadFile(backup));
    EXPECT_EQ(readWith(zipPath, Clave, "pequeno.bin"), small);
}

// Zipping the same data twice must give a different 12-byte header each time, while the CRC and
// sizes stay the same. Opening in zmWrite replaces the archive instead of adding to it.
TEST_F(EncryptedZipTest, SameFileTwiceGivesNewHeaderSameCrcAndReplacesTheZip)
{
    const std::string zipPath = sandbox + "/dos.zip";
    const std::string data = testing_support::MixedData(50000, 3);
    zipOne(zipPath, Clave, "copia.fbk", data, zcDeflate);
    const std::string first = ReadFile(zipPath);
    zipOne(zipPath, Clave, "copia.fbk", data, zcDeflate); // zmWrite replaces the file
    const std::string second = ReadFile(zipPath);
    // Equal sizes show that only the content of the header changed, not the layout.
    ASSERT_EQ(first.size(), second.size());
    const LocalView a = localAt(first, 0), b = localAt(second, 0);
    EXPECT_EQ(a.crc, b.crc);
    EXPECT_EQ(a.uncompressed, b.uncompressed);
    EXPECT_NE(a.encryptionHeader, b.encryptionHeader);
    EXPECT_EQ(readWith(zipPath, Clave, "copia.fbk"), data);
}

// The CRC-32 of no data is 0, so the check byte must be 0. A stored entry is just the 12 header
// bytes; a deflated one adds a 2-byte empty stream, for 14.
TEST_F(EncryptedZipTest, EmptyFileHasCrcZeroAndOnlyTheHeader)
{
    for (const auto &[method, compressed] : {std::pair{zcStored, 12u}, std::pair{zcDeflate, 14u}}) {
        // The method number goes into the file name so that each variant gets its own archive.
        const std::string zipPath = sandbox + "/vacio" + std::to_string(method) + ".zip";
        zipOne(zipPath, Clave, "vacio.fbk", "", method);
        const LocalView l = localAt(ReadFile(zipPath), 0);
        EXPECT_EQ(l.crc, 0u);
        EXPECT_EQ(l.compressed, compressed) << "12 bytes plus an empty raw deflate stream of 2";
        EXPECT_EQ(checkByteUnder(l.encryptionHeader, Clave), 0);
        std::string out;
        EXPECT_EQ(testing_support::Run("unzip -P " + Clave + " -tq '" + zipPath + "' 2>&1", &out), 0) << out;
        EXPECT_EQ(readWith(zipPath, Clave, "vacio.fbk"), "");
    }
}

// With no password, flag bit 0 stays clear. Any password then reads the entry, since there is
// nothing to decrypt.
TEST_F(EncryptedZipTest, EmptyPasswordWritesAnOrdinaryZip)
{
    const std::string zipPath = sandbox + "/abierto.zip";
    const std::string data = testing_support::MixedData(40000, 4);
    zipOne(zipPath, "", "abierto.fbk", data, zcDeflate);
    const LocalView l = localAt(ReadFile(zipPath), 0);
    EXPECT_EQ(l.flag & 1, 0);
    std::string out;
    EXPECT_EQ(testing_support::Run("unzip -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(readWith(zipPath, "", "abierto.fbk"), data);
    EXPECT_EQ(readWith(zipPath, "otra", "abierto.fbk"), data); // nothing to decrypt
}

TEST_F(EncryptedZipTest, WrongOrEmptyPasswordIsRefused)
{
    const std::string zipPath = sandbox + "/clave.zip";
    const std::string data = testing_support::MixedData(30000, 5);
    for (const TZipCompression method : {zcStored, zcDeflate}) {
        // The archive is rewritten for each method, so each loop pass checks a fresh header.
        zipOne(zipPath, Clave, "datos", data, method);
        try {
            // An empty password on an encrypted entry must fail with its own exception type,
            // before any check byte is looked at.
            readWith(zipPath, "", "datos");
            ADD_FAILURE() << "an empty password read an encrypted entry";
        } catch (const EZipNoPassword &e) {
            EXPECT_STREQ(e.what(), "no password");
        }
        // A wrong password passes the one-byte check once in 256: then the data is garbage
        // and the CRC or the inflater catches it.
        const LocalView l = localAt(ReadFile(zipPath), 0);
        int refused = 0;
        // Twenty fixed wrong passwords are tried against this run's random header. Those whose
        // check byte differs must give the exact invalid-password error; the rare one that matches
        // only has to end in some library exception.
        for (int i = 0; i < 20; ++i) {
            const std::string wrong = "mala" + std::to_string(i);
            if (checkByteUnder(l.encryptionHeader, wrong) != l.crc >> 24) {
                ++refused;
                try {
                    readWith(zipPath, wrong, "datos");
                    ADD_FAILURE() << wrong << " was accepted";
                } catch (const EZipInvalidPassword &e) {
                    EXPECT_STREQ(e.what(), "invalid password");
                }
            } else {
                EXPECT_THROW(readWith(zipPath, wrong, "datos"), rtl::Exception) << wrong;
            }
        }
        // At least one of the twenty must take the refusal path. All twenty matching by chance
        // would need twenty one-in-256 events together.
        EXPECT_GT(refused, 0);
    }
}

TEST_F(EncryptedZipTest, ArchivesOfOtherToolsOpenWithThePassword)
{
    const std::string src = sandbox + "/src";
    WriteFile(src + "/a.fbk", testing_support::MixedData(120000, 6));
    WriteFile(src + "/b.txt", "pocos bytes");
    // zip -P puts the CRC in data descriptors and checks against the time instead.
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"zip", "cd '" + src + "' && zip -q -P " + Clave + " ../o.zip a.fbk b.txt"},
        {"7z", "cd '" + src + "' && 7z a -tzip -mem=ZipCrypto -p" + Clave + " ../o.zip a.fbk b.txt >/dev/null"},
        {"7z-stored", "cd '" + src + "' && 7z a -tzip -mx=0 -mem=ZipCrypto -p" + Clave + " ../o.zip a.fbk b.txt >/dev/null"},
    };
    for (const auto &[tool, command] : tools) {
        // The old archive is removed first, because both zip and 7z a would otherwise update the
        // existing file.
        std::filesystem::remove(sandbox + "/o.zip");
        std::string out;
        // The -mx=0 command writes stored entries; the other two write deflated ones. The reader
        // must handle both, and also the descriptor-and-time check that zip uses.
        ASSERT_EQ(testing_support::Run(command + " 2>&1", &out), 0) << tool << ": " << out;
        for (const char *name : {"a.fbk", "b.txt"}) {
            EXPECT_EQ(readWith(sandbox + "/o.zip", Clave, name), ReadFile(src + "/" + name)) << tool << " " << name;
        }
    }
}

// A non-ASCII password must be keyed on its ANSI code-page bytes. Python encodes it as cp1252, and
// unzip gets the same bytes written as octal escapes through printf.
TEST_F(EncryptedZipTest, PasswordOutsideAsciiIsKeyedInTheAnsiCodePage)
{
    const std::string zipPath = sandbox + "/acento.zip";
    const std::string password = "Contraseña€";
    const std::string data = testing_support::MixedData(20000, 7);
    zipOne(zipPath, password, "datos", data, zcDeflate);
    std::string out;
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + zipPath + "')\n"
                     "print(len(z.read('datos', pwd='Contraseña€'.encode('cp1252'))))\n",
                     &out),
              0)
        << out;
    EXPECT_EQ(out, "20000\n");
    EXPECT_EQ(testing_support::Run("unzip -P \"$(printf 'Contrase\\361a\\200')\" -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    // Reading back with the program's own string shows that the reader converts the password the
    // same way the writer does.
    EXPECT_EQ(readWith(zipPath, password, "datos"), data);
}

TEST_F(EncryptedZipTest, OtherZipObjectsBehaveAsThePlatformsOwn)
{
    // An Office document in the same process: read by a plain container and by an encrypted
    // one alike; a plain container writes plain zips.
    const std::string docx = sandbox + "/informe.docx";
    std::string out;
    // Builds an ordinary deflated archive in Python. An entry made from a bare ZipInfo uses
    // Python's default method, stored, so both methods are present.
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + docx + "', 'w', zipfile.ZIP_DEFLATED)\n"
                     "z.writestr('[Content_Types].xml', '<Types/>')\n"
                     "z.writestr('docProps/core.xml', '<dc:title>Ventas</dc:title>')\n"
                     "z.writestr(zipfile.ZipInfo('mimetype'), 'application/x')\n"
                     "z.close()\n",
                     &out),
              0)
        << out;
    // Plain entries must read the same through the encrypted class, whatever password it holds, as
    // through the plain class.
    for (const char *password : {"", "Clave"}) {
        TEncryptedZipFile enc(password);
        TZipFile plainZip;
        // The cast gives both pointers one type for the initializer list, so the same calls run
        // through the base interface.
        for (TZipFile *zip : {static_cast<TZipFile *>(&enc), &plainZip}) {
            zip->Open(docx, zmRead);
            std::string bytes;
            // The name in capitals still finds docProps/core.xml, so lookup by name ignores case.
            zip->Read("DOCPROPS/CORE.XML", bytes);
            EXPECT_EQ(bytes, "<dc:title>Ventas</dc:title>");
            zip->Read("mimetype", bytes);
            EXPECT_EQ(bytes, "application/x");
            zip->Close();
        }
    }
    const std::string plainPath = sandbox + "/plano.zip";
    {
        TZipFile zip;
        zip.Open(plainPath, zmWrite);
        TMemoryStream s(std::string("texto"));
        zip.Add(s, "t.txt");
        zip.Close();
    }
    // The plain class never sets the encryption bit on entries it writes.
    EXPECT_EQ(localAt(ReadFile(plainPath), 0).flag & 1, 0);

    // An encrypted entry through a plain container: stored comes back still encrypted, its
    // header first; deflated fails.
    const std::string zipPath = sandbox + "/cifrado.zip";
    const std::string data = testing_support::MixedData(5000, 8);
    {
        TEncryptedZipFile zip(Clave);
        zip.Open(zipPath, zmWrite);
        TMemoryStream a(data), b(data);
        zip.Add(a, "guardado", zcStored);
        zip.Add(b, "comprimido", zcDeflate);
        zip.Close();
    }
    TZipFile zip;
    zip.Open(zipPath, zmRead);
    std::unique_ptr<TStream> stream;
    TZipHeader header;
    // This overload hands back the entry's data stream without decrypting it. For a stored
    // encrypted entry that is the 12-byte header followed by the ciphertext.
    zip.Read("guardado", stream, header);
    // The buffer is 20 bytes larger than expected, so any extra bytes would show. The resize keeps
    // only what Read returned.
    std::string raw(data.size() + 20, '\0');
    raw.resize(static_cast<std::size_t>(stream->Read(raw.data(), static_cast<std::int64_t>(raw.size()))));
    EXPECT_EQ(raw, ReadFile(zipPath).substr(localAt(ReadFile(zipPath), 0).dataStart, data.size() + 12));
    std::string bytes;
    // Reading into a string checks the CRC, which the still-encrypted bytes cannot match.
    EXPECT_THROW(zip.Read("guardado", bytes), EZipCRCException);
    // Deflated ciphertext may fail in the inflater or in the CRC check, so only the common base
    // exception is required.
    EXPECT_THROW(zip.Read("comprimido", bytes), rtl::Exception);
}

TEST_F(EncryptedZipTest, CryptStreamsRefuseTheWrongDirection)
{
    const std::string data = testing_support::MixedData(200000, 9);
    // The archive is kept in memory so that the streams below can be placed at exact offsets
    // within it.
    TMemoryStream archive;
    {
        TEncryptedZipFile zip(Clave);
        zip.Open(&archive, zmWrite);
        TMemoryStream s(data);
        zip.Add(s, "d", zcStored);
        zip.Close();
    }
    TEncryptedZipFile zip(Clave);
    zip.Open(&archive, zmRead);
    const TZipHeader header = zip.FileInfo(0);
    // The data starts after the 30-byte fixed header and the one-byte name "d", with no extra
    // field.
    const std::int64_t start = 30 + 1;
    auto expectInvalid = [](auto &&call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const EZipInvalidOperation &e) {
            EXPECT_STREQ(e.what(), "Invalid Stream operation!");
        }
    };

    archive.Seek(start, soBeginning);
    // The stream is built at the entry's start. It reads and decrypts the 12 header bytes at once,
    // so it then reports start + 12.
    TDecryptStream dec(archive, header, Clave);
    char c = 0;
    expectInvalid([&] { dec.Write(&c, 1); });
    // Forward by skipping, backward by rewinding; positions are the archive's.
    EXPECT_EQ(dec.Seek(0, soCurrent), start + 12);
    // A forward seek is done by decrypting and skipping ahead. The backward one that follows
    // rewinds to the entry and decrypts again. Both use archive positions.
    EXPECT_EQ(dec.Seek(start + 12 + 150000, soBeginning), start + 12 + 150000);
    std::string piece(100, '\0');
    dec.ReadBuffer(piece.data(), 100);
    EXPECT_EQ(piece, data.substr(150000, 100));
    dec.Seek(start + 12 + 7, soBeginning);
    dec.ReadBuffer(piece.data(), 100);
    EXPECT_EQ(piece, data.substr(7, 100));
    // soEnd means the end of this entry's data, not the end of the archive, and a Read there
    // returns 0.
    EXPECT_EQ(dec.Seek(0, soEnd), start + 12 + static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(dec.Read(piece.data(), 100), 0) << "bounded by the entry";

    TMemoryStream sink;
    // Constructing the stream writes the 12-byte header to the sink, which is why its position is
    // 12. It refuses Read and absolute seeks, and an empty password makes the constructor throw.
    TEncryptStream enc(sink, header, Clave);
    expectInvalid([&] { enc.Read(&c, 1); });
    expectInvalid([&] { enc.Seek(5, soBeginning); });
    EXPECT_EQ(enc.Seek(0, soCurrent), 12);
    EXPECT_THROW(TEncryptStream(sink, header, ""), EZipNoPassword);
}

TEST_F(EncryptedZipTest, SourceThatChangesBetweenPassesIsAnError)
{
    // The CRC of the first pass goes into the encryption header; different data in the
    // second pass would make an entry that no password opens.
    class Shifting : public TMemoryStream {
    public:
        using TMemoryStream::TMemoryStream;
        std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
        {
            // changed makes the change happen only once, so only the second pass differs from the
            // first.
            if (origin == soBeginning && offset == 0 && !changed) {
                changed = true;
                // The rewind comes before the write so that 'X' lands at byte 0. The requested
                // seek is still carried out afterwards.
                TMemoryStream::Seek(0, soBeginning);
                const char x = 'X';
                Write(&x, 1);
            }
            return TMemoryStream::Seek(offset, origin);
        }
        bool changed = false;
    };
    TMemoryStream archive;
    TEncryptedZipFile zip(Clave);
    zip.Open(&archive, zmWrite);
    Shifting source(testing_support::MixedData(1000, 10));
    try {
        zip.Add(source, "cambia", zcDeflate);
        ADD_FAILURE() << "a changing source was zipped";
    } catch (const EZipException &e) {
        // The message must name the entry given to Add.
        EXPECT_STREQ(e.what(), "'cambia' changed while it was being zipped");
    }
}

TEST_F(EncryptedZipTest, EntryBeyond4GiBStreamsThroughZip64InBoundedMemory)
{
    // A sparse 4.5 GiB backup with a little data at both ends: written with a password as the
    // backup's compression step writes it, checked by unzip and Python, read back by us.
    const std::string backup = sandbox + "/GRANDE.20250131.221500.FBK";
    // 4 GiB plus 512 MiB is 4831838208 bytes. That is past the 32-bit size limit, so ZIP64 records
    // are required.
    const std::uint64_t size = 4ULL * 1024 * 1024 * 1024 + 512ULL * 1024 * 1024;
    {
        TFileStream f(backup, fmCreate);
        // SetSize gives the file its full length; only the first 6 and last 3 bytes are written
        // explicitly.
        f.SetSize(static_cast<std::int64_t>(size));
        f.WriteBuffer("INICIO", 6);
        f.Seek(-3, soEnd);
        f.WriteBuffer("FIN", 3);
    }
    const std::string zipPath = sandbox + "/GRANDE.20250131.221500.zip";
    {
        TEncryptedZipFile zip(Clave);
        zip.Open(zipPath, zmWrite);
        zip.Add(backup, "", zcDeflate);
        zip.Close();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak resident size of the whole process, in KiB, so the whole test so far
    // must stay under 64 MiB.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident KiB while zipping 4.5 GiB";

    std::string out;
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "i = zipfile.ZipFile('" + zipPath + "').infolist()[0]\n"
                     "print(i.file_size, i.flag_bits & 9, i.extract_version)\n",
                     &out),
              0)
        << out;
    // flag_bits & 9 equal to 1 means encrypted with no data descriptor. An extract version of 45
    // is the one the zip format ties to ZIP64.
    EXPECT_EQ(out, std::to_string(size) + " 1 45\n");
    EXPECT_EQ(testing_support::Run("unzip -P " + Clave + " -tq '" + zipPath + "' 2>&1", &out), 0) << out;

    // Read back through a sink that keeps only both ends; Read checks size and CRC.
    class Ends : public TStream {
    public:
        // The sink is never read from. It only keeps the first and last bytes and a running total
        // of what it was given.
        std::int64_t Read(void *, std::int64_t) override { return 0; }
        std::int64_t Write(const void *buffer, std::int64_t count) override
        {
            const auto *p = static_cast<const char *>(buffer);
            // head takes up to 6 bytes from a write while it holds fewer than 6, which catches the
            // file's opening marker.
            if (head.size() < 6) head.append(p, std::min<std::int64_t>(count, 6));
            // Each write adds at most its own last 3 bytes, then tail is cut back to 3. This works
            // even when writes are shorter than 3 bytes.
            tail.append(p + std::max<std::int64_t>(0, count - 3), p + count);
            if (tail.size() > 3) tail.erase(0, tail.size() - 3);
            total += static_cast<std::uint64_t>(count);
            return count;
        }
        // Every seek answers with the byte count written so far, so a position query sees the sink
        // as its current end.
        std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(total); }
        std::string head, tail;
        std::uint64_t total = 0;
    } ends;
    TEncryptedZipFile zip(Clave);
    zip.Open(zipPath, zmRead);
    // Entries can also be read by index. Read checks the size and CRC while streaming, so the only
    // checks left are the total and both ends.
    zip.Read(0, ends);
    EXPECT_EQ(ends.total, size);
    EXPECT_EQ(ends.head, "INICIO");
    EXPECT_EQ(ends.tail, "FIN");
}

TEST_F(EncryptedZipTest, EntriesHandedOverInPiecesHaveTheFormOfAnyOther)
{
    // As the zip of a backup that the server is still writing: pieces of uneven sizes, the
    // size unknown until the end. Small (one stream) and large (parallel) entries, with and
    // without a password, under a classic and a ZIP64 local header. No data descriptor: the
    // CRC-32 and sizes are in the local header, and the check byte is the CRC-32's.
    struct Caso {
        // expected is the size passed to BeginEntry, not the true size. By the case names, 0 gives
        // one stream, a few MiB gives parallel deflate, and more than 4 GiB forces a ZIP64 local
        // header even for small data.
        const char *nombre;
        std::string password;
        std::size_t size;
        std::int64_t expected;
    };
    const std::vector<Caso> casos = {
        {"password, parallel", Clave, 3 * 1048576 + 7, 3 * 1048576},
        {"password, one stream", Clave, 300001, 0},
        {"password, ZIP64 header", Clave, 2 * 1048576 + 1, 5LL << 30},
        {"no password, parallel", "", 3 * 1048576 + 7, 3 * 1048576},
    };
    const std::time_t modified = 1738358100; // 2025-01-31 21:15:00 UTC
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        const std::string data = testing_support::MixedData(c.size, 11);
        const std::string zipPath = sandbox + "/trozos.zip";
        {
            TEncryptedZipFile zip(c.password);
            zip.Open(zipPath, zmWrite);
            zip.BeginEntry("EMPRESA.FBK", zcDeflate, modified, S_IFREG | 0660, c.expected);
            // piece runs 1, 4, 13, 40 and so on; it may wrap, being unsigned. Pieces are piece %
            // 400000 + 1 bytes: 2, 5, 14, 41, and so on, each from 1 to 400000 bytes and cut to
            // what remains.
            for (std::size_t at = 0, piece = 1; at < data.size(); piece = piece * 3 + 1) {
                const std::size_t n = std::min(piece % 400000 + 1, data.size() - at);
                zip.WriteEntry(data.data() + at, static_cast<std::int64_t>(n));
                at += n;
            }
            zip.EndEntry();
            zip.Close();
        }
        std::string out;
        // unzip, 7z and Python get a dummy password when there is none; an unencrypted entry
        // ignores it.
        const std::string pass = c.password.empty() ? "x" : c.password;
        EXPECT_EQ(testing_support::Run("unzip -P " + pass + " -tq '" + zipPath + "' 2>&1", &out), 0) << out;
        EXPECT_EQ(testing_support::Run("7z t -p" + pass + " '" + zipPath + "' 2>&1", &out), 0) << out;
        ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                         "z = zipfile.ZipFile('" + zipPath + "')\n"
                         "i = z.infolist()[0]\n"
                         "d = z.read(i, pwd=b'" + pass + "')\n"
                         "print(i.flag_bits & 9, i.file_size, len(d), i.date_time[3:5])\n",
                         &out),
                  0)
            << out;
        const int flags = c.password.empty() ? 0 : 1;
        // DOS timestamps hold local time, so the expected hour comes from localtime and the
        // minutes must be 15.
        EXPECT_EQ(out, std::to_string(flags) + " " + std::to_string(c.size) + " " + std::to_string(c.size) + " " +
                           "(" + std::to_string(std::localtime(&modified)->tm_hour) + ", 15)\n");
        EXPECT_EQ(readWith(zipPath, c.password, "EMPRESA.FBK"), data);
        if (!c.password.empty()) EXPECT_EQ(testing_support::ZipHeaderRule(zipPath, c.password), "ok");

        // The local header holds the true values; the central directory follows the data.
        const std::string bytes = ReadFile(zipPath);
        TZipFile plain;
        plain.Open(zipPath, zmRead);
        const TZipHeader &h = plain.FileInfo(0);
        const LocalView l = localAt(bytes, 0);
        EXPECT_EQ(l.crc, h.CRC32);
        // For ZIP64 cases the local header's 32-bit size fields do not hold the true values, so
        // uncompressed is checked only for the classic header.
        const bool zip64 = c.expected > (4LL << 30);
        // The central directory signature 0x02014B50 must come right after the entry data, the
        // 12-byte header included. That proves no data descriptor sits between them.
        EXPECT_EQ(le(bytes, l.dataStart + h.CompressedSize, 4), 0x02014b50u);
        if (!zip64) EXPECT_EQ(l.uncompressed, c.size);
        // Even when the CRC is known only at the end, the check byte must still be the CRC's high
        // byte, not a time value.
        if (!c.password.empty()) EXPECT_EQ(checkByteUnder(l.encryptionHeader, c.password), h.CRC32 >> 24);
    }

    // An entry given up during its encryption (a stop of the service) raises and is no part
    // of the archive.
    const std::string zipPath = sandbox + "/dejada.zip";
    TEncryptedZipFile zip(Clave);
    int preguntas = 0;
    // GiveUp answers false on the first query and true on every later one, so the entry is
    // abandoned partway through encryption.
    zip.GiveUp = [&] { return ++preguntas > 1; };
    zip.Open(zipPath, zmWrite);
    zip.BeginEntry("EMPRESA.FBK", zcDeflate, modified, S_IFREG | 0660, 0);
    // 8 MiB deflates into several pieces, so GiveUp is asked more than once. EndEntry must raise
    // on the second query, making exactly two queries.
    const std::string data = testing_support::MixedData(8 * 1048576, 3); // several pieces once deflated
    zip.WriteEntry(data.data(), static_cast<std::int64_t>(data.size()));
    EXPECT_THROW(zip.EndEntry(), EZipException);
    EXPECT_EQ(preguntas, 2);
}
