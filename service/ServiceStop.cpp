/*
 * Keeps one process-wide registry, under one mutex, of the runs inside their server backup. Each
 * ServerBackupStep adds its restore under a fresh id when built, and removes it when destroyed,
 * waking the stop. stopServerBackups raises the stopping flag first, so no further step registers.
 * It then waits for the registry to empty or the limit to pass.
 */
#include "ServiceStop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

std::mutex mutex;
std::condition_variable left;
bool stopping = false;
long nextId = 0;
std::map<long, std::function<void()>> inside;

} // namespace

ServerBackupStep::ServerBackupStep(std::function<void()> restore)
{
    std::lock_guard lock(mutex);
    if (stopping) throw EServiceStopping("the service is stopping: no server backup starts");
    id_ = nextId++;
    inside.emplace(id_, std::move(restore));
}

ServerBackupStep::~ServerBackupStep()
{
    std::lock_guard lock(mutex);
    inside.erase(id_);
    left.notify_all();
}

bool ServerBackupStep::Stopping()
{
    std::lock_guard lock(mutex);
    return stopping;
}

int stopServerBackups(std::chrono::milliseconds limit)
{
    std::vector<std::function<void()>> late;
    {
        std::unique_lock lock(mutex);
        stopping = true;
        left.wait_for(lock, limit, [] { return inside.empty(); });
        // Copies are taken so the restores run after the lock is released; a step that leaves
        // meanwhile can still erase its entry.
        for (const auto &entry : inside) late.push_back(entry.second);
    }
    for (const auto &restore : late) {
        try {
            restore();
        } catch (const std::exception &) {
            // Dropped: the process ends anyway; the option stays as the run left it.
        }
    }
    return static_cast<int>(late.size());
}
