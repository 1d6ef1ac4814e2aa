// A small plain FTP server of the test's own on port 21 of a loopback address of its own
// (the service's clients always use port 21): it keeps what it is sent in memory and can be
// told to misbehave (store only half of each upload, refuse SIZE, or hold a session at the
// login until its mode changes, or in the middle of a store). Enough of RFC 959 / 2428 / 3659
// for libcurl's client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One thread serves one session at a time: serve runs session to its end before the next accept,
// so a second client waits in the listen backlog while a session is held. files_ and commands_ sit
// under mutex_, and mode_, stop_ and holding_ are atomics, so a test can read or change them while
// the server thread runs.
class TinyFtpServer {
public:
    enum class Mode {
        Normal,
        TruncatesStores, // keeps half of each file, still answers 226
        RefusesSize,     // answers SIZE with 502
        HoldsLogin,      // answers USER only once set to another mode
        HoldsStore,      // reads part of the upload, then stops reading
    };

    explicit TinyFtpServer(Mode mode = Mode::Normal) : mode_(mode)
    {
        // 127.0.77.x: a loopback address that no other server of the suite uses.
        for (int i = 0; i < 200 && listen_ < 0; ++i) {
            address_ = "127.0.77." + std::to_string(20 + (getpid() + i) % 200);
            listen_ = listenOn(address_, 21, nullptr);
        }
        if (listen_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~TinyFtpServer()
    {
        // The polling loops in readable and in both holds check stop_ at least every 100 ms, which
        // lets join return even while a session is held.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        // Closed only after join, so serve never polls a closed descriptor.
        if (listen_ >= 0) close(listen_);
    }

    bool Listening() const { return listen_ >= 0; }
    const std::string &Address() const { return address_; }
    // A HoldsLogin session rechecks the mode every 100 ms, so this alone releases it.
    void SetMode(Mode mode) { mode_ = mode; }
    // The bytes kept under a remote name; empty when none.
    std::string Stored(const std::string &name) const
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(name);
        return it == files_.end() ? std::string() : it->second;
    }
    bool Has(const std::string &name) const
    {
        std::lock_guard lock(mutex_);
        return files_.count(name) != 0;
    }
    // Commands seen so far, in order.
    std::vector<std::string> Commands() const
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // True once a session reached the point where the server holds it (until it is reset).
    bool Holding() const { return holding_; }
    void ResetHolding() { holding_ = false; }

private:
    // Port 0 lets the kernel pick a free port, which getsockname reports through chosen.
    // SO_REUSEADDR lets a new server bind port 21 on an address that a closed one used a moment
    // before. Returns -1 when bind or listen fails.
    static int listenOn(const std::string &address, int port, int *chosen)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return -1;
        }
        if (chosen) {
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            *chosen = ntohs(a.sin_port);
        }
        return fd;
    }
    // Waits for fd to be readable while the server runs.
    bool readable(int fd, int ms = 100) const
    {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, ms);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }
    static void send(int fd, const std::string &line)
    {
        // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test
        // process; the result is ignored.
        const std::string l = line + "\r\n";
        (void)!::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    }
    // Reads one byte per recv so nothing past the newline is taken, and strips one trailing CR.
    // Returns false on stop, on a closed peer or on an error, which ends the session.
    bool readLine(int fd, std::string &line) const
    {
        line.clear();
        char c;
        while (readable(fd)) {
            if (recv(fd, &c, 1, 0) != 1) return false;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line += c;
        }
        return false;
    }
    int acceptData(int pasv, const sockaddr_in &active, bool activeSet)
    {
        // A passive listener wins over an active address. It serves one transfer: it is closed
        // after its accept, so each upload needs a new EPSV or PASV.
        if (pasv >= 0) {
            if (!readable(pasv, 100)) return -1;
            const int fd = accept4(pasv, nullptr, nullptr, SOCK_CLOEXEC);
            close(pasv);
            return fd;
        }
        if (!activeSet) return -1;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&active), sizeof active) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void serve()
    {
        while (!stop_) {
            if (!readable(listen_)) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            session(fd);
            close(fd);
        }
    }

    void session(int fd)
    {
        send(fd, "220 tiny");
        int pasv = -1;
        sockaddr_in active{};
        bool activeSet = false;
        std::string line;
        while (readLine(fd, line)) {
            const auto sp = line.find(' ');
            // Example: "stor a.bin" gives verb "STOR" and arg "a.bin"; without a space arg is
            // empty. Only the verb is upper-cased, and arg is used as sent as the file's name.
            std::string verb = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
            for (char &c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            {
                std::lock_guard lock(mutex_);
                // The whole line is logged, the PASS argument included.
                commands_.push_back(line);
            }
            if (verb == "USER") {
                if (mode_ == Mode::HoldsLogin) {
                    holding_ = true;
                    // Until the client goes away, or another mode lets the login go on.
                    while (mode_ == Mode::HoldsLogin && !stop_) {
                        pollfd p{fd, POLLIN, 0};
                        char c;
                        // Bytes the client sends meanwhile are dropped; recv returning 0 or an
                        // error means the client closed, and the session ends without a reply.
                        if (poll(&p, 1, 100) > 0 && recv(fd, &c, 1, 0) != 1) return;
                    }
                    if (stop_) return;
                }
                send(fd, "331 password");
            } else if (verb == "PASS") {
                send(fd, "230 in");
            } else if (verb == "PWD") {
                send(fd, "257 \"/\"");
            } else if (verb == "CWD" || verb == "TYPE" || verb == "OPTS" || verb == "NOOP") {
                send(fd, "200 ok");
            } else if (verb == "EPSV" || verb == "PASV") {
                int port = 0;
                // Replaces an unused earlier passive listener.
                if (pasv >= 0) close(pasv);
                pasv = listenOn(address_, 0, &port);
                if (verb == "EPSV") {
                    send(fd, "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
                } else {
                    std::string h = address_;
                    for (char &c : h)
                        if (c == '.') c = ',';
                    send(fd, "227 Entering Passive Mode (" + h + "," + std::to_string(port / 256) + "," +
                                 std::to_string(port % 256) + ")");
                }
            } else if (verb == "EPRT") {
                // |1|address|port|
                const char d = arg.empty() ? '|' : arg[0];
                std::vector<std::string> parts;
                std::string cur;
                for (std::size_t i = 1; i < arg.size(); ++i) {
                    if (arg[i] == d) {
                        parts.push_back(cur);
                        cur.clear();
                    } else {
                        cur += arg[i];
                    }
                }
                active = {};
                active.sin_family = AF_INET;
                activeSet = parts.size() >= 3 && inet_pton(AF_INET, parts[1].c_str(), &active.sin_addr) == 1;
                if (activeSet) active.sin_port = htons(static_cast<uint16_t>(std::atoi(parts[2].c_str())));
                send(fd, activeSet ? "200 ok" : "522 IPv4 only (1)");
            } else if (verb == "PORT") {
                int n[6] = {};
                activeSet = std::sscanf(arg.c_str(), "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) == 6;
                active = {};
                active.sin_family = AF_INET;
                const std::string ip = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) +
                                       "." + std::to_string(n[3]);
                inet_pton(AF_INET, ip.c_str(), &active.sin_addr);
                active.sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
                send(fd, "200 ok");
            } else if (verb == "STOR") {
                // The 150 comes before the data connection. Both data settings are cleared
                // whatever happens, so the next STOR needs a new EPSV, PASV, EPRT or PORT.
                send(fd, "150 go");
                const int data = acceptData(pasv, active, activeSet);
                pasv = -1;
                activeSet = false;
                if (data < 0) {
                    send(fd, "425 no data connection");
                    continue;
                }
                std::string bytes;
                char buf[65536];
                for (;;) {
                    // One recv may add up to 64 KiB, so the hold starts after at least 64 KiB
                    // arrive. Then the control connection is drained until the client leaves or
                    // the server stops; nothing is stored and no reply is sent.
                    if (mode_ == Mode::HoldsStore && bytes.size() >= 64 * 1024) {
                        // Until the client goes away.
                        holding_ = true;
                        char c;
                        while (readable(fd) && recv(fd, &c, 1, 0) == 1) {
                        }
                        close(data);
                        return;
                    }
                    // The client closing the data connection makes recv return 0, which ends the
                    // upload.
                    if (!readable(data)) break;
                    const ssize_t n = recv(data, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    bytes.append(buf, static_cast<std::size_t>(n));
                }
                close(data);
                // Integer half: a 5-byte upload keeps 2 bytes, and the 226 still follows.
                if (mode_ == Mode::TruncatesStores) bytes.resize(bytes.size() / 2);
                {
                    std::lock_guard lock(mutex_);
                    // A second upload under the same name replaces the first.
                    files_[arg] = bytes;
                }
                send(fd, "226 stored");
            } else if (verb == "SIZE") {
                std::lock_guard lock(mutex_);
                auto it = files_.find(arg);
                // RefusesSize is checked first, so even a stored file gets 502. A 213 reports the
                // kept bytes, after any truncation.
                if (mode_ == Mode::RefusesSize)
                    send(fd, "502 SIZE not implemented");
                else if (it == files_.end())
                    send(fd, "550 no such file");
                else
                    send(fd, "213 " + std::to_string(it->second.size()));
            } else if (verb == "DELE") {
                std::lock_guard lock(mutex_);
                send(fd, files_.erase(arg) ? "250 deleted" : "550 no such file");
            } else if (verb == "QUIT") {
                send(fd, "221 bye");
                // serve closes fd after session returns.
                break;
            } else {
                send(fd, "502 not implemented");
            }
        }
        if (pasv >= 0) close(pasv);
    }

    // Atomic because SetMode writes it from the test thread while sessions read it.
    std::atomic<Mode> mode_;
    std::string address_;
    int listen_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Set by either hold and cleared only by ResetHolding.
    std::atomic<bool> holding_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> commands_;
};

} // namespace testing_support
