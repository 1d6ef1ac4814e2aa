// One service per set of folders: a record lock on a file of the service's log folder, held
// for the life of the process. The kernel drops it when the process ends, killed or not, so a
// lock left by a dead process never holds a new start back.
#pragma once

#include <string>

// The lock file inside the log folder.
extern const char *const kFicheroBloqueo;

// Takes the lock on carpetaLog's lock file (made when missing: mode 0600, not through a link)
// and keeps it until the process ends. Empty when taken; otherwise the reason, for the log and
// stderr: "the service already runs for <carpetaServicio>: process <pid>" when another process
// holds it, else what kept the file from being locked.
std::string TomaBloqueoServicio(const std::string &carpetaLog, const std::string &carpetaServicio);
