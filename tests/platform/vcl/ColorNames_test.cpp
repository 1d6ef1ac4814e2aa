/*
 * Tests StringToColor and ColorToString. Names starting with cl are read in any letter case.
 * Numbers are read as $ or 0x hex, or as decimal with a sign or leading spaces, all kept within 32
 * bits, so $FFFFFFFF is -1. Any other text raises EConvertError with the integer message.
 * ColorToString gives a name where one exists and otherwise $ followed by eight hex digits, which
 * reads back to the same colour.
 */
#include "vcl/ColorNames.h"

#include "rtl/SysUtils.h"

#include <gtest/gtest.h>

#include <string>

using namespace vcl;

TEST(ColorNames, StringToColorReadsNamesAndNumbers)
{
    const struct {
        const char *text;
        TColor color;
    } cases[] = {
        {"clRed", clRed},
        {"CLRED", clRed},
        {"clbtnface", clBtnFace},
        {"clNone", clNone},
        {"cl3DDkShadow", cl3DDkShadow},
        {"$000000FF", 0x0000FF},   // blue, green, red: red
        {"$00FF8000", 0xFF8000},
        {"0x00C0C0C0", clSilver},
        {"$FF00000F", clBtnFace},  // a system colour written as a number
        {"255", 255},
        {"-16777201", clBtnFace},
        {"  42", 42},
        {"+7", 7},
        {"$FFFFFFFF", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(StringToColor(c.text), c.color) << c.text;
}

TEST(ColorNames, StringToColorRefusesOtherTexts)
{
    // Leading spaces are allowed but trailing ones are not. Decimal above the signed 32-bit range
    // and hex beyond eight digits are refused.
    for (const char *text : {"", "rojo", "clRojo", "$", "$1G", "12 ", "0x", "4294967296", "2147483648", "$100000000",
                             "12.5", "clRed "}) {
        try {
            StringToColor(text);
            ADD_FAILURE() << text;
        } catch (const rtl::EConvertError &e) {
            EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
        }
    }
}

TEST(ColorNames, ColorToStringGivesNamesElseHex)
{
    EXPECT_EQ(ColorToString(clRed), "clRed");
    EXPECT_EQ(ColorToString(clBtnFace), "clBtnFace");
    EXPECT_EQ(ColorToString(0x123456), "$00123456");
    for (const TColor c : {TColor(0x0A0B0C), clWindowText, clNone, TColor(-5)})
        EXPECT_EQ(StringToColor(ColorToString(c)), c);
}
