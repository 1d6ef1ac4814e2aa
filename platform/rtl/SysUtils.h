// The few runtime-library helpers the system's code uses: trimming, integer conversion with
// the platform's error, file-system shortcuts and local-time formatting.
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rtl {

// Base of the runtime library's exceptions; what() is the message.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by StrToInt for a text that is not a decimal integer.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A text whose bytes do not decode in the code page asked for.
class EEncodingError : public Exception {
public:
    using Exception::Exception;
};

// An index outside a list.
class EListError : public Exception {
public:
    using Exception::Exception;
};

// An operating-system error; the message is the platform's "System Error.  Code: n." form
// followed by the system's text for the code.
class EOSError : public Exception {
public:
    explicit EOSError(unsigned code);
    unsigned ErrorCode;
};

// Removes every leading and trailing character of code 32 or below.
std::string Trim(std::string_view text);

// The text in single quotes with its own quotes doubled (an SQL string literal).
std::string QuotedStr(std::string_view text);

// True when the bytes are well-formed UTF-8 (rtl::Utf8SequenceLength's rule, which the
// code-page conversions share).
bool IsValidUtf8(std::string_view text);

// Decimal integer in the 32-bit range; blanks around it are not allowed.
// Throws EConvertError "'<text>' is not a valid integer value".
int StrToInt(std::string_view text);
// As StrToInt, but a text that is not an integer gives the default.
int StrToIntDef(std::string_view text, int def);

// Local time formatted with the date separator "/" and the time separator ":":
// "dd/mm/yyyy hh:nn:ss".
std::string FormatDateTimeLog(std::time_t when);

bool FileExists(const std::string &path);     // a regular file (links followed)
bool DirectoryExists(const std::string &path); // a directory (links followed)
// Creates the directory and its missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string &path);
// The folder part of a path, its last '/' included; empty for a bare name.
std::string ExtractFilePath(const std::string &path);
// The name after the path's last '/'.
std::string ExtractFileName(const std::string &path);

} // namespace rtl
