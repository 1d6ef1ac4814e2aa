/*
 * Tests how TESCCommands holds the texts of display commands and moves them to and from an ini
 * file through its FIniFile pointer. Each test sets fields, points FIniFile at an rtl::TIniFile
 * over a sandbox path, and calls ReadIniFile or WriteIniFile; with FIniFile null both calls leave
 * every field as it was. The checks cover the default texts and the bytes TDisplayTPV::ASCIITOHEX
 * makes of them, keys missing from the Commands section, the key order and encoding of a new file,
 * the lines of an existing file kept on write, and the exception raised when the file cannot be
 * written.
 */
#include "TESCCommands.h"

#include "TDisplayTPV.h"

#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <memory>

using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// Every ini file below is written under the sandbox path inherited from SandboxedTest.
class ESCCommandsTest : public SandboxedTest {};

TEST_F(ESCCommandsTest, DefaultsAndTheirBytes)
{
    TESCCommands t;
    // The references read the fields as the constructor left them; each is paired with the byte
    // string ASCIITOHEX must make of that text.
    const struct {
        const AnsiString &text;
        std::string bytes;
    } cases[] = {
        {t.CursorRight, "\x09"},          {t.CursorLeft, "\x08"},           {t.CursorUp, "\x1F\x0A"},
        {t.CursorDown, "\x0A"},           {t.CursorMostRight, "\x1F\x0D"},  {t.CursorMostLeft, "\x0D"},
        {t.CursorHome, "\x0B"},           {t.CursorBottom, "\x1F\x42"},     {t.CursorPosition, "\x1F\x24"},
        {t.Clear, "\x0C"},                {t.ClearCursorLine, "\x18"},      {t.Blink, "\x1F\x45"},
        {t.Initialize, "\x1B\x40"},       {t.SelectOverwriteMode, "\x1F\x01"},
        {t.SelectVerticalScrollMode, "\x1F\x02"}, {t.SelectHorizontalScrollMode, "\x1F\x03"},
        {t.SelfTest, "\x1F\x40"},         {t.DisplayTime, "\x1F\x54"},      {t.DisplayTimeContinuously, "\x1F\x55"},
    };
    for (const auto &c : cases) EXPECT_EQ(TDisplayTPV::ASCIITOHEX(c.text), c.bytes) << c.text;
    // A new object has no ini object, which is why the next test can call both methods with
    // nothing to read from or write to.
    EXPECT_EQ(t.FIniFile, nullptr);
}

TEST_F(ESCCommandsTest, WithoutIniObjectNothingHappens)
{
    TESCCommands t;
    // A value no default has, so any read that did take place would show as a change.
    t.Clear = "X";
    t.ReadIniFile();
    t.WriteIniFile();
    EXPECT_EQ(t.Clear, "X");
}

TEST_F(ESCCommandsTest, MissingKeysKeepTheirText)
{
    const std::string file = sandbox + "/DEC.ini";
    // Clear has a key, Blink has an empty value, and CursorHome appears only in another section,
    // so it must keep its default; values are stored as backslash-hex text, not as bytes.
    WriteFile(file, "[Commands]\r\nClear=\\1B\\5B\\32\\4A\r\nBlink=\r\n[Otra]\r\nCursorHome=\\FF\r\n");
    rtl::TIniFile ini(file);
    TESCCommands t;
    t.FIniFile = &ini;
    // A field absent from the file keeps what it held before the read, not its default.
    t.CursorRight = "propio";
    t.ReadIniFile();
    EXPECT_EQ(t.Clear, "\\1B\\5B\\32\\4A");
    EXPECT_EQ(t.Blink, "");
    EXPECT_EQ(t.CursorRight, "propio");
    EXPECT_EQ(t.CursorHome, "\\0B");
}

TEST_F(ESCCommandsTest, WritesANewFileInKeyOrderAndReadsItBack)
{
    const std::string file = sandbox + "/DEC.ini";
    {
        rtl::TIniFile ini(file);
        TESCCommands t;
        t.FIniFile = &ini;
        t.Clear = "Añadir \\0C";
        // The block ends the ini object and the commands before the file is compared.
        t.WriteIniFile();
    }
    // The whole file is compared byte for byte, so any change to key order, line ends or default
    // texts fails here.
    const std::string expected = "[Commands]\r\n"
                                 "CursorRight=\\09\r\nCursorLeft=\\08\r\nCursorUp=\\1F\\0A\r\nCursorDown=\\0A\r\n"
                                 "CursorMostRight=\\1F\\0D\r\nCursorMostLeft=\\0D\r\nCursorHome=\\0B\r\n"
                                 "CursorBottom=\\1FB\r\nCursorPosition=\\1F\\24\r\nClear=A\xF1" "adir \\0C\r\n"
                                 "ClearCursorLine=\\18\r\nBlink=\\1FE\r\nInitialize=\\1B\\40\r\n"
                                 "SelectOverwriteMode=\\1F\\01\r\nSelectHorizontalScrollMode=\\1F\\03\r\n"
                                 "SelectVerticalScrollMode=\\1F\\02\r\nSelfTest=\\1F\\40\r\nDisplayTime=\\1FT\r\n"
                                 "DisplayTimeContinuously=\\1FU\r\n";
    EXPECT_EQ(ReadFile(file), expected); // Windows-1252, CR LF, horizontal before vertical

    // Every text survives the round trip.
    rtl::TIniFile ini(file);
    TESCCommands back;
    back.FIniFile = &ini;
    back.ReadIniFile();
    EXPECT_EQ(back.Clear, "Añadir \\0C");
    EXPECT_EQ(back.SelectHorizontalScrollMode, "\\1F\\03");
    EXPECT_EQ(back.SelectVerticalScrollMode, "\\1F\\02");
    EXPECT_EQ(back.DisplayTimeContinuously, "\\1FU");
}

TEST_F(ESCCommandsTest, TextsWhoseAnsiBytesFormUtf8ReadBackAsWritten)
{
    const std::string file = sandbox + "/DEC.ini";
    const std::string text = "\\1FE\u00C3\u00A9"; // Windows-1252 bytes C3 A9
    {
        rtl::TIniFile ini(file);
        TESCCommands t;
        t.FIniFile = &ini;
        t.Blink = text;
        t.WriteIniFile();
    }
    // In Windows-1252 (C3 A9) the file would read back as UTF-8 ("é"): it is written as UTF-8
    // with the byte-order mark instead.
    const std::string bytes = ReadFile(file);
    // rfind from position 0 matches only at the start, so the file must begin with the mark and
    // the section header.
    EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF[Commands]\r\n", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("Blink=\\1FE\xC3\x83\xC2\xA9\r\n"), std::string::npos) << bytes;
    rtl::TIniFile ini(file);
    TESCCommands back;
    back.FIniFile = &ini;
    back.ReadIniFile();
    EXPECT_EQ(back.Blink, text);
}

TEST_F(ESCCommandsTest, WritingIntoAnExistingFileKeepsItsOtherLines)
{
    const std::string file = sandbox + "/DEC.ini";
    // The existing key is lower case; the expected text shows it rewritten in place as Clear, the
    // other keys added after it inside the section, and the comment, blank line and other section
    // kept.
    WriteFile(file, "; display\r\n[Commands]\r\nclear=viejo\r\n\r\n[Otra]\r\nA=1\r\n");
    rtl::TIniFile ini(file);
    TESCCommands t;
    t.FIniFile = &ini;
    t.WriteIniFile();
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.rfind("; display\r\n[Commands]\r\nClear=\\0C\r\nCursorRight=\\09\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("DisplayTimeContinuously=\\1FU\r\n\r\n[Otra]\r\nA=1\r\n"), std::string::npos) << text;
}

TEST_F(ESCCommandsTest, AFileThatCannotBeWrittenRaises)
{
    // The parent folder does not exist, so the write fails and must surface as EIniFileException
    // rather than pass silently.
    rtl::TIniFile ini(sandbox + "/no-such-folder/DEC.ini");
    TESCCommands t;
    t.FIniFile = &ini;
    EXPECT_THROW(t.WriteIniFile(), rtl::EIniFileException);
}

} // namespace
