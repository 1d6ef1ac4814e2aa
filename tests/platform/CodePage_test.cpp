#include "rtl/CodePage.h"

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
