// The scripted card of scripts/pcsc-server: a test inserts a card it describes (ATR, status
// word of SELECT, file content, a link dropped at a READ BINARY) into the virtual reader
// "Virtual PCD 00 00" and pulls it again. Requests time out instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

class PcscTestCard {
public:
    static std::string ControlSocket()
    {
        const char *dir = std::getenv("TALVOR_PCSC_DIR");
        return std::string(dir && *dir ? dir : "/run/talvor-pcsc") + "/card.sock";
    }

    // "ok", or the reason the request failed.
    static std::string Request(const std::string &line)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = ControlSocket();
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return "the test card does not answer on " + path + ": run 'bash scripts/pcsc-server start' as root";
        }
        const std::string out = line + "\n";
        std::string reply;
        if (write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
        }
        close(fd);
        return reply.empty() ? "no reply from the test card" : reply;
    }

    static std::string Insert(const std::string &json) { return Request("insert " + json); }
    static std::string Remove() { return Request("remove"); }
};

} // namespace testing_support
