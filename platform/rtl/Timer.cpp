/*
 * Run keeps a fixed schedule on the caller's thread and wakes early only when Stop sets stop_
 * under the mutex.
 */
#include "rtl/Timer.h"

#include <chrono>

namespace rtl {

void TTimer::Run()
{
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + std::chrono::milliseconds(Interval);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
        }
        if (Enabled && OnTimer) OnTimer(this);
        next += std::chrono::milliseconds(Interval);
        // A late tick resets the schedule to now, so missed intervals give one tick, not a burst.
        if (next < clock::now()) next = clock::now();
    }
}

void TTimer::Stop()
{
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_all();
}

} // namespace rtl
