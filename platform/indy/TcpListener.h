// A listening TCP socket with its accept thread, shared by the trigger server and the
// DataSnap transport.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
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

// Takes out of `connections`, under `mutex`, every connection whose thread has ended (its
// `done`), or all of them, and joins their threads.
template <class Connection>
void joinConnections(std::mutex &mutex, std::list<std::unique_ptr<Connection>> &connections, bool all)
{
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (all || (*it)->done) {
                ended.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : ended)
        if (c->thread.joinable()) c->thread.join();
}

} // namespace net
