// TCP server component: one thread per connection, which calls OnExecute again and again
// while the client stays connected. Lines are read through the connection's I/O handler.
#pragma once

#include "indy/IdExceptions.h"
#include "indy/TcpListener.h"
#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace indy {

class TIdIOHandler {
public:
    explicit TIdIOHandler(int fd) : fd_(fd) {}
    // One line ended by LF, without the LF and a CR just before it, waiting as long as it
    // takes. UTF-8: invalid sequences come back as U+FFFD. Memory stays bounded by
    // MaxLineLength whatever the peer sends.
    std::string ReadLn();
    int MaxLineLength = 16384;
    bool Connected() const { return connected_; }
    // Closes the connection; a read waiting on another thread ends with
    // EIdConnClosedGracefully.
    void Close();

    // Since when a ReadLn has waited for its line; none while no ReadLn waits.
    std::optional<std::chrono::steady_clock::time_point> WaitingSince() const;
    // Closes the connection when a ReadLn still waits since `since`: that ReadLn ends with
    // EIdClosedForNewClient and returns no line. False when it got its line meanwhile.
    bool CloseIfWaitingSince(std::chrono::steady_clock::time_point since);

private:
    // Ends a ReadLn on a connection that is closed.
    [[noreturn]] void throwClosed() const;

    int fd_;
    std::atomic<bool> connected_{true};
    std::string buffer_;
    mutable std::mutex mutex_;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point waitingSince_;
    bool closedForNewClient_ = false;
};

class TIdTCPConnection {
public:
    explicit TIdTCPConnection(int fd) : io_(fd) {}
    TIdIOHandler *IOHandler() { return &io_; }
    bool Connected() const { return io_.Connected(); }
    void Disconnect() { io_.Close(); }

private:
    TIdIOHandler io_;
};

class TIdContext {
public:
    explicit TIdContext(int fd) : Connection(std::make_unique<TIdTCPConnection>(fd)) {}
    std::unique_ptr<TIdTCPConnection> Connection;
};

using TIdServerThreadEvent = std::function<void(TIdContext *context)>;
// Called on the accept thread when a connection was closed to serve another, or could not be
// served (no thread could be started for it, or MaxConnections are served and none waits for
// a line); the server goes on accepting.
using TIdListenExceptionEvent = std::function<void(const std::exception &error)>;

class TIdTCPServer : public rtl::TComponent {
public:
    explicit TIdTCPServer(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    ~TIdTCPServer() override; // deactivates, then waits for every connection thread
    std::string ClassName() const override { return "TIdTCPServer"; }

    // Address of the one binding; empty: every IPv4 address.
    std::string BindingAddress;
    int DefaultPort = 0; // 0: the kernel's pick (see BoundPort)
    // Connections served at once. At the bound a new client is served in place of the
    // connection that has waited the longest for a line, which is closed; when none waits,
    // the new client is closed as soon as it is accepted. The first close of a run of either
    // kind is reported through OnListenException. 0: no bound.
    int MaxConnections = 0;
    // TCP keep-alive on each accepted connection, so that the connection of a peer that
    // vanished without a FIN or RST ends: milliseconds of silence before the first probe
    // (0: no keep-alive), between probes (0: as KeepAliveTime), and the probes unanswered
    // before the connection is given up (0: the system's count).
    int KeepAliveTime = 0;
    int KeepAliveInterval = 0;
    int KeepAliveProbes = 0;
    TIdServerThreadEvent OnExecute;
    TIdListenExceptionEvent OnListenException;

    // Activating listens (EIdSocketError when the address cannot be bound); deactivating
    // stops listening and closes every connection, without waiting for a handler that is
    // running: its connection reads no further line.
    void SetActive(bool value);
    bool Active() const { return listener_.isOpen(); }
    int BoundPort() const { return listener_.port(); }

private:
    struct Connection {
        std::unique_ptr<TIdContext> context;
        std::thread thread;
        std::atomic<bool> done{false};
        bool closedForNewClient = false; // ends by itself: no longer counts toward the bound
    };
    void onAccept(int fd);
    // Closes the connection that has waited the longest for a line; false when none waits.
    // Called with mutex_ held.
    bool makeRoom();
    // "connection closed, " + why through OnListenException.
    void report(const std::string &why);
    void reap(bool all);

    net::TcpListener listener_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    // Connections are being closed for the bound: new ones, or waiting ones for new ones.
    bool refusing_ = false;
    bool makingRoom_ = false;
};

} // namespace indy
