// Language names on ICU: its table of Windows language identifiers gives the locale, its
// display names the text.
#include "win32/winver.h"

#include <unicode/uenum.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace win32 {

namespace {

// Identifiers that name no language, with the names Windows gives them.
constexpr std::pair<DWORD, const char *> kFixedNames[] = {
    {0x0000, "Language Neutral"},
    {0x0800, "Language Neutral"},
    {0x007F, "Invariant Language (Invariant Country)"},
};

// Identifiers of the list that ICU's table lacks.
constexpr std::pair<DWORD, const char *> kMoreLocales[] = {
    {0x4C09, "en_AE"}, {0x5009, "en_BH"}, {0x5409, "en_EG"}, {0x5809, "en_JO"},   {0x5C09, "en_KW"},
    {0x6009, "en_TR"}, {0x6409, "en_YE"}, {0x7C46, "pa_Arab"}, {0x7C86, "quc_Latn"},
};

std::string localeFor(DWORD id)
{
    for (const auto &[known, locale] : kMoreLocales)
        if (known == id) return locale;
    char name[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getLocaleForLCID(id, name, sizeof name, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) return {};
    // For an identifier it does not hold, ICU answers with the locale of the primary
    // language (the low 10 bits): that is no name of this identifier.
    if (uloc_getLCID(name) == id) return name;
    char primary[ULOC_FULLNAME_CAPACITY];
    status = U_ZERO_ERROR;
    uloc_getLocaleForLCID(id & 0x3FF, primary, sizeof primary, &status);
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && std::strcmp(name, primary) != 0)
        return name;
    return {};
}

// "es_ES.UTF-8@euro" -> "es_ES"; C and POSIX -> English.
std::string displayLocale()
{
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string locale(value);
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
        return locale;
    }
    return "en";
}

std::string utf8(const UChar *text, int32_t length)
{
    std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text, length, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// "Spanish (Spain)"; a sort order joins the parenthesis: "Spanish (Spain, Traditional Sort
// Order)" rather than ICU's "Sort Order=Traditional Sort Order".
std::string displayName(const std::string &locale, const std::string &display)
{
    char base[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    uloc_getBaseName(locale.c_str(), base, sizeof base, &status);
    if (U_FAILURE(status)) return {};
    UChar text[256];
    int32_t length = uloc_getDisplayName(base, display.c_str(), text, 256, &status);
    if (U_FAILURE(status)) return {};
    std::string name = utf8(text, length);

    status = U_ZERO_ERROR;
    std::unique_ptr<UEnumeration, decltype(&uenum_close)> keywords(uloc_openKeywords(locale.c_str(), &status),
                                                                    &uenum_close);
    while (keywords && U_SUCCESS(status)) {
        const char *keyword = uenum_next(keywords.get(), nullptr, &status);
        if (!keyword) break;
        UErrorCode valueStatus = U_ZERO_ERROR;
        length = uloc_getDisplayKeywordValue(locale.c_str(), keyword, display.c_str(), text, 256, &valueStatus);
        if (U_FAILURE(valueStatus) || length <= 0) continue;
        const std::string value = utf8(text, length);
        if (!name.empty() && name.back() == ')')
            name.insert(name.size() - 1, ", " + value);
        else
            name += " (" + value + ")";
    }
    return name;
}

} // namespace

DWORD VerLanguageName(DWORD lang, char *buffer, DWORD size)
{
    const DWORD id = lang & 0xFFFF;
    std::string name;
    for (const auto &[known, fixed] : kFixedNames)
        if (known == id) name = fixed;
    if (name.empty()) {
        const std::string locale = localeFor(id);
        if (!locale.empty()) name = displayName(locale, displayLocale());
    }
    if (buffer && size > 0) {
        const std::size_t copied = std::min<std::size_t>(name.size(), size - 1);
        std::memcpy(buffer, name.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<DWORD>(name.size());
}

} // namespace win32
