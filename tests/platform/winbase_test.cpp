/*
 * Checks the Windows-style layer over POSIX: BuildCommDCBW parsing of mode strings, serial setup
 * and exclusive opening on a pseudo-terminal, and errors on files that are not terminals. It also
 * checks that CopyFile replaces or refuses to overwrite, handles links and special files, and
 * fails on write errors that appear at sync or close. Failures are read through GetLastError,
 * which carries errno values such as EINVAL, EBUSY or ENOENT.
 */
#include "win32/winbase.h"

#include "support/PtyPair.h"
#include "support/Sandbox.h"
#include "support/SyscallFaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <termios.h>

using namespace win32;

namespace {

// Gives the serial tests a fresh sandbox folder.
class WinbaseTest : public SandboxedTest {};

// Keys and parity letters match in any case. A string that fails leaves GetLastError at EINVAL.
// ByteSize starts at 1, so a string without data= shows that missing keys keep their prior value.
TEST(Winbase, BuildCommDCB)
{
    const struct {
        const char *text;
        bool ok;
        DWORD baud;
        int size, parity, stop;
    } cases[] = {
        {"baud=9600 parity=N data=8 stop=1", true, 9600, 8, NOPARITY, ONESTOPBIT},
        {"BAUD=19200 PARITY=e DATA=7 STOP=2", true, 19200, 7, EVENPARITY, TWOSTOPBITS},
        {"baud=1200 parity=o", true, 1200, 1, ODDPARITY, ONESTOPBIT}, // the rest keeps its value
        {"baud=96OO", false, 0, 0, 0, 0},
        {"parity=X", false, 0, 0, 0, 0},
        {"data=9", false, 0, 0, 0, 0},
        {"speed=9600", false, 0, 0, 0, 0},
        {"9600", false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        DCB dcb{};
        dcb.ByteSize = 1;
        EXPECT_EQ(BuildCommDCBW(c.text, &dcb), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
            continue;
        }
        EXPECT_EQ(dcb.BaudRate, c.baud) << c.text;
        EXPECT_EQ(dcb.ByteSize, c.size) << c.text;
        EXPECT_EQ(dcb.Parity, c.parity) << c.text;
        EXPECT_EQ(dcb.StopBits, c.stop) << c.text;
    }
}

TEST_F(WinbaseTest, SerialLineOnAPty)
{
    testing_support::PtyPair pty(sandbox);
    ASSERT_TRUE(pty.Start());
    // Share mode 0 opens the pty end exclusively, so a later second open is refused with EBUSY.
    const HANDLE h = CreateFileW(pty.a, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DCB dcb{};
    ASSERT_TRUE(BuildCommDCBW("baud=9600 parity=N data=8 stop=1", &dcb));
    ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.BaudRate, 9600u);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, NOPARITY);
    EXPECT_EQ(back.StopBits, ONESTOPBIT);
    termios tio{};
    // The HANDLE is used as a file descriptor, so tcgetattr can read it. SetCommState must have
    // left the line raw, with no canonical mode, echo, signals or output processing, and no
    // hardware flow control.
    ASSERT_EQ(tcgetattr(static_cast<int>(h), &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u); // raw
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);

    // Held exclusively: a second open is refused.
    EXPECT_EQ(CreateFileW(pty.a, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));

    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "ok", 2, &written, nullptr));
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(pty.ReadUntil("ok"), "");
    EXPECT_TRUE(CloseHandle(h));
    // Closing the handle ends the exclusive hold, so the line opens again.
    const HANDLE again = CreateFileW(pty.a, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(WinbaseTest, NotATerminal)
{
    testing_support::WriteFile(sandbox + "/f", "x");
    // A regular file opens fine but is no terminal, so both comm calls fail with ENOTTY.
    const HANDLE h = CreateFileW(sandbox + "/f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    BuildCommDCBW("baud=9600 parity=N data=8 stop=1", &dcb);
    EXPECT_FALSE(GetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));
    CloseHandle(h);
    // OPEN_EXISTING on a missing path fails with ENOENT.
    EXPECT_EQ(CreateFileW(sandbox + "/none", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_FALSE(std::filesystem::exists(sandbox + "/none")); // never created
}

} // namespace

// --- CopyFile ---------------------------------------------------------------------------

using testing_support::SyscallFaults;
namespace fs = std::filesystem;

namespace {

// The names in a folder, to see that no temporary file stays behind.
std::vector<std::string> listing(const std::string &folder)
{
    // Sorting makes the comparison independent of directory order.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

class CopyFileTest : public SandboxedTest {
protected:
    // Armed faults are reset before the sandbox goes away, so none of them reaches later tests.
    void TearDown() override
    {
        SyscallFaults::Reset();
        SandboxedTest::TearDown();
    }
};

TEST_F(CopyFileTest, CopiesAndReplaces)
{
    // 3 << 20 gives 3,145,728 bytes of x followed by fin, so a copy that stopped early would lose
    // the tail.
    const std::string data = std::string(3 << 20, 'x') + "fin";
    testing_support::WriteFile(sandbox + "/a.fbk", data);
    testing_support::WriteFile(sandbox + "/b.fbk", "older");
    ASSERT_TRUE(win32::CopyFile(sandbox + "/a.fbk", sandbox + "/b.fbk", false));
    EXPECT_EQ(win32::GetLastError(), 0u);
    EXPECT_EQ(testing_support::ReadFile(sandbox + "/b.fbk"), data);
    EXPECT_EQ(listing(sandbox), (std::vector<std::string>{"a.fbk", "b.fbk"}));

    testing_support::WriteFile(sandbox + "/b.fbk", "kept");
    // With failIfExists set, an existing target makes the copy fail with EEXIST and keeps its
    // content.
    EXPECT_FALSE(win32::CopyFile(sandbox + "/a.fbk", sandbox + "/b.fbk", true));
    EXPECT_EQ(win32::GetLastError(), static_cast<DWORD>(EEXIST));
    EXPECT_EQ(testing_support::ReadFile(sandbox + "/b.fbk"), "kept");

    // A missing source fails with ENOENT.
    EXPECT_FALSE(win32::CopyFile(sandbox + "/missing", sandbox + "/c", false));
    EXPECT_EQ(win32::GetLastError(), static_cast<DWORD>(ENOENT));
}

TEST_F(CopyFileTest, LinksPlantedByOthersAreNeverFollowed)
{
    testing_support::WriteFile(sandbox + "/secret", "not to be copied");
    testing_support::WriteFile(sandbox + "/victim", "not to be overwritten");
    testing_support::WriteFile(sandbox + "/a.fbk", "backup");
    fs::create_symlink(sandbox + "/secret", sandbox + "/link.fbk");
    // The FIFO must exist for the non-regular source case below.
    ASSERT_EQ(::mkfifo((sandbox + "/fifo.fbk").c_str(), 0600), 0);

    // A source that is a link or not a regular file is refused (the FIFO without hanging).
    EXPECT_FALSE(win32::CopyFile(sandbox + "/link.fbk", sandbox + "/out", false));
    // A link source gives ELOOP, the FIFO gives EINVAL, and neither creates the output.
    EXPECT_EQ(win32::GetLastError(), static_cast<DWORD>(ELOOP));
    EXPECT_FALSE(win32::CopyFile(sandbox + "/fifo.fbk", sandbox + "/out", false));
    EXPECT_EQ(win32::GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(fs::exists(sandbox + "/out"));

    // A link at the destination is replaced by the copy; its target stays as it was.
    fs::create_symlink(sandbox + "/victim", sandbox + "/dest.fbk");
    // The copy replaces the path itself, so the link becomes a regular file.
    ASSERT_TRUE(win32::CopyFile(sandbox + "/a.fbk", sandbox + "/dest.fbk", false));
    EXPECT_FALSE(fs::is_symlink(sandbox + "/dest.fbk"));
    EXPECT_EQ(testing_support::ReadFile(sandbox + "/dest.fbk"), "backup");
    EXPECT_EQ(testing_support::ReadFile(sandbox + "/victim"), "not to be overwritten");
    // With failIfExists even a dangling link counts as an existing file.
    fs::create_symlink(sandbox + "/nowhere", sandbox + "/dangling");
    EXPECT_FALSE(win32::CopyFile(sandbox + "/a.fbk", sandbox + "/dangling", true));
    // The failed attempt must not have created the dangling link's target.
    EXPECT_FALSE(fs::exists(sandbox + "/nowhere"));
}

TEST_F(CopyFileTest, WriteErrorsSurfacingAtSyncOrCloseFailTheCopy)
{
    testing_support::WriteFile(sandbox + "/a.fbk", "backup");
    // Each pass arms one fault for a name containing .b.fbk.: ENOSPC on the next fdatasync, or EIO
    // on the next close. The target path itself does not contain that string, so the fault hits a
    // separate file written for the copy.
    for (const bool atClose : {false, true}) {
        SCOPED_TRACE(atClose ? "close" : "fdatasync");
        testing_support::WriteFile(sandbox + "/b.fbk", "older");
        if (atClose)
            SyscallFaults::FailNextClose(".b.fbk.", EIO);
        else
            SyscallFaults::FailNextFdatasync(".b.fbk.", ENOSPC);
        EXPECT_FALSE(win32::CopyFile(sandbox + "/a.fbk", sandbox + "/b.fbk", false));
        EXPECT_EQ(win32::GetLastError(), static_cast<DWORD>(atClose ? EIO : ENOSPC));
        // After the failure the target keeps its old content and no extra file is left, while the
        // failing call's errno reaches GetLastError.
        EXPECT_EQ(testing_support::ReadFile(sandbox + "/b.fbk"), "older");
        EXPECT_EQ(listing(sandbox), (std::vector<std::string>{"a.fbk", "b.fbk"}));
    }
}
