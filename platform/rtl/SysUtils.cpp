/*
 * Runtime helpers for exception messages, text trimming and quoting, UTF-8 checks, strict decimal
 * parsing, log timestamps and file-system queries. The file-system calls pass an error_code, so a
 * failure yields false or an empty result rather than an exception. StrToInt raises EConvertError,
 * which StrToIntDef turns into its default.
 */
#include "rtl/SysUtils.h"

#include "rtl/CodePage.h"
#include "rtl/DateUtils.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace rtl {

EOSError::EOSError(unsigned code)
    : Exception("System Error.  Code: " + std::to_string(code) + ".\n" + std::system_category().message(static_cast<int>(code))),
      ErrorCode(code)
{
}

std::string Trim(std::string_view text)
{
    // Bytes are compared unsigned, so only control characters and the space are dropped: "  ab\t"
    // gives "ab".
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
    return std::string(text.substr(b, e - b));
}

std::string QuotedStr(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        out += c;
        // Each quote is written twice: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

bool IsValidUtf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8SequenceLength(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

int StrToInt(std::string_view text)
{
    int value = 0;
    const char *first = text.data();
    const char *last = first + text.size();
    if (first != last && *first == '+') ++first;
    // from_chars accepts a minus but no plus or blanks, so a plus is skipped here. " 5" fails at
    // its first byte and "2147483648" is out of range; both raise.
    auto [ptr, ec] = std::from_chars(first, last, value, 10);
    // An empty or lone "+" text also raises, as do trailing bytes such as "12a".
    if (text.empty() || first == last || ec != std::errc() || ptr != last)
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    return value;
}

int StrToIntDef(std::string_view text, int def)
{
    try {
        return StrToInt(text);
    } catch (const EConvertError &) {
        return def;
    }
}

std::string FormatDateTimeLog(std::time_t when)
{
    const TDateTimeParts p = DecodeDateTime(TimeToDateTime(when));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour, p.Minute, p.Second);
    return buf;
}

bool FileExists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool DirectoryExists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool ForceDirectories(const std::string &path)
{
    if (path.empty()) return false;
    std::error_code ec;
    // Errors are ignored and the result is read back from the disk, so a directory that already
    // existed gives true.
    std::filesystem::create_directories(path, ec);
    return DirectoryExists(path);
}

std::string ExtractFilePath(const std::string &path)
{
    // Only '/' separates folders: "a/b/c.txt" gives "a/b/" here and "c.txt" from ExtractFileName.
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace rtl
