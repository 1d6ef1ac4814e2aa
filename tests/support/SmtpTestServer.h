// A real SMTP server for tests: Debian's aiosmtpd (tests/support/smtp_test_server.py) on an
// ephemeral loopback port, with STARTTLS under a certificate of a test CA and LOGIN/PLAIN
// authentication. Every message it accepts is recorded with its session (TLS version, login)
// and its parsed headers and body.
#pragma once

#include "support/Sandbox.h"

#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

struct ReceivedMail {
    std::string mailFrom, subject, from, to, charset, body, raw, login, tlsVersion;
    std::vector<std::string> rcptTos;
    bool tls = false;
};

enum class SmtpMode {
    StartTls, // STARTTLS required before MAIL and AUTH
    Optional, // STARTTLS offered, plain text and AUTH in plain text accepted
};

struct SmtpOptions {
    SmtpMode mode = SmtpMode::StartTls;
    std::string tlsMin = "-", tlsMax = "-"; // "1.0" .. "1.3"; "-": the library's
};

class SmtpTestServer {
public:
    using Mode = SmtpMode;
    using Options = SmtpOptions;

    static constexpr const char *kUser = "avisos@talvor.test";
    static constexpr const char *kPassword = "clave-smtp-ñ";

    explicit SmtpTestServer(const Options &options = Options())
    {
        dir_ = MakeTempDir("smtp");
        out_ = dir_ + "/mails.jsonl";
        WriteFile(out_, "");
        const Certs &made = certs(); // made here: a child must not make certificates of its own
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            const std::string script = std::string(SOURCE_DIR) + "/tests/support/smtp_test_server.py";
            execl("/usr/bin/python3", "python3", script.c_str(), made.cert.c_str(), made.key.c_str(), out_.c_str(),
                  kUser, kPassword, options.mode == Mode::StartTls ? "starttls" : "optional",
                  options.tlsMin.c_str(), options.tlsMax.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        port = std::atoi(line.c_str());
        if (port <= 0) throw std::runtime_error("the SMTP test server did not start");
    }
    ~SmtpTestServer()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    // The messages accepted so far.
    std::vector<ReceivedMail> Mails() const
    {
        std::vector<ReceivedMail> mails;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            auto s = [&o](const char *k) { return o.value(k).toString().toStdString(); };
            ReceivedMail m{s("mail_from"), s("subject"), s("from"), s("to"), s("charset"), s("body"),
                           s("raw"), s("login"), s("tls_version"), {}, o.value("tls").toBool()};
            for (const auto &r : o.value("rcpt_tos").toArray()) m.rcptTos.push_back(r.toString().toStdString());
            mails.push_back(m);
        }
        return mails;
    }

    // The test CA (PEM) that signed the server's certificate for 127.0.0.1 and localhost.
    static const std::string &CaFile() { return certs().ca; }

    int port = 0;

private:
    struct Certs {
        std::string ca, cert, key;
    };
    static const Certs &certs()
    {
        static const Certs c = [] {
            const std::string d = MakeTempDir("smtp-ca");
            const std::string script =
                "set -e; cd '" + d + "'\n"
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Talvor SMTP test CA' "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                "-keyout ca.key -out ca.pem 2>/dev/null\n"
                "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null\n"
                "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext\n"
                "openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                "-extfile ext -out server.pem 2>/dev/null\n";
            if (Run(script) != 0) throw std::runtime_error("openssl failed making the SMTP test certificates");
            return Certs{d + "/ca.pem", d + "/server.pem", d + "/server.key"};
        }();
        return c;
    }

    std::string dir_, out_;
    pid_t pid_ = -1;
};

} // namespace testing_support
