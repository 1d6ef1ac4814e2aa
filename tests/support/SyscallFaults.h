// Failures of fdatasync and close on demand, for the write errors that network file systems
// report only there. Include in exactly one source of a test executable: it defines both
// functions for the whole executable, passing every call on to the C library until a failure
// is armed.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace testing_support {

struct SyscallFaults {
    // The errno that the next fdatasync/close of a file whose path contains pathPart fails
    // with (once); 0 passes calls through.
    static void FailNextFdatasync(const std::string &pathPart, int err) { arm(fdatasyncFault(), pathPart, err); }
    static void FailNextClose(const std::string &pathPart, int err) { arm(closeFault(), pathPart, err); }
    static void Reset()
    {
        arm(fdatasyncFault(), "", 0);
        arm(closeFault(), "", 0);
    }

    struct Fault {
        std::mutex lock;
        std::string pathPart;
        std::atomic<int> err{0};
    };
    static Fault &fdatasyncFault()
    {
        static Fault f;
        return f;
    }
    static Fault &closeFault()
    {
        static Fault f;
        return f;
    }
    // The errno to fail fd with, disarming the fault; 0 when the call passes through.
    static int take(Fault &f, int fd)
    {
        if (f.err.load() == 0) return 0;
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0) return 0;
        std::lock_guard<std::mutex> guard(f.lock);
        if (std::string(target, static_cast<std::size_t>(n)).find(f.pathPart) == std::string::npos) return 0;
        return f.err.exchange(0);
    }

private:
    static void arm(Fault &f, const std::string &pathPart, int err)
    {
        std::lock_guard<std::mutex> guard(f.lock);
        f.pathPart = pathPart;
        f.err = err;
    }
};

} // namespace testing_support

extern "C" int fdatasync(int fd)
{
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
    if (const int err = testing_support::SyscallFaults::take(testing_support::SyscallFaults::fdatasyncFault(), fd)) {
        errno = err;
        return -1;
    }
    return real(fd);
}

extern "C" int close(int fd)
{
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "close"));
    const int err = testing_support::SyscallFaults::take(testing_support::SyscallFaults::closeFault(), fd);
    const int rc = real(fd); // the descriptor is released either way, as Linux does
    if (err) {
        errno = err;
        return -1;
    }
    return rc;
}
