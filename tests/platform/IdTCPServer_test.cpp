// The trigger server's bound on connections served at once, and the keep-alive of each.
#include "indy/IdTCPServer.h"

#include "support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using testing_support::ConnectTo;
using testing_support::SendAll;
using testing_support::WaitFor;

namespace {

// True when the server closed the connection within a second (EOF or reset, nothing sent).
bool closedByServer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return false;
    char c;
    return recv(fd, &c, 1, 0) <= 0;
}

// True when nothing arrived on fd, not even a close, within ms.
bool stillOpen(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// A server bound to 3 connections whose handler reads a line and, for "busy", holds it until
// released; it counts the lines read, the connections closed for a new client and those
// whose client left.
class BoundServer {
public:
    BoundServer()
    {
        server.BindingAddress = "127.0.0.1";
        server.MaxConnections = 3;
        server.OnListenException = [this](const std::exception &e) {
            std::lock_guard lock(mutex_);
            reports_.push_back(e.what());
        };
        server.OnExecute = [this](indy::TIdContext *context) {
            std::string line;
            try {
                line = context->Connection->IOHandler()->ReadLn();
            } catch (const indy::EIdClosedForNewClient &) {
                ++madeRoom;
                throw;
            } catch (const indy::EIdConnClosedGracefully &) {
                ++left; // the client left; the server ends the connection
                throw;
            }
            ++lines;
            std::unique_lock lock(mutex_);
            if (line == "busy") released_.wait(lock, [this] { return release_; });
        };
        server.SetActive(true);
    }
    ~BoundServer() { Release(); }
    std::vector<std::string> Reports()
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }
    // A new client that sent `line` and whose line was read.
    int Served(const std::string &line)
    {
        const int before = lines;
        const int fd = ConnectTo("127.0.0.1", server.BoundPort());
        EXPECT_TRUE(SendAll(fd, line + "\n"));
        EXPECT_TRUE(WaitFor([&] { return lines == before + 1; }, std::chrono::seconds(5))) << line << " not read";
        return fd;
    }

    std::atomic<int> lines{0}, madeRoom{0}, left{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::vector<std::string> reports_;

public:
    // Last: it goes first, and waits for its threads while what they use is still there.
    indy::TIdTCPServer server;
};

const std::string kMadeRoom = "connection closed, waiting the longest for a line of 3 connections, for a new client";
const std::string kRefused = "connection closed, 3 connections are open already";

} // namespace

// At the bound, each new client is served in place of the connection that has waited the
// longest for its next line; the others keep theirs, however long they have been silent.
TEST(IdTCPServer, AtTheBoundTheConnectionWaitingLongestMakesRoomOneReportPerBurst)
{
    BoundServer s;
    std::vector<int> fds;
    for (const char *line : {"a", "b", "c"}) {
        fds.push_back(s.Served(line));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // each waits from its line on
    }
    fds.push_back(s.Served("d"));
    EXPECT_TRUE(closedByServer(fds[0])) << "the connection waiting the longest";
    fds.push_back(s.Served("e"));
    EXPECT_TRUE(closedByServer(fds[1]));
    EXPECT_TRUE(stillOpen(fds[2], 100));
    // The first served connection, silent all along, still has its lines read.
    ASSERT_TRUE(SendAll(fds[2], "f\n"));
    EXPECT_TRUE(WaitFor([&] { return s.lines == 6; }, std::chrono::seconds(5)));
    EXPECT_EQ(s.madeRoom, 2);
    EXPECT_EQ(s.Reports(), std::vector<std::string>{kMadeRoom});
    for (int fd : fds) close(fd);
}

// Connections whose handler is at work are never closed for a new client: with every served
// connection at work, a new one is closed at once, one report per burst; once one connection
// has left, the next is served again and a new burst is reported anew.
TEST(IdTCPServer, WithEveryConnectionAtWorkNewClientsAreClosedOneReportPerBurst)
{
    BoundServer s;
    std::vector<int> busy;
    for (int i = 0; i < 3; ++i) busy.push_back(s.Served("busy"));
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectTo("127.0.0.1", s.server.BoundPort());
        EXPECT_TRUE(closedByServer(fd)) << "connection " << i << " over the bound";
        close(fd);
    }
    EXPECT_EQ(s.Reports(), std::vector<std::string>{kRefused});
    for (int fd : busy) EXPECT_TRUE(stillOpen(fd, 10));

    EXPECT_EQ(s.madeRoom, 0) << "a connection at work was closed";

    close(busy[0]);
    s.Release(); // the handlers return; the others wait for their next line
    ASSERT_TRUE(WaitFor([&] { return s.left == 1; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its thread ends right after
    const int before = s.lines;
    ASSERT_TRUE(SendAll(busy[2], "f\n")); // now busy[1] has waited the longest
    ASSERT_TRUE(WaitFor([&] { return s.lines == before + 1; }, std::chrono::seconds(5)));
    busy[0] = s.Served("g");
    EXPECT_EQ(s.Reports(), std::vector<std::string>{kRefused}) << "served with room";
    busy.push_back(s.Served("h"));
    EXPECT_TRUE(closedByServer(busy[1])) << "the connection waiting the longest";
    EXPECT_EQ(s.Reports(), (std::vector<std::string>{kRefused, kMadeRoom}));
    for (int fd : busy) close(fd);
}

// Each accepted connection probes a silent peer after KeepAliveTime, every KeepAliveInterval,
// and gives it up after KeepAliveProbes unanswered probes.
TEST(IdTCPServer, AcceptedConnectionsCarryTheKeepAliveSettings)
{
    indy::TIdTCPServer server;
    server.BindingAddress = "127.0.0.1";
    server.KeepAliveTime = 30000;
    server.KeepAliveInterval = 5000;
    server.KeepAliveProbes = 6;
    std::atomic<int> served{0};
    server.OnExecute = [&](indy::TIdContext *context) {
        ++served;
        context->Connection->IOHandler()->ReadLn();
    };
    server.SetActive(true);
    const int client = ConnectTo("127.0.0.1", server.BoundPort());
    ASSERT_TRUE(WaitFor([&] { return served == 1; }, std::chrono::seconds(5)));

    // The server's side: the descriptor of this process whose peer is the client.
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    getsockname(client, reinterpret_cast<sockaddr *>(&mine), &length);
    int found = -1;
    DIR *fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (const dirent *e = readdir(fds)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        length = sizeof peer;
        if (fd != client && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            found = fd;
    }
    closedir(fds);
    ASSERT_GE(found, 0) << "the server's side of the connection";
    int on = 0, idle = 0, interval = 0, probes = 0;
    length = sizeof(int);
    getsockopt(found, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
    getsockopt(found, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
    getsockopt(found, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length);
    getsockopt(found, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 5);
    EXPECT_EQ(probes, 6);
    close(client);
    server.SetActive(false);
}
