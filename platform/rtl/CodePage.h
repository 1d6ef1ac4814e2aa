// Conversions between the process's UTF-8 text and the 8-bit code pages that the system's
// files and devices use: the "ANSI" code page (Windows-1252) and the "OEM" code page (850).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

// Length of the well-formed UTF-8 sequence at the start of rest (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF); 0 when it does not start one. The one rule
// of valid UTF-8: IsValidUtf8 and the conversions below use it.
std::size_t Utf8SequenceLength(std::string_view rest);

// UTF-8 -> Windows-1252 bytes. A character the code page lacks becomes '?', as the
// platform's wide-to-ANSI conversion does.
std::string Utf8ToAnsi(std::string_view utf8);
// Windows-1252 bytes -> UTF-8. Every byte maps to a character (the five undefined bytes map
// to the C1 control of the same value).
std::string AnsiToUtf8(std::string_view ansi);
// UTF-8 text limited to what Windows-1252 can hold: the round trip through the code page.
std::string AnsiRoundTrip(std::string_view utf8);

std::string Utf8ToOem(std::string_view utf8);
std::string OemToUtf8(std::string_view oem);

// Whether every byte is below 0x80: text that reads the same in every code page here.
bool IsAscii(std::string_view text);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Appends the UTF-8 form of a code point.
void AppendUtf8(char32_t cp, std::string &out);

// Case mapping under the Windows-1252 rules, on UTF-8 text (letters outside the code page
// are first replaced by '?').
std::string AnsiLowerCase(std::string_view utf8);
std::string AnsiUpperCase(std::string_view utf8);

} // namespace rtl
