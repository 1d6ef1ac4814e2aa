// The files that the desktop components write into the common folder shared with the desktop
// users' group (the picture cache, "DEC.ini", "display.log"), seen by two members of that
// group: what one member plants there never makes the other's components write elsewhere.
#include "TDisplayTPV.h"
#include "TESCCommands.h"
#include "TSetTouchBtn.h"
#include "TTouchBtn.h"

#include "uVistaPaths.h"

#include "rtl/IniFiles.h"
#include "support/CreateRecorder.h"
#include "support/DialogRecorder.h"
#include "support/Sandbox.h"

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::CreateRecorder;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

constexpr uid_t kServiceUid = 64010; // stands for the service's account
constexpr uid_t kOtherUid = 64011;   // the member who plants links
constexpr uid_t kVictimUid = 64012;  // the member whose components write
constexpr gid_t kGroup = 64013;

// Runs body in a child process acting as uid, a member of the group; its result, or -1.
// started runs in the parent with the child's pid before the child's body goes on.
int asMember(uid_t uid, const std::function<int()> &body, const std::function<void(pid_t)> &started = {})
{
    int go[2];
    if (::pipe(go) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(126);
        const gid_t groups[] = {kGroup};
        if (::setgroups(1, groups) != 0 || ::setgid(kGroup) != 0 || ::setuid(uid) != 0) ::_exit(125);
        ::umask(002);
        ::_exit(body());
    }
    ::close(go[0]);
    if (started) started(child);
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SharedCommonFolder : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        GetVistaPaths()->SetAppSubFolder("/Talvor Informatica/Zoziruzuv");
        base = GetVistaPaths()->CommonAppDataPath() + GetVistaPaths()->AppSubFolder;
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base + "/pics_cache");
        // As the install leaves it: the folder 3775, the cache 3775, the command table made
        // by the install; "display.log" not made yet.
        ::chown(base.c_str(), kServiceUid, kGroup);
        ::chmod(base.c_str(), 03775);
        ::chown((base + "/pics_cache").c_str(), kServiceUid, kGroup);
        ::chmod((base + "/pics_cache").c_str(), 03775);
        WriteFile(base + "/DEC.ini", "[Commands]\r\nClear=\\41\r\n");
        ::chown((base + "/DEC.ini").c_str(), kServiceUid, kGroup);
        ::chmod((base + "/DEC.ini").c_str(), 0664);
        // The victim's own file, out of the other member's reach.
        home = sandbox + "/victim-home";
        std::filesystem::create_directories(home);
        precious = home + "/precious.txt";
        WriteFile(precious, "precious");
        ::chown(home.c_str(), kVictimUid, kGroup);
        ::chmod(home.c_str(), 0700);
        ::chown(precious.c_str(), kVictimUid, kGroup);
        ::chmod(sandbox.c_str(), 0755);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(base);
        SandboxedTest::TearDown();
    }

    // Buttons on grid with blue pictures of the victim's, one per name, on faces of 200 x 120.
    std::vector<TTouchBtn *> victimsButtons(TSetTouchBtn &grid, std::initializer_list<const char *> names)
    {
        std::vector<TTouchBtn *> buttons;
        for (const char *name : names) {
            const std::string source = sandbox + "/" + name;
            QImage image(300, 200, QImage::Format_ARGB32);
            image.fill(QColor(30, 90, 200));
            EXPECT_TRUE(image.save(QString::fromStdString(source)));
            ::chmod(source.c_str(), 0644);
            TTouchBtn *b = grid.Add();
            b->Button->setGeometry(0, 0, 200, 120);
            b->SetPicture(QString::fromStdString(source));
            buttons.push_back(b);
        }
        return buttons;
    }

    std::string base, home, precious;
};

} // namespace

TEST_F(SharedCommonFolder, LinksPlantedByAnotherMemberAreNeverWrittenThrough)
{
    QWidget host;
    host.resize(400, 300);
    TSetTouchBtn grid;
    grid.Host = &host;
    const std::vector<TTouchBtn *> buttons = victimsButtons(grid, {"logo.png", "foto.jpg"});
    testing_support::DialogRecorder dialogs;

    // The victim's components write; the other member has planted links first at every name
    // a write could go through that can be told in advance: the temporary names the picture
    // cache and the INI layer used to take (name + pid + counter), and "display.log".
    const auto plant = [&](pid_t victim) {
        const int planted = asMember(kOtherUid, [&] {
            int failures = 0;
            auto link = [&](const std::string &at) { failures += ::symlink(precious.c_str(), at.c_str()) != 0; };
            for (TTouchBtn *b : buttons)
                for (int n = 0; n < 200; ++n)
                    link(b->CachedPicture.toStdString() + ".~" + std::to_string(victim) + "-" + std::to_string(n) + ".tmp");
            link(base + "/DEC.ini.tmp" + std::to_string(victim));
            link(base + "/display.log");
            return failures;
        });
        EXPECT_EQ(planted, 0);
    };
    const int written = asMember(kVictimUid, [&] {
        CreateRecorder::Take();
        for (TTouchBtn *b : buttons) b->Refresh();
        TESCCommands commands;
        rtl::TIniFile ini(base + "/DEC.ini");
        commands.FIniFile = &ini;
        commands.Clear = "\\0C";
        int steps = 0;
        try {
            commands.WriteIniFile();
            steps |= 1;
        } catch (const std::exception &) {
        }
        TDisplayTPV display(nullptr);
        display.Clear(); // no port: an error line
        if (!dialogs.requests.empty()) steps |= 32;
        // Every file made in the shared folder was made anew, never opened where it lay.
        for (const auto &open : CreateRecorder::Take())
            if (open.path.rfind(base, 0) == 0 &&
                (open.flags & (O_EXCL | O_NOFOLLOW)) != (O_EXCL | O_NOFOLLOW))
                return 64;
        return steps;
    }, plant);

    EXPECT_EQ(written, 1) << "32: a message box; 64: a file was created without O_EXCL|O_NOFOLLOW";
    EXPECT_EQ(ReadFile(precious), "precious");
    for (TTouchBtn *b : buttons) {
        const std::string cache = b->CachedPicture.toStdString();
        struct stat st {};
        ASSERT_EQ(::lstat(cache.c_str(), &st), 0) << cache;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << cache;
        EXPECT_EQ(st.st_uid, kVictimUid) << cache;
        EXPECT_EQ(st.st_mode & 022, 0u) << cache; // no other member writes into it
        EXPECT_FALSE(QImage(b->CachedPicture).isNull()) << cache;
    }
    // The command table was rewritten where it is (it is not the victim's to replace).
    const std::string table = ReadFile(base + "/DEC.ini");
    EXPECT_NE(table.find("Clear=\\0C\r\n"), std::string::npos) << table;
    EXPECT_NE(table.find("DisplayTimeContinuously=\\1FU\r\n"), std::string::npos) << table;
    struct stat st {};
    ASSERT_EQ(::lstat((base + "/DEC.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kServiceUid);
    // The error file the other member planted stays a link, unfollowed.
    EXPECT_TRUE(std::filesystem::is_symlink(base + "/display.log"));
}

// Without anything planted, the error file is the victim's and holds the line.
TEST_F(SharedCommonFolder, TheErrorFileIsMadeAndThenRewrittenByAnyMember)
{
    for (const uid_t uid : {kVictimUid, kOtherUid}) {
        const int rc = asMember(uid, [] {
            TDisplayTPV display(nullptr);
            display.Clear();
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    const std::string log = ReadFile(base + "/display.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    struct stat st {};
    ASSERT_EQ(::lstat((base + "/display.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_gid, kGroup);
}

namespace {

// The process's peak resident memory, in KiB.
long peakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

} // namespace

// Before the victim fits her pictures, the other member puts files of his under her cache
// names: pictures of his dated in 2099 (newer than any source) and a link to a sparse file of
// 400 MB. Her faces show her own pictures, her program reads none of his files (its memory
// stays bounded) and shows no message; his files stay as they are, and hers are kept in
// memory, since she cannot replace his.
TEST_F(SharedCommonFolder, FilesAnotherMemberPutsInTheCacheAreNeverShown)
{
    QWidget host;
    host.resize(400, 300);
    TSetTouchBtn grid;
    grid.Host = &host;
    const std::vector<TTouchBtn *> buttons = victimsButtons(grid, {"logo.png", "foto.jpg", "marca.png"});
    const std::string hisHome = sandbox + "/other-home", huge = hisHome + "/huge.png";
    std::filesystem::create_directories(hisHome);
    ::chown(hisHome.c_str(), kOtherUid, kGroup);
    testing_support::DialogRecorder dialogs;

    const int planted = asMember(kOtherUid, [&] {
        int failures = 0;
        QImage red(200, 120, QImage::Format_ARGB32);
        red.fill(QColor(255, 0, 0));
        const timespec in2099[2] = {{4070908800, 0}, {4070908800, 0}};
        for (TTouchBtn *b : {buttons[0], buttons[1]}) {
            failures += !red.save(b->CachedPicture);
            failures += ::utimensat(AT_FDCWD, b->CachedPicture.toLocal8Bit().constData(), in2099, 0) != 0;
        }
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        failures += fd < 0 || ::ftruncate(fd, 400l << 20) != 0;
        ::close(fd);
        failures += ::symlink(huge.c_str(), buttons[2]->CachedPicture.toLocal8Bit().constData()) != 0;
        return failures;
    });
    ASSERT_EQ(planted, 0);

    const int seen = asMember(kVictimUid, [&] {
        const long before = peakMemoryKiB();
        for (TTouchBtn *b : buttons) b->Refresh();
        int wrong = 0;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            const vcl::TBitmap &glyph = buttons[i]->Button->Glyph();
            const vcl::TColor c = glyph.Canvas().Pixels(glyph.Width() / 2, glyph.Height() / 2);
            // Hers is blue (red in the low byte of a colour, blue in the third).
            if (glyph.Width() == 0 || (c & 0xFF) > 80 || ((c >> 16) & 0xFF) < 150) wrong |= 1 << i;
        }
        if (!dialogs.requests.empty()) wrong |= 32;
        if (peakMemoryKiB() - before > 64 * 1024) wrong |= 64;
        return wrong;
    });
    EXPECT_EQ(seen, 0) << "1, 2, 4: a face without her picture; 32: a message box; 64: memory grew past 64 MiB";
    for (TTouchBtn *b : buttons) {
        struct stat st {};
        ASSERT_EQ(::lstat(b->CachedPicture.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUid) << b->CachedPicture.toStdString();
    }
    EXPECT_EQ(QImage(buttons[0]->CachedPicture).pixel(100, 60), qRgb(255, 0, 0));
    EXPECT_TRUE(std::filesystem::is_symlink(buttons[2]->CachedPicture.toStdString()));
}
