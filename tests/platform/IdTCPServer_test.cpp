// The trigger server's bound on connections served at once.
#include "indy/IdTCPServer.h"

#include "support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <string>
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

} // namespace

TEST(IdTCPServer, ConnectionsOverTheBoundAreClosedAtOnceWithOneReportPerBurst)
{
    indy::TIdTCPServer server;
    server.BindingAddress = "127.0.0.1";
    server.MaxConnections = 3;
    std::mutex mutex;
    std::vector<std::string> reports;
    server.OnListenException = [&](const std::exception &e) {
        std::lock_guard lock(mutex);
        reports.push_back(e.what());
    };
    std::atomic<int> lines{0}, ended{0};
    server.OnExecute = [&](indy::TIdContext *context) {
        try {
            context->Connection->IOHandler()->ReadLn();
        } catch (const std::exception &) {
            ++ended; // the client left; the server ends the connection
            throw;
        }
        ++lines;
    };
    server.SetActive(true);
    const auto reportCount = [&] {
        std::lock_guard lock(mutex);
        return reports.size();
    };

    std::vector<int> served;
    for (int i = 0; i < 3; ++i) {
        served.push_back(ConnectTo("127.0.0.1", server.BoundPort()));
        ASSERT_TRUE(SendAll(served.back(), "x\n"));
    }
    ASSERT_TRUE(WaitFor([&] { return lines == 3; }, std::chrono::seconds(5)));
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectTo("127.0.0.1", server.BoundPort());
        EXPECT_TRUE(closedByServer(fd)) << "connection " << i << " over the bound";
        close(fd);
    }
    EXPECT_EQ(reports, std::vector<std::string>{"connection closed, 3 connections are open already"});

    // One served client leaves: the next is served again, and a new burst is reported anew.
    close(served[0]);
    served.erase(served.begin());
    ASSERT_TRUE(WaitFor([&] { return ended == 1; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its thread ends right after
    const int next = ConnectTo("127.0.0.1", server.BoundPort());
    ASSERT_TRUE(SendAll(next, "y\n"));
    ASSERT_TRUE(WaitFor([&] { return lines == 4; }, std::chrono::seconds(5))) << "not served after one left";
    served.push_back(next);
    const std::size_t before = reportCount();
    const int over = ConnectTo("127.0.0.1", server.BoundPort());
    EXPECT_TRUE(closedByServer(over));
    close(over);
    EXPECT_TRUE(WaitFor([&] { return reportCount() == before + 1; }, std::chrono::seconds(2)));

    for (int fd : served) close(fd);
    server.SetActive(false);
}
