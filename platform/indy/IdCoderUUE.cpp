/*
 * Converts bytes to uuencode lines and back, 45 bytes a line joined by CR LF; the string forms
 * wrap the byte forms in a conversion between UTF-8 and the ANSI code page. Decoding splits the
 * input at each CR or LF and lets each line's length character decide how many bytes its groups
 * yield.
 */
#include "indy/IdCoderUUE.h"

#include "rtl/CodePage.h"

#include <algorithm>
#include <cstdint>

namespace indy {
namespace {

constexpr std::size_t kBytesPerLine = 45;

// Blank and "`" both stand for 0: (c - 32) & 63.
unsigned sixBits(const std::string &line, std::size_t i)
{
    return i < line.size() ? (static_cast<unsigned char>(line[i]) - 32u) & 0x3Fu : 0u;
}

char uuChar(unsigned value)
{
    value &= 0x3Fu;
    return value == 0 ? '`' : static_cast<char>(32 + value);
}

void decodeLine(const std::string &line, std::string &out)
{
    std::size_t count = sixBits(line, 0);
    // Each four-character group gives 24 bits; a length character of 35 gives a count of 3, so one
    // group is read and all three bytes are kept, while the count stops the inner loop partway
    // through a padded last group.
    for (std::size_t done = 0, pos = 1; done < count; pos += 4) {
        std::uint32_t group = sixBits(line, pos) << 18 | sixBits(line, pos + 1) << 12 |
                              sixBits(line, pos + 2) << 6 | sixBits(line, pos + 3);
        for (int shift = 16; shift >= 0 && done < count; shift -= 8, ++done)
            out.push_back(static_cast<char>(group >> shift & 0xFF));
    }
}

} // namespace

std::string TIdDecoderUUE::DecodeBytes(const std::string &encoded) const
{
    std::string out;
    std::size_t start = 0;
    while (start < encoded.size()) {
        std::size_t end = encoded.find_first_of("\r\n", start);
        if (end == std::string::npos) end = encoded.size();
        if (end > start) decodeLine(encoded.substr(start, end - start), out);
        // A CR LF pair leaves an empty span between its two characters, which the end > start test
        // skips.
        start = end + 1;
    }
    return out;
}

std::string TIdDecoderUUE::DecodeString(const std::string &encoded) const
{
    return rtl::AnsiToUtf8(DecodeBytes(encoded));
}

std::string TIdEncoderUUE::EncodeString(const std::string &text) const
{
    return EncodeBytes(rtl::Utf8ToAnsi(text));
}

std::string TIdEncoderUUE::EncodeBytes(const std::string &text) const
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += kBytesPerLine) {
        std::size_t count = std::min(kBytesPerLine, text.size() - at);
        if (at) out += "\r\n";
        out.push_back(uuChar(static_cast<unsigned>(count)));
        for (std::size_t i = 0; i < count; i += 3) {
            auto byte = [&](std::size_t k) -> std::uint32_t {
                return i + k < count ? static_cast<unsigned char>(text[at + i + k]) : 0u;
            };
            std::uint32_t group = byte(0) << 16 | byte(1) << 8 | byte(2);
            for (int shift = 18; shift >= 0; shift -= 6) out.push_back(uuChar(group >> shift));
        }
    }
    return out;
}

} // namespace indy
