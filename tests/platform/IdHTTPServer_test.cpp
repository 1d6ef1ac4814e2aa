// The local HTTP server under a thread limit: activation fails with the server's exception
// instead of ending the process, and the server works once threads are available again.
// A server stopped at once after it starts (its listening thread not yet in accept) stops.
#include "indy/IdHTTPServer.h"
#include "support/PidsCgroup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace indy;

namespace {

std::string get(int port, const std::string &document)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string request = "GET " + document + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

} // namespace

TEST(IdHTTPServer, NoThreadsToStartIsTheActivationsErrorNotTheProcessEnd)
{
    TIdHTTPServer server;
    server.DefaultPort = 0;
    server.OnCommandGet = [](TIdContext *, TIdHTTPRequestInfo &request, TIdHTTPResponseInfo &response) {
        response.ContentText = "served " + request.Document;
        response.ContentType = "text/plain";
    };
    {
        testing_support::PidsCgroup group("talvor-http-threads");
        if (!group.Usable() || !group.Join(getpid()))
            GTEST_SKIP() << "no pids cgroup can be made here (needs root and the pids controller); the thread limit is not tested";
        ASSERT_GT(group.Limit(2), 0);
        try {
            server.SetActive(true);
            FAIL() << "activation started its threads beyond the limit";
        } catch (const EIdSocketError &e) {
            EXPECT_NE(std::string(e.what()).find("unable to start the server's threads: "), std::string::npos) << e.what();
        }
        EXPECT_FALSE(server.Active());
    }
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    EXPECT_NE(get(server.BoundPort(), "/codigo").find("served /codigo"), std::string::npos);
    server.SetActive(false);
}

TEST(IdHTTPServer, StopsAtOnceAfterItStarts)
{
    // A hang cannot be failed from the hung thread: a watchdog ends the process instead of
    // leaving it to the test runner's timeout.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int iteration = 0;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
            std::fprintf(stderr, "the server did not stop at iteration %d\n", iteration);
            std::_Exit(1);
        }
    });
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            iteration = i;
        }
        auto server = std::make_unique<TIdHTTPServer>();
        server->DefaultPort = 0;
        server->SetActive(true);
        EXPECT_TRUE(server->Active());
        if (i % 2) server->SetActive(false); // the other half is stopped by the destructor
        server.reset();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
}
