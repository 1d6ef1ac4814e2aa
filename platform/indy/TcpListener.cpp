/*
 * Binds a listening TCP socket on a numeric IPv4 or IPv6 address, records the port actually bound,
 * and runs an accept thread that hands each new socket to a callback. The thread polls the
 * listening socket together with the read end of a pipe. close() writes one byte to that pipe so
 * the poll wakes, joins the thread, then closes all three descriptors. open() must come before
 * start(). setKeepAlive is a separate helper that sets per-socket keep-alive options.
 */
#include "indy/TcpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

TcpListener::~TcpListener() { close(); }

void TcpListener::open(const std::string &address, int port)
{
    // Reopening first releases any earlier socket, pipe and accept thread.
    close();
    const std::string where = (address.empty() ? "0.0.0.0" : address) + ":" + std::to_string(port);
    auto fail = [&where](int error) {
        throw std::runtime_error("unable to listen on " + where + ": " + std::strerror(error));
    };

    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        if (address.empty()) v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        throw std::runtime_error("unable to listen on " + where + ": not a numeric IP address");
    }

    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno);
    int on = 1;
    // SO_REUSEADDR lets a restart bind the port again while old connections still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    port_ = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    // fd_ is set only once every step has succeeded, so isOpen() stays false after any failure.
    fd_ = fd;
}

void TcpListener::start(std::function<void(int fd)> onAccept)
{
    thread_ = std::thread([this, onAccept = std::move(onAccept)] {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A wake byte from close() ends the thread even when a client is also pending.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // Out of descriptors or a connection reset before it was taken: the listener
                // goes on; a short pause keeps a persistent failure from spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100000);
                continue;
            }
            onAccept(client);
        }
    });
}

void TcpListener::close()
{
    if (fd_ < 0) return;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    fd_ = -1;
    wake_[0] = wake_[1] = -1;
    port_ = 0;
}

void setKeepAlive(int fd, int idleSeconds, int intervalSeconds, int probes)
{
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Zero or negative values leave the system's default for that option.
    if (idleSeconds > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    if (intervalSeconds > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    if (probes > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

} // namespace net
