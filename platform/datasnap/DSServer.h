// The DataSnap server and its TCP transport. No server class is registered with it, so the
// listener publishes nothing: it accepts connections up to its pool size and reads whatever
// a client sends without answering. The transport filters and other settings are held as
// configuration for clients that must match them.
#pragma once

#include "indy/TcpListener.h"
#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace datasnap {

class EDSServerError : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

enum TKeepAliveEnablement { kaDefault, kaEnabled, kaDisabled };

// A transport filter by its identifier, with its properties ("Key", "UseGlobalKey", ...).
struct TTransportFilterItem {
    std::string FilterId;
    std::map<std::string, std::string> Properties;
};

class TDSTCPServerTransport;

class TDSServer : public rtl::TComponent {
public:
    explicit TDSServer(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    std::string ClassName() const override { return "TDSServer"; }

    bool AutoStart = true;

    // Starts every transport of the server; the first that cannot listen raises and the
    // server stays stopped.
    void Start();
    void Stop();
    bool Started() const { return started_; }

private:
    friend class TDSTCPServerTransport;
    std::vector<TDSTCPServerTransport *> transports_;
    bool started_ = false;
};

class TDSTCPServerTransport : public rtl::TComponent {
public:
    explicit TDSTCPServerTransport(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    ~TDSTCPServerTransport() override;
    std::string ClassName() const override { return "TDSTCPServerTransport"; }

    void SetServer(TDSServer *server);
    TDSServer *Server() const { return server_; }

    std::string BindingAddress; // empty: every IPv4 address
    int Port = 211;
    int PoolSize = 0; // most connections served at once; 0: no limit
    int BufferKBSize = 32;
    TKeepAliveEnablement KeepAliveEnablement = kaDefault;
    int KeepAliveTime = 0; // ms of silence before the first probe
    std::vector<TTransportFilterItem> Filters;
    // Called on the accept thread when a connection could not be served (no thread could be
    // started for it); the connection has been closed and the transport goes on accepting.
    std::function<void(const std::exception &error)> OnListenException;

    int BoundPort() const { return listener_.port(); }
    // Connections being served.
    int ConnectionCount() const { return active_; }

private:
    friend class TDSServer;
    void start();
    void startAccepting();
    void stop();
    struct Connection {
        int fd;
        std::thread thread;
        bool done = false; // under mutex_: the thread has closed fd and ends
    };
    void serve(Connection *connection);
    // Joins the threads of the connections that have ended, or of all of them.
    void reap(bool all);

    TDSServer *server_ = nullptr;
    net::TcpListener listener_;
    std::atomic<int> active_{0};
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace datasnap
