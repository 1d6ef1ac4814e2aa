#include "BackupName.h"

#include "rtl/DateUtils.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>

namespace {

std::mutex clockMutex;
RunClock clock_;
// Per job, the last second a run of it was stamped with.
std::map<int, std::time_t> lastSecond;

std::time_t systemNow() { return std::time(nullptr); }

RunClock currentClock()
{
    std::lock_guard lock(clockMutex);
    RunClock c = clock_;
    if (!c.now) c.now = systemNow;
    return c;
}

// The database file's name without folder, every occurrence of its extension removed.
std::string databaseStem(const std::string &databasePath)
{
    const auto slash = databasePath.find_last_of('/');
    std::string name = slash == std::string::npos ? databasePath : databasePath.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos) {
        const std::string extension = name.substr(dot);
        for (auto at = name.find(extension); at != std::string::npos; at = name.find(extension, at))
            name.erase(at, extension.size());
    }
    return name;
}

} // namespace

bool isBackupFileNameOf(const std::string &databasePath, const std::string &name)
{
    static const std::regex stamp(R"(\.[0-9]{8}\.[0-9]{6}\.FBK)");
    const std::string stem = databaseStem(databasePath);
    return name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 &&
           std::regex_match(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(), stamp);
}

std::string backupFileName(const std::string &databasePath, std::time_t when)
{
    const std::string name = databaseStem(databasePath);
    const rtl::TDateTimeParts t = rtl::DecodeDateTime(rtl::TimeToDateTime(when));
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d.%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
    return name + stamp + ".FBK";
}

std::time_t reserveRunSecond(int jobId, const std::function<bool(std::time_t)> &claim)
{
    const std::time_t now = currentClock().now();
    std::time_t last = -1;
    bool hasLast = false;
    {
        // Held for the map only: claim may wait on a slow or dead file system, and that
        // must hold back no other job.
        std::lock_guard lock(clockMutex);
        if (auto it = lastSecond.find(jobId); it != lastSecond.end()) last = it->second, hasLast = true;
    }
    // A taken second gives way to the next one at once: the name is then stamped a little
    // ahead of the clock. Only the very second of the job's last run is skipped here: after the
    // clock was set back, the names already used are claim's to find.
    for (std::time_t second = now;; ++second) {
        if (hasLast && second == last) continue;
        if (!claim || claim(second)) {
            std::lock_guard lock(clockMutex);
            lastSecond[jobId] = second;
            return second;
        }
    }
}

void setRunClock(RunClock clock)
{
    std::lock_guard lock(clockMutex);
    clock_ = std::move(clock);
    lastSecond.clear(); // as after a restart
}
