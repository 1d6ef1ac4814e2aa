// The zip container against the tools people open backups with (unzip, 7z, Python's zipfile),
// in both directions, plus damaged archives, ZIP64 limits and unsafe entry names.
#include "rtl/Zip.h"

#include "support/MixedData.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace rtl;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// One entry to write: its name in the archive, its bytes and the compression method chosen for it.
struct Entry {
    std::string name;
    std::string data;
    TZipCompression method;
};

// Creates or overwrites the archive at path, adds the entries in order from memory and closes it
// so the central directory is written.
void writeZip(const std::string &path, const std::vector<Entry> &entries)
{
    TZipFile zip;
    zip.Open(path, zmWrite);
    for (const Entry &e : entries) {
        TMemoryStream s(e.data);
        zip.Add(s, e.name, e.method);
    }
    zip.Close();
}

// Returns the named entry's bytes. The tests rely on Read throwing for a missing or damaged entry.
std::string readEntry(TZipFile &zip, const std::string &name)
{
    std::string bytes;
    zip.Read(name, bytes);
    return bytes;
}

class ZipTest : public SandboxedTest {};

} // namespace

TEST_F(ZipTest, WrittenArchiveIsPlainZipThatEveryToolReads)
{
    const std::vector<Entry> entries = {
        {"vacio.txt", "", zcStored},
        {"vacio.bin", "", zcDeflate},
        {"texto.txt", testing_support::MixedData(200000, 1), zcDeflate},
        {"aleatorio.bin", testing_support::MixedData(300000, 2), zcStored},
        {"grande.fbk", testing_support::MixedData(3 * 1048576 + 17, 3), zcDeflate}, // several copy buffers
        {"carpeta/sub/ñandú €.txt", "acentos áéí", zcDeflate},
    };
    const std::string zipPath = sandbox + "/a.zip";
    WriteFile(sandbox + "/disco.dat", testing_support::MixedData(100000, 4));
    {
        TZipFile zip;
        zip.Open(zipPath, zmWrite);
        for (const Entry &e : entries) {
            TMemoryStream s(e.data);
            zip.Add(s, e.name, e.method);
        }
        // The file path form names the entry after the file alone and uses deflate. The Python
        // listing below checks both.
        zip.Add(sandbox + "/disco.dat"); // name without folders, deflate
        zip.Close();
    }

    std::string out;
    EXPECT_EQ(testing_support::Run("unzip -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(testing_support::Run("7z t '" + zipPath + "' 2>&1", &out), 0) << out;
    // Python checks every CRC and shows what lies in the headers.
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + zipPath + "')\n"
                     "assert z.testzip() is None\n"
                     "for i in z.infolist():\n"
                     "    print(i.filename, i.file_size, i.compress_type, i.flag_bits, len(i.extra))\n",
                     &out),
              0)
        << out;
    // A compress_type of 0 means stored and 8 means deflate. Flag 2048 is the UTF-8 name bit, set
    // only for the entry whose name has non-ASCII characters. An extra length of 0 shows that no
    // ZIP64 or other extra fields were written.
    EXPECT_EQ(out, "vacio.txt 0 0 0 0\n"
                   "vacio.bin 0 8 0 0\n"
                   "texto.txt 200000 8 0 0\n"
                   "aleatorio.bin 300000 0 0 0\n"
                   "grande.fbk 3145745 8 0 0\n"
                   "carpeta/sub/ñandú €.txt 14 8 2048 0\n"
                   "disco.dat 100000 8 0 0\n");
    // "PK\x06\x06" is the signature of the ZIP64 end record, which must be absent while sizes and
    // counts fit 32 and 16 bits.
    EXPECT_EQ(ReadFile(zipPath).find("PK\x06\x06"), std::string::npos) << "no ZIP64 record below the limits";

    TZipFile zip;
    zip.Open(zipPath, zmRead);
    // Seven entries: the six from the table plus disco.dat.
    ASSERT_EQ(zip.FileCount(), 7);
    for (const Entry &e : entries) EXPECT_EQ(readEntry(zip, e.name), e.data) << e.name;
    EXPECT_EQ(readEntry(zip, "disco.dat"), ReadFile(sandbox + "/disco.dat"));
}

TEST_F(ZipTest, ReadsArchivesOfOtherTools)
{
    const std::string src = sandbox + "/src";
    WriteFile(src + "/uno.txt", testing_support::MixedData(150000, 5));
    WriteFile(src + "/dos/tres.bin", testing_support::MixedData(70000, 6));
    WriteFile(src + "/vacio", "");
    // Each command builds the same three files with a different writer, including stored and
    // deflated entries and an empty file.
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"zip", "cd '" + src + "' && zip -qr ../t.zip uno.txt dos/tres.bin vacio"},
        {"7z", "cd '" + src + "' && 7z a -tzip ../t.zip uno.txt dos/tres.bin vacio >/dev/null"},
        {"python", "cd '" + src + "' && /usr/bin/python3 -c \"import zipfile\n"
                   "z = zipfile.ZipFile('../t.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                   "z.write('uno.txt'); z.write('dos/tres.bin', compress_type=zipfile.ZIP_STORED); z.write('vacio')\""},
        // Written to a stream that cannot seek: sizes and CRC follow in data descriptors.
        {"python-stream", "cd '" + src + "' && /usr/bin/python3 -c \"import zipfile\n"
                          "class W:\n"
                          "    def __init__(s, f): s.f = f\n"
                          "    def write(s, b): return s.f.write(b)\n"
                          "    def flush(s): s.f.flush()\n"
                          "f = open('../t.zip', 'wb')\n"
                          "z = zipfile.ZipFile(W(f), 'w', zipfile.ZIP_DEFLATED)\n"
                          "for n in ['uno.txt', 'dos/tres.bin', 'vacio']: z.writestr(n, open(n, 'rb').read())\n"
                          "z.close(); f.close()\""},
    };
    for (const auto &[tool, command] : tools) {
        // The old archive is removed first so that each tool writes a new file instead of updating
        // the previous tool's archive.
        std::filesystem::remove(sandbox + "/t.zip");
        std::string out;
        ASSERT_EQ(testing_support::Run(command + " 2>&1", &out), 0) << tool << ": " << out;
        TZipFile zip;
        zip.Open(sandbox + "/t.zip", zmRead);
        for (const char *name : {"uno.txt", "dos/tres.bin", "vacio"}) {
            ASSERT_GE(zip.IndexOf(name), 0) << tool << " " << name;
            EXPECT_EQ(readEntry(zip, name), ReadFile(src + "/" + name)) << tool << " " << name;
        }
    }
}

TEST_F(ZipTest, OfficeDocumentEntryFoundRegardlessOfCase)
{
    const std::string docx = sandbox + "/informe.docx";
    std::string out;
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + docx + "', 'w', zipfile.ZIP_DEFLATED)\n"
                     "z.writestr('[Content_Types].xml', '<Types/>')\n"
                     "z.writestr('docProps/core.xml', '<cp:coreProperties><dc:title>Ventas</dc:title></cp:coreProperties>')\n"
                     "z.writestr('word/document.xml', '<w:document/>')\n"
                     "z.close()\n",
                     &out),
              0)
        << out;
    TZipFile zip;
    zip.Open(docx, zmRead);
    // Lookup ignores case. Index 1 is core.xml because it was the second entry written.
    EXPECT_EQ(zip.IndexOf("DOCPROPS/Core.XML"), 1);
    EXPECT_EQ(readEntry(zip, "DOCPROPS/CORE.XML"),
              "<cp:coreProperties><dc:title>Ventas</dc:title></cp:coreProperties>");
    std::string bytes;
    // A name absent from the archive raises the not-found exception instead of returning empty
    // bytes.
    EXPECT_THROW(zip.Read("docProps/app.xml", bytes), EZipFileNotFoundException);
}

TEST_F(ZipTest, OpeningForWriteReplacesAnExistingArchive)
{
    const std::string zipPath = sandbox + "/r.zip";
    writeZip(zipPath, {{"viejo1", testing_support::MixedData(500000, 7), zcStored}, {"viejo2", "x", zcDeflate}});
    // The second write must discard the first archive entirely, not only drop its entries from the
    // directory.
    writeZip(zipPath, {{"nuevo", "solo esto", zcDeflate}});
    std::string out;
    EXPECT_EQ(testing_support::Run("unzip -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    TZipFile zip;
    zip.Open(zipPath, zmRead);
    ASSERT_EQ(zip.FileNames(), std::vector<std::string>{"nuevo"});
    // Below 200 bytes shows the 500000-byte stored entry is truly gone from the file.
    EXPECT_LT(std::filesystem::file_size(zipPath), 200u);
}

TEST_F(ZipTest, ReadWriteAppendsToAnExistingArchive)
{
    const std::string zipPath = sandbox + "/rw.zip";
    const std::string first = testing_support::MixedData(80000, 8), second = testing_support::MixedData(90000, 9);
    writeZip(zipPath, {{"primero", first, zcDeflate}});
    {
        TZipFile zip;
        // ReadWrite keeps the existing entry and adds the new one after it, rewriting the
        // directory on Close.
        zip.Open(zipPath, zmReadWrite);
        TMemoryStream s(second);
        zip.Add(s, "segundo", zcStored);
        zip.Close();
    }
    std::string out;
    EXPECT_EQ(testing_support::Run("unzip -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    TZipFile zip;
    zip.Open(zipPath, zmRead);
    EXPECT_EQ(readEntry(zip, "primero"), first);
    EXPECT_EQ(readEntry(zip, "segundo"), second);
}

TEST_F(ZipTest, DamagedArchivesRaiseInsteadOfCrashing)
{
    TMemoryStream good;
    {
        TZipFile zip;
        zip.Open(&good, zmWrite);
        TMemoryStream a(std::string(300, 'a')), b(testing_support::MixedData(2000, 10));
        zip.Add(a, "stored.txt", zcStored);
        zip.Add(b, "carpeta/deflate.bin", zcDeflate);
        zip.Close();
    }
    const std::string bytes = good.Bytes();
    // Opens the archive from memory and reads every entry, so damage in any header or data is
    // reached.
    auto readAll = [](const std::string &archive) {
        TMemoryStream s(archive);
        TZipFile zip;
        zip.Open(&s, zmRead);
        for (int i = 0; i < zip.FileCount(); ++i) {
            std::string out;
            zip.Read(i, out);
        }
    };
    ASSERT_NO_THROW(readAll(bytes));
    // Every cut and every byte set to 0xFF either reads or raises one of our exceptions.
    for (std::size_t len = 0; len < bytes.size(); ++len)
        EXPECT_THROW(readAll(bytes.substr(0, len)), rtl::Exception) << "cut at " << len;
    // A byte set to 0xFF may still read, for example inside compressed data. Anything except
    // success or an rtl::Exception fails the test.
    for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
        std::string damaged = bytes;
        damaged[pos] = static_cast<char>(0xFF);
        try {
            readAll(damaged);
        } catch (const rtl::Exception &) {
        }
    }
    // A changed byte of stored data is caught by the CRC.
    std::string flipped = bytes;
    // 30 is the fixed local header size and 10 the length of "stored.txt", with no extra field
    // after it. The offset therefore lands 5 bytes into the first entry's stored data.
    flipped[30 + 10 + 5] ^= 1; // local header, name "stored.txt", then data
    EXPECT_THROW(readAll(flipped), EZipCRCException);
    // An empty input has no end record to find, so opening must raise the general zip exception.
    EXPECT_THROW(readAll(""), EZipException);
}

TEST_F(ZipTest, ExtractKeepsEntriesInsideTheTargetFolder)
{
    const std::string zipPath = sandbox + "/slip.zip";
    std::string out;
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + zipPath + "', 'w')\n"
                     "z.writestr(zipfile.ZipInfo('../fuera.txt'), 'x')\n"
                     "z.writestr(zipfile.ZipInfo('/absoluto.txt'), 'x')\n"
                     "z.writestr(zipfile.ZipInfo('a/../../fuera2.txt'), 'x')\n"
                     "z.writestr('bien/dentro.txt', 'dentro')\n"
                     "z.close()\n",
                     &out),
              0)
        << out;
    const std::string target = sandbox + "/destino";
    TZipFile zip;
    zip.Open(zipPath, zmRead);
    ASSERT_EQ(zip.FileCount(), 4);
    // The first three names climb out of the target or are absolute. Extracting each must throw,
    // and no file may appear outside.
    for (int i = 0; i < 3; ++i) EXPECT_THROW(zip.Extract(i, target), EZipException) << zip.FileName(i);
    zip.Extract("bien/dentro.txt", target);
    EXPECT_EQ(ReadFile(target + "/bien/dentro.txt"), "dentro");
    EXPECT_FALSE(std::filesystem::exists(sandbox + "/fuera.txt"));
    EXPECT_FALSE(std::filesystem::exists(sandbox + "/fuera2.txt"));
    EXPECT_FALSE(std::filesystem::exists("/absoluto.txt"));
}

TEST_F(ZipTest, MoreThan65535EntriesUseZip64EndRecords)
{
    const std::string zipPath = sandbox + "/muchos.zip";
    // 70000 is over 65535, the largest count the classic 16-bit end record fields can hold.
    constexpr int count = 70000;
    {
        TZipFile zip;
        zip.Open(zipPath, zmWrite);
        for (int i = 0; i < count; ++i) {
            TMemoryStream s(std::to_string(i));
            zip.Add(s, "f/" + std::to_string(i) + ".txt", zcStored);
        }
        zip.Close();
    }
    std::string out;
    EXPECT_EQ(testing_support::Run("unzip -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(testing_support::Run("7z t '" + zipPath + "' 2>&1", &out), 0) << out;
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + zipPath + "')\n"
                     "print(len(z.infolist()), z.read('f/69999.txt').decode())\n",
                     &out),
              0)
        << out;
    EXPECT_EQ(out, "70000 69999\n");
    TZipFile zip;
    zip.Open(zipPath, zmRead);
    ASSERT_EQ(zip.FileCount(), count);
    // Index 65536 lies past the 16-bit limit, and the uppercase name checks that the
    // case-insensitive lookup still works there.
    EXPECT_EQ(readEntry(zip, "F/65536.TXT"), "65536");
}

TEST_F(ZipTest, OffsetsBeyond4GiBUseZip64Fields)
{
    // The archive starts after a 4.5 GiB hole, so every offset needs ZIP64 while the file
    // takes almost no disk.
    const std::string zipPath = sandbox + "/lejos.zip";
    // 4 GiB plus 512 MiB is 4831838208 bytes, which is beyond the 4294967295 that 32-bit offset
    // fields can hold.
    const std::int64_t hole = 4LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024;
    const std::string a = testing_support::MixedData(100000, 11), b = testing_support::MixedData(5000, 12);
    {
        TFileStream f(zipPath, fmCreate);
        f.SetSize(hole);
        // The zip writer starts at the stream's current position, so every header lands after the
        // hole.
        f.Seek(hole, soBeginning);
        TZipFile zip;
        zip.Open(&f, zmWrite);
        TMemoryStream sa(a), sb(b);
        zip.Add(sa, "a.bin", zcDeflate);
        zip.Add(sb, "b.bin", zcStored);
        zip.Close();
    }
    TZipFile zip;
    zip.Open(zipPath, zmRead);
    EXPECT_EQ(readEntry(zip, "a.bin"), a);
    EXPECT_EQ(readEntry(zip, "b.bin"), b);
    std::string out;
    ASSERT_EQ(testing_support::RunPython("import zipfile\n"
                     "z = zipfile.ZipFile('" + zipPath + "')\n"
                     "assert z.testzip() is None\n"
                     "for i in z.infolist(): print(i.filename, i.header_offset, i.file_size)\n",
                     &out),
              0)
        << out;
    // Python's header offsets must equal the ones read back here, which confirms that the ZIP64
    // offset fields are read the same way by both.
    EXPECT_EQ(out, "a.bin " + std::to_string(zip.FileInfo(0).LocalHeaderOffset) + " 100000\nb.bin " +
                       std::to_string(zip.FileInfo(1).LocalHeaderOffset) + " 5000\n");
    EXPECT_EQ(testing_support::Run("unzip -tq '" + zipPath + "' 2>&1", &out), 0) << out;
    // The first local header sits exactly at the hole, so recorded offsets are absolute positions
    // in the file.
    EXPECT_EQ(zip.FileInfo(0).LocalHeaderOffset, static_cast<std::uint64_t>(hole));
}
