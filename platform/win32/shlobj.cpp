/*
 * Maps the known folders onto Linux paths. SHGetFolderPath masks off the create flag, takes the
 * first non-empty choice among an override variable, a freedesktop variable and a fixed or
 * home-relative default, trims trailing slashes and can create the folder. StagingFolder builds on
 * the common application data folder.
 */
#include "win32/shlobj.h"

#include "rtl/SysUtils.h"

#include <cstdlib>

namespace win32 {
namespace {

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Empty when HOME is unset or empty, so the caller ends in E_FAIL rather than a path rooted at
// "/".
std::string underHome(const char *rest)
{
    std::string home = env("HOME");
    return home.empty() ? std::string() : home + rest;
}

// A lone "/" is kept so the root never becomes empty; "/a//" becomes "/a".
std::string stripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

HRESULT SHGetFolderPath(int csidl, std::string &path)
{
    std::string folder;
    switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_APPDATA:
        folder = env("APPDATA_DIR");
        if (folder.empty()) folder = env("XDG_DATA_HOME");
        if (folder.empty()) folder = underHome("/.local/share");
        break;
    case CSIDL_COMMON_APPDATA:
        folder = env("COMMON_APPDATA_DIR");
        if (folder.empty()) folder = "/var/lib";
        break;
    case CSIDL_PERSONAL:
        folder = env("DOCUMENTS_DIR");
        if (folder.empty()) folder = env("XDG_DOCUMENTS_DIR");
        if (folder.empty()) folder = underHome("/Documents");
        break;
    case CSIDL_COMMON_DOCUMENTS:
        folder = env("COMMON_DOCUMENTS_DIR");
        if (folder.empty()) folder = "/srv/documents";
        break;
    default:
        return E_INVALIDARG;
    }
    if (folder.empty()) return E_FAIL;
    folder = stripTrailingSlashes(folder);
    // Creation runs after trimming, so the folder created is exactly the one returned.
    if ((csidl & CSIDL_FLAG_CREATE) && !rtl::ForceDirectories(folder)) return E_FAIL;
    path = folder;
    return S_OK;
}

std::string StagingFolder()
{
    std::string folder = env("STAGING_DIR");
    if (!folder.empty()) return stripTrailingSlashes(folder);
    // The service's own, beside its log: never a folder that everyone may write.
    std::string common;
    // When the common folder cannot be resolved, this falls back to /var/lib; the folder has no
    // trailing slash, so the appended part starts with "/".
    if (SHGetFolderPath(CSIDL_COMMON_APPDATA, common) != S_OK) common = "/var/lib";
    return common + "/Talvor Informatica/Zoziruzuv/Temp";
}

} // namespace win32
