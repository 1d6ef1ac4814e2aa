// Load on the service's own surfaces: 32 threads writing the log at once across its rotation,
// and a flood of garbage on the trigger port.
#include "FaultTest.h"

#include <fstream>
#include <poll.h>
#include <random>
#include <set>
#include <thread>

using namespace testing_support;

namespace {
constexpr int kRuns = 2, kLines = 40; // per connection
} // namespace

// The log pre-filled to just under its rotation at 20,000,000 bytes; then 16 trigger
// connections running jobs that fail with a log line, beside 16 sending lines that are no
// number, so that the rotation happens amid 32 writers: it happens once, the copy holds the
// whole old log, and every line of the log and its copy is 500 bytes, whole, and none is
// lost or written twice.
TEST_F(FaultTest, ThirtyTwoThreadsWritingTheLog)
{
    ASSERT_TRUE(service->Start());
    for (int id = 1; id <= 16; ++id) service->Insert(Job(id, sandbox + "/no-existe/EMPRESA.FDB"));
    service->CloseConfig();

    // Filler lines up to 25 lines under the rotation: the service appends to the same file.
    const std::size_t desde = LogLineCount(service->LogPath());
    constexpr std::size_t kRotationLines = 20000000 / 500, kFiller = kRotationLines - 25;
    ASSERT_LT(desde, kFiller);
    {
        std::string filler;
        for (std::size_t n = desde; n < kFiller; ++n) {
            std::string line = "01/01/2026 00:00:00, 2, relleno " + std::to_string(n);
            line.resize(498, ' ');
            filler += line + "\r\n";
        }
        std::ofstream(service->LogPath(), std::ios::binary | std::ios::app) << filler;
    }
    ASSERT_EQ(LogLineCount(service->LogPath()), kFiller);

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

    // The rotated copy of today, and the log started anew.
    const std::string carpeta = std::filesystem::path(service->LogPath()).parent_path();
    const auto copia = [&] {
        for (const std::string &name : Files(carpeta))
            if (name.rfind("Modulo Respaldo_", 0) == 0) return carpeta + "/" + name;
        return std::string();
    };
    const auto lines = [](const std::string &path) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        return ec ? std::size_t(0) : static_cast<std::size_t>(size / 500);
    };
    const auto total = [&] {
        const std::string c = copia();
        return (c.empty() ? 0 : lines(c)) + lines(service->LogPath());
    };
    // Connections stay open until every line was handled: closing one writes a line more.
    const std::size_t expected = 16 * kRuns + 16 * kLines;
    // Until the rotation is over the log is the old one, its copy half written.
    const bool all = WaitFor([&] { return lines(service->LogPath()) < kRotationLines && total() >= kFiller + expected + 1; });
    EXPECT_EQ(service->Stop(), 0);
    for (int fd : fds) close(fd);
    ASSERT_TRUE(all) << total() << " of " << kFiller + expected + 1;
    ASSERT_NE(copia(), "");
    std::vector<std::string> copies;
    for (const std::string &name : Files(carpeta))
        if (name.rfind("Modulo Respaldo_", 0) == 0) copies.push_back(name);
    EXPECT_EQ(copies.size(), 1u);

    const std::string old = ReadFile(copia()), current = ReadFile(service->LogPath());
    ASSERT_EQ(old.size() % 500, 0u);
    ASSERT_EQ(current.size() % 500, 0u);
    // The copy is the log as it stood at the rotation: past the limit by one line at most
    // per writer, never the small new log copied over it.
    EXPECT_GT(old.size(), 20000000u);
    EXPECT_LE(old.size(), 20000000u + 32 * 500);
    static const std::regex start(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d, \d, )");
    std::multiset<std::string> messages;
    for (const std::string *bytes : {&old, &current})
        for (std::size_t at = 0; at < bytes->size(); at += 500) {
            const std::string line = bytes->substr(at, 500);
            ASSERT_EQ(line.substr(498), "\r\n") << line;
            ASSERT_EQ(line.find_first_of("\r\n"), 498u) << line;
            ASSERT_TRUE(std::regex_search(line, start)) << line;
            messages.insert(rtl::Trim(line.substr(line.find(", ", 20) + 2, 498)));
        }
    const std::string aviso = "Se ha realizado una copia del fichero de log";
    EXPECT_EQ(messages.count("Sistema, " + aviso + ", " + aviso), 1u);
    EXPECT_EQ(rtl::Trim(current.substr(0, 498)).find(aviso) != std::string::npos, true) << current.substr(0, 498);
    for (std::size_t n = desde; n < kFiller; ++n)
        ASSERT_EQ(messages.count("relleno " + std::to_string(n)), 1u) << n;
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
    // The trigger port serves 100 connections at once: the next client is served once the
    // service has seen the flood's clients go.
    ASSERT_TRUE(WaitFor([&] {
        const int fd = ConnectTo(service->Address(), 50003);
        pollfd p{fd, POLLIN, 0};
        const bool servida = fd >= 0 && poll(&p, 1, 300) == 0;
        if (fd >= 0) close(fd);
        return servida;
    }, std::chrono::seconds(20)));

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
