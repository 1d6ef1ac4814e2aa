#include "indy/IdTCPServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace indy {
namespace {

// Length of the UTF-8 sequence at text[i] when it is well-formed, else 0.
std::size_t validSequence(const std::string &text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n;
    unsigned cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (cc & 0x3F);
    }
    const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::string decodeUtf8(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = validSequence(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

} // namespace

std::string TIdIOHandler::ReadLn()
{
    {
        std::lock_guard lock(mutex_);
        waiting_ = true;
        waitingSince_ = std::chrono::steady_clock::now();
    }
    // However the read ends, it no longer waits.
    struct Waiting {
        TIdIOHandler &io;
        ~Waiting()
        {
            std::lock_guard lock(io.mutex_);
            io.waiting_ = false;
        }
    } waiting{*this};
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t lf = buffer_.find('\n', scanned);
        if (lf != std::string::npos) {
            bool closedForNewClient;
            {
                // A line that came as the server chose this connection to make room is not
                // read: the server closed it as one that waits.
                std::lock_guard lock(mutex_);
                closedForNewClient = closedForNewClient_;
                waiting_ = false;
            }
            if (closedForNewClient) throwClosed();
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > static_cast<std::size_t>(MaxLineLength))
                throw EIdReadLnMaxLineLengthExceeded(MaxLineLength);
            return decodeUtf8(line);
        }
        scanned = buffer_.size();
        // One byte of slack for the CR that may come before the LF.
        if (buffer_.size() > static_cast<std::size_t>(MaxLineLength) + 1) {
            buffer_.clear();
            throw EIdReadLnMaxLineLengthExceeded(MaxLineLength);
        }
        if (!connected_) throwClosed();
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : 0;
        connected_ = false;
        buffer_.clear(); // a line cut short by the close is no line
        if (error && error != ECONNRESET) throw EIdSocketError(std::string("Socket error: ") + std::strerror(error));
        throwClosed();
    }
}

void TIdIOHandler::throwClosed() const
{
    bool forNewClient;
    {
        std::lock_guard lock(mutex_);
        forNewClient = closedForNewClient_;
    }
    if (forNewClient) throw EIdClosedForNewClient();
    throw EIdConnClosedGracefully();
}

void TIdIOHandler::Close()
{
    connected_ = false;
    // shutdown, not close: the descriptor stays valid for a read still waiting on it, which
    // now ends; the connection's thread closes it.
    shutdown(fd_, SHUT_RDWR);
}

std::optional<std::chrono::steady_clock::time_point> TIdIOHandler::WaitingSince() const
{
    std::lock_guard lock(mutex_);
    if (!waiting_ || closedForNewClient_) return std::nullopt;
    return waitingSince_;
}

bool TIdIOHandler::CloseIfWaitingSince(std::chrono::steady_clock::time_point since)
{
    // Under the lock the read still waits, so the descriptor is still open.
    std::lock_guard lock(mutex_);
    if (!waiting_ || closedForNewClient_ || waitingSince_ != since) return false;
    closedForNewClient_ = true;
    Close();
    return true;
}

TIdTCPServer::~TIdTCPServer()
{
    SetActive(false);
    reap(true);
}

void TIdTCPServer::SetActive(bool value)
{
    if (value == Active()) return;
    if (value) {
        try {
            listener_.open(BindingAddress, DefaultPort);
        } catch (const std::exception &e) {
            throw EIdSocketError(e.what());
        }
        try {
            listener_.start([this](int fd) { onAccept(fd); });
        } catch (const std::exception &e) {
            listener_.close();
            throw EIdSocketError(std::string("unable to start the accept thread: ") + e.what());
        }
        return;
    }
    listener_.close();
    std::lock_guard lock(mutex_);
    for (auto &c : connections_)
        if (!c->done) c->context->Connection->Disconnect();
}

void TIdTCPServer::report(const std::string &why)
{
    if (!OnListenException) return;
    try {
        OnListenException(EIdException("connection closed, " + why));
    } catch (const std::exception &) {
        // A failing report must not stop the accept loop.
    }
}

bool TIdTCPServer::makeRoom()
{
    std::vector<std::pair<std::chrono::steady_clock::time_point, Connection *>> waiting;
    for (auto &c : connections_) {
        if (c->done || c->closedForNewClient) continue;
        if (const auto since = c->context->Connection->IOHandler()->WaitingSince())
            waiting.emplace_back(*since, c.get());
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[since, c] : waiting) {
        if (!c->context->Connection->IOHandler()->CloseIfWaitingSince(since)) continue; // it got its line meanwhile
        c->closedForNewClient = true;
        return true;
    }
    return false;
}

void TIdTCPServer::onAccept(int fd)
{
    reap(false);
    {
        // At the bound, so that idle clients cannot take every thread and descriptor of the
        // process: the connection that has waited the longest for a line makes room, else the
        // new one is closed at once. A connection counts until its thread has ended, also one
        // whose client has gone while its job still runs; one closed to make room ends by
        // itself at once. One report per run of closes of either kind.
        std::unique_lock lock(mutex_);
        const auto served = std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto &c) { return !c->closedForNewClient; });
        if (MaxConnections > 0 && served >= MaxConnections) {
            if (makeRoom()) {
                const bool first = !makingRoom_;
                makingRoom_ = true;
                lock.unlock();
                if (first)
                    report("waiting the longest for a line of " + std::to_string(MaxConnections) +
                           " connections, for a new client");
            } else {
                ::close(fd);
                const bool first = !refusing_;
                refusing_ = true;
                lock.unlock();
                if (first) report(std::to_string(MaxConnections) + " connections are open already");
                return;
            }
        } else {
            refusing_ = makingRoom_ = false;
        }
    }
    if (KeepAliveTime > 0)
        net::setKeepAlive(fd, std::max(1, KeepAliveTime / 1000),
                          std::max(1, (KeepAliveInterval > 0 ? KeepAliveInterval : KeepAliveTime) / 1000),
                          KeepAliveProbes);
    Connection *c = nullptr;
    try {
        auto connection = std::make_unique<Connection>();
        connection->context = std::make_unique<TIdContext>(fd);
        c = connection.get();
        std::lock_guard lock(mutex_);
        connections_.push_back(std::move(connection));
        c->thread = std::thread([this, c, fd] {
            TIdContext *context = c->context.get();
            while (context->Connection->Connected() && OnExecute) {
                try {
                    OnExecute(context);
                } catch (const std::exception &) {
                    // An exception out of the handler ends the connection, as the server does.
                    context->Connection->Disconnect();
                }
            }
            // Under the lock: the server shuts down only descriptors still open.
            std::lock_guard lock(mutex_);
            ::close(fd);
            c->done = true;
        });
    } catch (const std::exception &e) {
        // Out of threads (a pids limit, TasksMax) or memory: this connection is refused, the
        // server and the connections it serves go on.
        if (c) {
            std::lock_guard lock(mutex_);
            connections_.remove_if([c](const std::unique_ptr<Connection> &x) { return x.get() == c; });
        }
        ::close(fd);
        report(std::string("no thread could serve it: ") + e.what());
    }
}

void TIdTCPServer::reap(bool all) { net::joinConnections(mutex_, connections_, all); }

} // namespace indy
