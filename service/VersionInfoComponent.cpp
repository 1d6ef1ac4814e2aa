/*
 * Reads a program's version resource into a buffer and answers queries on it.
 * ReadVersionInfoFromFile chooses the file: the set name, else the running executable, else the
 * module holding this code. It checks the file's type, loads the block, then fills the fixed info
 * and the translation list. String queries go through the translation selected by
 * LanguageCharsetIndex. Changing FileName or Enabled rereads or clears the data, and DoChanged
 * then sends a change message to every attached UI object and calls OnChange. A process-wide
 * about-box presenter, guarded by a mutex, receives the text GetAboutBoxString builds.
 */
#include "VersionInfoComponent.h"

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace {

// Installed during static initialisation of another unit: a function-local static is built
// on first use, whatever the order of the units.
std::mutex &presenterMutex()
{
    static std::mutex mutex;
    return mutex;
}

TAppVersionInfo::TAboutBoxPresenter &aboutBoxPresenter()
{
    static TAppVersionInfo::TAboutBoxPresenter presenter;
    return presenter;
}

std::string runningProgramPath()
{
    char buf[4096];
    // The result is not null-terminated; the string is built from the returned length n, and a
    // failure (-1) or empty result yields an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

TAppVersionInfo::TAppVersionInfo(rtl::TComponent *owner) : rtl::TComponent(owner) {}

TAppVersionInfo::~TAppVersionInfo()
{
    FAttachedUIs.clear(); // the objects are not told
    FreeVersionInfoMemory();
}

void TAppVersionInfo::ClearVersionInfoData()
{
    FHasVersionInfo = false;
    LanguageCharsetIndex = -1;
    FTranslations.clear();
    FFixedFileInfo = win32::VS_FIXEDFILEINFO{};
}

void TAppVersionInfo::FreeVersionInfoMemory()
{
    VersionBuffer.clear();
    VersionBuffer.shrink_to_fit();
}

void TAppVersionInfo::ReadVersionInfoFromFile()
{
    std::string file = FFileName;
    if (file.empty()) file = runningProgramPath();
    if (file.empty()) file = GetCurrentModuleFileName();
    FHasVersionInfo = false;
    ClearVersionInfoData();
    // No error mode to set here: nothing in this layer shows a system dialog.
    if (!rtl::FileExists(file)) return;
    const win32::DWORD type = win32::GetExeType(file);
    // The low word holds the signature; the high word is checked only for NE files, against three
    // accepted values.
    const win32::DWORD signature = type & 0xFFFF, expected = type >> 16;
    const bool accepted = signature == win32::kExeSignaturePE || signature == win32::kExeSignatureELF
                          || (signature == win32::kExeSignatureNE
                              && (expected == 0x400 || expected == 0x305 || expected == 0x3000));
    if (!accepted) return;
    const win32::DWORD size = win32::GetFileVersionInfoSize(file);
    if (size == 0) {
        const win32::DWORD error = win32::GetLastError();
        // Errors in this range mean the file simply has no version resource, so the call returns
        // with FHasVersionInfo false; any other error raises.
        if (error >= win32::ERROR_RESOURCE_DATA_NOT_FOUND && error <= win32::ERROR_RESOURCE_LANG_NOT_FOUND) return;
        throw rtl::EOSError(error);
    }
    FreeVersionInfoMemory();
    VersionBuffer.assign(size, 0);
    if (!win32::GetFileVersionInfo(file, size, VersionBuffer.data())) throw rtl::EOSError(win32::GetLastError());
    InitializeFixedFileInfoField();
    InitializeTranslationTable();
    // Set only after both initialisations succeed; if either throws, the flag stays false from the
    // clearing above.
    FHasVersionInfo = true;
}

void TAppVersionInfo::InitializeFixedFileInfoField()
{
    const void *value = nullptr;
    std::uint32_t length = 0;
    // The root path yields the fixed info; a value shorter than the structure counts as missing
    // data.
    if (!QueryValue("\\", &value, &length) || length < sizeof(win32::VS_FIXEDFILEINFO))
        throw rtl::EOSError(win32::ERROR_RESOURCE_DATA_NOT_FOUND);
    std::memcpy(&FFixedFileInfo, value, sizeof FFixedFileInfo);
}

void TAppVersionInfo::InitializeTranslationTable()
{
    const void *value = nullptr;
    std::uint32_t length = 0;
    if (!QueryValue("\\VarFileInfo\\Translation", &value, &length)) length = 0;
    const auto *bytes = static_cast<const std::uint8_t *>(value);
    // Each entry is 4 bytes: language in the low 16 bits, charset in the high 16. For example, raw
    // 0x04B00409 gives the key "040904B0". A trailing partial entry is ignored.
    for (std::uint32_t at = 0; at + 4 <= length; at += 4) {
        std::uint32_t raw;
        std::memcpy(&raw, bytes + at, 4);
        char key[16];
        std::snprintf(key, sizeof key, "%.4X%.4X", raw & 0xFFFF, raw >> 16);
        FTranslations.emplace_back(key, raw);
    }
    // Without a table, one entry is still added, so index 0 is always valid after a read.
    if (FTranslations.empty()) FTranslations.emplace_back("000004B0", std::uint32_t(1200) << 16);
    LanguageCharsetIndex = 0;
}

void TAppVersionInfo::SetFileName(const std::string &value)
{
    FFileName = rtl::Trim(value);
    // While disabled, only the name is stored; it is read when Enabled is set.
    if (FEnabled) ReadVersionInfoFromFile();
    DoChanged();
}

void TAppVersionInfo::SetEnabled(bool value)
{
    // Setting the same value returns early and sends no change notification.
    if (value == FEnabled) return;
    FEnabled = value;
    if (value)
        ReadVersionInfoFromFile();
    else
        ClearVersionInfoData();
    DoChanged();
}

void TAppVersionInfo::DoChanged()
{
    TCMVersionInfoUi message{CM_VERSIONINFO_CHANGED, this};
    // Iterates over a copy, so a UI that detaches itself while handling the message does not
    // invalidate the loop.
    for (rtl::TObject *ui : std::vector<rtl::TObject *>(FAttachedUIs)) ui->Dispatch(&message);
    if (OnChange) OnChange(this);
}

std::string TAppVersionInfo::GetAboutBoxString()
{
    std::string text;
    // A part and its prefix are added only when the part is non-empty. For example, product "P",
    // version "1.0" and nothing else give "P\nVersion: 1.0".
    auto append = [&text](const char *prefix, const std::string &value) {
        if (!value.empty()) text += prefix + value;
    };
    append("", ProductName());
    append("\nVersion: ", FileVersion());
    append("\n\n", LegalCopyright());
    append(", ", LegalTrademarks());
    append("\n\n", CompanyName());
    append("\n\n", FileDescription());
    append("\n", Comments());
    return text;
}

void TAppVersionInfo::ShowAboutBox()
{
    TAboutBoxPresenter presenter;
    {
        std::lock_guard lock(presenterMutex());
        // The presenter is copied under the lock and called outside it, so a presenter that calls
        // SetAboutBoxPresenter does not block on the non-recursive mutex.
        presenter = aboutBoxPresenter();
    }
    if (presenter) presenter(GetAboutBoxString());
}

TAppVersionInfo::TAboutBoxPresenter TAppVersionInfo::SetAboutBoxPresenter(TAboutBoxPresenter presenter)
{
    std::lock_guard lock(presenterMutex());
    // The swap installs the new presenter and hands back the previous one, so a caller can restore
    // it later.
    std::swap(presenter, aboutBoxPresenter());
    return presenter;
}

void TAppVersionInfo::Dispatch(void *message)
{
    // Every message is read as a TCMVersionInfoUi to test Msg; other codes go to the base class.
    auto *msg = static_cast<TCMVersionInfoUi *>(message);
    if (msg->Msg == CM_VERSIONINFO_UI_ATTACH)
        CMVersionInfoUiAttach(*msg);
    else if (msg->Msg == CM_VERSIONINFO_UI_DETACH)
        CMVersionInfoUiDetach(*msg);
    else
        rtl::TComponent::Dispatch(message);
}

void TAppVersionInfo::CMVersionInfoUiAttach(TCMVersionInfoUi &message)
{
    // A null UI and an already attached one are ignored, so each object receives each change
    // message at most once.
    if (message.UI && std::find(FAttachedUIs.begin(), FAttachedUIs.end(), message.UI) == FAttachedUIs.end())
        FAttachedUIs.push_back(message.UI);
}

void TAppVersionInfo::CMVersionInfoUiDetach(TCMVersionInfoUi &message)
{
    auto it = std::find(FAttachedUIs.begin(), FAttachedUIs.end(), message.UI);
    if (it != FAttachedUIs.end()) FAttachedUIs.erase(it);
}

std::string TAppVersionInfo::BuildStringFileInfo(const std::string &name) const
{
    // at() raises the list's index error for an index outside the translations.
    return "\\StringFileInfo\\" + FTranslations.at(static_cast<size_t>(LanguageCharsetIndex)).first + "\\" + name;
}

bool TAppVersionInfo::QueryValue(const std::string &path, const void **value, std::uint32_t *length) const
{
    // The block's own length must lie within the buffer read from the file.
    if (VersionBuffer.size() < 6 || (VersionBuffer[0] | VersionBuffer[1] << 8) > static_cast<int>(VersionBuffer.size()))
        return false;
    return win32::VerQueryValue(VersionBuffer.data(), path, value, length);
}

std::string TAppVersionInfo::QueryStringValue(const std::string &name) const
{
    if (!FEnabled || !FHasVersionInfo) return {};
    const void *value = nullptr;
    std::uint32_t length = 0;
    if (!QueryValue(BuildStringFileInfo(name), &value, &length)) return {};
    // A text value: UTF-16 units up to the terminator, whatever length the node states (some
    // resource compilers understate it), but never beyond the block.
    const auto *p = static_cast<const std::uint8_t *>(value);
    const std::uint8_t *end = VersionBuffer.data() + (VersionBuffer[0] | VersionBuffer[1] << 8);
    std::u16string text;
    // Units are read little-endian; the loop stops at a zero unit or at the block's end, and an
    // odd trailing byte is dropped.
    for (; p + 2 <= end; p += 2) {
        const auto c = static_cast<char16_t>(p[0] | p[1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    return rtl::Utf16ToUtf8(text);
}

std::uint64_t TAppVersionInfo::GetRawFileVersion() const
{
    // The MS half goes in the high 32 bits. For example, MS 0x00010002 and LS 0x00030004 give
    // 0x0001000200030004.
    return std::uint64_t(FFixedFileInfo.dwFileVersionMS) << 32 | FFixedFileInfo.dwFileVersionLS;
}

std::uint64_t TAppVersionInfo::GetRawProductVersion() const
{
    return std::uint64_t(FFixedFileInfo.dwProductVersionMS) << 32 | FFixedFileInfo.dwProductVersionLS;
}

std::uint64_t TAppVersionInfo::GetRawFileDate() const
{
    return std::uint64_t(FFixedFileInfo.dwFileDateMS) << 32 | FFixedFileInfo.dwFileDateLS;
}

TDateTime TAppVersionInfo::GetFileDate() const
{
    // A file time counts 100 ns intervals from 1 January 1601, which is day -109205 of
    // the date-time scale. Windows refuses file times with the top bit set.
    const std::uint64_t ft = GetRawFileDate();
    if (ft >= 0x8000000000000000ull) throw rtl::EOSError(87 /* ERROR_INVALID_PARAMETER */);
    constexpr double kDay100ns = 864000000000.0;
    // Truncates to whole milliseconds before scaling back. For example, ft 864000000000 (one day)
    // gives 86400000 ms, which gives -109204.0.
    const std::uint64_t ms = ft / 10000; // a system time keeps milliseconds
    return -109205.0 + static_cast<double>(ms) * 10000.0 / kDay100ns;
}

std::string TAppVersionInfo::GetCurrentModuleFileName()
{
    Dl_info info{};
    // dladdr on a function of this code names the shared object that contains it; if that fails,
    // the executable's path is used.
    if (dladdr(reinterpret_cast<void *>(&TAppVersionInfo::GetCurrentModuleFileName), &info) && info.dli_fname)
        return info.dli_fname;
    return runningProgramPath();
}

std::string TAppVersionInfo::TranslateVersionLanguageName(std::uint32_t languageId)
{
    std::vector<char> name(50);
    win32::DWORD length = win32::VerLanguageName(languageId, name.data(), static_cast<win32::DWORD>(name.size()));
    // While the returned length does not fit with a terminator, the buffer grows by 50 and the
    // call is repeated; a length of 0 yields an empty name.
    while (length > name.size() - 1) {
        name.resize(name.size() + 50);
        length = win32::VerLanguageName(languageId, name.data(), static_cast<win32::DWORD>(name.size()));
    }
    return length == 0 ? std::string() : std::string(name.data(), length);
}
