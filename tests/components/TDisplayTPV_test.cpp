/*
 * Tests TDisplayTPV, which drives a customer display over a serial port. It covers the static
 * parsers HexToInt and ASCIITOHEX and the exact bytes each operation sends through a socat pty
 * pair, read back up to a marker sent after each operation. Failures become timestamped lines in
 * display.log in the common application folder, written in the ANSI code page with CRLF endings
 * and kept under a size limit. Commands can be overridden from DEC.ini in that folder, which is
 * read when a display is constructed. Calls go SetPort, then InitPort, then operations; an
 * operation on a port that is not open writes an error line instead.
 */
#include "TDisplayTPV.h"

#include "uVistaPaths.h"

#include "rtl/CodePage.h"
#include "support/PtyPair.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>

using testing_support::PtyPair;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// The marker appears in none of the expected outputs, so ReadUntil can end each case's bytes at
// it.
const std::string kMarker = "\xFE\xFD\xFC";

// Each byte is shown as two uppercase digits and a space, so failures show readable bytes; a
// buffer of 4 fits "XX " plus the terminating NUL.
std::string hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

class DisplayTPVTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        // Sets the sub folder before building paths, because CommonAppDataPath alone names the
        // folder shared by all tests.
        GetVistaPaths()->SetAppSubFolder("/Talvor Informatica/Zoziruzuv");
        folder = GetVistaPaths()->CommonAppDataPath() + GetVistaPaths()->AppSubFolder;
        // Clearing the folder keeps a display.log or DEC.ini from an earlier test from changing
        // this one's results.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        errorFile = folder + "/display.log";
    }

    // The error file's lines (it is written in the ANSI code page).
    std::vector<std::string> ErrorLines() const
    {
        std::vector<std::string> lines;
        // The file is converted to UTF-8 so that expectations can be written with accented
        // literals.
        const std::string text = rtl::AnsiToUtf8(ReadFile(errorFile));
        // Splits on CRLF. "a\r\nb\r\n" gives "a" and "b" and no empty third line, because the loop
        // ends when from reaches the size. A tail without CRLF is kept as a last line, and an
        // empty file gives no lines.
        for (size_t from = 0; from < text.size();) {
            const size_t eol = text.find("\r\n", from);
            lines.push_back(text.substr(from, eol - from));
            if (eol == std::string::npos) break;
            from = eol + 2;
        }
        return lines;
    }

    std::string folder, errorFile;
};

// Two digits, slash, two digits, slash, four digits, then hh:mm:ss and " | ", anchored at the
// start of the line.
const std::regex kTime(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \| )");

testing::AssertionResult IsLine(const std::string &line, const std::string &rest)
{
    std::smatch m;
    if (!std::regex_search(line, m, kTime)) return testing::AssertionFailure() << "no time in '" << line << "'";
    // Everything after the time prefix must equal rest exactly, with no extra text.
    if (m.suffix().str() != rest) return testing::AssertionFailure() << "'" << m.suffix().str() << "' != '" << rest << "'";
    return testing::AssertionSuccess();
}

TEST(DisplayTPVParse, HexToInt)
{
    const struct {
        const char *text;
        int value;
    } cases[] = {{"1F", 31}, {"12345", 4660}, {"ZZ", 0}, {"", 0}, {"a", 10}, {"fF", 255}, {"4X", 4},
                 {"G1", 0}, {"*", 10}, {"?", 15}, {":0", 0xA0}};
    for (const auto &c : cases) EXPECT_EQ(TDisplayTPV::HexToInt(c.text), c.value) << c.text;
}

TEST(DisplayTPVParse, ASCIITOHEX)
{
    const struct {
        std::string text, bytes;
    } cases[] = {
        {"\\1F\\24", "\x1F\x24"},
        {"\\5C", "\\"},
        {"\\1FB", "\x1F" "B"},
        {"AB", "AB"},
        {"\\", std::string(1, '\0')},          // a backslash at the end
        {"\\4", "\x04"},                       // one character left
        {"\\G1x", std::string("\0x", 2)},      // no digit: a 00 byte, both skipped
        {"\\4X1", "\x04" "1"},
        {"\\00\\FF", std::string("\0\xFF", 2)},
        {"é\\E9", "\xE9\xE9"},                 // other characters in the ANSI code page
        {"", ""},
    };
    // A backslash and two hex digits give one byte; "\\1FB" gives 1F and then a literal B. Other
    // characters are converted to the ANSI code page, and an empty string gives no bytes.
    for (const auto &c : cases) EXPECT_EQ(hex(TDisplayTPV::ASCIITOHEX(c.text)), hex(c.bytes)) << c.text;
}

TEST_F(DisplayTPVTest, EveryOperationSendsItsBytes)
{
    // socat makes a pty pair in the sandbox; the display writes to pty.a, and ReadUntil reads what
    // arrives at the other end.
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start()) << "socat did not make a pty pair";
    TDisplayTPV display(nullptr);
    display.SetPort(pty.a);
    // One InitPort serves every case below, since the port stays open between operations.
    display.InitPort();

    using Op = std::function<void(TDisplayTPV &)>;
    const struct {
        const char *name;
        Op op;
        std::string bytes;
    } cases[] = {
        {"CursorRight", [](auto &d) { d.CursorRight(); }, "\x09"},
        {"CursorLeft", [](auto &d) { d.CursorLeft(); }, "\x08"},
        {"CursorUp", [](auto &d) { d.CursorUp(); }, "\x1F\x0A"},
        {"CursorDown", [](auto &d) { d.CursorDown(); }, "\x0A"},
        {"CursorMostRight", [](auto &d) { d.CursorMostRight(); }, "\x1F\x0D"},
        {"CursorMostLeft", [](auto &d) { d.CursorMostLeft(); }, "\x0D"},
        {"CursorHome", [](auto &d) { d.CursorHome(); }, "\x0B"},
        {"CursorBottom", [](auto &d) { d.CursorBottom(); }, "\x1F\x42"},
        {"CursorPosition(1,2)", [](auto &d) { d.CursorPosition(1, 2); }, "\x1F\x24\x01\x02"},
        {"CursorPosition(92,1)", [](auto &d) { d.CursorPosition(92, 1); }, "\x1F\x24\x5C\x01"},
        {"CursorPosition(0,0)", [](auto &d) { d.CursorPosition(0, 0); }, std::string("\x1F\x24\0\0", 4)},
        {"CursorPosition(0x1FF,3)", [](auto &d) { d.CursorPosition(0x1FF, 3); }, "\x1F\x24\xFF\x03"},
        {"Clear", [](auto &d) { d.Clear(); }, "\x0C"},
        {"ClearCursorLine", [](auto &d) { d.ClearCursorLine(); }, "\x18"},
        {"Blink", [](auto &d) { d.Blink("HOLA"); }, "\x1F\x45HOLA"},
        {"Blink(\\41)", [](auto &d) { d.Blink("\\41"); }, "\x1F\x45\\41"},
        {"Blink(Año)", [](auto &d) { d.Blink("A\xC3\xB1o \xE2\x82\xAC"); }, "\x1F\x45" "A\xA4o ?"}, // as Print sends it
        {"Initialize", [](auto &d) { d.Initialize(); }, "\x1B\x40"},
        {"SelectOverwriteMode", [](auto &d) { d.SelectOverwriteMode(); }, "\x1F\x01"},
        {"SelectVerticalScrollMode", [](auto &d) { d.SelectVerticalScrollMode(); }, "\x1F\x02"},
        {"SelectHorizontalScrollMode", [](auto &d) { d.SelectHorizontalScrollMode(); }, "\x1F\x03"},
        {"SelfTest", [](auto &d) { d.SelfTest(); }, "\x1F\x40"},
        {"DisplayTime(9,30)", [](auto &d) { d.DisplayTime(9, 30); }, "\x1F\x54\x09\x1E"},
        {"DisplayTime(23,59)", [](auto &d) { d.DisplayTime(23, 59); }, "\x1F\x54\x17\x3B"},
        {"DisplayTime(24,0)", [](auto &d) { d.DisplayTime(24, 0); }, ""},
        {"DisplayTime(0,60)", [](auto &d) { d.DisplayTime(0, 60); }, ""},
        {"DisplayTimeContinuously", [](auto &d) { d.DisplayTimeContinuously(); }, "\x1F\x55"},
        {"SelectCharacterSet(A)", [](auto &d) { d.SelectCharacterSet('A'); }, "\x04\x01\x49\x41\x0F"},
        {"SelectCharacterSet(\\)", [](auto &d) { d.SelectCharacterSet('\\'); }, "\x04\x01\x49\x5C\x0F"},
        {"TurnAnunciatorONOFF(1,12)", [](auto &d) { d.TurnAnunciatorONOFF(1, 12); }, "\x1F\x23\x31\x31\x32"},
        {"TurnAnunciatorONOFF(1,19)", [](auto &d) { d.TurnAnunciatorONOFF(1, 19); }, "\x1F\x23\x31\x31\x39"},
        {"TurnAnunciatorONOFF(2,0)", [](auto &d) { d.TurnAnunciatorONOFF(2, 0); }, ""},
        {"TurnAnunciatorONOFF(0,20)", [](auto &d) { d.TurnAnunciatorONOFF(0, 20); }, ""},
        {"SetMode(2)", [](auto &d) { d.SetMode('2'); }, "\x04\x01\x4D\x32\x17"},
        {"SetMode(\\)", [](auto &d) { d.SetMode('\\'); }, "\x04\x01\x4D\x5C\x17"},
        {"SetMode, no placeholder",
         [](auto &d) {
             // A mask without the placeholder is sent as its escapes decode: 1B and then "X".
             d.SetSetModeMask("\\1BX");
             d.SetMode('7');
         },
         "\x1B" "X"},
        {"SetMode, placeholder twice",
         [](auto &d) {
             // Every occurrence of the placeholder is replaced by the mode character.
             d.SetSetModeMask("<MODE>\\2F<MODE>");
             d.SetMode('7');
         },
         "7/7"},
        {"SetMode, case-sensitive",
         [](auto &d) {
             d.SetSetModeMask("<mode>");
             d.SetMode('7');
         },
         "<mode>"},
        {"Print", [](auto &d) { d.Print("Año ñ \\1F €"); }, "A\xA4o \xA4 \\1F ?"},
        {"Send with NUL", [](auto &d) { d.Send(std::string("a\0b", 3)); }, std::string("a\0b", 3)},
        {"Send nothing", [](auto &d) { d.Send(""); }, ""},
    };
    for (const auto &c : cases) {
        // The operation's bytes are followed by the marker, so ReadUntil returns only what this
        // operation sent, and empty when it sent nothing.
        c.op(display);
        display.Send(kMarker);
        EXPECT_EQ(hex(pty.ReadUntil(kMarker)), hex(c.bytes)) << c.name;
    }
    // No error file means that no operation failed or refused its arguments through an error line.
    EXPECT_FALSE(std::filesystem::exists(errorFile)) << ReadFile(errorFile);
}

TEST_F(DisplayTPVTest, LongTextArrivesWhole)
{
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    TDisplayTPV display(nullptr);
    display.SetPort(pty.a);
    display.InitPort();
    std::string text;
    // 300000 bytes cycling through a to z.
    for (int i = 0; i < 300000; ++i) text += static_cast<char>('a' + i % 26);
    // Send runs on its own thread because the pty buffers only a limited amount, and this thread's
    // read must drain it while the write goes on.
    std::thread writer([&] { display.Send(text + kMarker); });
    const std::string got = pty.ReadUntil(kMarker);
    writer.join();
    // Equal sizes and contents show that a partial write was continued rather than cut short.
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
    EXPECT_FALSE(std::filesystem::exists(errorFile));
}

TEST_F(DisplayTPVTest, PortFailuresBecomeErrorLines)
{
    TDisplayTPV display(nullptr);
    display.Clear(); // before InitPort
    display.SetPort(sandbox + "/no-such-port");
    display.InitPort();
    // The failed open's errno, ENOENT, is what the next operation reports.
    display.CursorHome();

    // A regular file is not a port: refused, and left as it was.
    const std::string file = sandbox + "/regular";
    WriteFile(file, "datos");
    // A regular file opens but is refused as a terminal, so ENOTTY is logged and the file's bytes
    // stay as they were.
    display.SetPort(file);
    display.InitPort();
    display.Print("XYZ");
    EXPECT_EQ(ReadFile(file), "datos");

    const auto lines = ErrorLines();
    // Five lines: one from Clear, then an open line and a not-open line for each of the two bad
    // ports.
    ASSERT_EQ(lines.size(), 5u) << ReadFile(errorFile);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \| Error, el puerto no está abierto \| \d+)")));
    EXPECT_TRUE(IsLine(lines[1], "Error abriendo puerto"));
    EXPECT_TRUE(IsLine(lines[2], "Error, el puerto no está abierto | " + std::to_string(ENOENT)));
    EXPECT_TRUE(IsLine(lines[3], "Error abriendo puerto"));
    EXPECT_TRUE(IsLine(lines[4], "Error, el puerto no está abierto | " + std::to_string(ENOTTY)));
    const std::string bytes = ReadFile(errorFile);
    // á is the single byte E1 in the file, which shows the file is written in ANSI and not in
    // UTF-8.
    EXPECT_NE(bytes.find("est\xE1 abierto | "), std::string::npos); // ANSI
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

TEST_F(DisplayTPVTest, VanishedPortLogsTheWritesOwnError)
{
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    TDisplayTPV display(nullptr);
    display.SetPort(pty.a);
    display.InitPort();
    display.Clear();
    // ReadUntil returns what came before 0C: nothing, so Clear sent exactly that byte.
    EXPECT_EQ(hex(pty.ReadUntil("\x0C")), "");
    pty.Stop();
    // With the far end gone the write fails with EIO; only that one line appears, with no not-open
    // line.
    display.Clear();
    const auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLine(lines[0], "Error enviando datos al puerto | " + std::to_string(EIO)));
}

TEST_F(DisplayTPVTest, ConfigurationThatDoesNotTakeIsReported)
{
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    // Two stop bits, locked: the driver then keeps them whatever is asked (needs root).
    const int fd = ::open(pty.a.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // Two stop bits are set first and then locked, so the display's request for other settings
    // cannot take effect.
    tio.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0) << std::strerror(errno);
    termios locked{};
    locked.c_cflag = CSTOPB;
    if (ioctl(fd, TIOCSLCKTRMIOS, &locked) != 0) {
        ::close(fd);
        // Without the capability the test fails outright, since the locked state cannot be set up.
        GTEST_FAIL() << "locking the terminal's settings needs CAP_SYS_ADMIN: " << std::strerror(errno);
    }
    TDisplayTPV display(nullptr);
    display.SetPort(pty.a);
    // InitPort reports that the configuration did not take and leaves the port closed, so the
    // Clear below logs not open.
    display.InitPort();
    display.Clear();
    termios none{};
    // Unlocking before closing leaves the pty's settings free again.
    ioctl(fd, TIOCSLCKTRMIOS, &none);
    ::close(fd);
    const auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), 2u) << ReadFile(errorFile);
    EXPECT_TRUE(IsLine(lines[0], "Error configurando puerto"));
    EXPECT_TRUE(lines[1].find("Error, el puerto no está abierto") != std::string::npos);
}

int openDescriptors()
{
    // Counts every entry of /proc/self/fd, including "." and "..", and the directory's own
    // descriptor; the extra entries are the same on each call, so counts can be compared.
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

TEST_F(DisplayTPVTest, InitPortAgainReopensTheSamePort)
{
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    TDisplayTPV display(nullptr);
    display.SetPort(pty.a);
    display.InitPort();
    const int before = openDescriptors();
    // An unchanged count after five more calls shows that each InitPort closes the previous
    // descriptor before opening again.
    for (int i = 0; i < 5; ++i) display.InitPort();
    EXPECT_EQ(openDescriptors(), before);
    display.Clear();
    // The reopened port still carries bytes.
    EXPECT_EQ(hex(pty.ReadUntil("\x0C")), "");
    EXPECT_FALSE(std::filesystem::exists(errorFile)) << ReadFile(errorFile);

    // The port is held exclusively.
    TDisplayTPV other(nullptr);
    other.SetPort(pty.a);
    // A second display cannot open the port while the first holds it, so its only line is the open
    // error.
    other.InitPort();
    const auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLine(lines[0], "Error abriendo puerto"));
}

TEST_F(DisplayTPVTest, ErrorFileThatCannotBeWrittenStaysInside)
{
    // A directory at the log's path makes every write of an error line fail.
    std::filesystem::create_directories(errorFile); // a folder where the file should be
    TDisplayTPV display(nullptr);
    // A failure to write the error line must not raise an exception to the caller.
    EXPECT_NO_THROW(display.Clear());
    EXPECT_NO_THROW(display.InitPort());
}

TEST_F(DisplayTPVTest, ErrorFileKeepsItsNewestLinesWithinOneMebibyte)
{
    std::string old;
    int count = 0;
    while (old.size() < TDisplayTPV::MaxErrorFileSize + 200000) old += "01/01/2020 10:00:00 | línea antigua " + std::to_string(count++) + "\r\n";
    // Written in ANSI, where í is one byte, so sizes are counted as the display counts them in the
    // file.
    WriteFile(errorFile, rtl::Utf8ToAnsi(old));
    TDisplayTPV display(nullptr);
    display.Clear();
    const std::string bytes = ReadFile(errorFile);
    // Trimming drops whole lines from the front until the new line fits within MaxErrorFileSize.
    EXPECT_LE(bytes.size(), TDisplayTPV::MaxErrorFileSize);
    const auto lines = ErrorLines();
    EXPECT_TRUE(lines.back().find("Error, el puerto no está abierto") != std::string::npos);
    EXPECT_EQ(lines[lines.size() - 2], "01/01/2020 10:00:00 | línea antigua " + std::to_string(count - 1));
    // Only as many old lines as needed went: one more would not have fitted.
    const std::string dropped = "01/01/2020 10:00:00 | línea antigua " + std::to_string(count - static_cast<int>(lines.size())) + "\r\n";
    // Adding the last dropped line back would go over the limit, which shows no more lines were
    // removed than needed.
    EXPECT_GT(bytes.size() + rtl::Utf8ToAnsi(dropped).size(), TDisplayTPV::MaxErrorFileSize);
    EXPECT_EQ(lines.front(), "01/01/2020 10:00:00 | línea antigua " + std::to_string(count - static_cast<int>(lines.size()) + 1));
}

TEST_F(DisplayTPVTest, CommandsComeFromTheIniFile)
{
    // DEC.ini is written before the display is constructed, because it is read there.
    WriteFile(folder + "/DEC.ini", "[Commands]\r\nClear=\\41\\42\r\nCursorPosition=\r\nBlink=\r\n");
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    TDisplayTPV display(nullptr);
    display.SetPort(pty.a);
    display.InitPort();
    const struct {
        std::function<void(TDisplayTPV &)> op;
        std::string bytes;
    } cases[] = {
        {[](auto &d) { d.Clear(); }, "AB"},
        {[](auto &d) { d.CursorPosition(3, 4); }, "\x03\x04"}, // an empty command keeps its parameters
        {[](auto &d) { d.Blink(""); }, ""},
        {[](auto &d) { d.CursorHome(); }, "\x0B"},             // a key the file lacks keeps its default
    };
    for (const auto &c : cases) {
        c.op(display);
        display.Send(kMarker);
        EXPECT_EQ(hex(pty.ReadUntil(kMarker)), hex(c.bytes));
    }
}

// A command table that is no file to read (a FIFO planted at its name) neither hangs the
// host nor reaches it: the error file says why, and the commands keep their defaults.
TEST_F(DisplayTPVTest, CommandTableThatCannotBeReadIsReported)
{
    const std::string table = folder + "/DEC.ini";
    ASSERT_EQ(::mkfifo(table.c_str(), 0600), 0);
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    TDisplayTPV display(nullptr);
    // The line is already there right after construction, because the table is read when the
    // display is built.
    const auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLine(lines[0], "unable to read '" + table + "': it is not a regular file"));
    display.SetPort(pty.a);
    display.InitPort();
    display.Clear();
    display.Send(kMarker);
    // Clear falls back to its default 0C.
    EXPECT_EQ(hex(pty.ReadUntil(kMarker)), hex("\x0C"));
}

TEST_F(DisplayTPVTest, WithoutSubFolderFilesLieInTheCommonFolder)
{
    // With no sub folder the files lie directly in the common folder, which SetUp does not clear.
    GetVistaPaths()->AppSubFolder.clear();
    const std::string common = GetVistaPaths()->CommonAppDataPath();
    std::filesystem::create_directories(common);
    // A log left by an earlier run is removed first, so the check below sees only this test's
    // line.
    std::filesystem::remove(common + "/display.log");
    WriteFile(common + "/DEC.ini", "[Commands]\r\nClear=\\43\r\n");
    PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    {
        TDisplayTPV display(nullptr);
        // CursorHome before any port writes the not-open line looked for below.
        display.CursorHome();
        display.SetPort(pty.a);
        display.InitPort();
        display.Clear();
        // The table maps Clear to 43, 'C'; an empty result shows that nothing was sent before it,
        // so CursorHome went nowhere.
        EXPECT_EQ(pty.ReadUntil("C"), "");
    }
    EXPECT_NE(ReadFile(common + "/display.log").find("Error, el puerto no est\xE1 abierto"), std::string::npos);
    // Both files are removed by hand, because the common folder lies outside the sub folder that
    // SetUp clears.
    std::filesystem::remove(common + "/DEC.ini");
    std::filesystem::remove(common + "/display.log");
}

} // namespace
