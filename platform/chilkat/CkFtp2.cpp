#include "chilkat/CkFtp2.h"

#include "indy/CurlSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace chilkat {
namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace

CkFtp2::CkFtp2() = default;
CkFtp2::~CkFtp2() = default;

bool CkFtp2::fail(const std::string &text)
{
    lastError_ = text;
    return false;
}

std::string CkFtp2::url(const std::string &remotePath) const
{
    return net::CurlSession::makeUrl(ssl_ ? "ftps" : "ftp", hostname_, port_, remotePath);
}

bool CkFtp2::Connect()
{
    lastError_.clear();
    session_.reset();
    auto session = std::make_unique<net::CurlSession>();
    session->setLogin(username_, password_);
    session->setConnectTimeoutMs(connectTimeout_ > 0 ? connectTimeout_ * 1000L : 0L);
    session->setTls(ssl_ ? net::TlsMode::Implicit : authTls_ ? net::TlsMode::Explicit : net::TlsMode::None);
    // libcurl 7.88 cannot run an active data connection under TLS; passive is the default.
    session->setFtpActive(!passive_);

    net::CurlRequest login;
    login.url = url(std::string());
    if (!session->perform(login)) return fail(session->errorText());
    session_ = std::move(session);
    return true;
}

bool CkFtp2::PutFile(const std::string &localPath, const std::string &remotePath)
{
    lastError_.clear();
    if (!session_) return fail("PutFile: not connected to an FTP server");
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(localPath.c_str(), "rb"));
    struct stat st {};
    if (!in || fstat(fileno(in.get()), &st) != 0)
        return fail("unable to open '" + localPath + "' for reading: " + std::strerror(errno));

    int readError = 0;
    net::CurlRequest request;
    request.url = url(remotePath);
    request.transfer = true;
    request.uploadSize = static_cast<std::int64_t>(st.st_size);
    request.upload = [&](char *buffer, std::size_t size) -> std::size_t {
        std::size_t n = std::fread(buffer, 1, size, in.get());
        if (n == 0 && std::ferror(in.get())) {
            readError = errno;
            return net::CurlSession::kAbort;
        }
        return n;
    };
    if (session_->perform(request)) return true;
    if (readError) return fail("unable to read '" + localPath + "': " + std::strerror(readError));
    return fail(session_->errorText());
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
