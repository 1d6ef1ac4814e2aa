// FTP client with TLS: explicit (AUTH TLS, RFC 4217) or implicit, passive by default.
// Operations answer true or false; after a false, lastErrorText() says why.
// The server's certificate is verified against the system store and the extra CA file set
// with net::SetCAFile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace net {
class CurlSession;
struct FileIdentity;
}

namespace chilkat {

class CkFtp2 {
public:
    CkFtp2();
    ~CkFtp2(); // closes a connection left open
    CkFtp2(const CkFtp2 &) = delete;
    CkFtp2 &operator=(const CkFtp2 &) = delete;

    // Read at Connect.
    void put_Hostname(const std::string &host) { hostname_ = host; }
    std::string get_Hostname() const { return hostname_; }
    void put_Port(int port) { port_ = port; }
    int get_Port() const { return port_; }
    void put_Username(const std::string &user) { username_ = user; }
    std::string get_Username() const { return username_; }
    void put_Password(const std::string &password) { password_ = password; }
    void put_AuthTls(bool on) { authTls_ = on; }
    bool get_AuthTls() const { return authTls_; }
    void put_Ssl(bool on) { ssl_ = on; } // implicit TLS; wins over AuthTls
    bool get_Ssl() const { return ssl_; }
    void put_Passive(bool on) { passive_ = on; }
    bool get_Passive() const { return passive_; }
    void put_ConnectTimeout(int seconds) { connectTimeout_ = seconds; }
    int get_ConnectTimeout() const { return connectTimeout_; }

    // Connects, secures the connection when asked to, and logs in.
    bool Connect();
    bool get_IsConnected() const { return session_ != nullptr; }
    // Stores the local file under the remote name (binary, replacing). A symbolic link or a
    // special file is refused, and so, when expected is given, is any other file than that one.
    bool PutFile(const std::string &localPath, const std::string &remotePath,
                 const net::FileIdentity *expected = nullptr);
    // The remote file's size (SIZE); -1 when the server does not tell it (see lastErrorText).
    std::int64_t GetSizeByName(const std::string &remotePath);
    bool DeleteRemoteFile(const std::string &remotePath);
    bool Disconnect();

    // Why the last operation failed; empty after a success.
    std::string lastErrorText() const { return lastError_; }

private:
    bool fail(const std::string &text);
    std::string url(const std::string &remotePath) const;

    std::string hostname_, username_, password_;
    int port_ = 21;
    bool authTls_ = false;
    bool ssl_ = false;
    bool passive_ = true;
    int connectTimeout_ = 30;

    std::unique_ptr<net::CurlSession> session_;
    std::string lastError_;
};

} // namespace chilkat
