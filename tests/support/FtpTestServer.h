// The FTP test server started by scripts/ftp-server: its accounts, its CA and the commands
// it logged. Tests that need it derive from FtpServerTest, which fails (never skips) when
// the server is not running.
#pragma once

#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace testing_support {

struct FtpTestServer {
    std::string host;
    int port = 21;
    std::string user, password, home;         // ordinary account
    std::string userNoOpts, homeNoOpts;       // account whose OPTS commands are refused
    std::string caFile;                       // CA that signed the server's certificate
    std::string log;                          // the server's protocol log

    // The settings the start script wrote; nullopt when it has not run.
    static std::optional<FtpTestServer> Find()
    {
        const char *dir = std::getenv("TALVOR_FTP_DIR");
        std::ifstream in(std::string(dir && *dir ? dir : "/run/talvor-ftp") + "/ftp.env");
        if (!in) return std::nullopt;
        std::map<std::string, std::string> env;
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        FtpTestServer s;
        s.host = env["FTP_HOST"];
        s.port = std::atoi(env["FTP_PORT"].c_str());
        s.user = env["FTP_USER"];
        s.password = env["FTP_PASSWORD"];
        s.home = env["FTP_HOME"];
        s.userNoOpts = env["FTP_USER_NOOPTS"];
        s.homeNoOpts = env["FTP_HOME_NOOPTS"];
        s.caFile = env["FTP_CA_FILE"];
        s.log = env["FTP_LOG"];
        return s;
    }

    bool Answers() const { return PortAnswers(port); }

    static bool PortAnswers(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    // A loopback port on which nothing listens (the kernel's pick, released at once).
    static int UnusedLocalPort()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        close(fd);
        return ntohs(addr.sin_port);
    }

    // The commands, as the server logged them, of the logged-in session that sent a command
    // equal to `command` (vsftpd logs each session under the PID of its process).
    std::vector<std::string> SessionCommands(const std::string &command) const
    {
        static const std::regex line(R"re(\[pid (\d+)\] \[[^\]]*\] FTP command: Client "[^"]*", "(.*)"$)re");
        std::vector<std::pair<std::string, std::string>> commands; // pid, command
        std::ifstream in(log);
        std::string pid;
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (!std::regex_search(text, m, line)) continue;
            commands.emplace_back(m[1], m[2]);
            if (m[2] == command) pid = m[1];
        }
        std::vector<std::string> out;
        for (const auto &[p, c] : commands)
            if (p == pid) out.push_back(c);
        return out;
    }
};

// Bytes that a text-mode transfer would change (CR, LF, CR LF, NUL, 0x1A, high bytes),
// reproducible from the seed.
inline std::string BinaryContent(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto &c : out) c = static_cast<char>(gen() & 0xFF);
    out.replace(0, 6, "\r\n\n\r\x1a\0", 6);
    return out;
}

} // namespace testing_support

class FtpServerTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        auto found = testing_support::FtpTestServer::Find();
        ASSERT_TRUE(found) << "FTP test server not set up: run 'bash scripts/ftp-server start' as root";
        server = *found;
        ASSERT_TRUE(server.Answers()) << "FTP test server does not answer on port " << server.port
                                      << ": run 'bash scripts/ftp-server start' as root";
    }

    // A file name no other test uses, so that the server's log tells its session apart.
    std::string UniqueName(const std::string &stem) const
    {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : test)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        return stem + "-" + std::to_string(getpid()) + "-" + test + ".zip";
    }

    testing_support::FtpTestServer server;
};
