/*
 * Tests MatchesMask, which matches a whole name against * and ? wildcards without regard to letter
 * case. It also tests TDirectory::GetFiles, which lists matching files of a sandbox folder sorted
 * by name, goes into subfolders only with soAllDirectories, and raises EDirectoryNotFoundException
 * when the path is not a folder.
 */
#include "rtl/IOUtils.h"

#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace rtl;
using testing_support::WriteFile;

TEST(IOUtils, MatchesMaskIgnoresLetterCase)
{
    const struct {
        const char *name, *mask;
        bool matches;
    } cases[] = {
        {"ventas.rpt", "*.rpt", true},   {"VENTAS.RPT", "*.rpt", true},  {"x.Xlsx", "*.XLSX", true},
        {"a.xlsx", "*.xls", false},      {"a.xls", "*.xlsx", false},     {"a.rpt.bak", "*.rpt", false},
        {".rpt", "*.rpt", true},         {"rpt", "*.rpt", false},        {"a.b.rpt", "*.rpt", true},
        {"abc", "a?c", true},            {"ac", "a?c", false},           {"informe", "*", true},
        {"", "*", true},                 {"ñandú.rpt", "*.RPT", true},
    };
    for (const auto &c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " " << c.mask;
}

class IOUtilsFolder : public SandboxedTest {};

TEST_F(IOUtilsFolder, GetFilesSortsByNameAndSearchesSubFoldersOnRequest)
{
    // The comma joins the two calls into one loop body: parent folders are made first, then the
    // file. "z.rpt" becomes a folder whose name matches the mask.
    for (const char *name : {"b.rpt", "A.RPT", "c.xlsx", "sub/d.rpt", "sub/deeper/e.Rpt", "z.rpt/inner.txt"})
        std::filesystem::create_directories(std::filesystem::path(sandbox + "/" + name).parent_path()),
            WriteFile(sandbox + "/" + name, "x");
    // The link leads to sub, yet the recursive listing shows sub's files only once.
    std::filesystem::create_symlink(sandbox + "/sub", sandbox + "/link");

    // The trailing slash is allowed. The folder z.rpt is left out: only files are listed.
    EXPECT_EQ(TDirectory::GetFiles(sandbox + "/", "*.rpt"),
              (std::vector<std::string>{sandbox + "/A.RPT", sandbox + "/b.rpt"}));
    EXPECT_EQ(TDirectory::GetFiles(sandbox, "*.rpt", soAllDirectories),
              (std::vector<std::string>{sandbox + "/A.RPT", sandbox + "/b.rpt", sandbox + "/sub/d.rpt",
                                        sandbox + "/sub/deeper/e.Rpt"}));
    // "*.xls" does not match the ".xlsx" file: the mask must cover the whole name.
    EXPECT_TRUE(TDirectory::GetFiles(sandbox, "*.xls").empty());
}

TEST_F(IOUtilsFolder, GetFilesOfAMissingFolderRaises)
{
    const std::string missing = sandbox + "/missing";
    try {
        TDirectory::GetFiles(missing, "*");
        FAIL();
    } catch (const EDirectoryNotFoundException &e) {
        EXPECT_EQ(std::string(e.what()), "the folder '" + missing + "' does not exist");
    }
    // A plain file at the path is refused too, since a folder is required.
    WriteFile(missing, "a file");
    EXPECT_THROW(TDirectory::GetFiles(missing, "*"), EDirectoryNotFoundException);
}
