/*
 * Tests TVistaPaths and the folder lookups under it, in an environment where every folder comes
 * from a *_DIR variable. GetVistaPaths returns one shared instance whose folders are read once,
 * and SetAppSubFolder creates the given subfolder under both the common and the per-user
 * application-data roots. SHGetFolderPath falls back to platform defaults when a variable is unset
 * and drops trailing separators, and StagingFolder derives its folder from the common root. Tests
 * that change a variable restore it, because later tests and the shared instance rely on the
 * values the test main set.
 */
#include "uVistaPaths.h"

#include "rtl/SysUtils.h"
#include "support/Sandbox.h"
#include "win32/shlobj.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// The test main points every known folder into the process's scratch folder.
TEST(VistaPaths, KnownFoldersComeFromTheirOverridesAndAreMadeOnce)
{
    TVistaPaths *paths = GetVistaPaths();
    // A second call must return the same instance, not a new one.
    EXPECT_EQ(GetVistaPaths(), paths);
    const std::string &root = testing_support::ProcessSandbox();
    EXPECT_EQ(paths->CommonAppDataPath(), root + "/common-appdata");
    EXPECT_EQ(paths->AppDataPath(), root + "/appdata");
    // The documents folders have no getter here, so only their existence is checked.
    EXPECT_TRUE(rtl::DirectoryExists(root + "/documents"));
    EXPECT_TRUE(rtl::DirectoryExists(root + "/common-documents"));
    EXPECT_EQ(paths->AppSubFolder, "");
    EXPECT_EQ(paths->SecondSubFolder, "");

    paths->SetAppSubFolder("/Talvor Informatica/Zoziruzuv");
    // A second call on folders that already exist must succeed without nesting or changing the
    // roots.
    paths->SetAppSubFolder("/Talvor Informatica/Zoziruzuv");
    EXPECT_TRUE(rtl::DirectoryExists(root + "/common-appdata/Talvor Informatica/Zoziruzuv"));
    EXPECT_TRUE(rtl::DirectoryExists(root + "/appdata/Talvor Informatica/Zoziruzuv"));
    EXPECT_EQ(paths->CommonAppDataPath(), root + "/common-appdata"); // bare folder

    // Folders are read once: a later change of the environment is not seen.
    setenv("COMMON_APPDATA_DIR", "/nonexistent", 1);
    EXPECT_EQ(GetVistaPaths()->CommonAppDataPath(), root + "/common-appdata");
    // Restored so later tests see the value the test main set.
    setenv("COMMON_APPDATA_DIR", (root + "/common-appdata").c_str(), 1);
}

TEST(VistaPaths, FoldersOutsideTheAnsiCodePageKeepTheirNames)
{
    const std::string root = testing_support::MakeTempDir("vista");
    const std::string folder = root + "/\xC5\x81\xC3\xB3""d\xC5\xBA"; // "Łódź": Ł and ź are not in Windows-1252
    // Saved so the override can be restored once the instance has read it.
    const std::string saved = std::getenv("APPDATA_DIR");
    setenv("APPDATA_DIR", folder.c_str(), 1);
    // Built directly, not through GetVistaPaths, so it reads the changed variable. The variable
    // can be restored right away because folders are read only when the instance is built.
    TVistaPaths paths;
    setenv("APPDATA_DIR", saved.c_str(), 1);
    EXPECT_EQ(paths.AppDataPath(), folder);
    paths.SetAppSubFolder("/Talvor Informatica/Zoziruzuv");
    EXPECT_TRUE(rtl::DirectoryExists(folder + "/Talvor Informatica/Zoziruzuv"));
    // Exactly one entry in root shows that the subfolder was made under the original name only.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator()), 1)
        << "no second tree named with '?'";
}

TEST(VistaPaths, PlatformDefaultsWithoutOverrides)
{
    struct Case {
        int csidl;
        const char *overrideVar;
        std::string expected;
    };
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const Case cases[] = {
        {win32::CSIDL_COMMON_APPDATA, "COMMON_APPDATA_DIR", "/var/lib"},
        {win32::CSIDL_COMMON_DOCUMENTS, "COMMON_DOCUMENTS_DIR", "/srv/documents"},
        {win32::CSIDL_APPDATA, "APPDATA_DIR", home + "/.local/share"},
        {win32::CSIDL_PERSONAL, "DOCUMENTS_DIR", home + "/Documents"},
    };
    for (const Case &c : cases) {
        std::string saved = std::getenv(c.overrideVar);
        unsetenv(c.overrideVar);
        // The XDG variables are cleared so they cannot affect the defaults checked below.
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_DOCUMENTS_DIR");
        std::string path;
        EXPECT_EQ(win32::SHGetFolderPath(c.csidl, path), win32::S_OK);
        EXPECT_EQ(path, c.expected);
        // Appending "//" checks that the override comes back without trailing separators.
        setenv(c.overrideVar, (saved + "//").c_str(), 1);
        EXPECT_EQ(win32::SHGetFolderPath(c.csidl, path), win32::S_OK);
        EXPECT_EQ(path, saved) << "trailing separators are dropped";
        setenv(c.overrideVar, saved.c_str(), 1);
    }
    // The service's own staging folder, beside its files; never the world-writable /var/tmp.
    const std::string staging = std::getenv("STAGING_DIR");
    unsetenv("STAGING_DIR");
    // With STAGING_DIR unset, the staging folder sits under the common application-data root.
    EXPECT_EQ(win32::StagingFolder(), std::string(std::getenv("COMMON_APPDATA_DIR")) + "/Talvor Informatica/Zoziruzuv/Temp");
    const std::string comun = std::getenv("COMMON_APPDATA_DIR");
    unsetenv("COMMON_APPDATA_DIR");
    // With no common override either, it falls back to the /var/lib default.
    EXPECT_EQ(win32::StagingFolder(), "/var/lib/Talvor Informatica/Zoziruzuv/Temp");
    setenv("COMMON_APPDATA_DIR", comun.c_str(), 1);
    setenv("STAGING_DIR", staging.c_str(), 1);
}

TEST(VistaPaths, PadLeftAndCapitalize)
{
    struct Pad {
        std::string text, pad;
        int width;
        std::string expected;
    };
    const Pad pads[] = {
        {"7", "0", 2, "07"},   {"12", "0", 2, "12"},      {"2026", "0", 2, "2026"},
        {"7", "ab", 4, "abab7"}, {"7", "", 5, "7"},       {"", "0", 2, "00"},
    };
    // The pad is repeated whole until the length reaches width, so "ab" at width 4 gives 1, 3,
    // then 5 characters: "abab7". An empty pad returns the text as it is, and text already at
    // width is left unchanged.
    for (const Pad &p : pads) EXPECT_EQ(PadLeft(p.text, p.pad, p.width), p.expected) << p.text << "/" << p.pad;

    const std::pair<std::string, std::string> caps[] = {
        {"hELLO wORLD", "Hello world"},
        {"ÁRBOL ÑANDÚ", "Árbol ñandú"},
        {"élan", "Élan"},
        {"x", "X"},
    };
    // The first letter is raised and the rest lowered, including accented letters. Empty input
    // throws out_of_range.
    for (const auto &[in, out] : caps) EXPECT_EQ(Capitalize(in), out) << in;
    EXPECT_THROW(Capitalize(""), std::out_of_range);
}

TEST(VistaPaths, CapitalizeIsExportedByTheExecutable)
{
    std::string symbols;
    // nm -D lists the dynamic symbol table and -C demangles it, so the search can match the plain
    // name followed by its parameter list.
    ASSERT_EQ(testing_support::Run(std::string("nm -D --defined-only -C '") + SERVICE_EXECUTABLE + "'", &symbols), 0);
    EXPECT_NE(symbols.find("Capitalize("), std::string::npos);
}
