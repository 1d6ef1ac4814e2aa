// FTP client component: connect and log in, raw commands, store, delete, disconnect.
// Plain FTP; active data connections unless Passive is set.
#pragma once

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

#include <cstdint>
#include <memory>
#include <string>

namespace net {
class CurlSession;
struct FileIdentity;
}

namespace indy {

// Every failure of the client. The message is the server's refusal when it refused
// ("530 Login incorrect."), else the account of the failure ("Failed to connect to ...").
class EIdFTPException : public rtl::Exception {
public:
    EIdFTPException(const std::string &message, int replyCode, const std::string &lastReply);
    int ReplyCode;         // code of the server's last reply; 0 when it sent none
    std::string LastReply; // the server's last reply; empty when it sent none
};

class TIdFTP : public rtl::TComponent {
public:
    explicit TIdFTP(rtl::TComponent *owner = nullptr);
    ~TIdFTP() override; // disconnects
    std::string ClassName() const override { return "TIdFTP"; }

    // Read at Connect.
    std::string Host;
    int Port = 21;
    std::string Username;
    std::string Password;
    bool Passive = false;   // false: the server opens the data connection to the client
    int ConnectTimeout = 0; // ms; 0: the system's

    // Connects and logs in. Raises when already connected.
    void Connect();
    // True from a successful Connect until Disconnect, failed operations included: a request
    // after a connection that the server or a failure dropped connects and logs in again.
    bool Connected() const { return connected_; }
    // QUITs and closes; nothing happens when not connected.
    void Disconnect();

    // Sends one raw command and returns its reply code. expectedReply -1 accepts any reply;
    // another value raises when the reply differs.
    int SendCmd(const std::string &command, int expectedReply = -1);
    // A raw command whose reply is not checked.
    int Quote(const std::string &command) { return SendCmd(command); }

    // Stores the local file under the remote name in the login directory, in binary and from
    // the start (an existing remote file is replaced). The file is read in bounded buffers;
    // a symbolic link or a special file is refused, and so, when expected is given, is any
    // other file than that one.
    void Put(const std::string &sourceFile, const std::string &destFile,
             const net::FileIdentity *expected = nullptr);
    // The remote file's size (SIZE); -1 when the server does not tell it.
    std::int64_t Size(const std::string &fileName);
    // Deletes the remote file (DELE).
    void Delete(const std::string &fileName);

    // The server's last reply.
    int LastReplyCode() const;
    std::string LastReply() const;

private:
    void requireConnected(const char *operation) const;
    [[noreturn]] void raiseFailure() const;
    std::string baseUrl() const;

    std::unique_ptr<net::CurlSession> session_;
    bool connected_ = false;
    std::string host_; // as connected
    int port_ = 21;
};

} // namespace indy
