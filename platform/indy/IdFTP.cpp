/*
 * Drives an FTP session through a net::CurlSession kept open between calls: Connect builds the
 * session and logs in, and each later call builds one request against it and reads the reply code
 * and text the session keeps. Failures become EIdFTPException carrying the last reply. connected_
 * gates the operations, while session_ alone decides what Disconnect and the reply getters see.
 */
#include "indy/IdFTP.h"

#include "indy/CurlSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace indy {
EIdFTPException::EIdFTPException(const std::string &message, int replyCode, const std::string &lastReply)
    : rtl::Exception(message), ReplyCode(replyCode), LastReply(lastReply)
{
}

TIdFTP::TIdFTP(rtl::TComponent *owner) : rtl::TComponent(owner) {}

TIdFTP::~TIdFTP()
{
    // Destruction closes the connection whatever state it is in; nothing to report.
    session_.reset();
}

std::string TIdFTP::baseUrl() const { return net::CurlSession::makeUrl("ftp", host_, port_); }

void TIdFTP::raiseFailure() const
{
    throw EIdFTPException(session_->errorText(), session_->lastReplyCode(), session_->lastReply());
}

void TIdFTP::requireConnected(const char *operation) const
{
    if (!connected_)
        throw EIdFTPException(std::string(operation) + ": not connected to an FTP server", 0, std::string());
}

void TIdFTP::Connect()
{
    if (connected_) throw EIdFTPException("already connected to " + host_, 0, std::string());
    auto session = std::make_unique<net::CurlSession>();
    session->setLogin(Username, Password);
    session->setConnectTimeoutMs(ConnectTimeout);
    session->setFtpActive(!Passive);
    // host_ and port_ are stored before the login request because baseUrl reads them.
    host_ = Host;
    port_ = Port;
    session_ = std::move(session);

    // A request without transfer: connect, log in, and nothing else.
    net::CurlRequest login;
    login.url = baseUrl();
    if (!session_->perform(login)) {
        // The exception is built first because it reads the session, which is then dropped so that
        // Connected stays false and a later Connect may try again.
        EIdFTPException failure(session_->errorText(), session_->lastReplyCode(), session_->lastReply());
        session_.reset();
        throw failure;
    }
    connected_ = true;
}

void TIdFTP::Disconnect()
{
    if (!session_) return;
    connected_ = false;
    session_.reset(); // sends QUIT
}

int TIdFTP::SendCmd(const std::string &command, int expectedReply)
{
    requireConnected(command.c_str());
    net::CurlRequest request;
    request.url = baseUrl();
    // "*": the library goes on whatever the reply; the caller judges it here.
    request.commands.push_back("*" + command);
    if (!session_->perform(request)) raiseFailure();
    int code = session_->lastReplyCode();
    // With expectedReply 250, a 550 reply raises with code 550 and the reply as message; -1 skips
    // the check and returns whatever came.
    if (expectedReply != -1 && code != expectedReply)
        throw EIdFTPException(session_->lastReply(), code, session_->lastReply());
    return code;
}

void TIdFTP::Put(const std::string &sourceFile, const std::string &destFile, const net::FileIdentity *expected)
{
    requireConnected("Put");
    net::FileUpload source;
    if (!source.open(sourceFile, expected)) throw EIdFTPException(source.error(), 0, std::string());
    net::CurlRequest request;
    request.url = net::CurlSession::makeUrl("ftp", host_, port_, destFile);
    request.transfer = true;
    source.attach(request);
    if (!session_->perform(request)) {
        // A failure while reading the local file is reported with the file's own error rather than
        // the session's transport account.
        if (source.readFailed())
            throw EIdFTPException(source.error(), session_->lastReplyCode(), session_->lastReply());
        raiseFailure();
    }
}

std::int64_t TIdFTP::Size(const std::string &fileName)
{
    requireConnected("Size");
    net::CurlRequest request;
    request.url = baseUrl();
    request.commands.push_back("*SIZE " + fileName);
    if (!session_->perform(request)) raiseFailure();
    return net::SizeReply(session_->lastReplyCode(), session_->lastReply());
}

void TIdFTP::Delete(const std::string &fileName)
{
    requireConnected("Delete");
    net::CurlRequest request;
    request.url = baseUrl();
    // Judged here rather than by the library, which would drop the connection on a refusal;
    // the client stays connected after a refused deletion.
    request.commands.push_back("*DELE " + fileName);
    if (!session_->perform(request)) raiseFailure();
    int code = session_->lastReplyCode();
    // Any 2xx counts as success; a 550, for example, raises with the server's reply text.
    if (code < 200 || code > 299) throw EIdFTPException(session_->lastReply(), code, session_->lastReply());
}

// Before the first Connect, or after Disconnect, there is no session, so 0 and an empty reply are
// returned.
int TIdFTP::LastReplyCode() const { return session_ ? session_->lastReplyCode() : 0; }

std::string TIdFTP::LastReply() const { return session_ ? session_->lastReply() : std::string(); }

} // namespace indy
