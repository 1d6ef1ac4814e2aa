// A listening TCP socket with its accept thread, shared by the trigger server and the
// DataSnap transport.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace net {

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener(); // close()
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // Binds address ("127.0.0.1", "::1", "0.0.0.0"; empty: every IPv4 address) and port
    // (0: the kernel's pick) and listens. Throws std::runtime_error
    // "unable to listen on <address>:<port>: <reason>".
    void open(const std::string &address, int port);
    // The bound port; 0 when closed.
    int port() const { return port_; }
    bool isOpen() const { return fd_ >= 0; }
    // Accepts on a thread of its own until close(); each accepted socket is handed to
    // onAccept, which owns it.
    void start(std::function<void(int fd)> onAccept);
    // Stops accepting and closes the socket; connections already accepted are not touched.
    void close();

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

// Switches TCP keep-alive on for a connected socket: the first probe after idleSeconds of
// silence, then one every intervalSeconds; the connection is given up after `probes`
// unanswered ones. 0 keeps the system's value.
void setKeepAlive(int fd, int idleSeconds, int intervalSeconds, int probes = 0);

} // namespace net
