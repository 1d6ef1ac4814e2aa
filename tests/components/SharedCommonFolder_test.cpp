// The files that the desktop components write into the common folder shared with the desktop
// users' group (the picture cache, "DEC.ini", "display.log"), seen by two members of that
// group: what one member plants there never makes the other's components write elsewhere.
#include "TDisplayTPV.h"
#include "TESCCommands.h"
#include "TSetTouchBtn.h"
#include "TTouchBtn.h"

#include "ServiceAccount.h"
#include "uVistaPaths.h"

#include "rtl/IniFiles.h"
#include "support/CreateRecorder.h"
#include "support/DialogRecorder.h"
#include "support/Sandbox.h"

#include <QFileInfo>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::CreateRecorder;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// The service's account where the machine has it (its files are the service's own, as on a
// real host), else a number that stands for it.
const uid_t kServiceUid = [] {
    const passwd *service = ::getpwnam(kServiceAccount);
    return service ? service->pw_uid : uid_t(64010);
}();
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

    // Buttons on grid with blue pictures, one per name, on faces of 200 x 120; the pictures
    // lie in folder (the sandbox when empty), dated ten minutes ago.
    std::vector<TTouchBtn *> victimsButtons(TSetTouchBtn &grid, std::initializer_list<const char *> names,
                                            std::string folder = {})
    {
        if (folder.empty()) folder = sandbox;
        std::vector<TTouchBtn *> buttons;
        for (const char *name : names) {
            const std::string source = folder + "/" + name;
            QImage image(300, 200, QImage::Format_ARGB32);
            image.fill(QColor(30, 90, 200));
            EXPECT_TRUE(image.save(QString::fromStdString(source)));
            ::chmod(source.c_str(), 0644);
            const timespec before[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
            ::utimensat(AT_FDCWD, source.c_str(), before, 0);
            TTouchBtn *b = grid.Add();
            b->Button->setGeometry(0, 0, 200, 120);
            b->SetPicture(QString::fromStdString(source));
            buttons.push_back(b);
        }
        return buttons;
    }
    // The cache file of a button as the account uid names it: in that account's own folder.
    std::string cacheOf(uid_t uid, const TTouchBtn *b) const
    {
        return base + "/pics_cache/" + std::to_string(uid) + "/" + QFileInfo(b->CachedPicture).fileName().toStdString();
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
    // of the shared folder a write could go through that can be told in advance: the
    // temporary name the INI layer used to take (name + pid) and "display.log". (The picture
    // cache is written in the victim's own folder, where he cannot plant anything.)
    const auto plant = [&](pid_t victim) {
        const int planted = asMember(kOtherUid, [&] {
            int failures = 0;
            auto link = [&](const std::string &at) { failures += ::symlink(precious.c_str(), at.c_str()) != 0; };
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
        const std::string cache = cacheOf(kVictimUid, b);
        struct stat st {};
        ASSERT_EQ(::lstat(cache.c_str(), &st), 0) << cache;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << cache;
        EXPECT_EQ(st.st_uid, kVictimUid) << cache;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << cache;
        EXPECT_FALSE(QImage(QString::fromStdString(cache)).isNull()) << cache;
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

// Before the victim fits her pictures, the other member puts files of his at her cache names,
// making the folder they lie in when it is missing: a picture of his dated in 2099 (newer than
// any source), a hard link of "DEC.ini" (the service's, group-writable) into which he wrote a
// red picture, and a link to a sparse file of 400 MB; he also links "DEC.ini" into the shared
// folder under her cache name. Her faces show her own pictures, her program reads none of
// his files (its memory stays bounded) and shows no message; his files stay as they are, and
// hers are kept in memory, since the folder is not hers.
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
        const std::string folder = std::filesystem::path(cacheOf(kVictimUid, buttons[0])).parent_path();
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return 100;
        ::chmod(folder.c_str(), 0777);
        const std::string mine = cacheOf(kVictimUid, buttons[0]), linked = cacheOf(kVictimUid, buttons[1]);
        failures += !red.save(QString::fromStdString(mine));
        failures += ::link((base + "/DEC.ini").c_str(), linked.c_str()) != 0;
        failures += ::link((base + "/DEC.ini").c_str(),
                           (base + "/pics_cache/" + std::filesystem::path(mine).filename().string()).c_str()) != 0;
        // Written now: newer than her sources (only its owner could date it otherwise).
        failures += !red.save(QString::fromStdString(linked), "PNG");
        failures += ::utimensat(AT_FDCWD, mine.c_str(), in2099, 0) != 0;
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        failures += fd < 0 || ::ftruncate(fd, 400l << 20) != 0;
        ::close(fd);
        failures += ::symlink(huge.c_str(), cacheOf(kVictimUid, buttons[2]).c_str()) != 0;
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
    const uid_t owners[] = {kOtherUid, kServiceUid, kOtherUid};
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::lstat(cacheOf(kVictimUid, buttons[i]).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owners[i]) << cacheOf(kVictimUid, buttons[i]);
    }
    EXPECT_EQ(QImage(QString::fromStdString(cacheOf(kVictimUid, buttons[0]))).pixel(100, 60), qRgb(255, 0, 0));
    EXPECT_TRUE(std::filesystem::is_symlink(cacheOf(kVictimUid, buttons[2])));
    // Nothing of hers was written into his folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base + "/pics_cache/" + std::to_string(kVictimUid)),
                            std::filesystem::directory_iterator()),
              3);
}

// The victim fits a private picture (0600 in her own folder) and two pictures every member
// reads. Her fitted copies lie in a folder of hers (0700, files 0600): the other member can
// neither read them nor link a file into her folder. His own refreshes of the same pictures
// write his own copies, once: the second refresh takes the file of the first.
TEST_F(SharedCommonFolder, EachMembersFittedPicturesAreHersAloneAndReusedByHer)
{
    QWidget host;
    host.resize(400, 300);
    TSetTouchBtn grid;
    grid.Host = &host;
    std::vector<TTouchBtn *> buttons = victimsButtons(grid, {"logo.png", "foto.jpg"});
    const std::vector<TTouchBtn *> own = victimsButtons(grid, {"privada.png"}, home);
    ::chown((home + "/privada.png").c_str(), kVictimUid, kGroup);
    ::chmod((home + "/privada.png").c_str(), 0600);
    buttons.push_back(own[0]);
    testing_support::DialogRecorder dialogs;

    const int fitted = asMember(kVictimUid, [&] {
        for (TTouchBtn *b : buttons) b->Refresh();
        return dialogs.requests.empty() ? 0 : 1;
    });
    ASSERT_EQ(fitted, 0);
    const std::string hers = base + "/pics_cache/" + std::to_string(kVictimUid);
    struct stat st {};
    ASSERT_EQ(::lstat(hers.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kVictimUid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (TTouchBtn *b : buttons) {
        ASSERT_EQ(::lstat(cacheOf(kVictimUid, b).c_str(), &st), 0) << cacheOf(kVictimUid, b);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, kVictimUid);
    }

    const int other = asMember(kOtherUid, [&] {
        int wrong = 0;
        for (TTouchBtn *b : buttons)
            if (::open(cacheOf(kVictimUid, b).c_str(), O_RDONLY) >= 0 || errno != EACCES) wrong |= 1;
        if (::link((base + "/DEC.ini").c_str(), (hers + "/planted.png").c_str()) == 0 || errno != EACCES) wrong |= 2;
        // His refreshes of the two pictures he may read: his own copies, taken again.
        ino_t first[2] = {};
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 2; ++i) {
                buttons[size_t(i)]->Refresh();
                struct stat mine {};
                const std::string cache = buttons[size_t(i)]->CachedPicture.toStdString();
                if (::lstat(cache.c_str(), &mine) != 0 || mine.st_uid != kOtherUid || mine.st_nlink != 1) {
                    wrong |= 4;
                    continue;
                }
                if (round == 0) first[i] = mine.st_ino;
                else if (mine.st_ino != first[i]) wrong |= 8; // fitted and written again
            }
        if (!dialogs.requests.empty()) wrong |= 32;
        return wrong;
    });
    EXPECT_EQ(other, 0) << "1: her copy read; 2: a link into her folder; 4: no copy of his own; 8: fitted again; 32: a message box";
}
