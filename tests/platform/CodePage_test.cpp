#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"

#include <gtest/gtest.h>

// Text from outside (trigger lines, file names) may hold bytes that are not UTF-8: each such
// byte becomes one '?' and never takes the characters after it along.
TEST(CodePage, EachMalformedByteBecomesOneQuestionMark)
{
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xE9 ok, fin", "caf? ok, fin"},        // a Latin-1 byte inside UTF-8 text
        {"a\xC3(b", "a?(b"},                         // lead byte with a bad continuation
        {"\xE2\x82 x", "?? x"},                      // truncated sequence: each byte read afresh
        {"x\xF0\x9F\x98", "x???"},                   // truncated at the end of the text
        {"\xC0\xAF/", "?" "?/"},                        // overlong form of '/'
        {"\xED\xA0\x80z", "???z"},                   // an encoded surrogate
        {"\x80\xBF", "??"},                          // stray continuation bytes
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"}, // well-formed: in the code page
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "?\xF3" "d?"},   // characters the code page lacks: one '?' each
        {"\xF0\x9F\x98\x80!", "?!"},                 // four-byte character
    };
    for (const auto &[in, ansi] : cases) EXPECT_EQ(rtl::Utf8ToAnsi(in), ansi) << in;

    EXPECT_EQ(rtl::Utf8ToUtf16("caf\xE9 ok"), u"caf\uFFFD ok");
    EXPECT_EQ(rtl::Utf8ToOem("caf\xE9 ok"), "caf? ok");
}

// One rule of well-formed UTF-8 for the validator and the conversions: what the validator
// refuses, the conversions replace, and what it accepts they keep.
TEST(CodePage, TheValidatorAndTheConversionsShareOneRule)
{
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
        {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
        {"\xC0\x80", false},           // overlong NUL
        {"\xC1\xBF", false},           // overlong two-byte form
        {"\xE0\x80\xAF", false},      // overlong three-byte form
        {"\xF0\x80\x80\xAF", false}, // overlong four-byte form
        {"\xED\xA0\x80", false},      // high surrogate
        {"\xED\xBF\xBF", false},      // low surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false}, // lead bytes F5 and above
        {"\xFF", false},
        {"caf\xE9", false},             // a Latin-1 byte
        {"\xE2\x82", false},           // truncated at the end
        {"\x80", false},                // stray continuation byte
    };
    for (const auto &[text, valid] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(rtl::IsValidUtf8(text), valid);
        const std::u16string wide = rtl::Utf8ToUtf16(text);
        EXPECT_EQ(wide.find(u'\uFFFD') == std::u16string::npos, valid);
        if (!valid) {
            EXPECT_NE(rtl::Utf8ToAnsi(text).find('?'), std::string::npos);
        }
    }
}
