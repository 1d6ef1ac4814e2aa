// The one place where libcurl handles are set up: handle options, TLS verification (the
// system store plus the process-wide extra CA file of the "Fichero CA" setting), timeouts
// and the error text. Shared by the FTP, SMTP, HTTP and REST clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace net {

// Extra CA file trusted for TLS peers, besides the system store. Empty: system store only.
// Process-wide; read by every session when it starts a transfer.
void SetCAFile(const std::string &path);
std::string CAFile();

enum class TlsMode {
    None,     // plain connection
    Explicit, // upgrade of the plain connection (AUTH TLS, RFC 4217; STARTTLS), required
    Implicit, // TLS from the first byte (ftps://, smtps://)
};

// One exchange on the session's connection.
struct CurlRequest {
    std::string url;
    // Raw commands sent before the transfer, in order. A command whose reply is an error
    // fails the request, and libcurl then drops the connection, unless it starts with "*"
    // (the "*" is not sent; lastReplyCode() tells the reply).
    std::vector<std::string> commands;
    // false: connect, log in and send the commands only (no data connection).
    bool transfer = false;
    // Upload source: fills the buffer, returns the bytes written (0 at the end) or
    // CurlSession::kAbort. Called with bounded buffers, so files of any size stream through.
    std::function<std::size_t(char *buffer, std::size_t size)> upload;
    std::int64_t uploadSize = -1; // -1: unknown

    // SMTP: with an upload, the envelope of the message sent (an empty sender is the null
    // reverse-path "<>"); without one, command runs instead of a transfer ("NOOP").
    std::string mailFrom;
    std::vector<std::string> mailRcpt;
    std::string command;
};

// Bounds of the TLS protocol versions a session accepts.
enum class TlsVersion { Default, Tls1_0, Tls1_1, Tls1_2, Tls1_3 };

// One HTTP(S) exchange. Redirects are never followed here: the caller sees the 3xx reply
// with its Location and decides.
struct HttpRequest {
    std::string method = "GET"; // GET, POST, PUT, PATCH, DELETE
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    // Body: the text, unless upload is set, which streams it in bounded pieces (as for
    // CurlRequest::upload; uploadSize -1 sends it chunked).
    std::string body;
    std::function<std::size_t(char *buffer, std::size_t size)> upload;
    std::int64_t uploadSize = -1;
    // A transfer that moves no byte for this long fails; 0: never.
    long stallTimeoutMs = 0;
};

struct HttpReply {
    int code = 0;           // status code of the final reply; 0 when none came
    std::string statusLine; // "HTTP/1.1 404 Not Found"
    std::string contentType;
    std::string location;   // Location of a redirect, resolved against the request's URL
    std::string body;       // at most kMaxReplyBody bytes are kept
};

// A libcurl handle and the connection it keeps open between requests. Not thread-safe: one
// thread at a time.
class CurlSession {
public:
    static constexpr std::size_t kAbort = static_cast<std::size_t>(-1);

    CurlSession();
    ~CurlSession(); // closes the connection (sends QUIT on FTP)
    CurlSession(const CurlSession &) = delete;
    CurlSession &operator=(const CurlSession &) = delete;

    // Connection settings, kept for every request until changed.
    void setLogin(const std::string &user, const std::string &password);
    // Time allowed for the TCP connection (not for the login after it); 0: the system's.
    void setConnectTimeoutMs(long ms);
    void setTls(TlsMode mode);
    // FTP data connections: true = active (the server connects back to the address of the
    // control connection, EPRT/PORT), false = passive (EPSV/PASV).
    void setFtpActive(bool active);
    // Protocol versions the TLS handshake may settle on; Default leaves a bound to the
    // library (and to the system's OpenSSL policy).
    void setTlsVersions(TlsVersion min, TlsVersion max);

    // Runs one request; false when it failed (see errorText()).
    bool perform(const CurlRequest &request);
    // Runs one HTTP exchange. True when a reply came, whatever its status code; false when
    // the exchange failed (connection, TLS, upload source), with errorText().
    bool performHttp(const HttpRequest &request, HttpReply &reply);
    // Replies are small JSON documents; a larger body fails the exchange.
    static constexpr std::size_t kMaxReplyBody = 16u << 20;

    // The server's last complete reply of the last request ("530 Login incorrect."), code
    // 0 and empty text when the server sent none. Multi-line replies are joined by blanks.
    int lastReplyCode() const { return replyCode_; }
    const std::string &lastReply() const { return reply_; }

    // Why the last request failed: the server's refusal when its last reply was an error,
    // else the library's account of the failure. Empty after a success.
    const std::string &errorText() const { return error_; }

    // "scheme://host:port/" followed by the URL-escaped file name (host names with ':' are
    // IPv6 literals and get brackets).
    static std::string makeUrl(const std::string &scheme, const std::string &host, int port,
                               const std::string &fileName = std::string());
    // RFC 3986 percent-encoding of every byte but the unreserved ones (ALPHA DIGIT - . _ ~).
    static std::string urlEncode(const std::string &text);
    // "scheme://host:port" of an absolute http or https URL, as the library parses it (scheme
    // and host in lower case, the scheme's default port when none is given); empty for
    // anything else.
    static std::string urlOrigin(const std::string &url);

private:
    void onHeaderLine(const char *data, std::size_t size);
    void applyConnectionOptions(const std::string &url);

    void *handle_ = nullptr;
    std::string user_, password_;
    long connectTimeoutMs_ = 0;
    TlsMode tls_ = TlsMode::None;
    bool ftpActive_ = false;
    TlsVersion tlsMin_ = TlsVersion::Default, tlsMax_ = TlsVersion::Default;

    int replyCode_ = 0;
    std::string reply_;
    std::string partialReply_;
    std::string error_;

    // Connect time-out bookkeeping of the running request.
    std::chrono::steady_clock::time_point started_;
    bool replySeen_ = false;
    int socketsOpened_ = 0;
    bool connectTimedOut_ = false;

    friend struct CurlCallbacks;
};

// The size in a reply to SIZE ("213 <digits>", RFC 3659); -1 for any other reply.
std::int64_t SizeReply(int code, const std::string &reply);

// What identifies a file on disk: a file put in its place under the same name differs.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;

    static FileIdentity Of(const struct stat &st)
    {
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size)};
    }
    bool operator==(const FileIdentity &) const = default;
};

// A local file as the source of an upload, read in bounded pieces.
class FileUpload {
public:
    FileUpload() = default;
    ~FileUpload();
    FileUpload(const FileUpload &) = delete;
    FileUpload &operator=(const FileUpload &) = delete;

    // False, with error(), when the file cannot be opened. A symbolic link or anything but a
    // regular file is refused; so is, when expected is given, any other file than that one.
    bool open(const std::string &path, const FileIdentity *expected = nullptr);
    // Makes the file the request's upload source (and its size the upload size).
    void attach(CurlRequest &request);
    // After a failed request: true when reading the file failed, with error().
    bool readFailed() const { return readError_ != 0; }
    // "unable to open '<path>' for reading: <reason>" or "unable to read '<path>': <reason>".
    std::string error() const;

private:
    std::string path_;
    std::FILE *file_ = nullptr;
    std::int64_t size_ = -1;
    std::int64_t sent_ = 0;
    int openError_ = 0;
    int readError_ = 0;
    std::string openWhy_, readWhy_; // instead of the system's text
};

} // namespace net
