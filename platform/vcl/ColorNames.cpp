/*
 * Converts colours to and from text through one fixed table that pairs each "cl" name with its
 * colour. Both directions scan that table in order, so the first matching pair wins. StringToColor
 * tries a name first and only then the integer rules of parseInteger, raising EConvertError when
 * neither fits. ColorToString falls back to "$" and eight hexadecimal digits when no name matches.
 */
#include "vcl/ColorNames.h"

#include "rtl/SysUtils.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace vcl {

namespace {

const std::array<std::pair<TColor, const char *>, 52> ColorNames{{
    {clBlack, "clBlack"},
    {clMaroon, "clMaroon"},
    {clGreen, "clGreen"},
    {clOlive, "clOlive"},
    {clNavy, "clNavy"},
    {clPurple, "clPurple"},
    {clTeal, "clTeal"},
    {clGray, "clGray"},
    {clSilver, "clSilver"},
    {clRed, "clRed"},
    {clLime, "clLime"},
    {clYellow, "clYellow"},
    {clBlue, "clBlue"},
    {clFuchsia, "clFuchsia"},
    {clAqua, "clAqua"},
    {clWhite, "clWhite"},
    {clMoneyGreen, "clMoneyGreen"},
    {clSkyBlue, "clSkyBlue"},
    {clCream, "clCream"},
    {clMedGray, "clMedGray"},
    {clActiveBorder, "clActiveBorder"},
    {clActiveCaption, "clActiveCaption"},
    {clAppWorkSpace, "clAppWorkSpace"},
    {clBackground, "clBackground"},
    {clBtnFace, "clBtnFace"},
    {clBtnHighlight, "clBtnHighlight"},
    {clBtnShadow, "clBtnShadow"},
    {clBtnText, "clBtnText"},
    {clCaptionText, "clCaptionText"},
    {clDefault, "clDefault"},
    {clGradientActiveCaption, "clGradientActiveCaption"},
    {clGradientInactiveCaption, "clGradientInactiveCaption"},
    {clGrayText, "clGrayText"},
    {clHighlight, "clHighlight"},
    {clHighlightText, "clHighlightText"},
    {clHotLight, "clHotLight"},
    {clInactiveBorder, "clInactiveBorder"},
    {clInactiveCaption, "clInactiveCaption"},
    {clInactiveCaptionText, "clInactiveCaptionText"},
    {clInfoBk, "clInfoBk"},
    {clInfoText, "clInfoText"},
    {clMenu, "clMenu"},
    {clMenuBar, "clMenuBar"},
    {clMenuHighlight, "clMenuHighlight"},
    {clMenuText, "clMenuText"},
    {clNone, "clNone"},
    {clScrollBar, "clScrollBar"},
    {cl3DDkShadow, "cl3DDkShadow"},
    {cl3DLight, "cl3DLight"},
    {clWindow, "clWindow"},
    {clWindowFrame, "clWindowFrame"},
    {clWindowText, "clWindowText"},
}};

// Compares ASCII letters without regard to case, through tolower on unsigned char values, and is
// true only when both strings end together: "CLRED" matches "clRed", but "clRe" does not, since b
// still has a 'd' when a runs out.
bool sameText(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// Gives -1 for anything but a hexadecimal digit; the caller also rejects digits at or above the
// base, so "1A" fails as a decimal number.
int digitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The platform's text-to-integer rules: leading blanks, a sign, then decimal digits, or
// hexadecimal ones after "$" or "0x"; hexadecimal numbers fill all 32 bits.
bool parseInteger(const std::string &text, TColor &value)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    // At most one sign, right after the spaces (other blanks are not skipped); "+" leaves the
    // number positive.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing left after the blanks, sign or prefix fails, so "", "-", "$" and "0x" are all
    // rejected; a trailing blank or any other stray character fails in the loop below.
    if (i == text.size()) return false;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i]);
        if (d < 0 || d >= base) return false;
        magnitude = magnitude * std::uint64_t(base) + std::uint64_t(d);
        // Stopping as soon as the value passes 32 bits keeps the 64-bit accumulator from
        // overflowing, however many digits follow.
        if (magnitude > 0xFFFFFFFFull) return false;
    }
    if (base == 10) {
        // Decimal keeps the signed 32-bit range: "-2147483648" passes with magnitude 0x80000000,
        // while "2147483648" fails.
        const std::uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
        if (magnitude > limit) return false;
        value = TColor(negative ? -std::int64_t(magnitude) : std::int64_t(magnitude));
    } else {
        // Hexadecimal takes any 32-bit pattern and negates it modulo 2^32, so "-$1" gives the bits
        // 0xFFFFFFFF.
        const auto bits = std::uint32_t(magnitude);
        value = TColor(negative ? std::uint32_t(0u - bits) : bits);
    }
    return true;
}

} // namespace

bool IdentToColor(const std::string &ident, TColor &color)
{
    for (const auto &[value, name] : ColorNames)
        if (sameText(ident, name)) {
            color = value;
            return true;
        }
    return false;
}

bool ColorToIdent(TColor color, std::string &ident)
{
    for (const auto &[value, name] : ColorNames)
        if (value == color) {
            ident = name;
            return true;
        }
    return false;
}

TColor StringToColor(const std::string &text)
{
    TColor color = 0;
    // Names are tried before the number rules; neither function writes color unless it succeeds.
    if (IdentToColor(text, color) || parseInteger(text, color)) return color;
    throw rtl::EConvertError("'" + text + "' is not a valid integer value");
}

std::string ColorToString(TColor color)
{
    std::string ident;
    if (ColorToIdent(color, ident)) return ident;
    char buffer[16];
    // unsigned(color) prints the value's bits zero-padded to eight uppercase digits, so 255
    // becomes "$000000FF"; the buffer holds those ten characters with room to spare.
    std::snprintf(buffer, sizeof buffer, "$%.8X", unsigned(color));
    return buffer;
}

} // namespace vcl
