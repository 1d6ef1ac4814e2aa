// Reads the version resource of an executable (by default the running program) and
// publishes its fixed values and strings; attached user-interface objects are told of
// every change through the message 0xF000.
#pragma once

#include "rtl/Classes.h"
#include "rtl/DateUtils.h"
#include "win32/winver.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using TDateTime = rtl::TDateTime;

constexpr std::uint32_t CM_VERSIONINFO_CHANGED = 0xF000;
constexpr std::uint32_t CM_VERSIONINFO_UI_ATTACH = 0xF001;
constexpr std::uint32_t CM_VERSIONINFO_UI_DETACH = 0xF002;

struct TCMVersionInfoUi {
    std::uint32_t Msg = 0;
    rtl::TObject *UI = nullptr;
};

class TAppVersionInfo : public rtl::TComponent {
public:
    explicit TAppVersionInfo(rtl::TComponent *owner);
    ~TAppVersionInfo() override;
    std::string ClassName() const override { return "TAppVersionInfo"; }

    virtual void ClearVersionInfoData();
    virtual void FreeVersionInfoMemory();
    virtual void ReadVersionInfoFromFile();
    virtual void SetFileName(const std::string &value);
    virtual void SetEnabled(bool value);
    virtual void DoChanged();
    virtual std::string GetAboutBoxString();
    virtual void ShowAboutBox();
    void Dispatch(void *message) override;

    void CMVersionInfoUiAttach(TCMVersionInfoUi &message);
    void CMVersionInfoUiDetach(TCMVersionInfoUi &message);
    std::string BuildStringFileInfo(const std::string &name) const;
    bool QueryValue(const std::string &path, const void **value, std::uint32_t *length) const;
    std::string QueryStringValue(const std::string &name) const;
    std::uint64_t GetRawFileVersion() const;
    std::uint64_t GetRawProductVersion() const;
    std::uint64_t GetRawFileDate() const; // a Windows file time (100 ns since 1601)
    TDateTime GetFileDate() const;
    static std::string GetCurrentModuleFileName();
    // The language name of a Windows language identifier, as the system names it; empty for an
    // identifier that names no language.
    static std::string TranslateVersionLanguageName(std::uint32_t languageId);

    // Properties.
    bool Enabled() const { return FEnabled; }
    const std::string &FileName() const { return FFileName; }
    int LanguageCharsetIndex = -1; // read and written directly
    bool HasVersionInfo() const { return FHasVersionInfo; }
    std::uint32_t FileVersionMajor() const { return FFixedFileInfo.dwFileVersionMS >> 16; }
    std::uint32_t FileVersionMinor() const { return FFixedFileInfo.dwFileVersionMS & 0xFFFF; }
    std::uint32_t FileVersionRelease() const { return FFixedFileInfo.dwFileVersionLS >> 16; }
    std::uint32_t FileVersionBuild() const { return FFixedFileInfo.dwFileVersionLS & 0xFFFF; }
    std::uint32_t ProductVersionMajor() const { return FFixedFileInfo.dwProductVersionMS >> 16; }
    std::uint32_t ProductVersionMinor() const { return FFixedFileInfo.dwProductVersionMS & 0xFFFF; }
    std::uint32_t ProductVersionRelease() const { return FFixedFileInfo.dwProductVersionLS >> 16; }
    std::uint32_t ProductVersionBuild() const { return FFixedFileInfo.dwProductVersionLS & 0xFFFF; }
    bool IsDebugBuild() const { return FFixedFileInfo.dwFileFlags & 0x1; }
    bool IsDll() const { return FFixedFileInfo.dwFileType == 2; }
    bool IsPatched() const { return FFixedFileInfo.dwFileFlags & 0x4; }
    bool IsPreRelease() const { return FFixedFileInfo.dwFileFlags & 0x2; }
    bool IsPrivateBuild() const { return FFixedFileInfo.dwFileFlags & 0x8; }
    bool IsSpecialBuild() const { return FFixedFileInfo.dwFileFlags & 0x20; }
    TDateTime FileDate() const { return GetFileDate(); }
    std::string CompanyName() const { return QueryStringValue("CompanyName"); }
    std::string FileDescription() const { return QueryStringValue("FileDescription"); }
    std::string FileVersion() const { return QueryStringValue("FileVersion"); }
    std::string InternalName() const { return QueryStringValue("InternalName"); }
    std::string LegalCopyright() const { return QueryStringValue("LegalCopyright"); }
    std::string OriginalFileName() const { return QueryStringValue("OriginalFileName"); }
    std::string ProductName() const { return QueryStringValue("ProductName"); }
    std::string ProductVersion() const { return QueryStringValue("ProductVersion"); }
    std::string LegalTrademarks() const { return QueryStringValue("LegalTrademarks"); }
    std::string Comments() const { return QueryStringValue("Comments"); }
    rtl::TNotifyEvent OnChange;

    // Read-only state, exposed for hosts and tests.
    const std::vector<std::pair<std::string, std::uint32_t>> &Translations() const { return FTranslations; }
    const win32::VS_FIXEDFILEINFO &FixedFileInfo() const { return FFixedFileInfo; }
    const std::vector<rtl::TObject *> &AttachedUIs() const { return FAttachedUIs; }

    // What ShowAboutBox shows the text with: the desktop windows install an information
    // message box with one OK button when a program links them; the headless service has
    // none and shows nothing. Returns the presenter that was in place.
    using TAboutBoxPresenter = std::function<void(const std::string &text)>;
    static TAboutBoxPresenter SetAboutBoxPresenter(TAboutBoxPresenter presenter);

private:
    void InitializeFixedFileInfoField();
    void InitializeTranslationTable();

    std::string FFileName;
    bool FEnabled = false;
    std::vector<std::uint8_t> VersionBuffer; // empty: no block held
    std::vector<rtl::TObject *> FAttachedUIs;
    bool FHasVersionInfo = false;
    std::vector<std::pair<std::string, std::uint32_t>> FTranslations;
    win32::VS_FIXEDFILEINFO FFixedFileInfo{};
};
