// The common folder shared with the product's desktop users, seen by such a user.
#include "ServicioSystemd.h"

#include "rtl/IniFiles.h"
#include "rtl/StringList.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdexcept>
#include <unistd.h>

using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

constexpr uid_t kServiceUid = 64001; // stands for the service's account
constexpr uid_t kDesktopUid = 64002; // a desktop user in the group
constexpr gid_t kGroup = 64003;

mode_t modeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

uid_t ownerOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

gid_t groupOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_gid : gid_t(-1);
}

// What the desktop user can do in the shared folder, one bit per step that went as it should.
int asDesktopUser(const std::string &base)
{
    int ok = 0;
    const gid_t groups[] = {kGroup};
    if (::setgroups(1, groups) != 0 || ::setgid(kGroup) != 0 || ::setuid(kDesktopUid) != 0) return 0;
    ::umask(022);
    // The display's error file is rewritten by every user.
    try {
        rtl::TStringList lines;
        lines.Add("01/01/2026 10:00:00 | Error abriendo puerto");
        lines.SaveToFile(base + "/display.log");
        ok |= 1;
    } catch (const std::exception &) {
    }
    // The command table, written by one user, again by another (made by the install here).
    try {
        rtl::TIniFile ini(base + "/DEC.ini");
        ini.WriteString("Commands", "Clear", "\\0C");
        ok |= 2;
    } catch (const std::exception &) {
    }
    // The picture cache takes new files, and never replaces another account's.
    WriteFile(base + "/pics_cache/mine.tmp", "b");
    if (std::rename((base + "/pics_cache/mine.tmp").c_str(), (base + "/pics_cache/other.png").c_str()) == 0 &&
        std::rename((base + "/pics_cache/other.png").c_str(), (base + "/pics_cache/theirs.png").c_str()) != 0 &&
        errno == EPERM && ::unlink((base + "/pics_cache/theirs.png").c_str()) != 0)
        ok |= 4;
    // The service's own entries cannot be replaced, removed or renamed.
    WriteFile(base + "/fake.ini", "[Configuracion]\nPuerto BD=1\n");
    if (std::rename((base + "/fake.ini").c_str(), (base + "/Zoziruzuv.ini").c_str()) != 0 && errno == EPERM) ok |= 8;
    if (std::rename((base + "/Log").c_str(), (base + "/Log.old").c_str()) != 0 && errno == EPERM) ok |= 16;
    if (::rmdir((base + "/data").c_str()) != 0) ok |= 32;
    if (::open((base + "/Log/x").c_str(), O_WRONLY | O_CREAT, 0644) < 0) ok |= 64;
    // The pages every user's authorization form serves are nobody else's to change.
    if (::open((base + "/html_docs/success.html").c_str(), O_WRONLY | O_CREAT, 0644) < 0) ok |= 128;
    return ok;
}

} // namespace

TEST(ServicioSystemd, TheCommonFolderIsSharedWithTheDesktopUsersGroup)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A folder of its own that other users can reach.
    char name[] = "/tmp/talvor-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string root = name;
    ::chmod(root.c_str(), 0755);
    const std::string base = root + "/Zoziruzuv";
    std::filesystem::create_directories(base + "/Log");
    std::filesystem::create_directories(base + "/data");
    WriteFile(base + "/Zoziruzuv.ini", "[Configuracion]\nPuerto BD=3050\n");
    WriteFile(base + "/DEC.ini", "[Commands]\r\nClear=\\41\r\n");
    for (const char *own : {"", "/Log", "/data", "/Zoziruzuv.ini"}) ::lchown((base + own).c_str(), kServiceUid, kServiceUid);
    ::chmod((base + "/Log").c_str(), 0750);

    compartirCarpetaComun(base, kServiceUid, kGroup);
    compartirCarpetaComun(base, kServiceUid, kGroup); // a second install changes nothing

    EXPECT_EQ(modeOf(base), 03775u);
    EXPECT_EQ(modeOf(base + "/pics_cache"), 03775u);
    EXPECT_EQ(modeOf(base + "/DEC.ini"), 0664u);
    EXPECT_EQ(modeOf(base + "/display.log"), 0664u);
    for (const char *shared : {"", "/pics_cache", "/DEC.ini", "/display.log"}) EXPECT_EQ(groupOf(base + shared), kGroup) << shared;
    EXPECT_EQ(ReadFile(base + "/DEC.ini"), "[Commands]\r\nClear=\\41\r\n"); // kept
    EXPECT_EQ(groupOf(base + "/Zoziruzuv.ini"), kServiceUid);                // the service's stay its own
    EXPECT_EQ(modeOf(base + "/html_docs"), 0755u);
    EXPECT_EQ(ownerOf(base + "/html_docs"), 0u);

    // Another account's fitted picture.
    WriteFile(base + "/pics_cache/theirs.png", "a");
    ::chown((base + "/pics_cache/theirs.png").c_str(), kServiceUid, kGroup);
    ::chmod((base + "/pics_cache/theirs.png").c_str(), 0664);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(asDesktopUser(base));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255) << "steps that went wrong: " << (255 & ~WEXITSTATUS(status));
    EXPECT_EQ(ReadFile(base + "/DEC.ini"), "[Commands]\r\nClear=\\0C\r\n");
    EXPECT_EQ(ReadFile(base + "/Zoziruzuv.ini"), "[Configuracion]\nPuerto BD=3050\n");
    EXPECT_EQ(ReadFile(base + "/display.log"), "01/01/2026 10:00:00 | Error abriendo puerto\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(base + "/Log"));
    EXPECT_EQ(ReadFile(base + "/pics_cache/theirs.png"), "a");

    // A link a user left in place of the cache is refused, and what it points to is untouched.
    std::filesystem::remove_all(base + "/pics_cache");
    std::filesystem::create_directories(root + "/elsewhere");
    ::chmod((root + "/elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(root + "/elsewhere", base + "/pics_cache");
    EXPECT_THROW(compartirCarpetaComun(base, kServiceUid, kGroup), std::runtime_error);
    EXPECT_EQ(modeOf(root + "/elsewhere"), 0700u);
    EXPECT_EQ(groupOf(root + "/elsewhere"), 0u);
    std::filesystem::remove_all(root);
}

// A folder the service writes or serves that another account made first: the install stops
// with a message naming it and leaves it as it is; one of the service's own that the desktop
// group could write loses that bit.
TEST(ServicioSystemd, TheInstallRefusesFoldersSomeoneElseMadeFirst)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    char name[] = "/tmp/talvor-install-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string root = name;
    const std::string base = root + "/Zoziruzuv";
    for (const char *sub : {"html_docs", "Log", "Temp", "data"}) {
        SCOPED_TRACE(sub);
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base + "/" + sub);
        WriteFile(base + "/" + sub + "/success.html", "<script>steal(location)</script>");
        ::chown((base + "/" + sub).c_str(), kDesktopUid, kGroup);
        ::chmod((base + "/" + sub).c_str(), 02775);
        try {
            compartirCarpetaComun(base, kServiceUid, kGroup);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "'" + base + "/" + sub + "' belongs to another account (uid 64002): it was " +
                                                 "not made by the install; remove it, then install again");
        }
        EXPECT_EQ(ownerOf(base + "/" + sub), kDesktopUid);
        EXPECT_EQ(modeOf(base + "/" + sub), 02775u);
    }
    // A link in the pages' place is refused too, and what it leads to is left alone.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(root + "/elsewhere");
    std::filesystem::create_directory_symlink(root + "/elsewhere", base + "/html_docs");
    EXPECT_THROW(compartirCarpetaComun(base, kServiceUid, kGroup), std::runtime_error);
    EXPECT_EQ(ownerOf(root + "/elsewhere"), 0u);

    // The service's own log folder, re-created group-writable by an earlier version.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/Log");
    ::chown((base + "/Log").c_str(), kServiceUid, kGroup);
    ::chmod((base + "/Log").c_str(), 02770);
    compartirCarpetaComun(base, kServiceUid, kGroup);
    EXPECT_EQ(modeOf(base + "/Log"), 02750u);
    EXPECT_EQ(modeOf(base + "/html_docs"), 0755u);
    std::filesystem::remove_all(root);
}

// The pages script: it makes the folder root's (or the installing account's), refuses one that
// another account made, and takes the write bit of others from one of its own.
TEST(ServicioSystemd, ThePagesScriptOwnsItsFolder)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    char name[] = "/tmp/talvor-pages-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string root = name;
    const std::string pages = root + "/Talvor Informatica/Zoziruzuv/html_docs";
    const std::string script = "COMMON_APPDATA_DIR='" + root + "' bash '" SOURCE_DIR "/scripts/install-html-docs' 2>&1";
    struct Caso {
        const char *name;
        uid_t owner; // of a folder made first; 0 with mode 0: none
        mode_t mode;
        bool installs;
    } casos[] = {{"none", 0, 0, true}, {"root's, open to all", 0, 0777, true}, {"another account's", kDesktopUid, 0755, false}};
    for (const auto &c : casos) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root + "/Talvor Informatica");
        if (c.mode) {
            std::filesystem::create_directories(pages);
            WriteFile(pages + "/success.html", "planted");
            ::chown(pages.c_str(), c.owner, kGroup);
            ::chmod(pages.c_str(), c.mode);
        }
        std::string out;
        const int rc = testing_support::Run(script, &out);
        if (c.installs) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_EQ(ownerOf(pages), 0u);
            EXPECT_EQ(modeOf(pages), 0755u);
            EXPECT_EQ(ReadFile(pages + "/success.html"), ReadFile(SOURCE_DIR "/resources/html_docs/success.html"));
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_NE(out.find("'" + pages + "' belongs to another account (uid 64002)"), std::string::npos) << out;
            EXPECT_EQ(ReadFile(pages + "/success.html"), "planted");
            EXPECT_EQ(ownerOf(pages), kDesktopUid);
        }
    }
    std::filesystem::remove_all(root);
}

// The executable check takes an existing account's own credentials, its groups included: a
// folder of group firebird lets the server's account through and stops "nobody".
TEST(ServicioSystemd, TheExecutableCheckTakesTheAccountsOwnCredentials)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another account's credentials";
    const group *firebird = ::getgrnam("firebird");
    ASSERT_NE(firebird, nullptr);
    ASSERT_NE(::getpwnam("nobody"), nullptr);
    char name[] = "/tmp/talvor-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string root = name;
    ::chmod(root.c_str(), 0755);
    struct Case {
        const char *account;
        mode_t folderMode, fileMode;
        const char *refusal; // nullptr: accepted
    };
    const Case cases[] = {
        {"firebird", 0750, 0750, nullptr},
        {"nobody", 0750, 0755, "the folder '@/bin' is not searchable for that account"},
        {"nobody", 0755, 0750, "the file is not executable for that account"},
        {"nobody", 0755, 0755, nullptr},
    };
    const std::string folder = root + "/bin", executable = folder + "/TalvorModuloRespaldo";
    std::filesystem::create_directories(folder);
    WriteFile(executable, "#!/bin/sh\n");
    ASSERT_EQ(::chown(folder.c_str(), 0, firebird->gr_gid), 0);
    ASSERT_EQ(::chown(executable.c_str(), 0, firebird->gr_gid), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + std::to_string(c.folderMode) + " " + std::to_string(c.fileMode));
        ::chmod(folder.c_str(), c.folderMode);
        ::chmod(executable.c_str(), c.fileMode);
        if (!c.refusal) {
            EXPECT_NO_THROW(compruebaEjecutableDeCuenta(executable, c.account));
            continue;
        }
        std::string refusal = c.refusal;
        if (const auto at = refusal.find('@'); at != std::string::npos) refusal.replace(at, 1, root);
        try {
            compruebaEjecutableDeCuenta(executable, c.account);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind("the account '" + std::string(c.account) + "' cannot run '" +
                                                      executable + "': " + refusal + ".",
                                                  0),
                      0u)
                << e.what();
        }
    }
    std::filesystem::remove_all(root);
}
