// A pair of connected pseudo-terminals made by socat: bytes written to one end arrive at the
// other, as over a null-modem cable. Stands in for a serial device in tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

class PtyPair {
public:
    // Links a and b are made in dir; Start() returns false when socat does not come up.
    explicit PtyPair(const std::string &dir) : a(dir + "/ttyA"), b(dir + "/ttyB") {}
    ~PtyPair() { Stop(); }

    bool Start()
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string left = "pty,raw,echo=0,link=" + a, right = "pty,raw,echo=0,link=" + b;
            execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat st {};
        while (::stat(a.c_str(), &st) != 0 || ::stat(b.c_str(), &st) != 0) {
            if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        far_ = ::open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return far_ >= 0;
    }

    // Ends socat: both ends vanish (the near end's open descriptors then fail with EIO).
    void Stop()
    {
        if (far_ >= 0) ::close(far_);
        far_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Reads from the far end until the bytes end with `marker`; returns what came before it.
    // Gives up after a few seconds and returns what arrived, marker included.
    std::string ReadUntil(const std::string &marker)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < marker.size() || got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            pollfd p{far_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(far_, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got.substr(0, got.size() - marker.size());
    }

    const std::string a, b; // the near end (given to the code under test) and the far end

private:
    pid_t pid_ = -1;
    int far_ = -1;
};

} // namespace testing_support
