#include "uDocumentProperties.h"

#include "FileSummary.h"

#include "rtl/CodePage.h"
#include "rtl/SafeFiles.h"
#include "rtl/Zip.h"

#include <algorithm>
#include <memory>

namespace {

struct TPropertyLine {
    const char *Name;
    std::uint32_t SummaryId;   // in the SummaryInformation property set
    const char *CoreElement;   // in docProps/core.xml
};

// Comments (6) come before keywords (5).
constexpr TPropertyLine PropertyLines[] = {
    {"Title", 2, "dc:title"},        {"Subject", 3, "dc:subject"},        {"Author", 4, "dc:creator"},
    {"Comments", 6, "dc:description"}, {"KeyWords", 5, "cp:keywords"},
};

const char *const SummaryInformationStream = "\005SummaryInformation";
const char *const CorePropertiesEntry = "docProps/core.xml";

// Position of the first occurrence of needle in text, letters compared without case (the
// tags are ASCII; other bytes compare exactly).
std::size_t findNoCase(const std::string &text, const std::string &needle)
{
    const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(a) == lower(b);
    });
    return it == text.end() ? std::string::npos : static_cast<std::size_t>(it - text.begin());
}

// What lies between "<E>" and "</E>": the text before the first closing tag (all of it when
// there is none), and in that, what follows the first opening tag (nothing when none).
std::string valueBetweenTags(const std::string &text, const std::string &element)
{
    const std::size_t close = findNoCase(text, "</" + element + ">");
    const std::string before = close == std::string::npos ? text : text.substr(0, close);
    const std::string openTag = "<" + element + ">";
    const std::size_t open = findNoCase(before, openTag);
    return open == std::string::npos ? std::string() : before.substr(open + openTag.size());
}

} // namespace

void ReadDocumentProperties(const std::string &FileName, rtl::TStringList &Props)
{
    TFileSummary summary(FileName); // released, and the file closed, however this ends
    Props.Clear();
    const std::unique_ptr<TFilePropertySet> info = summary.OpenPropertySet(SummaryInformationStream);
    if (!info) return;
    for (const TPropertyLine &line : PropertyLines)
        Props.Add(rtl::AnsiToUtf8(std::string(line.Name) + "=" + info->ReadAnsiString(line.SummaryId)));
}

void ReadOpenXmlProperties(const std::string &FileName, rtl::TStringList &Props)
{
    std::unique_ptr<rtl::TFileStream> file; // outlives the container that reads it
    rtl::TZipFile zip;
    Props.Clear();
    // Linux has no share modes: the archive is only read, and a writer elsewhere is not kept out.
    // Only a regular file is read, also through a link (EFOpenError otherwise).
    file = rtl::OpenRegularFileForRead(FileName, rtl::Links::Followed);
    zip.Open(file.get(), rtl::zmRead);
    const int index = zip.IndexOf(CorePropertiesEntry);
    if (index < 0)
        throw rtl::EZipFileNotFoundException("'" + std::string(CorePropertiesEntry) + "' is not in '" + FileName + "'");
    const std::uint64_t size = zip.FileInfo(index).UncompressedSize;
    if (size > MaxCorePropertiesSize)
        throw rtl::EZipException("'" + std::string(CorePropertiesEntry) + "' in '" + FileName + "' is too large (" +
                                 std::to_string(size) + " bytes)");
    std::string bytes;
    zip.Read(index, bytes); // at most the size checked above; CRC-32 checked
    zip.Close();

    if (!rtl::IsValidUtf8(bytes))
        throw rtl::EEncodingError("No mapping for the Unicode character exists in the target multi-byte code page");
    for (const TPropertyLine &line : PropertyLines)
        Props.Add(std::string(line.Name) + "=" + valueBetweenTags(bytes, line.CoreElement));
}
