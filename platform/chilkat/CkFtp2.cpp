/*
 * Wraps FTP over a net::CurlSession. The setters only store settings, and Connect builds a session
 * from them. Connect logs in by performing a request on the server's root URL, and keeps the
 * session only if that succeeds. Each operation first clears lastError_ and reports a failure
 * through fail, which records the text and returns false, so a success leaves lastErrorText empty.
 * PutFile, GetSizeByName and DeleteRemoteFile need a session from an earlier Connect. SIZE and
 * DELE go out as commands on the root URL, and the session's last reply is read afterwards.
 */
#include "chilkat/CkFtp2.h"

#include "indy/CurlSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace chilkat {
CkFtp2::CkFtp2() = default;
CkFtp2::~CkFtp2() = default;

bool CkFtp2::fail(const std::string &text)
{
    lastError_ = text;
    return false;
}

// Only implicit TLS changes the scheme to "ftps"; explicit TLS keeps "ftp" and is arranged through
// the session's TLS mode set in Connect.
std::string CkFtp2::url(const std::string &remotePath) const
{
    return net::CurlSession::makeUrl(ssl_ ? "ftps" : "ftp", hostname_, port_, remotePath);
}

bool CkFtp2::Connect()
{
    lastError_.clear();
    // The old session is dropped before the new one is tried, so a failed Connect leaves the
    // object disconnected.
    session_.reset();
    auto session = std::make_unique<net::CurlSession>();
    session->setLogin(username_, password_);
    // Seconds become milliseconds, so 30 gives 30000; a zero or negative setting passes 0.
    session->setConnectTimeoutMs(connectTimeout_ > 0 ? connectTimeout_ * 1000L : 0L);
    // ssl_ is tested first, so with both flags set the mode is Implicit.
    session->setTls(ssl_ ? net::TlsMode::Implicit : authTls_ ? net::TlsMode::Explicit : net::TlsMode::None);
    // libcurl 7.88 cannot run an active data connection under TLS; passive is the default.
    session->setFtpActive(!passive_);

    net::CurlRequest login;
    login.url = url(std::string());
    if (!session->perform(login)) return fail(session->errorText());
    session_ = std::move(session);
    return true;
}

bool CkFtp2::PutFile(const std::string &localPath, const std::string &remotePath, const net::FileIdentity *expected)
{
    lastError_.clear();
    if (!session_) return fail("PutFile: not connected to an FTP server");
    net::FileUpload source;
    if (!source.open(localPath, expected)) return fail(source.error());
    net::CurlRequest request;
    request.url = url(remotePath);
    request.transfer = true;
    source.attach(request);
    if (session_->perform(request)) return true;
    // When reading the local file failed, the upload's own error text is reported instead of the
    // session's.
    if (source.readFailed()) return fail(source.error());
    return fail(session_->errorText());
}

std::int64_t CkFtp2::GetSizeByName(const std::string &remotePath)
{
    lastError_.clear();
    if (!session_) {
        fail("GetSizeByName: not connected to an FTP server");
        return -1;
    }
    net::CurlRequest request;
    request.url = url(std::string());
    request.commands.push_back("*SIZE " + remotePath);
    if (!session_->perform(request)) {
        fail(session_->errorText());
        return -1;
    }
    const std::int64_t size = net::SizeReply(session_->lastReplyCode(), session_->lastReply());
    // A negative size means the reply gave no size; the server's reply text becomes the error and
    // -1 is returned.
    if (size < 0) fail(session_->lastReply());
    return size;
}

bool CkFtp2::DeleteRemoteFile(const std::string &remotePath)
{
    lastError_.clear();
    if (!session_) return fail("DeleteRemoteFile: not connected to an FTP server");
    net::CurlRequest request;
    request.url = url(std::string());
    // Judged here, so that a refusal keeps the connection (the library would drop it).
    request.commands.push_back("*DELE " + remotePath);
    if (!session_->perform(request)) return fail(session_->errorText());
    int code = session_->lastReplyCode();
    // Only 2xx replies count as deleted; for example, a 550 fails with the server's reply text.
    if (code < 200 || code > 299) return fail(session_->lastReply());
    return true;
}

bool CkFtp2::Disconnect()
{
    lastError_.clear();
    session_.reset(); // sends QUIT
    return true;
}

} // namespace chilkat
