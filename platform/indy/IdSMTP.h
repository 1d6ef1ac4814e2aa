// Mail components: the message, its TLS handler settings and the SMTP client, over the shared
// libcurl session (SMTP with STARTTLS).
#pragma once

#include "rtl/Classes.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace net {
class CurlSession;
}

namespace indy {

// Every failure of the client: the server's refusal when it refused ("535 5.7.8
// Authentication credentials invalid"), else the account of the failure.
class EIdSMTPException : public rtl::Exception {
public:
    EIdSMTPException(const std::string &message, int replyCode = 0) : rtl::Exception(message), ReplyCode(replyCode) {}
    int ReplyCode; // the server's last reply code; 0 when it sent none
};

// Protocol versions, in the order whose ordinals the job table stores.
enum TIdSSLVersion { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2 };

enum TIdUseTLS { utNoTLSSupport, utUseImplicitTLS, utUseRequireTLS, utUseExplicitTLS };

struct TIdSSLOptions {
    // The protocol method; sslvSSLv23 means "any of SSLVersions, the highest both sides share".
    TIdSSLVersion Method = sslvSSLv23;
    std::vector<TIdSSLVersion> SSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2};
    // Sets Method and narrows SSLVersions to it (sslvSSLv23 keeps every version).
    void SetMethod(TIdSSLVersion method);
};

// TLS settings of a connection. Peers are always verified (certificate chain against the
// system store plus the "Fichero CA" file, and host name).
class TIdSSLIOHandlerSocketOpenSSL : public rtl::TComponent {
public:
    explicit TIdSSLIOHandlerSocketOpenSSL(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    std::string ClassName() const override { return "TIdSSLIOHandlerSocketOpenSSL"; }
    TIdSSLOptions SSLOptions;
};

struct TIdEmailAddressItem {
    std::string Name;
    std::string Address;
};

class TIdMessage : public rtl::TComponent {
public:
    explicit TIdMessage(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    std::string ClassName() const override { return "TIdMessage"; }

    rtl::TStringList Body; // UTF-8 lines
    std::vector<TIdEmailAddressItem> Recipients;
    TIdEmailAddressItem From;
    std::string Subject;

    // Body, recipients, sender and subject emptied.
    void Clear();
    // The message as sent (RFC 5322, CR LF line ends): text in UTF-8, quoted-printable when it
    // is not plain ASCII; header texts outside ASCII as RFC 2047 encoded words.
    std::string Compose(std::time_t date) const;
};

class TIdSMTP : public rtl::TComponent {
public:
    explicit TIdSMTP(rtl::TComponent *owner = nullptr);
    ~TIdSMTP() override; // disconnects
    std::string ClassName() const override { return "TIdSMTP"; }

    std::string Host;
    int Port = 25;
    std::string Username;
    std::string Password;
    TIdUseTLS UseTLS = utNoTLSSupport;
    // The TLS settings used with utUseExplicitTLS; not owned.
    TIdSSLIOHandlerSocketOpenSSL *IOHandler = nullptr;
    // Kept for its settings: the client authenticates with whatever the server offers.
    bool ValidateAuthLoginCapability = true;

    // Connects, upgrades the connection (STARTTLS) when UseTLS asks for it, and logs in when
    // a user name is set.
    void Connect();
    bool Connected() const { return connected_; }
    // Sends the message on the connection: sender and every recipient in the envelope.
    void Send(const TIdMessage &message);
    // QUITs and closes; nothing happens when not connected.
    void Disconnect();

private:
    std::string url() const;

    std::unique_ptr<net::CurlSession> session_;
    bool connected_ = false;
};

} // namespace indy
