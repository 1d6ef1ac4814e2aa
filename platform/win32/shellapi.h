// Shell execution: a file is opened with the desktop's handler for its type, through
// xdg-open started with an argument list (never through a shell), so a path with blanks,
// quotes or ";" arrives whole.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

enum : int { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5 };

// Results at or below 32 are errors, as the platform's shell execution reports them.
enum : std::intptr_t { SE_ERR_FNF = 2, SE_ERR_NOASSOC = 31 };

// Only the operation "open" (or an empty one) without parameters is known: xdg-open takes
// one target. Starts the handler detached in directory (the current folder when empty);
// returns a value above 32 once it has started, SE_ERR_FNF when the launcher cannot be
// started, SE_ERR_NOASSOC for another operation or for parameters. The show command is
// the handler's business.
std::intptr_t ShellExecute(const std::string &operation, const std::string &file, const std::string &parameters,
                           const std::string &directory, int showCmd);

} // namespace win32
