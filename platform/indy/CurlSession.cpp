/*
 * Wraps one libcurl easy handle per CurlSession for FTP, SMTP and HTTP exchanges, plus helpers for
 * URLs, SIZE replies and file uploads. Each perform or performHttp call resets the handle,
 * reapplies the stored login, TLS and time-out settings through applyConnectionOptions, sets the
 * request's own options, runs the transfer and then clears the options that point into the call's
 * frame. The callbacks in CurlCallbacks and HttpExchange get the session or an exchange object as
 * user data and write into it: server reply lines fold into replyCode_ and reply_, and HTTP
 * headers and body go into the HttpReply. After a failure, errorText() is one of three things: a
 * connect failure, the server's error reply, or libcurl's own text. The extra CA file is
 * process-wide state behind a mutex and is read at each request.
 */
#include "indy/CurlSession.h"

#include "rtl/SafeFiles.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace net {
namespace {

// The system store of Debian's OpenSSL (hashed certificates). Named explicitly when an extra
// CA file is set, because CURLOPT_CAINFO replaces the built-in bundle instead of adding to it.
constexpr const char *kSystemCAPath = "/etc/ssl/certs";

// Guards caFile, which any thread may set while sessions on other threads read it at the start of
// their requests.
std::mutex caMutex;
std::string caFile;

// Every session constructor calls this; call_once runs libcurl's process-wide setup a single time,
// even when threads race to build sessions.
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr own a curl_slist, so a throw while a list is being built frees what was appended
// so far.
struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// True for a three-digit reply code followed by the separator: "530 Login incorrect." matches with
// ' ', "230-Welcome" matches with '-', and "23 x" or "abc " match neither.
bool startsWithReplyCode(const std::string &line, char separator)
{
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) &&
           std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == separator;
}

// "Failed to connect to host port n: <system text>" from the request's URL and the socket
// error, so that the text does not carry the elapsed time that libcurl's own text has.
std::string connectFailure(CURL *curl, const std::string &url, long osErrno)
{
    std::string host, port;
    if (CURLU *u = curl_url()) {
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
            char *part = nullptr;
            if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
            curl_free(part);
            part = nullptr;
            if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) port = part;
            curl_free(part);
        }
        curl_url_cleanup(u);
    }
    // A caller that passes 0 gets the socket error libcurl recorded. If that is 0 too, the text
    // falls back to libcurl's generic "couldn't connect" wording.
    if (!osErrno) curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    std::string why = osErrno ? std::strerror(static_cast<int>(osErrno))
                              : curl_easy_strerror(CURLE_COULDNT_CONNECT);
    return "Failed to connect to " + host + " port " + port + ": " + why;
}

} // namespace

void SetCAFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(caMutex);
    caFile = path;
}

std::string CAFile()
{
    std::lock_guard<std::mutex> lock(caMutex);
    return caFile;
}

// Static callbacks handed to libcurl as plain function pointers. They are friends of CurlSession,
// so they can update its private reply and time-out fields through the user-data pointer.
struct CurlCallbacks {
    // Returning the full byte count tells libcurl the line was taken; any other count would make
    // libcurl abort the transfer.
    static size_t header(char *data, size_t size, size_t count, void *self)
    {
        static_cast<CurlSession *>(self)->onHeaderLine(data, size * count);
        return size * count;
    }

    // Bytes that arrive as transfer data are dropped, but the full count must still be returned or
    // libcurl treats the write as failed.
    static size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

    static int sockopt(void *self, curl_socket_t, curlsocktype purpose)
    {
        // Only sockets opened for a connection are counted, not sockets opened to accept or
        // listen. The progress check uses the count to tell that the TCP connect has begun.
        if (purpose == CURLSOCKTYPE_IPCXN) ++static_cast<CurlSession *>(self)->socketsOpened_;
        return CURL_SOCKOPT_OK;
    }

    // The connect time-out covers the TCP connection only, as a socket's connect time-out
    // does: libcurl's own CURLOPT_CONNECTTIMEOUT runs on through the login, so a server that
    // answers a wrong password after its usual delay of seconds would show as a time-out.
    static int progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto *session = static_cast<CurlSession *>(self);
        // No abort while no socket exists yet (name lookup still running) or once any reply line
        // has arrived. The clock starts in perform, so the time spent on the lookup still counts
        // toward the limit.
        if (session->replySeen_ || session->socketsOpened_ == 0) return 0;
        curl_off_t connected = 0;
        curl_easy_getinfo(static_cast<CURL *>(session->handle_), CURLINFO_CONNECT_TIME_T, &connected);
        // A non-zero connect time means the TCP connection is up; the TLS handshake and login
        // after it are not limited here.
        if (connected > 0) return 0;
        auto waited = std::chrono::steady_clock::now() - session->started_;
        if (waited < std::chrono::milliseconds(session->connectTimeoutMs_)) return 0;
        session->connectTimedOut_ = true;
        // A non-zero return makes libcurl stop the transfer. connectTimedOut_ lets perform report
        // this as a connect time-out rather than as an abort.
        return 1;
    }

    static size_t read(char *buffer, size_t size, size_t count, void *request)
    {
        const auto &source = static_cast<const CurlRequest *>(request)->upload;
        size_t n = source(buffer, size * count);
        // The source's kAbort is turned into libcurl's abort code, which fails the request. Any
        // other value, including 0 at the end of the data, passes through unchanged.
        return n == CurlSession::kAbort ? CURL_READFUNC_ABORT : n;
    }
};

CurlSession::CurlSession()
{
    globalInit();
    handle_ = curl_easy_init();
    // A session never exists without a handle, so the other methods use handle_ without checking
    // it.
    if (!handle_) throw std::runtime_error("unable to create a libcurl handle");
}

CurlSession::~CurlSession()
{
    curl_easy_cleanup(static_cast<CURL *>(handle_));
}

void CurlSession::setLogin(const std::string &user, const std::string &password)
{
    user_ = user;
    password_ = password;
}

void CurlSession::setConnectTimeoutMs(long ms) { connectTimeoutMs_ = ms; }
void CurlSession::setTls(TlsMode mode) { tls_ = mode; }
void CurlSession::setFtpActive(bool active) { ftpActive_ = active; }

void CurlSession::setTlsVersions(TlsVersion min, TlsVersion max)
{
    tlsMin_ = min;
    tlsMax_ = max;
}

void CurlSession::onHeaderLine(const char *data, std::size_t size)
{
    // Any header line, even one that is not a reply, counts as contact with the server and ends
    // the connect time-out watch.
    replySeen_ = true;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // RFC 959 4.2: a multi-line reply starts "ddd-" and ends with a line "ddd ".
    if (startsWithReplyCode(line, ' ')) {
        replyCode_ = std::stoi(line.substr(0, 3));
        // Example: the lines "230-Welcome", "230-Hi", "230 Login ok" give code 230 and reply
        // "230-Welcome 230-Hi 230 Login ok".
        reply_ = partialReply_.empty() ? line : partialReply_ + " " + line;
        partialReply_.clear();
    } else if (startsWithReplyCode(line, '-') && partialReply_.empty()) {
        // Only the first "ddd-" line opens a multi-line reply. Later "ddd-" lines inside it are
        // appended by the branch below.
        partialReply_ = line;
    } else if (!partialReply_.empty()) {
        // Lines that come outside any multi-line reply and carry no reply code are ignored.
        partialReply_ += " " + line;
    }
}

void CurlSession::applyConnectionOptions(const std::string &url)
{
    CURL *curl = static_cast<CURL *>(handle_);
    // Stops libcurl from using signals, which a process running sessions on several threads cannot
    // share.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // threads: no SIGALRM for DNS time-outs
    // Credentials are only set when one of them is non-empty; otherwise libcurl keeps whatever
    // login the URL itself carries.
    if (!user_.empty() || !password_.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    }
    // The socket and progress callbacks are only installed with a positive time-out; with 0 the
    // system's connect time-out applies.
    if (connectTimeoutMs_ > 0) {
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &CurlCallbacks::sockopt);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlCallbacks::progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    switch (tls_) {
    case TlsMode::None:
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
        break;
    case TlsMode::Explicit:
    case TlsMode::Implicit:
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        // RFC 4217 names AUTH TLS; libcurl's default tries the older AUTH SSL first.
        curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        // libcurl 7.88 closes an FTPS data connection without reading what the server sent
        // on it; under TLS 1.3 that is the session tickets, so the close becomes a reset and
        // the server loses the upload's tail ("426 Failure reading network stream." from
        // vsftpd). TLS 1.2 sends nothing after the handshake.
        if (url.rfind("ftp", 0) == 0)
            curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                 static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
        break;
    }
    // When explicit bounds are set, this later CURLOPT_SSLVERSION replaces the TLS 1.2 setting
    // made above for FTP URLs.
    if (tls_ != TlsMode::None && (tlsMin_ != TlsVersion::Default || tlsMax_ != TlsVersion::Default)) {
        // Both tables are indexed by the TlsVersion value, so their order must follow the enum
        // (Default, Tls1_0, ..., Tls1_3). The chosen minimum and maximum are joined with a bitwise
        // OR into the single value libcurl expects.
        static constexpr long kMin[] = {CURL_SSLVERSION_DEFAULT, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_TLSv1_1,
                                        CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_TLSv1_3};
        static constexpr long kMax[] = {CURL_SSLVERSION_MAX_DEFAULT, CURL_SSLVERSION_MAX_TLSv1_0,
                                        CURL_SSLVERSION_MAX_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_2,
                                        CURL_SSLVERSION_MAX_TLSv1_3};
        curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                         kMin[static_cast<int>(tlsMin_)] | kMax[static_cast<int>(tlsMax_)]);
    }
    // Peer and host-name checks are set on every request, because the reset in perform would
    // otherwise clear them.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A copy is taken under the lock. The string lives until curl_easy_perform returns, and
    // libcurl keeps its own copy of string options anyway.
    const std::string ca = CAFile();
    if (!ca.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCAPath);
    }

    // "-": the address of the control connection's own end.
    curl_easy_setopt(curl, CURLOPT_FTPPORT, ftpActive_ ? "-" : nullptr);
}

bool CurlSession::perform(const CurlRequest &request)
{
    CURL *curl = static_cast<CURL *>(handle_);
    // Every option is set anew for each request; the reset keeps the open connection and
    // the TLS session cache, so requests after the first reuse the logged-in connection.
    curl_easy_reset(curl);
    applyConnectionOptions(request.url);

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlCallbacks::header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlCallbacks::discard);

    // Each appended list is released and then re-owned. curl_slist_append returns the head of the
    // same list, so calling reset without the release would free the list that is still in use.
    Slist commands;
    for (const auto &command : request.commands) {
        curl_slist *next = curl_slist_append(commands.get(), command.c_str());
        if (!next) throw std::bad_alloc();
        commands.release();
        commands.reset(next);
    }
    if (commands) curl_easy_setopt(curl, CURLOPT_QUOTE, commands.get());

    // Without a transfer, libcurl connects, logs in and runs the quote commands, but opens no data
    // connection.
    curl_easy_setopt(curl, CURLOPT_NOBODY, request.transfer ? 0L : 1L);
    Slist recipients;
    // Envelope options are only set for a transfer with recipients. Otherwise a set command (for
    // example "NOOP") runs through CURLOPT_CUSTOMREQUEST.
    if (request.transfer && !request.mailRcpt.empty()) {
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, request.mailFrom.c_str());
        for (const auto &rcpt : request.mailRcpt) {
            curl_slist *next = curl_slist_append(recipients.get(), rcpt.c_str());
            if (!next) throw std::bad_alloc();
            recipients.release();
            recipients.reset(next);
        }
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
    }
    if (!request.command.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.command.c_str());
    if (request.upload) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &CurlCallbacks::read);
        // libcurl passes the request itself, not the session, to the read callback, so the request
        // must stay alive until perform returns.
        curl_easy_setopt(curl, CURLOPT_READDATA, &request);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
    }

    // These fields are cleared before each transfer because the callbacks fill them during it;
    // stale values would leak into this request's result.
    replyCode_ = 0;
    reply_.clear();
    partialReply_.clear();
    error_.clear();
    replySeen_ = false;
    socketsOpened_ = 0;
    connectTimedOut_ = false;
    started_ = std::chrono::steady_clock::now();

    // The progress callback can abort this call. When it does, connectTimedOut_ is set and rc is
    // an abort code.
    CURLcode rc = curl_easy_perform(curl);
    // The options must not keep pointers into this frame past the call.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    if (rc == CURLE_OK) return true;

    if (rc == CURLE_COULDNT_CONNECT || connectTimedOut_)
        error_ = connectFailure(curl, request.url, connectTimedOut_ ? ETIMEDOUT : 0);
    else if (replyCode_ >= 400)
        error_ = reply_;
    else
        error_ = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    return false;
}

std::string CurlSession::makeUrl(const std::string &scheme, const std::string &host, int port,
                                 const std::string &fileName)
{
    std::string url = scheme + "://";
    url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    url += ":" + std::to_string(port) + "/";
    if (!fileName.empty()) {
        // The file name is escaped as a whole, so a '/' inside it becomes %2F and does not start a
        // path segment.
        char *escaped = curl_easy_escape(nullptr, fileName.data(), static_cast<int>(fileName.size()));
        if (!escaped) throw std::bad_alloc();
        url += escaped;
        curl_free(escaped);
    }
    return url;
}

namespace {

bool startsWithNoCase(const std::string &line, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    return line.size() >= n && strncasecmp(line.c_str(), prefix, n) == 0;
}

// Per-call state for performHttp. libcurl gets its address as user data for the header, write and
// read callbacks, and it lives on that call's stack.
struct HttpExchange {
    const HttpRequest *request = nullptr;
    HttpReply *reply = nullptr;
    bool replyTooLarge = false;

    static size_t header(char *data, size_t size, size_t count, void *self)
    {
        auto *x = static_cast<HttpExchange *>(self);
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Each status line starts a new reply. After "HTTP/1.1 100 Continue", the final "HTTP/1.1
        // 200 OK" replaces it, and any content type seen earlier is dropped.
        if (line.rfind("HTTP/", 0) == 0) {
            // A new reply (after "100 Continue" or an interim one): forget the last one's.
            x->reply->statusLine = line;
            x->reply->contentType.clear();
        } else if (startsWithNoCase(line, "Content-Type:")) {
            // 13 is the length of "Content-Type:". The value is trimmed, so "Content-Type:
            // application/json " gives "application/json".
            x->reply->contentType = Trim(line.substr(13));
        }
        return size * count;
    }

    static size_t write(char *data, size_t size, size_t count, void *self)
    {
        auto *x = static_cast<HttpExchange *>(self);
        const size_t n = size * count;
        // Returning 0 makes libcurl fail the transfer with a write error. replyTooLarge lets
        // performHttp report the real cause. The limit is 16 MiB (16777216 bytes).
        if (x->reply->body.size() + n > CurlSession::kMaxReplyBody) {
            x->replyTooLarge = true;
            return 0;
        }
        x->reply->body.append(data, n);
        return n;
    }

    static size_t read(char *buffer, size_t size, size_t count, void *self)
    {
        const auto &source = static_cast<HttpExchange *>(self)->request->upload;
        size_t n = source(buffer, size * count);
        return n == CurlSession::kAbort ? CURL_READFUNC_ABORT : n;
    }

    static std::string Trim(std::string text)
    {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        return text;
    }
};

} // namespace

bool CurlSession::performHttp(const HttpRequest &request, HttpReply &reply)
{
    CURL *curl = static_cast<CURL *>(handle_);
    curl_easy_reset(curl); // keeps the open connection and the TLS session cache
    applyConnectionOptions(request.url);
    // The FTP adapter's connect watch needs its own bookkeeping; HTTP counts the TCP and TLS
    // handshakes as the connection, which is libcurl's own connect time-out.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    // For HTTP, libcurl's own connect time-out is used, and it covers both the TCP connection and
    // the TLS handshake.
    if (connectTimeoutMs_ > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs_);
    if (request.stallTimeoutMs > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Converted to whole seconds, rounding up: 1500 ms gives 2 s and 1 ms gives 1 s. A
        // transfer below 1 byte per second for that long fails.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (request.stallTimeoutMs + 999) / 1000));
    }

    // The reply is cleared first, so a failed exchange never leaves fields from the caller's
    // previous reply.
    reply = HttpReply();
    HttpExchange exchange;
    exchange.request = &request;
    exchange.reply = &reply;

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only http and https are allowed, so a caller-supplied URL cannot switch to another protocol
    // libcurl supports.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpExchange::header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpExchange::write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

    Slist headers;
    auto addHeader = [&headers](const std::string &line) {
        curl_slist *next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw std::bad_alloc();
        headers.release();
        headers.reset(next);
    };
    for (const auto &line : request.headers) addHeader(line);

    // POST, PUT and PATCH always send a body, even an empty one. Other methods send one only when
    // a body or an upload source is given.
    const bool hasBody = request.upload || !request.body.empty() || request.method == "POST" ||
                         request.method == "PUT" || request.method == "PATCH";
    if (hasBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        if (request.upload) {
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &HttpExchange::read);
            curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
            // A known size is sent as the body length. An unknown size (-1) adds a chunked
            // Transfer-Encoding header, so the body can be streamed without a length.
            if (request.uploadSize >= 0)
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
            else
                addHeader("Transfer-Encoding: chunked");
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
        // CURLOPT_POST sets up the body; the custom method then replaces the word POST on the
        // request line with PUT or PATCH.
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    error_.clear();
    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    // The status code is read even when the call failed, so a reply that arrived before the
    // failure still shows its code.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    reply.code = static_cast<int>(code);
    char *location = nullptr;
    // With redirects off, libcurl still works out the target of a 3xx reply, resolved against the
    // request's URL.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) reply.location = location;
    // The options must not keep pointers into this frame past the call.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    if (rc == CURLE_OK) return true;

    // The URL is cut at '?' so its query string does not appear in the message; a URL without '?'
    // is kept whole.
    if (exchange.replyTooLarge)
        error_ = "the reply of " + request.url.substr(0, request.url.find('?')) + " is larger than " +
                 std::to_string(kMaxReplyBody) + " bytes";
    else if (rc == CURLE_OPERATION_TIMEDOUT && reply.code == 0 && connectTimeoutMs_ > 0 &&
             errorBuffer[0] && std::strstr(errorBuffer, "onnect"))
        error_ = connectFailure(curl, request.url, ETIMEDOUT);
    else if (rc == CURLE_COULDNT_CONNECT)
        error_ = connectFailure(curl, request.url, 0);
    else
        error_ = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    return false;
}

std::string CurlSession::urlEncode(const std::string &text)
{
    // A null handle is accepted here. Example: "a&b c" becomes "a%26b%20c".
    char *escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) throw std::bad_alloc();
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

std::string CurlSession::urlOrigin(const std::string &url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) throw std::bad_alloc();
    // Unparsable input gives an empty result rather than an exception; only an allocation failure
    // throws.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::string();
    std::string parts[3];
    const CURLUPart names[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    for (int i = 0; i < 3; ++i) {
        char *part = nullptr;
        // Any missing part, such as a URL without a host, gives an empty result.
        // CURLU_DEFAULT_PORT fills in 443 for https and 80 for http when no port is given.
        if (curl_url_get(parsed.get(), names[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK || !part) return std::string();
        parts[i] = part;
        curl_free(part);
    }
    for (int i = 0; i < 2; ++i)
        std::transform(parts[i].begin(), parts[i].end(), parts[i].begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
    if (parts[0] != "http" && parts[0] != "https") return std::string();
    return parts[0] + "://" + parts[1] + ":" + parts[2];
}

std::int64_t SizeReply(int code, const std::string &reply)
{
    // The digits start at index 4, right after "213 ".
    if (code != 213 || reply.size() < 5) return -1;
    std::int64_t size = 0;
    std::size_t i = 4;
    for (; i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])); ++i) {
        // Stops before size * 10 + 9 could overflow int64, and returns -1 instead.
        if (size > (INT64_MAX - 9) / 10) return -1;
        size = size * 10 + (reply[i] - '0');
    }
    // Example: "213 1048576" gives 1048576; "213 12x", "213 " and "213 12 bytes" give -1, since at
    // least one digit must follow and only a blank or the end may come after the digits.
    return i == 4 || (i < reply.size() && reply[i] != ' ') ? -1 : size;
}

FileUpload::~FileUpload()
{
    if (file_) std::fclose(file_);
}

bool FileUpload::open(const std::string &path, const FileIdentity *expected)
{
    path_ = path;
    // Opening is delegated to rtl::OpenRegularFile, which returns a descriptor below 0 together
    // with an error number and optional text when it refuses or fails.
    const rtl::RegularFile opened = rtl::OpenRegularFile(path);
    if (opened.fd < 0) {
        openError_ = opened.error;
        openWhy_ = opened.why;
        return false;
    }
    const int fd = opened.fd;
    const struct stat &st = opened.st;
    // The device, inode and size are compared with what the caller expects. A file swapped in
    // under the same path, or one whose size changed, gives EINVAL.
    if (expected && FileIdentity::Of(st) != *expected) {
        openError_ = EINVAL;
        openWhy_ = "it is not the file that was written";
    }
    // fdopen is only tried when no error has been set so far. Once it succeeds, the descriptor
    // belongs to file_ and is closed with it in the destructor.
    if (openError_ == 0) file_ = ::fdopen(fd, "rb");
    if (!file_) {
        // errno is only used when nothing earlier set an error, so a mismatch keeps its own text.
        // The descriptor is closed here because no FILE owns it.
        if (openError_ == 0) openError_ = errno;
        ::close(fd);
        return false;
    }
    // The size comes from the same stat as the identity check, so the upload size matches the file
    // that was checked.
    size_ = static_cast<std::int64_t>(st.st_size);
    return true;
}

void FileUpload::attach(CurlRequest &request)
{
    request.uploadSize = size_;
    // sent_ restarts at 0, but the FILE position is not rewound. A second attach after a transfer
    // would therefore read on from where the first stopped.
    sent_ = 0;
    // Exactly the size found at the open: a file that grows or shrinks meanwhile fails.
    request.upload = [this](char *buffer, std::size_t size) -> std::size_t {
        const auto left = static_cast<std::size_t>(size_ - sent_);
        // No more than the bytes left from the opened size are read. Once sent_ reaches size_,
        // left is 0 and the source reports the end with 0.
        std::size_t n = std::fread(buffer, 1, std::min(size, left), file_);
        if (n == 0 && std::ferror(file_)) {
            readError_ = errno;
            return CurlSession::kAbort;
        }
        // Example: a file opened at 100 bytes that hits end of file after 60 has left = 40 and n =
        // 0, so the transfer is aborted with EIO.
        if (n == 0 && left > 0) {
            readError_ = EIO;
            readWhy_ = "it became shorter while it was sent";
            return CurlSession::kAbort;
        }
        sent_ += static_cast<std::int64_t>(n);
        return n;
    };
}

std::string FileUpload::error() const
{
    // An open error is reported before a read error; openWhy_ or readWhy_, when set, replaces the
    // system's text for the error number.
    if (openError_)
        return "unable to open '" + path_ + "' for reading: " + (openWhy_.empty() ? std::strerror(openError_) : openWhy_);
    if (readError_) return "unable to read '" + path_ + "': " + (readWhy_.empty() ? std::strerror(readError_) : readWhy_);
    return std::string();
}

} // namespace net
