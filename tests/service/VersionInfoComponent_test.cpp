#include "VersionInfoComponent.h"

#include "support/Sandbox.h"

#include <gtest/gtest.h>

using testing_support::Run;
using testing_support::WriteFile;

namespace {

// Builds a PE fixture at test time from a resource script under tests/fixtures.
std::string makePe(const std::string &dir, const std::string &rc)
{
    const std::string exe = dir + "/" + (rc.empty() ? std::string("plain") : rc) + ".exe";
    std::string cmd = std::string("bash ") + SOURCE_DIR + "/tests/fixtures/make-pe-fixture.sh '" + exe + "'";
    if (!rc.empty()) cmd += std::string(" ") + SOURCE_DIR + "/tests/fixtures/" + rc + ".rc";
    EXPECT_EQ(Run(cmd + " 2>&1"), 0) << cmd;
    return exe;
}

// Counts the change notifications it receives.
class CountingUi : public rtl::TObject {
public:
    void Dispatch(void *message) override
    {
        if (static_cast<TCMVersionInfoUi *>(message)->Msg == CM_VERSIONINFO_CHANGED) ++changes;
    }
    int changes = 0;
};

} // namespace

TEST(VersionInfoComponent, ServiceExecutableCarriesTheSchemaVersion)
{
    TAppVersionInfo info(nullptr);
    info.SetFileName(SERVICE_EXECUTABLE);
    EXPECT_EQ(info.QueryStringValue("DBVersion"), ""); // nothing is read while disabled
    info.SetEnabled(true);
    ASSERT_TRUE(info.HasVersionInfo());
    EXPECT_EQ(info.QueryStringValue("DBVersion"), "1.3.0.0");
    EXPECT_EQ(info.FileDescription(), "Servicio de copias de seguridad");
    EXPECT_EQ(info.FileVersionMajor(), 1u);
    EXPECT_EQ(info.FileVersionMinor(), 3u);
    EXPECT_EQ(info.GetRawFileVersion(), 0x0001000300000000ull);
    ASSERT_EQ(info.Translations().size(), 1u);
    EXPECT_EQ(info.Translations()[0].first, "0C0A04E4");
    EXPECT_EQ(info.QueryStringValue("NoSuchValue"), "");
}

class VersionInfoFiles : public SandboxedTest {};

TEST_F(VersionInfoFiles, ReadsStringsAndFixedInfoOfAWindowsExecutable)
{
    const std::string exe = makePe(sandbox, "version_full");
    TAppVersionInfo info(nullptr);
    info.SetEnabled(true);
    info.SetFileName(exe);
    ASSERT_TRUE(info.HasVersionInfo());
    EXPECT_EQ(info.CompanyName(), "Fixture Company");
    EXPECT_EQ(info.ProductName(), "Fixture Product");
    EXPECT_EQ(info.QueryStringValue("DBVersion"), "9.8.7.6");
    EXPECT_EQ(info.Translations()[0].first, "040904B0");
    EXPECT_EQ(info.Translations()[0].second, 0x04B00409u);
    EXPECT_EQ(info.FixedFileInfo().dwSignature, win32::VS_FFI_SIGNATURE);
    EXPECT_EQ(std::vector<unsigned>({info.FileVersionMajor(), info.FileVersionMinor(), info.FileVersionRelease(),
                                     info.FileVersionBuild()}),
              std::vector<unsigned>({2, 5, 7, 11}));
    EXPECT_EQ(std::vector<unsigned>({info.ProductVersionMajor(), info.ProductVersionMinor(),
                                     info.ProductVersionRelease(), info.ProductVersionBuild()}),
              std::vector<unsigned>({3, 1, 0, 4}));
    // Flags 0x2b: debug, pre-release, private; not patched, not special. Type 2: a library.
    EXPECT_TRUE(info.IsDebugBuild());
    EXPECT_TRUE(info.IsPreRelease());
    EXPECT_TRUE(info.IsPrivateBuild());
    EXPECT_TRUE(info.IsSpecialBuild());
    EXPECT_FALSE(info.IsPatched());
    EXPECT_TRUE(info.IsDll());
    EXPECT_DOUBLE_EQ(info.FileDate(), -109205.0); // zero date: 1 January 1601
    EXPECT_EQ(info.GetAboutBoxString(),
              "Fixture Product\nVersion: 2.5.7.11\n\n(c) Fixture\n\nFixture Company\n\nFixture description");
}

TEST_F(VersionInfoFiles, ResourceWithoutTranslationTableUsesTheNeutralBlock)
{
    TAppVersionInfo info(nullptr);
    info.SetFileName(makePe(sandbox, "version_no_translation"));
    info.SetEnabled(true);
    ASSERT_EQ(info.Translations().size(), 1u);
    EXPECT_EQ(info.Translations()[0].first, "000004B0");
    EXPECT_EQ(info.Translations()[0].second, 1200u << 16);
    EXPECT_EQ(info.ProductName(), "Neutral Product");
    EXPECT_EQ(info.GetAboutBoxString(), "Neutral Product\nVersion: 1.0");
}

TEST_F(VersionInfoFiles, FilesWithoutVersionDataReadAsEmpty)
{
    WriteFile(sandbox + "/notes.txt", "just text");
    const std::vector<std::string> files = {makePe(sandbox, ""), sandbox + "/notes.txt", sandbox + "/missing.exe"};
    for (const std::string &file : files) {
        TAppVersionInfo info(nullptr);
        info.SetEnabled(true);
        EXPECT_NO_THROW(info.SetFileName(file)) << file;
        EXPECT_FALSE(info.HasVersionInfo()) << file;
        EXPECT_EQ(info.ProductName(), "") << file;
        EXPECT_EQ(info.FileVersionMajor(), 0u) << file;
        EXPECT_EQ(info.LanguageCharsetIndex, -1) << file;
    }
}

TEST(VersionInfoComponent, ChangeNotificationsAndAttachedObjects)
{
    TAppVersionInfo info(nullptr);
    CountingUi ui;
    int onChange = 0;
    info.OnChange = [&](rtl::TObject *sender) {
        EXPECT_EQ(sender, &info);
        ++onChange;
    };
    TCMVersionInfoUi attach{CM_VERSIONINFO_UI_ATTACH, &ui};
    info.Dispatch(&attach);
    info.Dispatch(&attach);
    TCMVersionInfoUi attachNull{CM_VERSIONINFO_UI_ATTACH, nullptr};
    info.Dispatch(&attachNull);
    EXPECT_EQ(info.AttachedUIs().size(), 1u);

    info.SetEnabled(false); // unchanged: no notification
    EXPECT_EQ(onChange, 0);
    info.SetFileName(" x "); // always notifies, even while disabled
    EXPECT_EQ(info.FileName(), "x");
    info.SetFileName("x");
    EXPECT_EQ(onChange, 2);
    EXPECT_EQ(ui.changes, 2);

    CountingUi stranger;
    TCMVersionInfoUi detachStranger{CM_VERSIONINFO_UI_DETACH, &stranger};
    info.Dispatch(&detachStranger);
    EXPECT_EQ(info.AttachedUIs().size(), 1u);
    TCMVersionInfoUi detach{CM_VERSIONINFO_UI_DETACH, &ui};
    info.Dispatch(&detach);
    info.SetFileName("y");
    EXPECT_EQ(ui.changes, 2);
    EXPECT_EQ(onChange, 3);
}

TEST(VersionInfoComponent, LanguageNames)
{
    EXPECT_EQ(TAppVersionInfo::TranslateVersionLanguageName(0x0C0A), "Spanish (Spain, International Sort)");
    EXPECT_EQ(TAppVersionInfo::TranslateVersionLanguageName(0x0409), "English (United States)");
    EXPECT_EQ(TAppVersionInfo::TranslateVersionLanguageName(0x7FFF), "");
}
