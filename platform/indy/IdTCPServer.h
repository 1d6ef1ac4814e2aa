// TCP server component: one thread per connection, which calls OnExecute again and again
// while the client stays connected. Lines are read through the connection's I/O handler.
#pragma once

#include "indy/IdExceptions.h"
#include "indy/TcpListener.h"
#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace indy {

class TIdIOHandler {
public:
    explicit TIdIOHandler(int fd) : fd_(fd) {}
    // One line ended by LF, without the LF and a CR just before it, waiting up to ReadTimeout
    // for it. UTF-8: invalid sequences come back as U+FFFD. Memory stays bounded by
    // MaxLineLength whatever the peer sends.
    std::string ReadLn();
    int MaxLineLength = 16384;
    // Most milliseconds one ReadLn waits for its complete line, however the bytes trickle in
    // (EIdReadTimeout); 0 waits as long as it takes.
    int ReadTimeout = 0;
    bool Connected() const { return connected_; }
    // Closes the connection; a read waiting on another thread ends with
    // EIdConnClosedGracefully.
    void Close();

private:
    int fd_;
    std::atomic<bool> connected_{true};
    std::string buffer_;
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
// Called on the accept thread when a connection could not be served (no thread could be
// started for it, or MaxConnections are served); the connection has been closed and the
// server goes on accepting.
using TIdListenExceptionEvent = std::function<void(const std::exception &error)>;

class TIdTCPServer : public rtl::TComponent {
public:
    explicit TIdTCPServer(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    ~TIdTCPServer() override; // deactivates, then waits for every connection thread
    std::string ClassName() const override { return "TIdTCPServer"; }

    // Address of the one binding; empty: every IPv4 address.
    std::string BindingAddress;
    int DefaultPort = 0; // 0: the kernel's pick (see BoundPort)
    // Connections served at once; one more is closed as soon as it is accepted, and the
    // first of a run of such closes is reported through OnListenException. 0: no bound.
    int MaxConnections = 0;
    // Milliseconds of silence before TCP keep-alive probes start on each accepted connection,
    // so that the connection of a peer that vanished without a FIN or RST ends; 0: none.
    int KeepAliveTime = 0;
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
    };
    void onAccept(int fd);
    // "connection closed, " + why through OnListenException.
    void report(const std::string &why);
    void reap(bool all);

    net::TcpListener listener_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    bool refusing_ = false; // connections are being closed for the bound
};

} // namespace indy
