// Report files made by the tests themselves, for the document-properties readers and the
// report catalogue: OLE compound documents with a SummaryInformation property set built
// here (written with libgsf), Office Open XML workbooks made by openpyxl, zips with crafted
// entries, and categories files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// --- OLE property sets ----------------------------------------------------------------------

// One property of a set: its identifier, its type and the bytes of its value as stored after
// the type (padding added when the set is built).
struct OleProperty {
    std::uint32_t id;
    std::uint16_t type;
    std::string value;
};

// Summary-information identifiers.
constexpr std::uint32_t PidTitle = 2, PidSubject = 3, PidAuthor = 4, PidKeywords = 5, PidComments = 6;

OleProperty LpstrProperty(std::uint32_t id, const std::string &bytes);    // 8-bit string, bytes as given
OleProperty LpwstrProperty(std::uint32_t id, const std::u16string &text); // wide string
OleProperty I4Property(std::uint32_t id, std::int32_t value);              // 32-bit integer

// The bytes of a "\005SummaryInformation" stream holding the properties in the order given,
// with a code-page property (1252) first.
std::string SummaryInformationStream(const std::vector<OleProperty> &properties);

struct OleStream {
    std::string name;
    std::string bytes;
};
// A compound document holding the streams in its root storage. Throws std::runtime_error.
void WriteCompoundFile(const std::string &path, const std::vector<OleStream> &streams);

// Document properties of a report; the texts are UTF-8.
struct ReportProperties {
    std::string title, subject, author, comments, keywords;
};
// A report file (".rpt" or ".xls") whose summary information holds the properties as 8-bit
// strings in Windows-1252 (every property, empty ones too).
void WriteReportFile(const std::string &path, const ReportProperties &props);

// --- Office Open XML ------------------------------------------------------------------------

// A real workbook made by openpyxl (Debian's /usr/bin/python3) with these core properties.
// openpyxl declares the "dc" namespace on each element (<dc:title xmlns:dc="...">), which the
// reader's plain-tag rule does not find; with excelCoreProperties the core part is rewritten
// as Excel writes it (namespaces on the root, plain tags), values XML-escaped.
// Throws std::runtime_error with Python's output when the script fails.
void WriteWorkbook(const std::string &path, const ReportProperties &props, bool excelCoreProperties = false);

struct ZipEntrySpec {
    std::string name;
    std::string bytes;
    bool deflate = true;
};
// A plain zip holding the entries, written by the platform's zip container.
void WriteZip(const std::string &path, const std::vector<ZipEntrySpec> &entries);

// A core-properties part as Office writes it, with the values inserted as given (so callers
// can put entity references or odd markup into them).
std::string CorePropertiesXml(const ReportProperties &props);

// --- categories file ------------------------------------------------------------------------

struct CategorySpec {
    std::string id, description, order, icon, color;
};
// A categories file ("RptCategories" root) with one "Category" per spec, in order; values are
// escaped for XML.
void WriteCategoriesFile(const std::string &path, const std::vector<CategorySpec> &categories);

} // namespace testing_support
