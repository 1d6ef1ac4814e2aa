#include "rtl/IniFiles.h"

#include "support/Sandbox.h"

#include <gtest/gtest.h>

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

} // namespace
