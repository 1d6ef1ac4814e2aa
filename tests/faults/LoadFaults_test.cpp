// Load on the service's own surfaces: 32 threads writing the log at once, and a flood of
// garbage on the trigger port.
#include "FaultTest.h"

#include <random>
#include <set>
#include <thread>

using namespace testing_support;

namespace {
constexpr int kRuns = 2, kLines = 40; // per connection
} // namespace

// 16 trigger connections running jobs that fail with a log line, beside 16 sending lines
// that are no number: every line of the log is 500 bytes, whole, and none is lost.
TEST_F(FaultTest, ThirtyTwoThreadsWritingTheLog)
{
    ASSERT_TRUE(service->Start());
    for (int id = 1; id <= 16; ++id) service->Insert(Job(id, sandbox + "/no-existe/EMPRESA.FDB"));
    service->CloseConfig();
    const std::size_t desde = LogLineCount(service->LogPath());

    std::vector<int> fds(32, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        fds[t] = ConnectTo(service->Address(), 50003);
        ASSERT_GE(fds[t], 0);
    }
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([t, fd = fds[t]] {
            std::string lines;
            for (int i = 0; i < (t < 16 ? kRuns : kLines); ++i)
                lines += t < 16 ? std::to_string(t + 1) + "\n" : "hilo" + std::to_string(t) + "-" + std::to_string(i) + "\n";
            SendAll(fd, lines);
        });
    }
    for (auto &th : threads) th.join();
    // Connections stay open until every line was handled: closing one writes a line more.
    const std::size_t expected = 16 * kRuns + 16 * kLines;
    const bool all = WaitFor([&] { return LogLineCount(service->LogPath()) - desde >= expected; });
    EXPECT_EQ(service->Stop(), 0);
    for (int fd : fds) close(fd);
    ASSERT_TRUE(all) << LogLineCount(service->LogPath()) - desde << " of " << expected;

    const std::string bytes = ReadFile(service->LogPath());
    ASSERT_EQ(bytes.size() % 500, 0u);
    static const std::regex start(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d, \d, )");
    std::multiset<std::string> messages;
    for (std::size_t at = desde * 500; at < bytes.size(); at += 500) {
        const std::string line = bytes.substr(at, 500);
        ASSERT_EQ(line.substr(498), "\r\n") << line;
        ASSERT_EQ(line.find_first_of("\r\n"), 498u) << line;
        ASSERT_TRUE(std::regex_search(line, start)) << line;
        messages.insert(rtl::Trim(line.substr(line.find(", ", 20) + 2, 498)));
    }
    EXPECT_EQ(messages.count("No se encuentra el fichero de la base de datos para realizar el backup."),
              static_cast<std::size_t>(16 * kRuns));
    for (int t = 16; t < 32; ++t)
        for (int i = 0; i < kLines; ++i) {
            const std::string text = "hilo" + std::to_string(t) + "-" + std::to_string(i);
            int found = 0;
            for (const std::string &m : messages) found += m.rfind("IdTCPServer: Copia " + text + ": ", 0) == 0;
            ASSERT_EQ(found, 1) << text;
        }
}

// Random bytes, a 64 MiB line and 200 connections opened and dropped: the service then
// runs the next good line, and its memory never passed 256 MiB.
TEST_F(FaultTest, TriggerFlood)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    ASSERT_TRUE(service->Start());
    service->Insert(Job(1, fuente->Path));

    std::mt19937 gen(18);
    for (int c = 0; c < 8; ++c) {
        std::string basura(256 * 1024, '\0');
        for (char &b : basura) {
            b = static_cast<char>(gen() & 0xFF);
            if ((b >= '0' && b <= '9') || b == '-' || b == '+') b = 'x'; // never a job number
        }
        const int fd = ConnectTo(service->Address(), 50003);
        ASSERT_GE(fd, 0);
        SendAll(fd, basura);
        close(fd);
    }

    {
        const int fd = ConnectTo(service->Address(), 50003);
        ASSERT_GE(fd, 0);
        const std::string mib(1 << 20, 'A');
        int sent = 0;
        while (sent < 64 && SendAll(fd, mib)) ++sent; // the service may hang up once it has had enough
        SendAll(fd, "\n");
        close(fd);
    }

    std::vector<int> abiertas;
    for (int c = 0; c < 200; ++c) {
        const int fd = ConnectTo(service->Address(), 50003);
        ASSERT_GE(fd, 0) << "connection " << c;
        abiertas.push_back(fd);
    }
    for (std::size_t c = 0; c < abiertas.size(); ++c) {
        if (c % 2) { // half of them reset rather than closed
            linger l{1, 0};
            setsockopt(abiertas[c], SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(abiertas[c]);
    }

    ASSERT_TRUE(service->Trigger(1));
    const auto rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(FlagOf(rows[0]), "N");
    const long pico = service->PeakRssKiB();
    EXPECT_GT(pico, 0);
    EXPECT_LT(pico, 256 * 1024) << "peak RSS " << pico << " KiB";
    RecordProperty("peak_rss_kib", std::to_string(pico));
    EXPECT_TRUE(service->Running());
    EXPECT_EQ(service->Stop(), 0);
}
