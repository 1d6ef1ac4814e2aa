#include "rtl/CodePage.h"

#include <algorithm>

#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace rtl {

std::size_t Utf8SequenceLength(std::string_view rest)
{
    if (rest.empty()) return 0;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = at(0);
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        return 0; // continuation byte, C0, C1, F5 and above
    }
    if (rest.size() < n || at(1) < low || at(1) > high) return 0;
    for (size_t i = 2; i < n; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    return n;
}

namespace {

// One conversion with a fresh iconv descriptor (they are not safe to share between
// threads). onBadInput is called with the remaining input when a sequence cannot be
// converted; it appends a replacement and returns how many input bytes to skip.
template <typename OnBad>
std::string convert(const char *to, const char *from, std::string_view in, OnBad onBadInput)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("code page conversion ") + from + " -> " + to
                                 + " is not available");
    std::string out;
    out.reserve(in.size() + 8);
    char buffer[1024];
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char *dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer, dst - buffer);
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            size_t skip = onBadInput(std::string_view(src, srcLeft), out);
            src += skip;
            srcLeft -= skip;
        }
    }
    iconv_close(cd);
    return out;
}

// A character the target lacks is skipped whole; a byte that does not start a well-formed
// sequence is skipped alone, so the text after a stray byte is read afresh.
size_t badUtf8Length(std::string_view rest)
{
    const size_t n = Utf8SequenceLength(rest);
    return n == 0 ? 1 : n;
}

size_t replaceUtf8Char(std::string_view rest, std::string &out)
{
    out.push_back('?');
    return badUtf8Length(rest);
}


// Bytes without a character in the code page keep their value as a code point.
size_t byteAsCodePoint(std::string_view rest, std::string &out)
{
    AppendUtf8(static_cast<unsigned char>(rest[0]), out);
    return 1;
}

// Windows-1252 case mapping: Latin-1 letters plus the five letter pairs of 0x80-0x9F.
unsigned char ansiLower(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    switch (c) {
    case 0x8A: return 0x9A; // S caron
    case 0x8C: return 0x9C; // OE
    case 0x8E: return 0x9E; // Z caron
    case 0x9F: return 0xFF; // Y diaeresis
    default: return c;
    }
}

unsigned char ansiUpper(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
    switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return c;
    }
}

} // namespace

std::string Utf8ToAnsi(std::string_view utf8)
{
    return convert("WINDOWS-1252", "UTF-8", utf8, replaceUtf8Char);
}

bool IsAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string AnsiToUtf8(std::string_view ansi)
{
    // ASCII is the same in both, and most texts are only ASCII: no converter is opened for them.
    if (IsAscii(ansi)) return std::string(ansi);
    return convert("UTF-8", "WINDOWS-1252", ansi, byteAsCodePoint);
}

std::string AnsiRoundTrip(std::string_view utf8)
{
    return AnsiToUtf8(Utf8ToAnsi(utf8));
}

std::string Utf8ToOem(std::string_view utf8)
{
    return convert("CP850", "UTF-8", utf8, replaceUtf8Char);
}

std::string OemToUtf8(std::string_view oem)
{
    return convert("UTF-8", "CP850", oem, byteAsCodePoint);
}

std::u16string Utf8ToUtf16(std::string_view utf8)
{
    std::string bytes = convert("UTF-16LE", "UTF-8", utf8, [](std::string_view rest, std::string &out) {
        out.append("\xFD\xFF", 2); // U+FFFD
        return badUtf8Length(rest);
    });
    std::u16string result(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i])
                                          | static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return result;
}

void AppendUtf8(char32_t cp, std::string &out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00
            && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(cp, out);
    }
    return out;
}

std::string AnsiLowerCase(std::string_view utf8)
{
    std::string ansi = Utf8ToAnsi(utf8);
    for (char &c : ansi) c = static_cast<char>(ansiLower(static_cast<unsigned char>(c)));
    return AnsiToUtf8(ansi);
}

std::string AnsiUpperCase(std::string_view utf8)
{
    std::string ansi = Utf8ToAnsi(utf8);
    for (char &c : ansi) c = static_cast<char>(ansiUpper(static_cast<unsigned char>(c)));
    return AnsiToUtf8(ansi);
}

} // namespace rtl
