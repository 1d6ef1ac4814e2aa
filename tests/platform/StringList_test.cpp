/*
 * Tests file input and output for the string list. Saving writes one byte per character in an ANSI
 * code page, ends every line with CRLF and turns characters the page lacks into '?'. Loading
 * accepts that encoding, bare LF endings or UTF-8 marked by a BOM, and replaces whatever the list
 * held before.
 */
#include "rtl/StringList.h"
#include "rtl/Streams.h"

#include "support/Sandbox.h"

#include <gtest/gtest.h>

using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class StringListTest : public SandboxedTest {};

TEST_F(StringListTest, SavesAnsiLinesWithCrLf)
{
    rtl::TStringList list{"uno", "está", "", "€ y ł"};
    list.SaveToFile(sandbox + "/l.txt");
    // 'á' is 0xE1 and '€' is 0x80, while 'ł' has no byte in this encoding and becomes '?'. The
    // empty third line still gets its CRLF.
    EXPECT_EQ(ReadFile(sandbox + "/l.txt"), "uno\r\nest\xE1\r\n\r\n\x80 y ?\r\n");
    rtl::TStringList empty;
    empty.SaveToFile(sandbox + "/l.txt"); // an existing file is emptied
    EXPECT_EQ(ReadFile(sandbox + "/l.txt"), "");
}

TEST_F(StringListTest, LoadsAnsiOrUtf8WithItsMark)
{
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nest\xE1\r\n", {"a", "está"}},
        {"a\nb", {"a", "b"}},
        {"\xEF\xBB\xBF" "está\r\n", {"está"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        WriteFile(sandbox + "/in.txt", c.bytes);
        // Starting from "old" proves that loading replaces the contents. The empty file then
        // yields zero lines.
        rtl::TStringList list{"old"};
        list.LoadFromFile(sandbox + "/in.txt");
        ASSERT_EQ(list.Count(), static_cast<int>(c.lines.size())) << c.bytes;
        for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list[i], c.lines[i]);
    }
}

TEST_F(StringListTest, FileErrorsRaise)
{
    rtl::TStringList list;
    EXPECT_THROW(list.LoadFromFile(sandbox + "/none.txt"), rtl::EFOpenError);
    EXPECT_THROW(list.SaveToFile(sandbox + "/none/x.txt"), rtl::EFCreateError);
}

} // namespace
