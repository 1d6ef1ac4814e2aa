/*
 * Runs procedures on one process-wide Qt thread pool. Each Task captures a shared pointer to
 * itself in the pool job, so it outlives the caller's handle until the procedure returns. It then
 * signals waiters through a mutex-guarded flag and a condition variable.
 */
#include "rtl/Threading.h"

#include <QThreadPool>

#include <condition_variable>
#include <mutex>

namespace rtl {
namespace {

QThreadPool &pool()
{
    // Never destroyed: a task may still run while the process ends.
    static QThreadPool *instance = new QThreadPool;
    return *instance;
}

class Task : public ITask, public std::enable_shared_from_this<Task> {
public:
    explicit Task(TProc proc) : proc_(std::move(proc)) {}

    void Start() override
    {
        auto self = shared_from_this();
        pool().start([self] {
            // The procedure reports its own failures; an exception must not end the process.
            try {
                self->proc_();
            } catch (...) {
            }
            // Releasing the procedure before done_ is set frees what it captured before any Wait
            // returns.
            self->proc_ = nullptr;
            std::lock_guard lock(self->mutex_);
            self->done_ = true;
            self->finished_.notify_all();
        });
    }

    bool Wait(int timeoutMs) override
    {
        std::unique_lock lock(mutex_);
        // A negative time-out waits with no limit. Otherwise the predicate's last value tells
        // whether the task ended in time.
        if (timeoutMs < 0) {
            finished_.wait(lock, [this] { return done_; });
            return true;
        }
        return finished_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
    }

private:
    TProc proc_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
};

} // namespace

std::shared_ptr<ITask> TTask::Create(TProc proc) { return std::make_shared<Task>(std::move(proc)); }

bool TTask::WaitForAll(int timeoutMs) { return pool().waitForDone(timeoutMs); }

} // namespace rtl
