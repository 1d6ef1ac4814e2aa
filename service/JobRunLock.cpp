/*
 * Keeps a process-wide set of running job ids under one mutex; a constructor waits on the
 * condition until its id leaves the set.
 */
#include "JobRunLock.h"

namespace {

std::mutex runningMutex;
std::condition_variable runningChanged;
std::set<int> running;

} // namespace

JobRunLock::JobRunLock(int id) : id_(id)
{
    std::unique_lock lock(runningMutex);
    runningChanged.wait(lock, [id] { return running.count(id) == 0; });
    running.insert(id);
}

JobRunLock::~JobRunLock()
{
    {
        std::lock_guard lock(runningMutex);
        running.erase(id_);
    }
    runningChanged.notify_all();
}
