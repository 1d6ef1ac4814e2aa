#include "rtl/IniFiles.h"

#include "rtl/CodePage.h"

#include "support/CreateRecorder.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
                    "HexDolar=$0BEB\r\n"
                    "HexX=0x0BEB\r\n"
                    "HexMax=$FFFFFFFF\r\n"
                    "HexLargo=$100000000\r\n"
                    "HexVacio=$\r\n"
                    "HexMal=$0BEG\r\n"
                    "HexSigno=$-1\r\n"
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
        {"Configuracion", "HexDolar", 3051, "$0BEB"},
        {"Configuracion", "HexX", 3051, "0x0BEB"},
        {"Configuracion", "HexMax", -1, "$FFFFFFFF"},     // 32 bits, as the platform reads it
        {"Configuracion", "HexLargo", -5, "$100000000"},  // beyond 32 bits: the default
        {"Configuracion", "HexVacio", -5, "$"},
        {"Configuracion", "HexMal", -5, "$0BEG"},
        {"Configuracion", "HexSigno", -5, "$-1"},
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
        {"[A]\r\nx=\x81\xF1", "A", "y", "2", "[A]\r\nx=\x81\xF1\r\ny=2\r\n"},           // ... keeps its bytes
        {"[A]\r\nx=1\r\n", "A", "x", "1", "[A]\r\nx=1\r\n"},                             // the same value: the line stays
        // A value Windows-1252 cannot hold: UTF-8 with the mark, never a '?'.
        {nullptr, "A", "Ruta", "/srv/Ωmega", "\xEF\xBB\xBF[A]\r\nRuta=/srv/\xCE\xA9mega\r\n"},
        {"[A]\nx=\xF1\n", "A", "x", "/srv/Ωmega", "\xEF\xBB\xBF[A]\nx=/srv/\xCE\xA9mega\n"},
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

    // A file that is a folder can be neither read nor replaced; nothing inside it is touched.
    const std::string folder = sandbox + "/folder.ini";
    WriteFile(folder + "/inside", "keep");
    EXPECT_THROW(rtl::TIniFile{folder}, rtl::EIniFileException);
    EXPECT_EQ(testing_support::ReadFile(folder + "/inside"), "keep");
}

enum class Enc { Ansi, Utf8Mark, Utf8, Utf16LE, Utf16BE };

// The bytes of a file in an encoding, its mark included: the lines joined by the line end.
std::string fileOf(Enc enc, const std::vector<std::string> &lines, const std::string &end = "\r\n")
{
    std::string text;
    for (const auto &line : lines) text += line + end;
    switch (enc) {
    case Enc::Ansi: return rtl::Utf8ToAnsi(text);
    case Enc::Utf8Mark: return "\xEF\xBB\xBF" + text;
    case Enc::Utf8: return text;
    case Enc::Utf16LE:
    case Enc::Utf16BE: {
        std::string bytes = enc == Enc::Utf16LE ? "\xFF\xFE" : "\xFE\xFF";
        for (const char16_t u : rtl::Utf8ToUtf16(text)) {
            const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
            bytes += enc == Enc::Utf16LE ? std::string{lo, hi} : std::string{hi, lo};
        }
        return bytes;
    }
    }
    return text;
}

// Every encoding the files come in, and every kind of change: the file reads back what was
// written, keeps its encoding (Windows-1252 gives way to UTF-8 with the mark only for text
// the code page lacks), and every other line keeps its bytes.
TEST_F(IniFilesTest, EveryEncodingReadsAndWritesBackItsOwnText)
{
    const std::string file = sandbox + "/enc.ini";
    const std::vector<std::string> base = {"; \u00BFqu\u00E9? \u20AC", "[Secci\u00F3n]", "  Nombre = Espa\u00F1a ",
                                           "x=1", "", "[Otra]", "y=2"};
    const struct {
        const char *name;
        Enc enc;
        const char *end;
    } encodings[] = {{"Windows-1252", Enc::Ansi, "\r\n"},  {"UTF-8 with the mark", Enc::Utf8Mark, "\r\n"},
                     {"UTF-8", Enc::Utf8, "\n"},           {"UTF-16 LE", Enc::Utf16LE, "\r\n"},
                     {"UTF-16 BE", Enc::Utf16BE, "\n"}};
    struct Write {
        const char *section, *key, *value;
    };
    const struct {
        const char *name;
        std::vector<Write> writes;
        std::vector<std::string> after; // the file's lines afterwards
        bool leavesAnsi;                // Windows-1252 cannot hold it: UTF-8 with the mark
    } operations[] = {
        {"read", {}, base, false},
        {"new key", {{"SECCI\u00D3N", "Nuevo", "a\u00F1o"}}, {base[0], base[1], base[2], base[3], "Nuevo=a\u00F1o", "", base[5], base[6]}, false},
        {"replace a key", {{"secci\u00F3n", "X", "\u00D1"}}, {base[0], base[1], base[2], "X=\u00D1", "", base[5], base[6]}, false},
        {"a value outside Windows-1252", {{"Otra", "Ruta", "/srv/\u03A9mega"}},
         {base[0], base[1], base[2], base[3], "", base[5], base[6], "Ruta=/srv/\u03A9mega"}, true},
        // Distinct names outside the code page never match one another; their own case forms do.
        {"names outside Windows-1252",
         {{"Otra", "\u03A9", "uno"}, {"Otra", "\u03C0", "dos"}, {"otra", "\u03A3", "tres"}, {"\u0416", "k", "v"}},
         {base[0], base[1], base[2], base[3], "", base[5], base[6], "\u03A9=uno", "\u03C0=dos", "\u03A3=tres", "",
          "[\u0416]", "k=v"},
         true},
    };
    for (const auto &e : encodings) {
        for (const auto &op : operations) {
            SCOPED_TRACE(std::string(e.name) + ": " + op.name);
            WriteFile(file, fileOf(e.enc, base, e.end));
            {
                rtl::TIniFile ini(file);
                EXPECT_EQ(ini.ReadString("SECCI\u00D3N", "nombre", "def"), "Espa\u00F1a");
                EXPECT_EQ(ini.ReadInteger("Otra", "Y", 0), 2);
                for (const auto &w : op.writes) ini.WriteString(w.section, w.key, w.value);
            }
            const Enc now = e.enc == Enc::Ansi && op.leavesAnsi ? Enc::Utf8Mark : e.enc;
            EXPECT_EQ(testing_support::ReadFile(file), fileOf(now, op.after, e.end));
            rtl::TIniFile again(file);
            for (const auto &w : op.writes) EXPECT_EQ(again.ReadString(w.section, w.key, "def"), w.value) << w.key;
            EXPECT_EQ(again.ReadString("Secci\u00F3n", "Nombre", "def"), "Espa\u00F1a");
            rtl::TStringList keys;
            again.ReadSection("Otra", keys);
            if (std::string(op.name) == "names outside Windows-1252") {
                EXPECT_EQ(again.ReadString("OTRA", "\u03C9", "def"), "uno");
                EXPECT_EQ(again.ReadString("\u0436", "K", "def"), "v");
                EXPECT_EQ(again.ReadString("Otra", "\u03C3", "def"), "tres"); // the final sigma folds as the other
                EXPECT_EQ(again.ReadString("Otra", "\u03C2", "def"), "tres");
                EXPECT_EQ(again.ReadString("Otra", "\u0394", "def"), "def");
                EXPECT_EQ(keys.Count(), 4);
            }
        }
    }
}

// UTF-16 lines as they come: a last line without its end, a lone surrogate.
TEST_F(IniFilesTest, Utf16LinesKeepTheirBytes)
{
    const std::string file = sandbox + "/u16.ini";
    // "[A]\r\nk=\xD800\r\nz=1", little-endian.
    const std::string lines = std::string("\xFF\xFE[\0A\0]\0\r\0\n\0k\0=\0\x00\xD8\r\0\n\0", 22);
    WriteFile(file, lines + std::string("z\0=\0" "1\0", 6));
    rtl::TIniFile ini(file);
    EXPECT_EQ(ini.ReadString("A", "z", "def"), "1");
    EXPECT_EQ(ini.ReadString("A", "k", "def"), "\uFFFD");
    ini.WriteString("A", "n", "\u00F1");
    // The lone surrogate's line keeps its bytes; the last line, now followed, gets its end.
    EXPECT_EQ(testing_support::ReadFile(file),
              lines + std::string("z\0=\0" "1\0\r\0\n\0n\0=\0\xF1\0\r\0\n\0", 20));
    EXPECT_EQ(rtl::TIniFile(file).ReadString("A", "n", "def"), "\u00F1");
}

// A damaged UTF-16 file of an odd length, its last piece ending in the bytes 0A 00 at an odd
// offset (no line end in code units): it reads as far as it can, and a write is refused with
// the file's name and the reason, never written one byte off.
TEST_F(IniFilesTest, AUtf16FileEndingInHalfACodeUnitIsNotWritten)
{
    const std::string file = sandbox + "/odd.ini";
    // "[A]\r\nk=1\r\n", little-endian, then the bytes 78 0A 00.
    const std::string before = std::string("\xFF\xFE[\0A\0]\0\r\0\n\0k\0=\0" "1\0\r\0\n\0", 22) + std::string("x\n\0", 3);
    WriteFile(file, before);
    rtl::TIniFile ini(file);
    EXPECT_EQ(ini.ReadString("A", "k", "def"), "1");
    try {
        ini.WriteString("B", "k2", "v2");
        ADD_FAILURE() << "written";
    } catch (const rtl::EIniFileException &e) {
        EXPECT_STREQ(e.what(), ("unable to write '" + file + "': it is UTF-16 text that ends in half a code unit").c_str());
    }
    EXPECT_THROW(ini.EraseSection("A"), rtl::EIniFileException);
    EXPECT_EQ(testing_support::ReadFile(file), before);
    EXPECT_EQ(rtl::TIniFile(file).ReadString("A", "k", "def"), "1");
}

// Two writers of one file, each with its own snapshot: every write changes only its key in
// the file as it is then, so neither loses the other's keys; the file keeps its encoding.
TEST_F(IniFilesTest, TwoObjectsWritingOneFileKeepEachOthersKeys)
{
    const std::string file = sandbox + "/two.ini";
    const std::vector<std::string> base = {"; \u00BFqu\u00E9?", "[A]", "x=1", "", "[B]", "w=0"};
    for (const Enc enc : {Enc::Ansi, Enc::Utf8Mark, Enc::Utf8, Enc::Utf16LE, Enc::Utf16BE}) {
        SCOPED_TRACE(static_cast<int>(enc));
        WriteFile(file, fileOf(enc, base));
        rtl::TIniFile first(file), second(file);
        first.WriteString("A", "y", "a\u00F1o");
        second.WriteString("A", "z", "dos");
        first.EraseSection("B");
        second.WriteString("C", "v", "tres");
        first.WriteString("A", "x", "uno");
        EXPECT_EQ(testing_support::ReadFile(file),
                  fileOf(enc, {base[0], "[A]", "x=uno", "y=a\u00F1o", "z=dos", "", "[C]", "v=tres"}));
        // Each object's snapshot is the file as its last write left it.
        EXPECT_EQ(first.ReadString("C", "v", "def"), "tres");
        EXPECT_EQ(second.ReadString("A", "x", "def"), "1");
    }
}

// The same with two processes writing keys of their own at once, many times.
TEST_F(IniFilesTest, TwoProcessesWritingOneFileKeepEachOthersKeys)
{
    const std::string file = sandbox + "/procs.ini";
    constexpr int kWrites = 15;
    for (const Enc enc : {Enc::Ansi, Enc::Utf8Mark, Enc::Utf8, Enc::Utf16LE, Enc::Utf16BE}) {
        SCOPED_TRACE(static_cast<int>(enc));
        WriteFile(file, fileOf(enc, {"[A]", "x=\u00F1"}));
        std::vector<pid_t> children;
        for (const char *who : {"p", "q"}) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                try {
                    rtl::TIniFile ini(file); // one snapshot, taken before the other's writes
                    for (int i = 0; i < kWrites; ++i) ini.WriteString(i % 2 ? "A" : who, who + std::to_string(i), "v");
                } catch (const std::exception &) {
                    ::_exit(1);
                }
                ::_exit(0);
            }
            children.push_back(child);
        }
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        rtl::TIniFile after(file);
        int kept = 0;
        for (const std::string who : {"p", "q"})
            for (int i = 0; i < kWrites; ++i) kept += after.ValueExists(i % 2 ? "A" : who, who + std::to_string(i));
        EXPECT_EQ(kept, 2 * kWrites);
        EXPECT_EQ(after.ReadString("A", "x", "def"), "\u00F1");
        EXPECT_TRUE(testing_support::ReadFile(file).starts_with(fileOf(enc, {"[A]", "x=\u00F1"}))) << "encoding changed";
    }
}

// On the characters of Windows-1252, names match exactly when the code page's upper case
// says they do; the five bytes it leaves undefined match only themselves (not "?").
TEST_F(IniFilesTest, AnsiNamesMatchAsTheCodePageSays)
{
    std::vector<std::string> names;
    std::string bytes;
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (b == ']') continue;
        const std::string name{'s', static_cast<char>(b), 's'};
        bytes += "[" + name + "]\r\nk=" + std::to_string(names.size()) + "\r\n";
        names.push_back(rtl::AnsiToUtf8(name));
    }
    WriteFile(sandbox + "/all.ini", bytes);
    rtl::TIniFile ini(sandbox + "/all.ini");
    for (size_t b = 0; b < names.size(); ++b) {
        const auto same = [](const std::string &x, const std::string &y) {
            if (rtl::AnsiRoundTrip(x) != x || rtl::AnsiRoundTrip(y) != y) return x == y;
            return rtl::AnsiUpperCase(x) == rtl::AnsiUpperCase(y);
        };
        size_t first = 0;
        while (!same(names[first], names[b])) ++first;
        EXPECT_EQ(ini.ReadString(names[b], "k", "def"), std::to_string(first)) << names[b];
    }
}

// Whatever lies at the name, the reader neither hangs nor eats memory: it reads a regular
// file (also through a link) and refuses the rest with the file's name and the reason.
TEST_F(IniFilesTest, FilesThatAreNoIniFileGiveAClearError)
{
    const std::string fifo = sandbox + "/fifo.ini", zero = sandbox + "/zero.ini", folder = sandbox + "/folder.ini",
                      large = sandbox + "/large.ini", link = sandbox + "/link.ini", dangling = sandbox + "/dangling.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    WriteFile(large, "[A]\r\nx=1\r\n");
    ASSERT_EQ(::truncate(large.c_str(), rtl::TIniFile::MaxFileSize + 1), 0);
    const struct {
        std::string path, why;
    } refused[] = {{fifo, "it is not a regular file"},
                   {zero, "it is not a regular file"},
                   {folder, "it is not a regular file"},
                   {large, "it is larger than " + std::to_string(rtl::TIniFile::MaxFileSize) + " bytes"}};
    for (const auto &r : refused) {
        try {
            rtl::TIniFile ini(r.path);
            ADD_FAILURE() << r.path << " was read";
        } catch (const rtl::EIniFileException &e) {
            EXPECT_STREQ(e.what(), ("unable to read '" + r.path + "': " + r.why).c_str());
        }
    }

    WriteFile(sandbox + "/real.ini", "[A]\r\nx=1\r\n");
    ASSERT_EQ(::symlink("real.ini", link.c_str()), 0);
    EXPECT_EQ(rtl::TIniFile(link).ReadInteger("A", "x", 0), 1);
    ASSERT_EQ(::truncate(large.c_str(), rtl::TIniFile::MaxFileSize), 0); // at the limit: read
    EXPECT_EQ(rtl::TIniFile(large).ReadInteger("A", "x", 0), 1);
    ASSERT_EQ(::symlink("nowhere.ini", dangling.c_str()), 0); // missing: empty
    EXPECT_EQ(rtl::TIniFile(dangling).ReadInteger("A", "x", 7), 7);
}

// A file the reader may not read is an error, not an empty file. Root reads every file, so
// the reader is a child that drops to the account "nobody".
TEST_F(IniFilesTest, AnUnreadableFileGivesAClearError)
{
    char dir[] = "/tmp/ini-unreadable-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::chmod(dir, 0755);
    const std::string file = std::string(dir) + "/secret.ini";
    WriteFile(file, "[A]\r\nx=1\r\n");
    ::chmod(file.c_str(), 0200);
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && !nobody) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "no account \"nobody\" to read as";
    }
    const std::string expected = "unable to read '" + file + "': Permission denied";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(3);
        try {
            rtl::TIniFile ini(file);
            ::_exit(1);
        } catch (const rtl::EIniFileException &e) {
            ::_exit(e.what() == expected ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read as empty, 2: another message, 3: could not drop to nobody";
}

// The write lock is the file's own, taken on it opened for writing: an account that may read
// the folder but has no right on the file can neither take it nor block a write by holding the
// folder locked; a write it tries itself is refused with the file's name. Root has every right,
// so that account is a child that drops to "nobody" (without root, it only holds the folder).
TEST_F(IniFilesTest, AnAccountThatMayNotWriteTheFileBlocksNoWrite)
{
    char dir[] = "/tmp/ini-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::chmod(dir, 0755);
    const std::string file = std::string(dir) + "/DEC.ini", readOnly = std::string(dir) + "/ro.ini";
    WriteFile(file, "[Commands]\r\nClear=\\41\r\n");
    ::chmod(file.c_str(), 0660);
    WriteFile(readOnly, "[A]\r\nx=1\r\n");
    ::chmod(readOnly.c_str(), 0644);
    const passwd *nobody = ::getpwnam("nobody");
    const bool drop = ::geteuid() == 0 && nobody;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        char verdict = 'y';
        if (drop && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) verdict = 'd';
        const int folder = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::flock(folder, LOCK_EX) != 0) verdict = 'f';
        if (drop && ::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0) verdict = 'o';
        if (drop) {
            try {
                rtl::TIniFile ini(readOnly);
                ini.WriteString("A", "x", "2");
                verdict = 'w';
            } catch (const rtl::EIniFileException &e) {
                if (e.what() != "unable to write '" + readOnly + "': Permission denied") verdict = 'm';
            }
        }
        // A read lock on a file it may read: taken by any account, never to stop a writer.
        const int reader = ::open(readOnly.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        if (reader < 0 || ::fcntl(reader, F_OFD_SETLK, &shared) != 0) verdict = 'r';
        (void)!::write(ready[1], &verdict, 1);
        for (;;) ::pause(); // holds the folder and the read lock until killed
    }
    ::close(ready[1]);
    char verdict = 0;
    ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
    ::close(ready[0]);
    const auto start = std::chrono::steady_clock::now();
    try {
        rtl::TIniFile ini(file);
        ini.WriteString("Commands", "Clear", "\\0C");
        rtl::TIniFile(readOnly).WriteString("A", "x", "3");
    } catch (const rtl::EIniFileException &e) {
        ADD_FAILURE() << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string written = testing_support::ReadFile(file);
    const std::string writtenReadOnly = testing_support::ReadFile(readOnly);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(verdict, 'y') << "d: could not drop to nobody, f: could not lock the folder, o: could open the file, "
                               "w: wrote a read-only file, m: another message, r: could not hold a read lock";
    EXPECT_EQ(written, "[Commands]\r\nClear=\\0C\r\n");
    EXPECT_EQ(writtenReadOnly, "[A]\r\nx=3\r\n");
    EXPECT_LT(waited, std::chrono::milliseconds(rtl::TIniFile::LockWaitMs / 2));
    if (!drop) GTEST_SKIP() << "not root: only the folder was held, by this account";
}

} // namespace
