#include "indy/IdTCPServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadTimeout);
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t lf = buffer_.find('\n', scanned);
        if (lf != std::string::npos) {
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
        if (!connected_) throw EIdConnClosedGracefully();
        if (ReadTimeout > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) throw EIdReadTimeout();
        }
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
        throw EIdConnClosedGracefully();
    }
}

void TIdIOHandler::Close()
{
    connected_ = false;
    // shutdown, not close: the descriptor stays valid for a read still waiting on it, which
    // now ends; the connection's thread closes it.
    shutdown(fd_, SHUT_RDWR);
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
    for (auto &c : connections_) c->context->Connection->Disconnect();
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

void TIdTCPServer::onAccept(int fd)
{
    reap(false);
    {
        // Over the bound: closed at once, so idle clients cannot take every thread and
        // descriptor of the process. A connection counts until its thread has ended, also one
        // whose client has gone while its job still runs. One report per run of closes.
        std::unique_lock lock(mutex_);
        if (MaxConnections > 0 && connections_.size() >= static_cast<std::size_t>(MaxConnections)) {
            ::close(fd);
            const bool first = !refusing_;
            refusing_ = true;
            lock.unlock();
            if (first) report(std::to_string(MaxConnections) + " connections are open already");
            return;
        }
        refusing_ = false;
    }
    if (KeepAliveTime > 0) net::setKeepAlive(fd, std::max(1, KeepAliveTime / 1000));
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

void TIdTCPServer::reap(bool all)
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : finished)
        if (c->thread.joinable()) c->thread.join();
}

} // namespace indy
