#include "DNIeReader.h"

#include "rtl/CodePage.h"
#include "rtl/ComponentPalette.h"
#include "rtl/SysUtils.h"

#include <cctype>
#include <chrono>

namespace {

const char *const kMaskDNIe20 = "3B 7F ?? ?? ?? ?? 6A 44 4E 49 65 ?? ?? ?? ?? ?? ?? 03 90 00";
// The third byte of a 3.0 card (96) reads as four digits in the widened hexadecimal text.
const char *const kMaskDNIe30 = "3B 7F ???? ?? ?? ?? 6A 44 4E 49 65 ?? ?? ?? ?? ?? ?? 03 90 00";

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string bytesOfHex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
        if (high >= 0 && low >= 0) out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// Two upper-case digits per byte, no separators: offsets in the text are twice the bytes'.
std::string plainHex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

void appendLatin1(unsigned char byte, std::string &out)
{
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

// The card stores names as UTF-8; a byte that starts no well-formed sequence (a value cut
// short by the count, a length byte) stays the character of its own code.
std::string decodeCardText(const std::string &bytes)
{
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
        bool valid = length > 1 && i + length <= bytes.size();
        char32_t cp = lead & (0x7F >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
            valid = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (valid) valid = !(length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) && !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        if (valid) {
            out.append(bytes, i, length);
            i += length;
        } else {
            appendLatin1(lead, out);
            ++i;
        }
    }
    return out;
}

// The characters before the first occurrence of c; empty when c does not occur.
std::string cutBefore(const std::string &text, char c)
{
    const std::size_t at = text.find(c);
    return at == std::string::npos ? std::string() : text.substr(0, at);
}

void removeFirst(std::string &text, const std::string &what)
{
    if (what.empty()) return;
    const std::size_t at = text.find(what);
    if (at != std::string::npos) text.erase(at, what.size());
}

// Characters from..from+count-1 (0-based) of UTF-8 text.
std::string copyChars(const std::string &text, std::size_t from, std::size_t count)
{
    const std::u16string wide = rtl::Utf8ToUtf16(text);
    if (from >= wide.size()) return {};
    return rtl::Utf16ToUtf8(wide.substr(from, count));
}

bool dateOf(int year, int month, int day, TDateTime &value) { return rtl::TryEncodeDate(year, month, day, value); }

} // namespace

TDNIeReader::TDNIeReader(rtl::TComponent *owner) : pcsc::TPCSCConnector(owner) {}

TDNIeReader::~TDNIeReader() = default;

bool TDNIeReader::FMatchesMask(const std::string &text, const std::string &mask)
{
    if (text.size() != mask.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (mask[i] == '?') continue;
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(mask[i])))
            return false;
    }
    return true;
}

bool TDNIeReader::FEsDNIe()
{
    const std::string atr = rtl::Trim(AttrCardATRHex());
    const bool v20 = FMatchesMask(atr, rtl::Trim(kMaskDNIe20));
    const bool v30 = FMatchesMask(atr, rtl::Trim(kMaskDNIe30));
    FVersion = v20 ? "DNIe 2.0" : v30 ? "DNIe 3.0" : "Unknown";
    return v20 || v30;
}

bool TDNIeReader::FDNIe_Root() { return rtl::Trim(GetResponseFromCardHex("00A40000025015")) != "6D 00"; }

bool TDNIeReader::FDNIe_CDF() { return rtl::Trim(GetResponseFromCardHex("00A40000026004")) != "6D 00"; }

std::string TDNIeReader::FFindDataFromPattern(const AnsiString &data, const AnsiString &pattern, int skip, int count)
{
    const std::size_t at = data.find(pattern);
    if (at == std::string::npos) return {};
    const std::size_t from = at + static_cast<std::size_t>(skip < 0 ? 0 : skip);
    if (from >= data.size() || count <= 0) return {};
    return decodeCardText(bytesOfHex(data.substr(from, static_cast<std::size_t>(count))));
}

bool TDNIeReader::DNIe_Read()
{
    if (!FEsDNIe() || !FDNIe_Root() || !FDNIe_CDF()) return false;

    const std::string first = GetResponseFromCard(bytesOfHex("00b00050ff"));
    const std::string second = first.empty() ? std::string() : GetResponseFromCard(bytesOfHex("00b00090ff"));
    // An empty reply is a failed transmission (the card was pulled, the link dropped):
    // nothing was read, so nothing of the last holder's data is replaced.
    if (first.empty() || second.empty()) return false;
    const std::string data = plainHex(first) + plainHex(second);

    auto find = [&data](const char *pattern, int skip, int count) { return FFindDataFromPattern(data, pattern, skip, count); };
    const std::string fullName = cutBefore(find("06035504030C", 14, 100), '(');
    const std::string firstSurname = rtl::Trim(cutBefore(find("06035504040C", 12, 50), '1'));
    const std::string givenName = rtl::Trim(cutBefore(find("060355042A0C", 12, 50), '1'));

    FTipoDoc = rtl::AnsiRoundTrip(rtl::Trim(find("060355040B0C", 12, 10)));
    FNacionalidad = rtl::AnsiRoundTrip(rtl::Trim(find("060355040613", 12, 6)));
    FDNI = rtl::AnsiRoundTrip(rtl::Trim(find("060355040513", 12, 20)));
    FApellidosNombre = rtl::AnsiRoundTrip(rtl::Trim(fullName));
    FPrimerApellido = firstSurname;
    FNombre = rtl::AnsiRoundTrip(givenName);

    std::string rest = fullName;
    removeFirst(rest, firstSurname);
    removeFirst(rest, givenName);
    removeFirst(rest, ",");
    FSegundoApellido = rtl::AnsiRoundTrip(rtl::Trim(rest));

    // A read that finds no valid date must not leave the previous holder's date behind.
    FFechaExpedicion = 0;
    const std::string serial = find("1F041D", 8, 56);
    FNSerie = rtl::AnsiRoundTrip(rtl::Trim(copyChars(serial, 0, 14)));
    const std::string date = copyChars(serial, 14, 8);
    try {
        const int year = rtl::StrToInt(copyChars(date, 0, 4));
        const int month = rtl::StrToInt(copyChars(date, 4, 2));
        const int day = rtl::StrToInt(copyChars(date, 6, 2));
        TDateTime value = 0;
        if (dateOf(year, month, day, value)) FFechaExpedicion = value;
    } catch (const rtl::EConvertError &) {
        // Dropped: a date that does not convert leaves no date.
    }
    return true;
}

namespace DNIeReaderUnit {
void Register() { rtl::RegisterComponents("Talvor", {"TDNIeReader"}); }
} // namespace DNIeReaderUnit
