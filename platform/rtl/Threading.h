// The runtime library's task pool: a task runs a procedure on a pool thread.
#pragma once

#include <functional>
#include <memory>

namespace rtl {

using TProc = std::function<void()>;

class ITask {
public:
    virtual ~ITask() = default;
    // Queues the procedure on the pool; returns at once.
    virtual void Start() = 0;
    // Waits for the procedure to end; false when timeoutMs (-1: no limit) passed first.
    virtual bool Wait(int timeoutMs = -1) = 0;
};

class TTask {
public:
    // A task that will run proc once started. The pool keeps the task (and so the procedure
    // and what it holds) alive until the procedure has returned.
    static std::shared_ptr<ITask> Create(TProc proc);
    // Waits until no task of the pool is queued or running; false on time-out.
    static bool WaitForAll(int timeoutMs = -1);
};

} // namespace rtl
