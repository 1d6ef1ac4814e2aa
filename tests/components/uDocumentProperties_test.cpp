/*
 * Tests two readers of report properties: ReadDocumentProperties on compound documents and
 * ReadOpenXmlProperties on zip packages. Each test writes a file into the sandbox through the
 * support fixtures, calls the reader with a string list that usually already holds one line, and
 * checks what the list holds afterwards. Both readers emit Name=value lines in the fixed order
 * Title, Subject, Author, Comments, KeyWords. The failure cases check two things: the exception
 * type, and how much of the list survives. A compound read keeps the earlier line when the file
 * cannot be opened, and keeps the lines written before a failing property; a zip read leaves the
 * list empty.
 */
#include "uDocumentProperties.h"

#include "FileSummary.h"
#include "uEncryptedZipFile.h"

#include "support/ReportFixtures.h"
#include "support/Sandbox.h"

#include "rtl/Zip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Copies the list into a vector so that EXPECT_EQ can compare the whole list at once and print
// every line when they differ.
std::vector<std::string> lines(const rtl::TStringList &list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list[i]);
    return out;
}

// The expected output of either reader: always five lines in this order, whatever order the
// properties have in the file.
std::vector<std::string> fiveLines(const std::string &title, const std::string &subject, const std::string &author,
                                   const std::string &comments, const std::string &keywords)
{
    return {"Title=" + title, "Subject=" + subject, "Author=" + author, "Comments=" + comments, "KeyWords=" + keywords};
}

// A sentinel put in the list before a read: whether it survives tells whether the reader cleared
// the list before it failed.
const std::vector<std::string> Earlier = {"earlier=line"};

rtl::TStringList earlierList()
{
    rtl::TStringList list;
    list.Add(Earlier[0]);
    return list;
}

// Serializes the properties into the bytes of a summary-information property-set stream, ready to
// be stored in a compound file.
std::string summaryOf(const std::vector<OleProperty> &properties)
{
    return SummaryInformationStream(properties);
}

} // namespace

// --- compound documents ---------------------------------------------------------------------

class DocumentPropertiesTest : public SandboxedTest {
protected:
    // Every call writes the same path, so a test that builds several files must read each one
    // before it builds the next.
    std::string compound(const std::vector<OleStream> &streams)
    {
        const std::string path = sandbox + "/informe.rpt";
        WriteCompoundFile(path, streams);
        return path;
    }
    // The stream name starts with byte 5, as property-set stream names in compound files do;
    // without this stream the reader finds no properties.
    std::string withSummary(const std::string &stream) { return compound({{"\005SummaryInformation", stream}}); }
};

// Keywords come first in the stream yet last in the output, so the reader places values by
// property id, not by position. Spaces and the CRLF inside Comments come through untouched.
TEST_F(DocumentPropertiesTest, ReadsTheFiveSummaryPropertiesInTheirOrder)
{
    // 8-bit strings are Windows-1252 bytes, taken byte for byte; comments (6) before keywords (5).
    const std::string path = withSummary(summaryOf({
        LpstrProperty(PidKeywords, "ventas; a\xF1o"),
        LpstrProperty(PidTitle, "Ventas por a\xF1o \x80"),
        LpstrProperty(PidSubject, "Ventas"),
        LpstrProperty(PidAuthor, "Jos\xE9 Mu\xF1oz"),
        LpstrProperty(PidComments, " Total = neto + IVA \r\n por mes "),
    }));
    // Starting from the sentinel shows that a successful read replaces the list rather than
    // appending to it.
    rtl::TStringList props = earlierList();
    ReadDocumentProperties(path, props);
    EXPECT_EQ(lines(props), fiveLines("Ventas por año €", "Ventas", "José Muñoz", " Total = neto + IVA \r\n por mes ",
                                      "ventas; año"));
    // The lines are Name=value pairs, so the list's lookup by name finds each value.
    EXPECT_EQ(props.Values("Subject"), "Ventas");
}

// Characters that the ANSI code page lacks become '?'. The euro sign and é survive; the snowman,
// the Cyrillic letter and the emoji do not. The emoji takes two UTF-16 units but gives a single
// '?'. An empty wide string gives an empty value.
TEST_F(DocumentPropertiesTest, WideStringsGoThroughTheAnsiCodePage)
{
    const std::string path = withSummary(summaryOf({
        LpwstrProperty(PidTitle, u"Resumen \u20AC \u2603 \u0416 caf\u00E9 \U0001F600"),
        LpwstrProperty(PidSubject, u""),
    }));
    rtl::TStringList props;
    ReadDocumentProperties(path, props);
    EXPECT_EQ(lines(props), fiveLines("Resumen € ? ? café ?", "", "", "", ""));
}

// Absent properties still produce their lines, with empty values, so the list always has five
// entries after a successful read.
TEST_F(DocumentPropertiesTest, OnlyATitleGivesFourEmptyValues)
{
    rtl::TStringList props;
    ReadDocumentProperties(withSummary(summaryOf({LpstrProperty(PidTitle, "Solo")})), props);
    EXPECT_EQ(lines(props), fiveLines("Solo", "", "", "", ""));
}

// A compound file without the summary stream is not an error: the list is cleared and stays empty.
TEST_F(DocumentPropertiesTest, NoSummaryInformationGivesAnEmptyList)
{
    rtl::TStringList props = earlierList();
    ReadDocumentProperties(compound({{"Contents", std::string(100, 'x')}}), props);
    EXPECT_EQ(props.Count(), 0);
}

// A property whose type is not a string stops the read with EJclFileSummaryError. The lines
// emitted before it stay in the list. In the second case Title, Subject, Author and Comments are
// out before the integer keywords are met; in the first the title fails at once and nothing
// remains, not even the sentinel.
TEST_F(DocumentPropertiesTest, ANonStringPropertyFailsAfterTheLinesBeforeIt)
{
    struct Case {
        const char *name;
        std::vector<OleProperty> properties;
        std::vector<std::string> before;
    };
    const std::vector<Case> cases = {
        {"number as title", {I4Property(PidTitle, 42), LpstrProperty(PidSubject, "s")}, {}},
        {"number as keywords",
         {LpstrProperty(PidTitle, "t"), LpstrProperty(PidComments, "c"), I4Property(PidKeywords, 7)},
         {"Title=t", "Subject=", "Author=", "Comments=c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rtl::TStringList props = earlierList();
        try {
            ReadDocumentProperties(withSummary(summaryOf(c.properties)), props);
            // Reached only when the read returns normally, which these cases must not do.
            FAIL() << "read";
        } catch (const EJclFileSummaryError &e) {
            EXPECT_STREQ(e.what(), "Incompatible data format");
        }
        EXPECT_EQ(lines(props), c.before);
    }
}

// Damaged streams must throw EOleSysError without reading outside the stream. Every case except
// the last fails before a single line is emitted, so the header, the set bounds and the whole
// directory are checked first. Property values are checked one at a time as they are emitted.
TEST_F(DocumentPropertiesTest, DamagedPropertySetsFailWithoutReadingPastThem)
{
    const std::string good = summaryOf({LpstrProperty(PidTitle, "Titulo"), LpstrProperty(PidSubject, "Asunto")});
    // Writes v little-endian over the four bytes at offset `at` of a copy of `good`.
    const auto patched32 = [&](std::size_t at, std::uint32_t v) {
        std::string s = good;
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    // Layout of `good`: stream header (48 bytes), set size and count (48, 52), directory of
    // three (id, offset) pairs from 56: code page, title, subject; values from 80.
    const std::size_t set = 48;
    // Worked offsets: the set starts at 48 and its 8-byte header plus 3 directory pairs of 8 bytes
    // end at 80. The 8-byte code-page value follows, so the title's value starts at 88 and its
    // length at 92. "Titulo" plus its NUL pads to 8 bytes, so the subject's value starts at 104
    // and its length at 108.
    const std::size_t titleValue = set + 32 + 8; // after the code-page value
    struct Case {
        const char *name;
        std::string stream;
        std::vector<std::string> before; // lines present when it fails
    };
    // A second (id, offset) pair in the stream header, the first set moved behind it.
    const auto twoSets = [&](std::uint32_t second) {
        // Inserts 20 bytes at 48, right after the first (identifier, offset) pair of the stream
        // header: a 16-byte identifier followed by the offset `second`.
        std::string s = good;
        std::string pair(16, '\0');
        for (int i = 0; i < 4; ++i) pair += static_cast<char>((second >> (8 * i)) & 0xFF);
        s.insert(set, pair);
        // The stream header's set count now says 2.
        s[24] = 2;
        // The first set moves by the 20 inserted bytes, from 48 to 68, which still fits in the low
        // byte of its offset.
        s[44] = static_cast<char>(set + 20);
        return s;
    };
    // A property nobody reads (19, a 4-byte integer) after the title and subject: its entry is
    // the fourth of the directory.
    const std::string unread =
        summaryOf({LpstrProperty(PidTitle, "Titulo"), LpstrProperty(PidSubject, "Asunto"), {19, 0x0003, "\1\0\0\0"}});
    // The patched field is the offset of the fourth directory entry: 48 + 8 for the set header + 3
    // × 8 for the earlier entries + 4 past the id, that is byte 84.
    const auto unreadAt = [&](std::uint32_t offset) {
        std::string s = unread;
        for (int i = 0; i < 4; ++i) s[set + 8 + 3 * 8 + 4 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
        return s;
    };
    // Every byte after the identifier is still sound, so this case shows that the reader checks
    // which kind of set it holds.
    std::string otherIdentifier = good;
    otherIdentifier[28] = '\x02'; // DocumentSummaryInformation's first byte, and the rest
    // "title offset beyond the set" patches byte 68, the offset field of the second directory
    // entry. Only the last case gets past the title: its value is read and emitted before the
    // subject's length fails the check.
    const std::vector<Case> cases = {
        {"empty stream", "", {}},
        {"another set's identifier", otherIdentifier, {}},
        {"no set", patched32(24, 0), {}},
        {"three sets", patched32(24, 3), {}},
        {"more sets than the stream holds", patched32(24, 0x40000000), {}},
        {"the second set outside the stream", twoSets(0x7FFFFFF0), {}},
        {"an unread property's value beyond the set", unreadAt(0x00010000), {}},
        {"an unread property's value in the directory", unreadAt(8), {}},
        {"cut in the header", good.substr(0, 30), {}},
        {"wrong byte order", std::string("\xFF\xFE") + good.substr(2), {}},
        {"set offset beyond the stream", patched32(44, 0x7FFFFFF0), {}},
        {"set larger than the stream", patched32(set, 0x00100000), {}},
        {"cut in the values", good.substr(0, good.size() - 12), {}},
        {"more properties than fit", patched32(set + 4, 0x20000000), {}},
        {"title offset beyond the set", patched32(set + 8 + 8 + 4, 0xFFFFFFF0), {}},
        {"title length beyond the set", patched32(titleValue + 4, 0xFFFFFFFF), {}},
        {"subject length beyond the set", patched32(titleValue + 16 + 4, 4096), {"Title=Titulo"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rtl::TStringList props = earlierList();
        // Each case also starts from the sentinel, so an empty `before` means the list was cleared
        // once the file opened, before the damage was found.
        EXPECT_THROW(ReadDocumentProperties(withSummary(c.stream), props), EOleSysError);
        EXPECT_EQ(lines(props), c.before);
    }
    // The control cases: the unpatched stream, the two-set stream with the first set's offset
    // written correctly, and a stream with an extra integer property that nobody reads all read
    // normally. This shows that each failure above comes from its patch.
    for (const std::string &stream : {good, twoSets(set + 20), unread}) {
        rtl::TStringList props;
        ReadDocumentProperties(withSummary(stream), props);
        EXPECT_EQ(lines(props), fiveLines("Titulo", "Asunto", "", "", "")) << "the sound streams read";
    }
}

TEST_F(DocumentPropertiesTest, APresentButUnreadableSummaryStreamFails)
{
    // The stream's directory entry sends its first sector to a free one of the mini stream:
    // the stream is listed but cannot be opened, which is not the same as having none.
    const std::string path = withSummary(summaryOf({LpstrProperty(PidTitle, "Titulo")}));
    std::string bytes = ReadFile(path);
    const std::string name("\x05\0S\0u\0m\0m\0a\0r\0y\0", 16);
    // The directory entry is found by its UTF-16LE name: the 16 bytes cover byte 5 and "Summary".
    const std::size_t entry = bytes.find(name);
    ASSERT_NE(entry, std::string::npos);
    // Only the low byte of the field is changed.
    bytes[entry + 0x74] = 100; // first sector, little-endian
    WriteFile(path, bytes);

    rtl::TStringList props = earlierList();
    EXPECT_THROW(ReadDocumentProperties(path, props), EOleSysError);
    // This contrasts with the next test: there the file cannot be opened, and the sentinel
    // survives.
    EXPECT_EQ(props.Count(), 0) << "cleared once the file was open";
}

// Open failures keep the list unchanged. The paths cover a missing file, plain text, an empty
// file, a link to /dev/zero, a FIFO, a link to a FIFO, and the sandbox directory itself.
TEST_F(DocumentPropertiesTest, FilesThatCannotBeOpenedLeaveTheListAsItWas)
{
    const std::string notOle = sandbox + "/texto.rpt";
    WriteFile(notOle, "esto no es un documento compuesto, solo texto plano de prueba");
    const std::string empty = sandbox + "/vacio.xls";
    WriteFile(empty, "");
    // Only a regular file is read: a device would be read without end, and a FIFO with no
    // writer would hang the open. A link to a regular file is read as the file.
    const std::string real = sandbox + "/real.rpt";
    WriteReportFile(real, {"Ventas", "Ventas", "", "", ""});
    const std::string link = sandbox + "/enlace.rpt";
    std::filesystem::create_symlink(real, link);
    const std::string zero = sandbox + "/cero.rpt";
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string fifo = sandbox + "/fifo.rpt";
    // Nobody ever writes to the FIFO, so a reader that opened it blocking would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifoLink = sandbox + "/enlace-fifo.rpt";
    std::filesystem::create_symlink(fifo, fifoLink);
    for (const std::string &path : {sandbox + "/no-existe.rpt", notOle, empty, zero, fifo, fifoLink, sandbox}) {
        SCOPED_TRACE(path);
        rtl::TStringList props = earlierList();
        EXPECT_THROW(ReadDocumentProperties(path, props), EOleSysError);
        EXPECT_EQ(lines(props), Earlier);
    }
    // A symbolic link to a regular report is followed and read like the file itself.
    rtl::TStringList props = earlierList();
    ReadDocumentProperties(link, props);
    EXPECT_EQ(lines(props), fiveLines("Ventas", "Ventas", "", "", ""));
}

// While another open file description holds a shared flock on the file, the reader refuses it and
// the list keeps the sentinel.
TEST_F(DocumentPropertiesTest, AFileHeldByAnotherReaderIsRefused)
{
    const std::string path = sandbox + "/informe.rpt";
    WriteReportFile(path, {"Ventas", "Ventas", "Ana", "", "mes"});

    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);
    rtl::TStringList props = earlierList();
    EXPECT_THROW(ReadDocumentProperties(path, props), EOleSysError);
    EXPECT_EQ(lines(props), Earlier);
    ::close(holder);

    // After the holder closes its descriptor the read succeeds. The second read succeeding as well
    // shows that the reader releases whatever it took on the file.
    ReadDocumentProperties(path, props);
    EXPECT_EQ(lines(props), fiveLines("Ventas", "Ventas", "Ana", "", "mes"));
    ReadDocumentProperties(path, props);
    // Five lines, not ten: the repeated read replaced the earlier result.
    EXPECT_EQ(props.Count(), 5) << "the lock goes with the reader";
}

// --- Office Open XML packages ---------------------------------------------------------------

class OpenXmlPropertiesTest : public SandboxedTest {
protected:
    // The deflate flag chooses a deflated or a stored core.xml entry. Like compound(), every call
    // writes the same libro.xlsx.
    std::string zipWithCore(const std::string &core, bool deflate = true)
    {
        const std::string path = sandbox + "/libro.xlsx";
        WriteZip(path, {{"[Content_Types].xml", "<Types/>"}, {"docProps/core.xml", core, deflate}});
        return path;
    }
};

// Values are cut out as raw text, with no XML unescaping: the "&" and "<>" that the Excel-style
// part escapes come back as &amp;, &lt; and &gt;.
TEST_F(OpenXmlPropertiesTest, ReadsWorkbooksMadeByOpenpyxl)
{
    const ReportProperties props{"Ventas por mes", "Ventas", "Ana Muñoz", "Neto & IVA\nporcentajes <25%>", "ventas, mes"};

    // With the core part as Excel writes it, every value is the raw text between the tags.
    const std::string excel = sandbox + "/ventas.xlsx";
    // The final true asks for the core part in the Excel layout, as the comment above describes.
    WriteWorkbook(excel, props, true);
    rtl::TStringList list = earlierList();
    ReadOpenXmlProperties(excel, list);
    EXPECT_EQ(lines(list), fiveLines("Ventas por mes", "Ventas", "Ana Muñoz", "Neto &amp; IVA\nporcentajes &lt;25%&gt;",
                                     "ventas, mes"));

    // openpyxl's own part declares the namespace on every "dc" element, so only the plain
    // "cp:keywords" tag is found.
    const std::string own = sandbox + "/openpyxl.xlsx";
    WriteWorkbook(own, props);
    // Reads into the list left by the previous read; the result shows that it was replaced, not
    // merged.
    ReadOpenXmlProperties(own, list);
    EXPECT_EQ(lines(list), fiveLines("", "", "", "", "ventas, mes"));
}

// Tags are matched case-insensitively, including a closing tag in different case. Matching is on
// the exact text "<dc:title>" and its siblings, so a tag with attributes or in self-closing form
// yields nothing. Without a closing tag the value runs to the end of the part. Spaces around a
// value are kept. The mapping is dc:title, dc:subject, dc:creator as Author, dc:description as
// Comments, cp:keywords as KeyWords.
TEST_F(OpenXmlPropertiesTest, CutsBetweenThePlainTags)
{
    struct Case {
        const char *name;
        std::string core;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"as Office writes it", CorePropertiesXml({"T", "S", "A", "C", "K"}), fiveLines("T", "S", "A", "C", "K")},
        {"entity references kept", CorePropertiesXml({"I+D &amp; Ma&#241;ana", "", "", "a &lt; b", ""}),
         fiveLines("I+D &amp; Ma&#241;ana", "", "", "a &lt; b", "")},
        {"upper-case tags", "<DC:TITLE>Grande</DC:TITLE><Dc:Subject> x </dC:sUBJECT><CP:KEYWORDS>k</CP:KEYWORDS>",
         fiveLines("Grande", " x ", "", "", "k")},
        {"attributes and empty-element tags", "<dc:title xml:lang=\"es\">T</dc:title><dc:subject/><dc:creator>A</dc:creator>",
         fiveLines("", "", "A", "", "")},
        {"closing tag missing", "<dc:title>T</dc:title><dc:description>sin cierre\n<b>resto",
         fiveLines("T", "", "", "sin cierre\n<b>resto", "")},
        {"other prefixes", "<x:title>T</x:title><title>T</title><dc:creator>A</dc:creator>", fiveLines("", "", "A", "", "")},
        {"accented UTF-8", "<dc:title>Año € ☃</dc:title>", fiveLines("Año € ☃", "", "", "", "")},
        {"empty part", "", fiveLines("", "", "", "", "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rtl::TStringList props;
        ReadOpenXmlProperties(zipWithCore(c.core), props);
        EXPECT_EQ(lines(props), c.expected);
    }
    // The same cut works when the entry is stored rather than deflated.
    rtl::TStringList props;
    ReadOpenXmlProperties(zipWithCore("<dc:title>guardado</dc:title>", false), props);
    EXPECT_EQ(props[0], "Title=guardado") << "a stored entry";
}

// Every failure here clears the list, sentinel included, and throws an exception of a specific rtl
// type. Only the link to a real workbook reads.
TEST_F(OpenXmlPropertiesTest, FailuresLeaveTheListEmpty)
{
    const std::string noCore = sandbox + "/sin-core.xlsx";
    WriteZip(noCore, {{"[Content_Types].xml", "<Types/>"}, {"docProps/app.xml", "<Properties/>"}});
    const std::string notZip = sandbox + "/texto.xlsx";
    WriteFile(notZip, "PK esto no es un zip");
    const std::string empty = sandbox + "/vacio.xlsx";
    WriteFile(empty, "");
    // zipWithCore always writes libro.xlsx, so each package built with it is renamed away before
    // the next call would overwrite it.
    const std::string latin1 = zipWithCore("<dc:title>Espa\xF1""a</dc:title>");
    const std::string latin1Copy = sandbox + "/latin1.xlsx";
    std::rename(latin1.c_str(), latin1Copy.c_str());
    // Moves the file rather than copying it; the returned path is the new name.
    const auto copyOf = [&](const std::string &from, const char *name) {
        const std::string to = sandbox + "/" + name;
        std::rename(from.c_str(), to.c_str());
        return to;
    };
    const std::string zeroLink = sandbox + "/cero.xlsx";
    std::filesystem::create_symlink("/dev/zero", zeroLink);
    const std::string fifo = sandbox + "/fifo.xlsx";
    // No writer ever opens this FIFO, so a reader that opened it blocking would hang here.
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifoLink = sandbox + "/enlace-fifo.xlsx";
    std::filesystem::create_symlink(fifo, fifoLink);
    const std::string workbookLink = sandbox + "/enlace.xlsx";
    std::filesystem::create_symlink(copyOf(zipWithCore("<dc:title>T</dc:title>"), "real.xlsx"), workbookLink);

    struct Case {
        const char *name;
        std::string path;
        std::function<void(const std::string &)> call;
    };
    // The argument is only a dummy object for its type. The returned checker expects exactly that
    // exception type and an empty list.
    const auto expectThrow = [](auto tag) {
        using E = decltype(tag);
        return [](const std::string &path) {
            rtl::TStringList props = earlierList();
            EXPECT_THROW(ReadOpenXmlProperties(path, props), E);
            EXPECT_EQ(props.Count(), 0);
        };
    };
    // The three UTF-8 cases are an overlong NUL, an encoded UTF-16 surrogate, and a lead byte
    // beyond U+10FFFF; each is rejected as EEncodingError, like the Latin-1 ñ.
    const std::vector<Case> cases = {
        {"no core.xml", noCore, expectThrow(rtl::EZipFileNotFoundException(""))},
        {"not a zip", notZip, expectThrow(rtl::EZipException(""))},
        {"empty file", empty, expectThrow(rtl::EZipException(""))},
        {"missing file", sandbox + "/no-existe.xlsx", expectThrow(rtl::EFOpenError(""))},
        {"not UTF-8", latin1Copy, expectThrow(rtl::EEncodingError(""))},
        {"overlong form", copyOf(zipWithCore("<dc:title>a\xC0\x80</dc:title>"), "overlong.xlsx"),
         expectThrow(rtl::EEncodingError(""))},
        {"surrogate", copyOf(zipWithCore("<dc:title>\xED\xA0\x80</dc:title>"), "surrogate.xlsx"),
         expectThrow(rtl::EEncodingError(""))},
        {"lead byte F5", copyOf(zipWithCore("<dc:title>\xF5\x80\x80\x80</dc:title>"), "f5.xlsx"),
         expectThrow(rtl::EEncodingError(""))},
        {"link to /dev/zero", zeroLink, expectThrow(rtl::EFOpenError(""))},
        {"FIFO", fifo, expectThrow(rtl::EFOpenError(""))},
        {"link to a FIFO", fifoLink, expectThrow(rtl::EFOpenError(""))},
        {"link to a workbook", workbookLink,
         [](const std::string &path) {
             rtl::TStringList props = earlierList();
             ReadOpenXmlProperties(path, props);
             EXPECT_EQ(props.Values("Title"), "T");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.call(c.path);
    }
    // Checks the message text that the encoding error carries.
    rtl::TStringList props;
    try {
        ReadOpenXmlProperties(latin1Copy, props);
    } catch (const rtl::EEncodingError &e) {
        EXPECT_STREQ(e.what(), "No mapping for the Unicode character exists in the target multi-byte code page");
    }
}

// Runs once with a stored entry and once with a deflated one; each time the entry is written with
// a password.
TEST_F(OpenXmlPropertiesTest, AnEncryptedCorePartIsNotRead)
{
    // The encrypting handlers are registered in this process; a plain reader must not decrypt.
    for (const rtl::TZipCompression method : {rtl::zcStored, rtl::zcDeflate}) {
        SCOPED_TRACE(method);
        const std::string path = sandbox + "/cifrado.xlsx";
        {
            TEncryptedZipFile zip("secreto");
            zip.Open(path, rtl::zmWrite);
            rtl::TMemoryStream core(CorePropertiesXml({"T", "S", "A", "C", "K"}));
            zip.Add(core, "docProps/core.xml", method);
            zip.Close();
        }
        rtl::TZipFile check;
        check.Open(path, rtl::zmRead);
        // Bit 0 of the entry's general-purpose flag is the zip format's encryption bit: this
        // confirms the reader really faces an encrypted entry.
        ASSERT_TRUE(check.FileInfo(0).Flag & 1) << "written encrypted";
        check.Close();

        rtl::TStringList props = earlierList();
        // Any rtl::Exception is accepted here; the list must still be emptied.
        EXPECT_THROW(ReadOpenXmlProperties(path, props), rtl::Exception);
        EXPECT_EQ(props.Count(), 0);
    }
}

// Spaces compress extremely well, so the size check must rely on the entry's declared uncompressed
// size and not on what is stored on disk.
TEST_F(OpenXmlPropertiesTest, AnOversizedCorePartIsRefusedBeforeItIsRead)
{
    // 5 MiB that deflate to a few KiB: the declared size is what counts.
    const std::string big = "<dc:title>T</dc:title>" + std::string(5 << 20, ' ');
    rtl::TStringList props = earlierList();
    try {
        ReadOpenXmlProperties(zipWithCore(big), props);
        FAIL() << "read";
    } catch (const rtl::EZipException &e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(props.Count(), 0);

    // "<dc:title>T</dc:title>" is 22 bytes, so this part is exactly MaxCorePropertiesSize bytes
    // long: the bound itself is accepted.
    ReadOpenXmlProperties(zipWithCore("<dc:title>T</dc:title>" + std::string(MaxCorePropertiesSize - 22, ' ')), props);
    EXPECT_EQ(props[0], "Title=T") << "up to the bound is read";
}

// A workbook whose end record claims a central directory of nearly the whole file (1.5 GiB,
// sparse): the reader must not take the claim as what to allocate. Each case runs in a child
// process, whose peak resident memory (getrusage) is measured around the read.
TEST_F(OpenXmlPropertiesTest, ALyingEndRecordFailsWithLittleMemory)
{
    // 3 << 29 = 1,610,612,736 bytes. ftruncate later makes this a sparse file of zeros, so it
    // takes almost no disk space.
    constexpr std::int64_t Size = std::int64_t(3) << 29; // 1.5 GiB
    // Appends the low `bytes` bytes of v in little-endian order.
    const auto put = [](std::string &s, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    // The classic end-of-central-directory record, 22 bytes: signature 4, two disk numbers 4, two
    // entry counts 2 + 2, directory size 4, directory offset 4, comment length 2.
    const auto endRecord = [&](std::uint64_t count, std::uint64_t size, std::uint64_t offset) {
        std::string r;
        put(r, 0x06054b50, 4);
        put(r, 0, 4); // disks
        put(r, count, 2);
        put(r, count, 2);
        put(r, size, 4);
        put(r, offset, 4);
        put(r, 0, 2);
        return r;
    };
    // ZIP64: the end record of 56 bytes, its locator, then the classic record of all ones.
    const auto zip64Records = [&](std::uint64_t count, std::uint64_t size) {
        std::string r;
        put(r, 0x06064b50, 4);
        // The size of the rest of the record: 56 minus the 12 bytes of signature and size.
        put(r, 44, 8);
        put(r, 45, 2);
        put(r, 45, 2);
        put(r, 0, 8); // disks
        put(r, count, 8);
        put(r, count, 8);
        put(r, size, 8);
        put(r, 0, 8); // offset
        put(r, 0x07064b50, 4);
        put(r, 0, 4);
        // The locator points at the ZIP64 record. That record begins 56 + 20 + 22 = 98 bytes
        // before the end of the file, where the tail is written.
        put(r, std::uint64_t(Size) - 56 - 20 - 22, 8);
        put(r, 1, 4);
        // Fields at their maximum values in the classic record send the reader to the ZIP64
        // record.
        return r + endRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    };
    // A directory from offset 0 right up to the end record fills the whole file. Since the file is
    // zeros, the first bytes read there are not a valid directory entry.
    const std::uint64_t claimed = std::uint64_t(Size) - 22;
    struct Case {
        const char *name;
        std::string tail;
    };
    const Case cases[] = {
        // Within what 65,535 records could hold: read in pieces, the first one is no record.
        {"most entries the classic record holds", endRecord(0xFFFF, claimed, 0)},
        {"one entry", endRecord(1, claimed, 0)},
        // As many entries as the claimed size could hold at 46 bytes each (35 million).
        {"ZIP64", zip64Records((std::uint64_t(Size) - 98) / 46, std::uint64_t(Size) - 98)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = sandbox + "/mentira.xlsx";
        {
            // The tail is written with pwrite at Size minus its length, so the records end exactly
            // at the end of the file.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, Size), 0);
            ASSERT_EQ(::pwrite(fd, c.tail.data(), c.tail.size(), Size - std::int64_t(c.tail.size())),
                      ssize_t(c.tail.size()));
            ::close(fd);
        }
        // The child reports its verdict and its memory growth through this pipe.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // Forking lets the child measure only the read: ru_maxrss is a per-process peak, and a
        // peak already reached by the test runner would hide the growth.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            rusage before {}, after {};
            ::getrusage(RUSAGE_SELF, &before);
            // Verdict letters: N for no failure, Z for EZipException, O for any other exception.
            char verdict = 'N'; // no failure
            try {
                rtl::TStringList props;
                ReadOpenXmlProperties(path, props);
            } catch (const rtl::EZipException &) {
                verdict = 'Z';
            } catch (...) {
                verdict = 'O'; // another failure (std::bad_alloc, std::length_error)
            }
            ::getrusage(RUSAGE_SELF, &after);
            // On Linux ru_maxrss is given in KiB.
            const long grewKiB = after.ru_maxrss - before.ru_maxrss;
            const std::string report = std::string(1, verdict) + std::to_string(grewKiB);
            (void)!::write(pipeFds[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        char buffer[64] = {};
        // The read returns once the child writes or exits. A child that crashed leaves n at 0 and
        // is caught by the assertion below.
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer - 1);
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // At least the verdict letter and one digit.
        ASSERT_GT(n, 1) << "the child wrote no verdict (status " << status << ")";
        EXPECT_EQ(buffer[0], 'Z') << "the read must fail as a damaged zip";
        const long grewKiB = std::atol(buffer + 1);
        // A bound of 16 MiB, far below the 1.5 GiB the records claim.
        EXPECT_LT(grewKiB, 16 * 1024) << "peak memory grew by " << grewKiB << " KiB";
        ::unlink(path.c_str());
    }
}
