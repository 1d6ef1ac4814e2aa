#include "win32/winbase.h"

#include "support/PtyPair.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <termios.h>

using namespace win32;

namespace {

class WinbaseTest : public SandboxedTest {};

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
    const HANDLE again = CreateFileW(pty.a, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(WinbaseTest, NotATerminal)
{
    testing_support::WriteFile(sandbox + "/f", "x");
    const HANDLE h = CreateFileW(sandbox + "/f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    BuildCommDCBW("baud=9600 parity=N data=8 stop=1", &dcb);
    EXPECT_FALSE(GetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));
    CloseHandle(h);
    EXPECT_EQ(CreateFileW(sandbox + "/none", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_FALSE(std::filesystem::exists(sandbox + "/none")); // never created
}

} // namespace
