// Shell execution and the protocol association, on the freedesktop.org tools of the desktop.
//
// A document or an address opens with the desktop's handler for its type, through xdg-open
// started with an argument list (never through a shell), so a path with blanks, quotes or
// ";" arrives whole.
//
// The "http" association of Windows (a command line of the form
//   "C:\Program Files\Browser\browser.exe" -osint -url "%1")
// maps to the Exec line of the desktop entry that handles x-scheme-handler/http
// (for example `/usr/bin/firefox-esr %u`, or `"/opt/My Browser/browser" %U`). The desktop
// entry comes from `xdg-settings get default-url-scheme-handler http`, which asks the running
// desktop, and else from the mimeapps.list files in the order freedesktop.org's
// mime-apps rules give.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

enum : int { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5 };

// Results at or below 32 are errors, as the platform's shell execution reports them.
enum : std::intptr_t { SE_ERR_FNF = 2, SE_ERR_NOASSOC = 31 };

// Only the operation "open" (or an empty one) is known. Without parameters, file (a
// document or an address) goes to xdg-open as its one argument. With parameters, file must
// name a program (a path to an executable, or a name found on PATH), started with the
// parameters split at blanks; a document is never run as a program. The process starts
// detached in directory (the current folder when empty) and is not waited for. Returns a
// value above 32 once it has started, SE_ERR_FNF when nothing could be started,
// SE_ERR_NOASSOC for another operation. The show command is the handler's business.
std::intptr_t ShellExecute(const std::string &operation, const std::string &file, const std::string &parameters,
                           const std::string &directory, int showCmd);

enum class ASSOCSTR { ASSOCSTR_COMMAND = 1 };
using enum ASSOCSTR;

// AssocQueryString for a protocol ("http") and a verb ("open"): the handler's command line,
// its Exec line here; empty when the desktop names no handler. bufferSize is the Windows
// buffer in characters: a longer command is not returned (empty), as the call fails.
std::string AssocQueryString(ASSOCSTR what, const std::string &protocol, const std::string &verb, int bufferSize);

} // namespace win32
