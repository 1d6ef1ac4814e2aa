// Known folders, mapped onto the Linux file-system layout. Each folder can be redirected by
// an environment variable so that tests and unprivileged users can run in a scratch folder.
#pragma once

#include <string>

namespace win32 {

enum : int {
    CSIDL_PERSONAL = 0x0005,         // $DOCUMENTS_DIR, $XDG_DOCUMENTS_DIR, ~/Documents
    CSIDL_APPDATA = 0x001a,          // $APPDATA_DIR, $XDG_DATA_HOME, ~/.local/share
    CSIDL_COMMON_APPDATA = 0x0023,   // $COMMON_APPDATA_DIR, /var/lib
    CSIDL_COMMON_DOCUMENTS = 0x002e, // $COMMON_DOCUMENTS_DIR, /srv/documents
    CSIDL_FLAG_CREATE = 0x8000,      // create the folder when it is missing
};

using HRESULT = int;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// The folder's path without a trailing "/" (UTF-8). A negative result when the folder is
// unknown, cannot be resolved, or (with CSIDL_FLAG_CREATE) cannot be created.
HRESULT SHGetFolderPath(int csidl, std::string &path);

// The staging folder that stands in for "C:\Temp": $STAGING_DIR, else the service's own
// "Talvor Informatica/Zoziruzuv/Temp" under the common application data folder.
std::string StagingFolder();

} // namespace win32
