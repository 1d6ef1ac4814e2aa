// A timer component: OnTimer every Interval milliseconds, on the thread that runs it. Ticks
// never nest: a tick that falls due while the previous one still runs comes right after it
// (once, however many intervals passed).
#pragma once

#include "rtl/Classes.h"

#include <condition_variable>
#include <mutex>

namespace rtl {

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent *owner = nullptr) : TComponent(owner) {}
    std::string ClassName() const override { return "TTimer"; }

    int Interval = 1000; // ms
    bool Enabled = true;
    TNotifyEvent OnTimer;

    // Runs the ticks on the calling thread until Stop(); the first tick comes one Interval
    // after the call.
    void Run();
    // Ends Run after the tick in progress, if any; may be called from any thread.
    void Stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

} // namespace rtl
