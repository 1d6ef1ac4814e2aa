// Shell execution and the protocol association, on the freedesktop.org tools of the desktop.
//
// The "http" association of Windows (a command line of the form
//   "C:\Program Files\Browser\browser.exe" -osint -url "%1")
// maps to the Exec line of the desktop entry that handles x-scheme-handler/http
// (for example `/usr/bin/firefox-esr %u`, or `"/opt/My Browser/browser" %U`). The desktop
// entry comes from `xdg-settings get default-web-browser`, which asks the running desktop,
// and else from the mimeapps.list files in the order of the MIME applications specification.
#pragma once

#include <string>

namespace win32 {

enum : int { SW_SHOWNORMAL = 1 };

// ShellExecute: verb "open" only. A file that names a program (a path, or a name found on
// PATH) is started with params split at blanks; anything else (an address, a document) goes
// to xdg-open. Returns false when nothing could be started (the Windows call's result
// <= 32). The started process is not waited for.
bool ShellExecute(const std::string &verb, const std::string &file, const std::string &params, int showCmd);

enum class ASSOCSTR { ASSOCSTR_COMMAND = 1 };
using enum ASSOCSTR;

// AssocQueryString for a protocol ("http") and a verb ("open"): the handler's command line,
// its Exec line here; empty when the desktop names no handler. bufferSize is the Windows
// buffer in characters: a longer command is not returned (empty), as the call fails.
std::string AssocQueryString(ASSOCSTR what, const std::string &protocol, const std::string &verb, int bufferSize);

} // namespace win32
