/*
 * Tests TPCSCConnector's two static hex helpers and its behaviour with no card. StringToHex reads
 * each byte as Windows-1252, widens it to UTF-16 and writes the code in hex with a space after it.
 * HexToString turns each valid digit pair into one character code and drops a lone trailing digit
 * or a bad pair.
 */
#include "pcsc/PCSCConnector.h"

#include <gtest/gtest.h>

using pcsc::TPCSCConnector;

namespace {

TEST(PCSCConnector, HexTextForm)
{
    const struct {
        std::string bytes, hex;
    } cases[] = {
        {"", ""},
        {std::string("\x3B\x7F\x00", 3), "3B 7F 00 "},
        {"\x96", "2013 "}, // Windows-1252 widened to UTF-16: at least two digits, as many as needed
        {"\x83", "192 "},
        {"\x80", "20AC "},
        {"\x81\x8D\x8F\x90\x9D", "81 8D 8F 90 9D "}, // undefined in the code page: their own code
        {"\xA0\xFF\x7F", "A0 FF 7F "},
    };
    for (const auto &c : cases) EXPECT_EQ(TPCSCConnector::StringToHex(c.bytes), c.hex) << c.hex;
}

TEST(PCSCConnector, HexToString)
{
    const struct {
        const char *hex, *text;
    } cases[] = {{"414243", "ABC"}, {"4142F", "AB"}, {"c391", "Ã\u0091"}, {"", ""}, {"4G41", "A"}};
    for (const auto &c : cases) EXPECT_EQ(TPCSCConnector::HexToString(c.hex), c.text) << c.hex;
}

TEST(PCSCConnector, WithoutCardNothingIsSent)
{
    // With no card, GetResponseFromCardHex gives an empty answer and leaves a non-zero LastError.
    // Connect fails too.
    TPCSCConnector c(nullptr);
    EXPECT_EQ(c.GetResponseFromCardHex("00A4000002 5015"), "");
    EXPECT_NE(c.LastError(), 0);
    EXPECT_FALSE(c.Connect());
    EXPECT_EQ(c.AttrCardATRHex(), "");
}

} // namespace
