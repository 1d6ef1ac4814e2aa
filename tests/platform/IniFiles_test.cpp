#include "rtl/IniFiles.h"

#include "support/CreateRecorder.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

using testing_support::WriteFile;

namespace {

class IniFilesTest : public SandboxedTest {};

TEST_F(IniFilesTest, ReadsWithTheProfileRules)
{
    const std::string file = sandbox + "/a.ini";
    WriteFile(file, "\xEF\xBB\xBF; comment\r\n"
                    "[Configuracion]\r\n"
                    "  Puerto BD =  3051  \r\n"
                    "Password BD=\"con espacios \"\r\n"
                    "Vacio=\r\n"
                    "Hex=0x0BF6\r\n"
                    "Texto=tres mil\r\n"
                    "Grande=99999999999\r\n"
                    "puerto bd=1\r\n"
                    "[Otra]\r\n"
                    "Puerto BD=7\r\n"
                    "[CONFIGURACION]\r\n"
                    "Carpeta=Año\r\n");
    rtl::TIniFile ini(file);
    struct Caso {
        const char *section, *key;
        int integer;
        const char *text;
    } casos[] = {
        {"Configuracion", "Puerto BD", 3051, "3051"},    // blanks dropped; the first of repeated keys wins
        {"configuracion", "PUERTO bd", 3051, "3051"},    // sections and keys ignore case
        {"Configuracion", "Password BD", -5, "con espacios "}, // quotes stripped
        {"Configuracion", "Vacio", -5, ""},
        {"Configuracion", "Hex", 0x0BF6, "0x0BF6"},
        {"Configuracion", "Texto", -5, "tres mil"},      // not an integer: the default
        {"Configuracion", "Grande", -5, "99999999999"},  // beyond the range: the default
        {"Configuracion", "Carpeta", -5, "Año"},         // a repeated section continues the first
        {"Otra", "Puerto BD", 7, "7"},
        {"Configuracion", "Falta", -5, "def"},
        {"Falta", "Puerto BD", -5, "def"},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(ini.ReadInteger(c.section, c.key, -5), c.integer);
        EXPECT_EQ(ini.ReadString(c.section, c.key, "def"), c.text);
    }
    EXPECT_TRUE(ini.SectionExists("OTRA"));
    EXPECT_TRUE(ini.ValueExists("Configuracion", "vacio"));
    EXPECT_FALSE(ini.ValueExists("Configuracion", "Falta"));
}

TEST_F(IniFilesTest, MissingFileAndAnsiFileText)
{
    rtl::TIniFile missing(sandbox + "/none.ini");
    EXPECT_EQ(missing.ReadInteger("Configuracion", "Puerto BD", 3050), 3050);
    EXPECT_EQ(missing.ReadString("Configuracion", "Password BD", "x"), "x");

    // Written by a Windows editor: Windows-1252 bytes.
    WriteFile(sandbox + "/ansi.ini", "[Configuraci\xF3n]\nNombre=Espa\xF1" "a\n");
    rtl::TIniFile ansi(sandbox + "/ansi.ini");
    EXPECT_EQ(ansi.ReadString("CONFIGURACIÓN", "Nombre", ""), "España");
}

TEST_F(IniFilesTest, WritesWithTheProfileRules)
{
    const std::string file = sandbox + "/w.ini";
    const struct {
        const char *before; // nullptr: no file
        const char *section, *key, *value;
        const char *after;
    } casos[] = {
        {nullptr, "Commands", "Clear", "\\0C", "[Commands]\r\nClear=\\0C\r\n"},
        {"", "S", "K", "v", "[S]\r\nK=v\r\n"},
        {"; nota\r\n[A]\r\nx=1\r\n", "B", "y", "2", "; nota\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n"},
        {"[A]\r\n x = 1 \r\n", "a", "X", "2", "[A]\r\nX=2\r\n"},                        // replaced, any case
        {"[A]\r\nx=1\r\nx=9\r\n", "A", "x", "2", "[A]\r\nx=2\r\nx=9\r\n"},              // the first of repeated keys
        {"[A]\r\nx=1\r\n\r\n[B]\r\nz=3\r\n", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n"}, // end of its section
        {"[A]\nx=1\n", "A", "ñ", "Año", "[A]\nx=1\n\xF1=A\xF1o\n"},                 // Windows-1252; the file's line end
        {"[A]\r\n;x=1\r\n", "A", "x", "", "[A]\r\n;x=1\r\nx=\r\n"},                     // a comment is no key
        {nullptr, "Commands", "Blink", "\\1FÑ", "[Commands]\r\nBlink=\\1F\xD1\r\n"},          // a new file: Windows-1252
        // Windows-1252 bytes that would read back as UTF-8: UTF-8 with the mark instead.
        {nullptr, "Commands", "Blink", "\\1F\u00C3\u00A9", "\xEF\xBB\xBF[Commands]\r\nBlink=\\1F\xC3\x83\xC2\xA9\r\n"},
        {"[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},                                 // a last line without its end
        {"[A]\r\nx=1\r\n", "A", "x", "1", "[A]\r\nx=1\r\n"},                             // the same value: the line stays
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(std::string(c.before ? c.before : "(none)") + " " + c.key);
        std::remove(file.c_str());
        if (c.before) WriteFile(file, c.before);
        rtl::TIniFile ini(file);
        ini.WriteString(c.section, c.key, c.value);
        EXPECT_EQ(testing_support::ReadFile(file), c.after);
        EXPECT_EQ(ini.ReadString(c.section, c.key, "def"), c.value); // the object sees its own writes
        EXPECT_EQ(rtl::TIniFile(file).ReadString(c.section, c.key, "def"), c.value);
    }
}

// The file keeps its encoding, and every line a write does not change keeps its bytes.
TEST_F(IniFilesTest, RoundTripsKeepTheEncodingAndTheUntouchedLines)
{
    const std::string file = sandbox + "/e.ini";
    const struct {
        const char *name, *before, *key, *text, *after;
    } casos[] = {
        // Windows-1252 (0x81 has no character there and still comes back as it was).
        {"Windows-1252", "; \xBFqu\xE9?\r\n[A]\r\nNombre=Espa\xF1" "a \x80\x81\r\nx=1\r\n", "Nombre", "España €\u0081",
         "; \xBFqu\xE9?\r\n[A]\r\nNombre=Espa\xF1" "a \x80\x81\r\nx=A\xF1o\r\n"},
        {"UTF-8 with the mark", "\xEF\xBB\xBF; \xC2\xBFqu\xC3\xA9?\r\n[A]\r\nNombre=\xCE\xA9mega \xE2\x82\xAC\r\nx=1\r\n", "Nombre",
         "Ωmega €", "\xEF\xBB\xBF; \xC2\xBFqu\xC3\xA9?\r\n[A]\r\nNombre=\xCE\xA9mega \xE2\x82\xAC\r\nx=A\xC3\xB1o\r\n"},
        {"UTF-8 without the mark", "; \xC2\xBFqu\xC3\xA9?\n[A]\nNombre=contrase\xC3\xB1" "a\nCA=/etc/a\xC3\xB1o/ca.pem\nx=1\n", "Nombre",
         "contraseña", "; \xC2\xBFqu\xC3\xA9?\n[A]\nNombre=contrase\xC3\xB1" "a\nCA=/etc/a\xC3\xB1o/ca.pem\nx=A\xC3\xB1o\n"},
        // ASCII only: Windows-1252, as a new file.
        {"ASCII", "[A]\r\nNombre=plain\r\n", "Nombre", "plain", "[A]\r\nNombre=plain\r\nx=A\xF1o\r\n"},
        // Invalid UTF-8 somewhere (a lone 0xF1): the whole file is Windows-1252.
        {"mixed", "[A]\r\nNombre=\xC3\xB1\xF1\r\n", "Nombre", "Ã±ñ", "[A]\r\nNombre=\xC3\xB1\xF1\r\nx=A\xF1o\r\n"},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.name);
        WriteFile(file, c.before);
        rtl::TIniFile ini(file);
        EXPECT_EQ(ini.ReadString("A", c.key, "def"), c.text);
        ini.WriteString("A", "x", "Año");
        EXPECT_EQ(testing_support::ReadFile(file), c.after);
        rtl::TIniFile again(file);
        EXPECT_EQ(again.ReadString("A", c.key, "def"), c.text);
        EXPECT_EQ(again.ReadString("A", "x", "def"), "Año");
    }
}

// The temporary file of a write is made under a fresh name, never through what lies at a
// name that could be told in advance.
TEST_F(IniFilesTest, AWriteNeverOpensWhatLiesInTheFolder)
{
    const std::string file = sandbox + "/DEC.ini";
    const std::string victim = sandbox + "/victim.txt";
    WriteFile(victim, "precious");
    WriteFile(file, "[Commands]\r\nClear=\\41\r\n");
    ASSERT_EQ(::symlink(victim.c_str(), (file + ".tmp" + std::to_string(::getpid())).c_str()), 0);
    testing_support::CreateRecorder::Take();
    rtl::TIniFile ini(file);
    ini.WriteString("Commands", "Clear", "\\0C");
    EXPECT_EQ(testing_support::ReadFile(victim), "precious");
    EXPECT_EQ(testing_support::ReadFile(file), "[Commands]\r\nClear=\\0C\r\n");
    int made = 0;
    for (const auto &open : testing_support::CreateRecorder::Take()) {
        if (open.path.rfind(sandbox, 0) != 0) continue;
        ++made;
        EXPECT_EQ(open.flags & (O_EXCL | O_NOFOLLOW), O_EXCL | O_NOFOLLOW) << open.path;
    }
    EXPECT_EQ(made, 1);
    // Only the file and what was planted are left.
    int entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(sandbox)) ++entries;
    EXPECT_EQ(entries, 3);
}

TEST_F(IniFilesTest, FailedWriteLeavesTheFile)
{
    rtl::TIniFile nowhere(sandbox + "/no-such-folder/x.ini");
    EXPECT_THROW(nowhere.WriteString("A", "x", "1"), rtl::EIniFileException);
    EXPECT_EQ(nowhere.ReadString("A", "x", "def"), "def");

    // A file that is a folder cannot be replaced; nothing inside it is touched.
    const std::string folder = sandbox + "/folder.ini";
    WriteFile(folder + "/inside", "keep");
    rtl::TIniFile ini(folder);
    EXPECT_THROW(ini.WriteInteger("A", "x", 1), rtl::EIniFileException);
    EXPECT_EQ(testing_support::ReadFile(folder + "/inside"), "keep");
}

} // namespace
