// HTTP client component: form POST, redirects with an OnRedirect hook, the last response
// code, and a protocol exception carrying the reply body. HTTPS peers are verified against
// the system store plus the "Fichero CA" file (net::SetCAFile).
#pragma once

#include "rtl/Classes.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

#include <functional>
#include <memory>
#include <string>

namespace net {
class CurlSession;
}

namespace indy {

// A failure to reach the peer or to complete the exchange (connection, TLS, time-out, too
// many redirects); the message is the account of the failure.
class EIdHTTPException : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

// The peer answered with an error status (400 and above). ErrorMessage is the reply body.
class EIdHTTPProtocolException : public EIdHTTPException {
public:
    EIdHTTPProtocolException(const std::string &message, int errorCode, const std::string &errorMessage);
    int ErrorCode;            // the status code
    std::string ErrorMessage; // the reply body
};

// Called before a redirect is followed. dest is the new address (the handler may change
// it), numRedirect the count so far, handled true to follow (false stops and returns the
// 3xx reply), method the method the next request will use.
using TIdHTTPRedirectEvent = std::function<void(rtl::TObject *sender, std::string &dest, int &numRedirect,
                                                bool &handled, std::string &method)>;

// What the next request sends besides its body.
struct TIdHTTPRequest {
    std::string ContentType;
    std::string Accept;
    std::string CustomHeaders; // "Name: value" lines separated by CR LF
};

// Not thread-safe: one thread at a time (each job road has its own client).
class TIdHTTP : public rtl::TComponent {
public:
    explicit TIdHTTP(rtl::TComponent *owner = nullptr);
    ~TIdHTTP() override;
    std::string ClassName() const override { return "TIdHTTP"; }

    TIdHTTPRequest Request;
    // Follow 3xx replies (up to RedirectMaximum). Only to the scheme, host and port of the
    // address first asked: a redirect elsewhere (another host, or from HTTPS to HTTP) fails
    // the request with EIdHTTPException before anything is sent there.
    bool HandleRedirects = false;
    int RedirectMaximum = 15;
    TIdHTTPRedirectEvent OnRedirect;
    int ConnectTimeout = 30000; // ms
    int ReadTimeout = 60000;    // ms without a byte moving; 0: never

    // POSTs the fields as "application/x-www-form-urlencoded" (each name and value
    // URL-encoded; lines without "=" are sent as names with an empty value) and returns the
    // reply body. Raises EIdHTTPProtocolException for a status of 400 and above, and
    // EIdHTTPException when no reply came.
    std::string Post(const std::string &url, const rtl::TStringList &fields);
    // GETs the address and returns the reply body; raises as Post.
    std::string Get(const std::string &url);

    // Status code and status line of the last reply; 0 and empty before the first one.
    int ResponseCode() const { return responseCode_; }
    const std::string &ResponseText() const { return responseText_; }

    // "name=value&..." with every name and value URL-encoded.
    static std::string EncodeForm(const rtl::TStringList &fields);

private:
    std::string exchange(std::string method, std::string url, const std::string &body);

    std::unique_ptr<net::CurlSession> session_;
    int responseCode_ = 0;
    std::string responseText_;
};

} // namespace indy
