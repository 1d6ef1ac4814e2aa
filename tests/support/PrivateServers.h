// Servers of a test's own, to stop or kill without touching the shared ones that other tests
// use at the same time: a Firebird 3 server on another port with its own root, lock and
// security database; a vsftpd from scripts/ftp-server on another loopback address.
#pragma once

#include "support/FirebirdTestDb.h"
#include "support/FtpTestServer.h"
#include "support/Sandbox.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// A second Firebird server: its root folder holds copies of the installed server's files
// (plugins, messages, character sets, about 12 MB) and holds its own firebird.conf (port, security database copy),
// lock and temporary folders, so nothing is shared with the server on 3050.
class PrivateFirebird {
public:
    PrivateFirebird()
    {
        root_ = MakeTempDir("firebird");
        port = FtpTestServer::UnusedLocalPort();
        const std::string lib = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
        const std::string script =
            "set -e; cd '" + root_ + "'; mkdir lock tmp\n"
            // Copies, not links: the character sets are not found through linked folders.
            "for f in UDF firebird.msg intl lib plugins plugins.conf fbtrace.conf; do cp -rL '" + lib + "'/$f $f; done\n"
            "cp /var/lib/firebird/3.0/system/security3.fdb security3.fdb\n"
            "printf 'RemoteServicePort = " + std::to_string(port) + "\\nRemoteBindAddress = 127.0.0.1\\n"
            "UdfAccess = None\\nSecurityDatabase = %s/security3.fdb\\n' \"$PWD\" > firebird.conf\n"
            "printf 'security.db = %s/security3.fdb\\n{\\n RemoteAccess = false\\n}\\n' \"$PWD\" > databases.conf\n"
            "chown -R firebird:firebird .\n";
        if (Run(script) != 0) throw std::runtime_error("could not lay out a private Firebird root in " + root_);
        Start();
    }
    ~PrivateFirebird() { Stop(); }

    void Start()
    {
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            setenv("FIREBIRD", root_.c_str(), 1);
            setenv("FIREBIRD_LOCK", (root_ + "/lock").c_str(), 1);
            setenv("FIREBIRD_TMP", (root_ + "/tmp").c_str(), 1);
            execl("/usr/bin/setpriv", "setpriv", "--reuid=firebird", "--regid=firebird", "--init-groups",
                  "/usr/sbin/firebird", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !FtpTestServer::PortAnswers(port); ++i) usleep(50000);
        if (!FtpTestServer::PortAnswers(port)) throw std::runtime_error("the private Firebird server did not start");
    }
    // SIGTERM: the server shuts down and drops its attachments. A shutdown that hangs (seen
    // once, the server still polling a minute later) is ended with SIGKILL after 20 s.
    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 400 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    int port = 0;

private:
    std::string root_;
    pid_t pid_ = -1;
};

// A vsftpd of scripts/ftp-server on its own loopback address and run folder (same accounts
// and home folders as the shared one), optionally slowed to maxRate bytes per second.
class PrivateFtp {
public:
    PrivateFtp(std::string address, long maxRate) : MaxRate(maxRate), address_(std::move(address))
    {
        dir_ = MakeTempDir("vsftpd");
        Start();
    }
    ~PrivateFtp() { Kill(); }

    void Start()
    {
        std::string out;
        const std::string cmd = "TALVOR_FTP_DIR='" + dir_ + "' TALVOR_FTP_ADDRESS=" + address_ +
                                " TALVOR_FTP_MAX_RATE=" + std::to_string(MaxRate) + " bash '" SOURCE_DIR
                                "/scripts/ftp-server' start 2>&1";
        if (Run(cmd, &out) != 0) throw std::runtime_error("private vsftpd: " + out);
        pid_ = std::atoi(ReadFile(dir_ + "/vsftpd.pid").c_str());
        setenv("TALVOR_FTP_DIR", dir_.c_str(), 1);
        auto found = FtpTestServer::Find();
        unsetenv("TALVOR_FTP_DIR");
        if (!found) throw std::runtime_error("private vsftpd wrote no settings");
        server = *found;
    }
    // SIGKILL to the listener and to every session: each session process starts a session
    // (and process group) of its own, so they are found as the listener's children.
    void Kill()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGSTOP); // no new sessions meanwhile
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            const std::string stat = ReadFile(e.path().string() + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int parent = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid_) {
                const pid_t child = std::atoi(e.path().filename().c_str());
                kill(-child, SIGKILL);
                kill(child, SIGKILL);
            }
        }
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i) usleep(20000);
        pid_ = -1;
    }
    // The protocol log of this instance.
    std::string Log() const { return ReadFile(dir_ + "/vsftpd.log"); }

    FtpTestServer server;
    long MaxRate; // bytes per second of a transfer (0: no limit), from the next Start

private:
    std::string address_, dir_;
    pid_t pid_ = -1;
};

} // namespace testing_support
