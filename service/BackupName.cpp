#include "BackupName.h"

#include "rtl/DateUtils.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace {

std::mutex clockMutex;
RunClock clock_;
// Per job, the last second a run of it was stamped with.
std::map<int, std::time_t> lastSecond;

std::time_t systemNow() { return std::time(nullptr); }

void systemSleepUntil(std::time_t when)
{
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(when));
}

RunClock currentClock()
{
    std::lock_guard lock(clockMutex);
    RunClock c = clock_;
    if (!c.now) c.now = systemNow;
    if (!c.sleepUntil) c.sleepUntil = systemSleepUntil;
    return c;
}

} // namespace

std::string backupFileName(const std::string &databasePath, std::time_t when)
{
    const auto slash = databasePath.find_last_of('/');
    std::string name = slash == std::string::npos ? databasePath : databasePath.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos) {
        const std::string extension = name.substr(dot);
        for (auto at = name.find(extension); at != std::string::npos; at = name.find(extension, at))
            name.erase(at, extension.size());
    }
    const rtl::TDateTimeParts t = rtl::DecodeDateTime(rtl::TimeToDateTime(when));
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d.%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
    return name + stamp + ".FBK";
}

std::time_t reserveRunSecond(int jobId, const std::function<bool(std::time_t)> &claim)
{
    const RunClock c = currentClock();
    for (;;) {
        const std::time_t now = c.now();
        bool usedHere;
        {
            // Held for the map only: claim may wait on a slow or dead file system, and that
            // must hold back no other job.
            std::lock_guard lock(clockMutex);
            auto it = lastSecond.find(jobId);
            // Only the very second of the job's last run is waited out here: after the clock
            // was set back, the names already used are claim's to find.
            usedHere = it != lastSecond.end() && now == it->second;
        }
        if (!usedHere && (!claim || claim(now))) {
            std::lock_guard lock(clockMutex);
            lastSecond[jobId] = now;
            return now;
        }
        c.sleepUntil(now + 1);
    }
}

void setRunClock(RunClock clock)
{
    std::lock_guard lock(clockMutex);
    clock_ = std::move(clock);
    lastSecond.clear(); // as after a restart
}
