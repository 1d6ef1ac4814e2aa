#include "indy/IdCoderUUE.h"

#include <gtest/gtest.h>

using indy::TIdDecoderUUE;
using indy::TIdEncoderUUE;

namespace {

struct Vector {
    std::string plain;
    std::string encoded; // "`" for 0, as the encoder writes it
};

// Reference values from an independent uuencoder (Python's binascii.b2a_uu, backtick=True).
const Vector kVectors[] = {
    {"Cat", "#0V%T"},
    {"a", "!80``"},
    {"ab", "\"86(`"},
    {"secreto", "'<V5C<F5T;P``"},
    {"Pa$$w0rd!", ")4&$D)'<P<F0A"},
    {"contrase\xc3\xb1" "a", "+8V]N=')A<V7#L6$`"},
    {std::string("\0\1\2\3\4\5", 6), "&``$\"`P0%"},
    {"", ""},
};

std::string withBlanks(std::string s)
{
    for (auto &c : s)
        if (c == '`') c = ' ';
    return s;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '`')) s.pop_back();
    return s;
}

} // namespace

TEST(IdCoderUUE, EncodesAndDecodesReferenceVectorsInEveryStoredForm)
{
    TIdEncoderUUE encoder;
    TIdDecoderUUE decoder;
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.encoded);
        EXPECT_EQ(encoder.EncodeBytes(v.plain), v.encoded);
        // Stored forms seen in practice: as written, with a line end, blanks for 0, and with
        // the trailing padding trimmed away by whatever stored it.
        for (const std::string &form : {v.encoded, v.encoded + "\r\n", v.encoded + "\n", withBlanks(v.encoded),
                                        trimmed(withBlanks(v.encoded))})
            EXPECT_EQ(decoder.DecodeBytes(form), v.plain) << "form '" << form << "'";
    }
    EXPECT_EQ(decoder.DecodeString("`"), "");
}

TEST(IdCoderUUE, SplitsLongTextInto45ByteLines)
{
    std::string text;
    for (int i = 0; i < 46; ++i) text.push_back(static_cast<char>(i));
    TIdEncoderUUE encoder;
    const std::string encoded = encoder.EncodeBytes(text);
    EXPECT_EQ(encoded, "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL\r\n!+0``");

    TIdDecoderUUE decoder;
    for (int length : {44, 45, 46, 90, 91, 200}) {
        std::string sample;
        for (int i = 0; i < length; ++i) sample.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
        EXPECT_EQ(decoder.DecodeBytes(encoder.EncodeBytes(sample)), sample) << length << " bytes";
    }
}

TEST(IdCoderUUE, TextIsReadInTheAnsiCodePage)
{
    // "año" as the desktop application stores it: one byte 0xF1 for the n with tilde.
    const std::string stored = TIdEncoderUUE().EncodeBytes("a\xF1o");
    EXPECT_EQ(TIdDecoderUUE().DecodeString(stored), "año");
    EXPECT_EQ(TIdEncoderUUE().EncodeString("año"), stored);
}
