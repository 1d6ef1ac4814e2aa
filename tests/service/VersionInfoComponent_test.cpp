/*
 * Tests TAppVersionInfo reading version resources from PE fixtures built at test time, from ELF
 * files that carry a .rsrc.version section, and from the service executable itself. Nothing is
 * read until the component is both enabled and given a file name, and the tests set these two in
 * either order. The tests also cover change notifications through OnChange and through UI objects
 * attached with Dispatch messages, the about-box presenter hook, language names under LC_ALL, and
 * the rejection of declared sizes that cannot hold.
 */
#include "VersionInfoComponent.h"

#include "rtl/SysUtils.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using testing_support::Run;
using testing_support::WriteFile;

namespace {

// Builds a PE fixture at test time from a resource script under tests/fixtures.
std::string makePe(const std::string &dir, const std::string &rc)
{
    // The executable is named after the resource script, or "plain" when rc is empty. For example,
    // "version_full" gives dir/version_full.exe. An empty rc also passes no .rc argument to the
    // script, which yields a PE with no version resource.
    const std::string exe = dir + "/" + (rc.empty() ? std::string("plain") : rc) + ".exe";
    std::string cmd = std::string("bash ") + SOURCE_DIR + "/tests/fixtures/make-pe-fixture.sh '" + exe + "'";
    if (!rc.empty()) cmd += std::string(" ") + SOURCE_DIR + "/tests/fixtures/" + rc + ".rc";
    // EXPECT rather than ASSERT, because gtest ASSERT macros only work in void functions; a
    // failure is recorded and the path is still returned.
    EXPECT_EQ(Run(cmd + " 2>&1"), 0) << cmd;
    return exe;
}

// An ELF file carrying the given version block; claimedSize, when set, replaces the size that
// the section header states.
std::string makeElf(const std::string &dir, const std::vector<std::uint8_t> &block, std::uint64_t claimedSize = 0)
{
    const std::string blob = dir + "/version.bin", elf = dir + "/program";
    WriteFile(blob, std::string(block.begin(), block.end()));
    // Copies /bin/true and adds the blob as section .rsrc.version, so the result is a real ELF
    // executable.
    EXPECT_EQ(Run("objcopy --add-section .rsrc.version='" + blob + "' /bin/true '" + elf + "' 2>&1"), 0);
    if (claimedSize) {
        // Patches the 64-bit little-endian ELF section headers. It reads e_shoff at 0x28, e_shnum
        // and e_shstrndx at 0x3C, and the name table offset from sh_offset (+24) of the
        // string-table header. It then overwrites sh_size (+32) of the header named .rsrc.version.
        EXPECT_EQ(testing_support::RunPython("import struct\n"
                                             "f = open('" + elf + "', 'r+b'); d = f.read()\n"
                                             "shoff, = struct.unpack_from('<Q', d, 0x28)\n"
                                             "n, strndx = struct.unpack_from('<HH', d, 0x3C)\n"
                                             "names = struct.unpack_from('<Q', d, shoff + strndx * 64 + 24)[0]\n"
                                             "for i in range(n):\n"
                                             "    h = shoff + i * 64\n"
                                             "    name = struct.unpack_from('<I', d, h)[0]\n"
                                             "    if d[names + name:].startswith(b'.rsrc.version\\0'):\n"
                                             "        f.seek(h + 32); f.write(struct.pack('<Q', " +
                                             std::to_string(claimedSize) + "))\n"),
                  0);
    }
    return elf;
}

// A minimal block with a signature-only fixed info, one translation and one string table holding
// DBVersion. Translation 0x04E40C0A has language 0x0C0A in its low word and code page 0x04E4 in
// its high word, which is why the table key reads "0C0A04E4".
std::vector<std::uint8_t> dbVersionBlock()
{
    win32::VersionBlockSpec spec;
    spec.fixed.dwSignature = win32::VS_FFI_SIGNATURE;
    spec.translations = {0x04E40C0A};
    spec.stringTables = {{"0C0A04E4", {{"DBVersion", "1.3.0.0"}}}};
    return win32::BuildVersionBlock(spec);
}

// Counts the change notifications it receives.
class CountingUi : public rtl::TObject {
public:
    void Dispatch(void *message) override
    {
        // Only change notifications are counted; every other message is ignored.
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
    // An unknown key reads as an empty string, not as an error.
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
    // The same translation as a 32-bit value with the code page high: key "040904B0" pairs with
    // 0x04B00409.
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
    // Code page 1200 (0x04B0) in the high word and language 0, matching the key "000004B0".
    EXPECT_EQ(info.Translations()[0].second, 1200u << 16);
    EXPECT_EQ(info.ProductName(), "Neutral Product");
    // Sections with no value are left out, so only the name and version line remain.
    EXPECT_EQ(info.GetAboutBoxString(), "Neutral Product\nVersion: 1.0");
}

TEST_F(VersionInfoFiles, FilesWithoutVersionDataReadAsEmpty)
{
    WriteFile(sandbox + "/notes.txt", "just text");
    // A PE without a version resource, a plain text file and a path that does not exist; each must
    // load without throwing and read as empty.
    const std::vector<std::string> files = {makePe(sandbox, ""), sandbox + "/notes.txt", sandbox + "/missing.exe"};
    for (const std::string &file : files) {
        TAppVersionInfo info(nullptr);
        info.SetEnabled(true);
        EXPECT_NO_THROW(info.SetFileName(file)) << file;
        EXPECT_FALSE(info.HasVersionInfo()) << file;
        EXPECT_EQ(info.ProductName(), "") << file;
        EXPECT_EQ(info.FileVersionMajor(), 0u) << file;
        // -1 means no translation was selected.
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
    // " x " already trimmed to "x", yet this identical name is the second notification counted
    // below.
    info.SetFileName("x");
    EXPECT_EQ(onChange, 2);
    EXPECT_EQ(ui.changes, 2);

    CountingUi stranger;
    TCMVersionInfoUi detachStranger{CM_VERSIONINFO_UI_DETACH, &stranger};
    // Detaching an object that was never attached leaves the list unchanged.
    info.Dispatch(&detachStranger);
    EXPECT_EQ(info.AttachedUIs().size(), 1u);
    TCMVersionInfoUi detach{CM_VERSIONINFO_UI_DETACH, &ui};
    info.Dispatch(&detach);
    // After the detach, only OnChange hears this change: it reaches 3 while ui stays at 2.
    info.SetFileName("y");
    EXPECT_EQ(ui.changes, 2);
    EXPECT_EQ(onChange, 3);
}

TEST(VersionInfoComponent, AboutBoxGoesToThePresenterAndWithoutOneNowhere)
{
    TAppVersionInfo info(nullptr);
    info.SetFileName(SERVICE_EXECUTABLE);
    info.SetEnabled(true);
    info.ShowAboutBox(); // the service links no windows: nothing shows, nothing fails

    std::vector<std::string> shown;
    auto before = TAppVersionInfo::SetAboutBoxPresenter([&shown](const std::string &text) { shown.push_back(text); });
    EXPECT_FALSE(before);
    info.ShowAboutBox();
    TAppVersionInfo::SetAboutBoxPresenter(before);
    // The presenter gets the about text exactly once.
    EXPECT_EQ(shown, std::vector<std::string>{info.GetAboutBoxString()});
}

TEST(VersionInfoComponent, LanguageNamesInTheSystemsLanguage)
{
    struct Case {
        const char *messages; // LC_ALL
        std::uint32_t id;
        std::string name;
    } cases[] = {
        {"C", 0x0419, "Russian (Russia)"},
        {"C", 0x0409, "English (United States)"},
        {"C", 0x0C0A, "Spanish (Spain)"},
        {"C", 0x040A, "Spanish (Spain, Traditional Sort Order)"},
        {"C", 0x0009, "English"},
        {"C", 0x7C04, "Chinese (Traditional)"},
        {"C", 0x043C, "Scottish Gaelic (United Kingdom)"},
        {"C", 0x4C09, "English (United Arab Emirates)"},
        {"C", 0x045D, "Inuktitut (Unified Canadian Aboriginal Syllabics, Canada)"}, // over 50 bytes
        {"C", 0x04B00419, "Russian (Russia)"}, // a translation's code page is not part of it
        {"C", 0x0000, "Language Neutral"},
        {"es_ES.UTF-8", 0x0419, "ruso (Rusia)"},
        {"es_ES.UTF-8", 0x040A, "español (España, orden tradicional)"},
        // Identifiers of no language: a sub-language Russian does not have, none at all,
        // the process default.
        {"C", 0x3419, ""},
        {"C", 0x7FFF, ""},
        {"C", 0x0400, ""},
    };
    const char *saved = std::getenv("LC_ALL");
    // The value is copied because setenv may invalidate the pointer getenv returned; LC_ALL is
    // restored after the loop so later tests keep the original locale.
    const std::string before = saved ? saved : "";
    for (const Case &c : cases) {
        setenv("LC_ALL", c.messages, 1);
        // The name is computed on each call in the locale just set.
        EXPECT_EQ(TAppVersionInfo::TranslateVersionLanguageName(c.id), c.name) << std::hex << c.id << " " << c.messages;
    }
    if (saved)
        setenv("LC_ALL", before.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST_F(VersionInfoFiles, DeclaredSizesAreCheckedBeforeAnythingIsAllocated)
{
    const std::vector<std::uint8_t> block = dbVersionBlock();
    struct Case {
        std::uint64_t claimedSize;
        win32::DWORD size; // what GetFileVersionInfoSize answers
    };
    // The first case keeps the real size. The others declare a section larger than the file or
    // smaller than the block's own length, and both must be refused before any buffer is made.
    const Case cases[] = {
        {0, static_cast<win32::DWORD>(block.size())},
        {1536ull << 20, 0},       // 1.5 GiB: beyond the file
        {block.size() - 8, 0},    // smaller than the block's own length
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.claimedSize);
        const std::string elf = makeElf(sandbox, block, c.claimedSize);
        EXPECT_EQ(win32::GetFileVersionInfoSize(elf), c.size);
        if (c.size == 0) {
            // A refused size answers 0 with ERROR_INVALID_DATA rather than a silent empty read.
            EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_DATA);
        }
        TAppVersionInfo info(nullptr);
        info.SetEnabled(true);
        if (c.size == 0) {
            // A declared size that does not hold makes SetFileName throw EOSError, unlike a file
            // without version data, which reads as empty.
            EXPECT_THROW(info.SetFileName(elf), rtl::EOSError);
            EXPECT_FALSE(info.HasVersionInfo());
        } else {
            info.SetFileName(elf);
            EXPECT_EQ(info.QueryStringValue("DBVersion"), "1.3.0.0");
        }
    }
}

TEST_F(VersionInfoFiles, AnUnderstatedTextLengthDoesNotCutTheValue)
{
    std::vector<std::uint8_t> block = dbVersionBlock();
    const std::u16string key = u"DBVersion";
    const auto *keyBytes = reinterpret_cast<const std::uint8_t *>(key.data());
    // The key is searched as raw UTF-16 bytes, two per character, in host byte order.
    const auto at = std::search(block.begin(), block.end(), keyBytes, keyBytes + key.size() * 2);
    ASSERT_NE(at, block.end());
    // The key of a String node follows three 16-bit fields: wLength, wValueLength and wType. The
    // node therefore starts 6 bytes before the key, and node+2 is wValueLength.
    const auto node = static_cast<std::size_t>(at - block.begin()) - 6;
    block[node + 2] = 3; // "1.3" instead of "1.3.0.0" and its terminator
    block[node + 3] = 0;
    TAppVersionInfo info(nullptr);
    info.SetEnabled(true);
    info.SetFileName(makeElf(sandbox, block));
    // The value is read to its terminator, not cut at the declared length of 3.
    EXPECT_EQ(info.QueryStringValue("DBVersion"), "1.3.0.0");
}
