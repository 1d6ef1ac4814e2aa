/*
 * Builds report fixture files for tests: OLE compound documents, openpyxl workbooks, plain zips
 * and categories XML. Summary-information bytes are put together by hand with little-endian
 * helpers and handed to libgsf as one stream of a compound file. Workbooks come from a Python
 * script that is written next to the target, run with /usr/bin/python3 and then deleted. Every
 * writer creates or truncates the file at path. WriteCompoundFile, WriteWorkbook and
 * WriteCategoriesFile report failures as std::runtime_error.
 */
#include "support/ReportFixtures.h"

#include "rtl/CodePage.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-output.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Little-endian: put16(s, 0x1234) appends 0x34 and then 0x12. put32 does the same over four bytes,
// lowest first.
void put16(std::string &s, std::uint16_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

void put32(std::string &s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Pads with zero bytes to a multiple of four, since each property value in the set is aligned to 4
// bytes.
void pad4(std::string &s)
{
    while (s.size() % 4) s.push_back('\0');
}

// A text as a Python string literal (UTF-8 kept as it is).
std::string pyString(const std::string &text)
{
    std::string out = "'";
    for (const char c : text) {
        // A backslash or quote gets a backslash in front of it. Newline and carriage return are
        // replaced by escapes, so the literal always stays on one line of the script.
        if (c == '\\' || c == '\'') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        out += c;
    }
    return out + "'";
}

std::string xmlEscape(const std::string &text)
{
    // Escapes only &, < and >, which is enough for element text. Quotes pass through, because
    // these values only ever go between tags.
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

OleProperty LpstrProperty(std::uint32_t id, const std::string &bytes)
{
    // The value is a 32-bit count that includes the terminator, then the bytes, then one zero. For
    // "ab" that is 03 00 00 00 'a' 'b' 00, which is 7 bytes before padding.
    std::string v;
    put32(v, static_cast<std::uint32_t>(bytes.size() + 1));
    v += bytes;
    v.push_back('\0');
    return {id, 0x001E, v};
}

OleProperty LpwstrProperty(std::uint32_t id, const std::u16string &text)
{
    // Same layout in 16-bit units: the count is characters plus the terminator, each char16_t is
    // stored little-endian, and a zero unit ends it.
    std::string v;
    put32(v, static_cast<std::uint32_t>(text.size() + 1));
    for (const char16_t c : text) put16(v, c);
    put16(v, 0);
    return {id, 0x001F, v};
}

OleProperty I4Property(std::uint32_t id, std::int32_t value)
{
    std::string v;
    put32(v, static_cast<std::uint32_t>(value));
    return {id, 0x0003, v};
}

std::string SummaryInformationStream(const std::vector<OleProperty> &properties)
{
    // The code-page property (id 1, a 16-bit value of 1252) always goes first. Caller properties
    // follow in their given order, and duplicates are kept.
    std::vector<OleProperty> all;
    std::string codePage;
    put16(codePage, 1252);
    all.push_back({1, 0x0002, codePage});
    all.insert(all.end(), properties.begin(), properties.end());

    // Values first, to learn their offsets inside the set.
    const std::size_t directorySize = 8 + 8 * all.size();
    // Offsets count from the start of the set: an 8-byte size and count header, plus 8 bytes for
    // each directory entry. With the code page and five properties, directorySize is 8 + 48 = 56,
    // so the code page lands at 56. Its 4-byte type word plus 2 value bytes pad to 8, which puts
    // the next value at 64.
    std::string values;
    std::vector<std::uint32_t> offsets;
    for (const OleProperty &p : all) {
        offsets.push_back(static_cast<std::uint32_t>(directorySize + values.size()));
        put16(values, p.type);
        put16(values, 0);
        values += p.value;
        pad4(values);
    }
    // Set layout: total byte size, property count, then id/offset pairs in the same order as the
    // values.
    std::string set;
    put32(set, static_cast<std::uint32_t>(directorySize + values.size()));
    put32(set, static_cast<std::uint32_t>(all.size()));
    for (std::size_t i = 0; i < all.size(); ++i) {
        put32(set, all[i].id);
        put32(set, offsets[i]);
    }
    set += values;

    std::string stream;
    put16(stream, 0xFFFE);
    put16(stream, 0);
    put32(stream, 0x00020006); // made on Windows NT, version 6.2
    stream.append(16, '\0');   // CLSID
    put32(stream, 1);
    // FMTID_SummaryInformation {F29F85E0-4FF9-1068-AB91-08002B27B3D9}
    const unsigned char fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                     0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
    stream.append(reinterpret_cast<const char *>(fmtid), 16);
    // This is the offset of the set from the start of the stream. The 28 header bytes plus the
    // 16-byte format id make 44, and this offset field adds 4 more, so the set starts at 48.
    put32(stream, static_cast<std::uint32_t>(stream.size() + 4));
    return stream + set;
}

void WriteCompoundFile(const std::string &path, const std::vector<OleStream> &streams)
{
    GError *err = nullptr;
    GsfOutput *sink = gsf_output_stdio_new(path.c_str(), &err);
    if (!sink) {
        const std::string message = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        throw std::runtime_error("unable to create '" + path + "': " + message);
    }
    GsfOutfile *ole = gsf_outfile_msole_new(sink);
    // Once the sink reference is dropped here, the outfile is the only object this function still
    // has to close and release.
    g_object_unref(sink);
    bool ok = true;
    // Each stream becomes a child of the root storage. ok turns false on the first failed create,
    // write or close, and short-circuiting then skips the later writes.
    for (const OleStream &s : streams) {
        GsfOutput *child = gsf_outfile_new_child(ole, s.name.c_str(), FALSE);
        ok = ok && child && gsf_output_write(child, s.bytes.size(), reinterpret_cast<const guint8 *>(s.bytes.data()));
        ok = ok && gsf_output_close(child);
        if (child) g_object_unref(child);
    }
    // The root is closed before ok is tested, so the file is finished even after a stream failed.
    // A failure of this close also counts.
    ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;
    g_object_unref(ole);
    if (!ok) throw std::runtime_error("unable to write the compound file '" + path + "'");
}

void WriteReportFile(const std::string &path, const ReportProperties &props)
{
    // Every property is written, empty ones too, each converted from UTF-8 to the 8-bit code page.
    // The Contents stream is 600 filler bytes, so the file holds a body beside the summary.
    const auto ansi = [](const std::string &utf8) { return rtl::Utf8ToAnsi(utf8); };
    WriteCompoundFile(path, {{"\005SummaryInformation",
                              SummaryInformationStream({LpstrProperty(PidTitle, ansi(props.title)),
                                                        LpstrProperty(PidSubject, ansi(props.subject)),
                                                        LpstrProperty(PidAuthor, ansi(props.author)),
                                                        LpstrProperty(PidKeywords, ansi(props.keywords)),
                                                        LpstrProperty(PidComments, ansi(props.comments))})},
                             {"Contents", std::string(600, 'R')}});
}

void WriteWorkbook(const std::string &path, const ReportProperties &props, bool excelCoreProperties)
{
    // Appending " or None" to each literal turns an empty value into None in Python, so openpyxl
    // receives no value for that property rather than an empty string.
    std::string script = "import openpyxl\n"
                               "wb = openpyxl.Workbook()\n"
                               "wb.active['A1'] = 'Ventas'\n"
                               "p = wb.properties\n"
                               "p.title = " + pyString(props.title) + " or None\n"
                               "p.subject = " + pyString(props.subject) + " or None\n"
                               "p.creator = " + pyString(props.author) + " or None\n"
                               "p.description = " + pyString(props.comments) + " or None\n"
                               "p.keywords = " + pyString(props.keywords) + " or None\n"
                               "wb.save(" + pyString(path) + ")\n";
    if (excelCoreProperties) {
        // Each value becomes a Python expression spliced into the single-quoted core literal: the
        // first quote closes the literal, escape() XML-escapes the value, and the last quote
        // reopens it. CR and LF from the template become escapes, so the literal fits on one
        // script line.
        const auto value = [](const std::string &v) { return "' + escape(" + pyString(v) + ") + '"; };
        std::string core;
        for (const char c : CorePropertiesXml({value(props.title), value(props.subject), value(props.author),
                                               value(props.comments), value(props.keywords)}))
            core += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        // The script reads every entry of the saved workbook first, then rewrites the whole zip.
        // It replaces only docProps/core.xml and keeps each entry's info.
        script += "import zipfile\n"
                  "from xml.sax.saxutils import escape\n"
                  "core = '" + core + "'\n"
                  "src = zipfile.ZipFile(" + pyString(path) + ")\n"
                  "entries = [(i, src.read(i.filename)) for i in src.infolist()]\n"
                  "src.close()\n"
                  "with zipfile.ZipFile(" + pyString(path) + ", 'w', zipfile.ZIP_DEFLATED) as out:\n"
                  "    for info, data in entries:\n"
                  "        out.writestr(info, core.encode('utf-8') if info.filename == 'docProps/core.xml' else data)\n";
    }
    // The script goes into a file beside the target. The shell merges Python's stderr into the
    // captured output for the error message, and the script is deleted before the status is
    // checked, so it is removed on failure too.
    const std::string scriptPath = path + ".make.py";
    {
        std::ofstream out(scriptPath, std::ios::binary | std::ios::trunc);
        out << script;
    }
    FILE *p = popen(("/usr/bin/python3 '" + scriptPath + "' 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("unable to run /usr/bin/python3");
    std::array<char, 4096> buf;
    std::string output;
    for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) output.append(buf.data(), n);
    const int status = pclose(p);
    std::remove(scriptPath.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openpyxl could not write '" + path + "': " + output);
}

void WriteZip(const std::string &path, const std::vector<ZipEntrySpec> &entries)
{
    // Entries are added in the given order, and deflate chooses compressed or stored for each one.
    rtl::TZipFile zip;
    zip.Open(path, rtl::zmWrite);
    for (const ZipEntrySpec &e : entries) {
        rtl::TMemoryStream data(e.bytes);
        zip.Add(data, e.name, e.deflate ? rtl::zcDeflate : rtl::zcStored);
    }
    zip.Close();
}

std::string CorePropertiesXml(const ReportProperties &props)
{
    // Values are inserted raw, without escaping. The created element is fixed, and the XML
    // declaration ends with CR LF.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<dc:title>" + props.title + "</dc:title><dc:subject>" + props.subject +
           "</dc:subject><dc:creator>" + props.author + "</dc:creator><cp:keywords>" + props.keywords +
           "</cp:keywords><dc:description>" + props.comments + "</dc:description>"
           "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2024-03-01T10:00:00Z</dcterms:created>"
           "</cp:coreProperties>";
}

void WriteCategoriesFile(const std::string &path, const std::vector<CategorySpec> &categories)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RptCategories>\n";
    // One Category per spec, in input order.
    for (const CategorySpec &c : categories)
        xml += "  <Category>\n    <ID>" + xmlEscape(c.id) + "</ID>\n    <Description>" + xmlEscape(c.description) +
               "</Description>\n    <Order>" + xmlEscape(c.order) + "</Order>\n    <Icon>" + xmlEscape(c.icon) +
               "</Icon>\n    <Color>" + xmlEscape(c.color) + "</Color>\n  </Category>\n";
    xml += "</RptCategories>\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << xml;
    // The stream state is checked only after writing, so a failed open also ends in
    // std::runtime_error.
    if (!out) throw std::runtime_error("unable to write '" + path + "'");
}

} // namespace testing_support
