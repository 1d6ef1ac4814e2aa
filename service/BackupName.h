// The name of a run's backup file and the second it is stamped with.
#pragma once

#include <ctime>
#include <functional>
#include <string>

// The database file's name without folder, every occurrence of its extension removed
// (case-sensitive), then when (local time) as ".yyyymmdd.HHmmss" and ".FBK".
// "/srv/EMPRESA.FDB" at 22:15:00 on 31 January 2025 gives "EMPRESA.20250131.221500.FBK".
std::string backupFileName(const std::string &databasePath, std::time_t when);

// Whether name is one that backupFileName gives for databasePath at some second: the
// database's name, ".yyyymmdd.HHmmss", ".FBK", and nothing else (no folder part).
bool isBackupFileNameOf(const std::string &databasePath, const std::string &name);

// The second that a run of job jobId is stamped with: the current one, unless an earlier run
// of the same job in this process already took it, or claim (when given) finds that second's
// names in use (files or a history row of an earlier run, before a restart, under another
// clock or of another job) and returns false; the run then takes the next second, at once,
// without waiting for it, so that it never overwrites an earlier run's backup nor reuses its
// history key, and names planted in a folder never hold it back. claim returns true once the
// names are the run's own. No lock shared by other jobs is held while claim runs.
std::time_t reserveRunSecond(int jobId, const std::function<bool(std::time_t)> &claim = {});

// The clock that reserveRunSecond reads. Tests install their own; a default-constructed
// RunClock puts the system clock back. The seconds of earlier runs kept in memory are
// forgotten, as after a restart.
struct RunClock {
    std::function<std::time_t()> now;
};
void setRunClock(RunClock clock);
