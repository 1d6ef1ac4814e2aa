// Records every open that may create a file (O_CREAT) with its flags, so a test can show how
// the code under test creates its files. Include in exactly one source of a test executable:
// it defines open, open64, openat and openat64 for the whole executable, passing each call
// on to the C library.
#pragma once

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace testing_support {

struct CreateRecorder {
    struct Open {
        std::string path; // absolute when the call named its folder by a handle
        int flags;
    };
    static std::vector<Open> Take()
    {
        std::lock_guard<std::mutex> guard(lock());
        return std::move(opens());
    }
    static std::vector<Open> &opens()
    {
        static std::vector<Open> list;
        return list;
    }
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static void record(int dirfd, const char *path, int flags)
    {
        if (!(flags & O_CREAT) || !path) return;
        std::string full = path;
        if (path[0] != '/' && dirfd != AT_FDCWD) {
            char link[64], target[PATH_MAX];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t n = ::readlink(link, target, sizeof target - 1);
            if (n > 0) full = std::string(target, static_cast<std::size_t>(n)) + "/" + path;
        }
        std::lock_guard<std::mutex> guard(lock());
        opens().push_back({std::move(full), flags});
    }
};

} // namespace testing_support

namespace {

template <typename F>
F nextSymbol(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t modeArgument(int flags, va_list args)
{
    return (flags & (O_CREAT | __O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    testing_support::CreateRecorder::record(AT_FDCWD, path, flags);
    static const auto real = nextSymbol<int (*)(const char *, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    testing_support::CreateRecorder::record(AT_FDCWD, path, flags);
    static const auto real = nextSymbol<int (*)(const char *, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    testing_support::CreateRecorder::record(dirfd, path, flags);
    static const auto real = nextSymbol<int (*)(int, const char *, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    testing_support::CreateRecorder::record(dirfd, path, flags);
    static const auto real = nextSymbol<int (*)(int, const char *, int, ...)>("openat64");
    return real(dirfd, path, flags, mode);
}

} // extern "C"
