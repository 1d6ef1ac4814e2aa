#include "datasnap/DSServer.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace datasnap {

void TDSServer::Start()
{
    if (started_) return;
    for (std::size_t i = 0; i < transports_.size(); ++i) {
        try {
            transports_[i]->start();
        } catch (const std::exception &e) {
            for (std::size_t k = 0; k < i; ++k) transports_[k]->stop();
            throw EDSServerError(e.what());
        }
    }
    started_ = true;
}

void TDSServer::Stop()
{
    for (auto *t : transports_) t->stop();
    started_ = false;
}

TDSTCPServerTransport::~TDSTCPServerTransport()
{
    stop();
    if (server_) {
        auto &list = server_->transports_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

void TDSTCPServerTransport::SetServer(TDSServer *server)
{
    if (server_) {
        auto &list = server_->transports_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    server_ = server;
    if (server_) server_->transports_.push_back(this);
}

void TDSTCPServerTransport::start()
{
    listener_.open(BindingAddress, Port);
    try {
        startAccepting();
    } catch (const std::exception &) {
        listener_.close(); // no accept thread: the port is not left bound
        throw;
    }
}

void TDSTCPServerTransport::startAccepting()
{
    listener_.start([this](int fd) {
        reap(false);
        if (PoolSize > 0 && active_ >= PoolSize) {
            ::close(fd); // the pool is full
            return;
        }
        ++active_;
        Connection *c;
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(std::make_unique<Connection>(Connection{fd, {}, false}));
            c = connections_.back().get();
        }
        try {
            c->thread = std::thread([this, c] { serve(c); });
        } catch (const std::exception &e) {
            // Out of threads (a pids limit, TasksMax): this connection is refused, the
            // transport and the connections it serves go on.
            {
                std::lock_guard lock(mutex_);
                connections_.remove_if([c](const std::unique_ptr<Connection> &x) { return x.get() == c; });
                ::close(fd);
                --active_;
            }
            if (OnListenException) {
                const EDSServerError error(std::string("connection closed, no thread could serve it: ") + e.what());
                try {
                    OnListenException(error);
                } catch (const std::exception &) {
                    // A failing report must not stop the accept loop.
                }
            }
        }
    });
}

void TDSTCPServerTransport::serve(Connection *connection)
{
    const int fd = connection->fd;
    if (KeepAliveEnablement == kaEnabled) {
        const int seconds = std::max(1, KeepAliveTime / 1000);
        net::setKeepAlive(fd, seconds, seconds);
    }
    const int buffer = BufferKBSize * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    char chunk[4096];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue; // nothing is published: nothing to answer
        break;
    }
    // Under the lock: stop shuts down only descriptors still open.
    std::lock_guard lock(mutex_);
    ::close(fd);
    connection->done = true;
    --active_;
}

void TDSTCPServerTransport::reap(bool all) { net::joinConnections(mutex_, connections_, all); }

void TDSTCPServerTransport::stop()
{
    listener_.close(); // no connection is added after this
    {
        std::lock_guard lock(mutex_);
        for (auto &c : connections_)
            if (!c->done) shutdown(c->fd, SHUT_RDWR);
    }
    // Every connection's thread has ended when stop returns.
    reap(true);
}

} // namespace datasnap
