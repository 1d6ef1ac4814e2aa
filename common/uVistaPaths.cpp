/*
 * Reads four known folders when the object is built, and falls back to the given default when a
 * lookup fails. SetAppSubFolder appends its sub-folder to both application-data paths and creates
 * them. GetVistaPaths hands out one shared instance. Capitalize and PadLeft convert to and from
 * UTF-8 so they can measure and change text in the ANSI code page.
 */
#include "uVistaPaths.h"

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "win32/shlobj.h"

#include <stdexcept>

TVistaPaths::TVistaPaths()
{
    AppData = ReadFolder(win32::CSIDL_APPDATA, "");
    CommonAppData = ReadFolder(win32::CSIDL_COMMON_APPDATA, "");
    PersonalDocs = ReadFolder(win32::CSIDL_PERSONAL, "");
    CommonDocs = ReadFolder(win32::CSIDL_COMMON_DOCUMENTS, "");
}

AnsiString TVistaPaths::ReadFolder(int csidl, const AnsiString &def)
{
    std::string path;
    // CSIDL_FLAG_CREATE asks the shell to create a missing folder. A negative result is a failure
    // and yields def.
    if (win32::SHGetFolderPath(csidl | win32::CSIDL_FLAG_CREATE, path) < 0) return def;
    // Kept as the file system names it: narrowed to the ANSI code page, a folder with other
    // characters would become another folder, named with '?'.
    return path;
}

void TVistaPaths::SetAppSubFolder(const AnsiString &subFolder)
{
    AppSubFolder = subFolder;
    for (const AnsiString *base : {&AppData, &CommonAppData}) {
        // Plain concatenation, so the sub-folder must begin with its own separator.
        const std::string path = *base + AppSubFolder;
        if (!rtl::DirectoryExists(path)) rtl::ForceDirectories(path); // outcome ignored
    }
}

AnsiString TVistaPaths::AppDataPath() const { return AppData; }

AnsiString TVistaPaths::CommonAppDataPath() const { return CommonAppData; }

TVistaPaths *GetVistaPaths()
{
    // The local static is built on the first call only and is never deleted.
    static TVistaPaths *instance = new TVistaPaths();
    return instance;
}

AnsiString Capitalize(const AnsiString &text)
{
    std::string ansi = rtl::Utf8ToAnsi(rtl::AnsiLowerCase(text));
    if (ansi.empty()) throw std::out_of_range("Capitalize: index 1 out of range of an empty text");
    // Only the first byte of the ANSI text is replaced, so the first character is always one byte
    // there.
    ansi[0] = rtl::Utf8ToAnsi(rtl::AnsiUpperCase(rtl::AnsiToUtf8(ansi.substr(0, 1))))[0];
    return rtl::AnsiToUtf8(ansi);
}

AnsiString PadLeft(AnsiString text, const AnsiString &pad, int width)
{
    if (pad.empty()) return text;
    while (static_cast<int>(rtl::Utf8ToAnsi(text).size()) < width) text = pad + text;
    return text;
}
