/*
 * Sends GET and form POST requests through one net::CurlSession that is created on first use and
 * kept for later calls. exchange builds each request from Request, records the reply's code and
 * status line, and loops to follow redirects itself, so the method, body and origin check apply at
 * every hop. Error statuses become EIdHTTPProtocolException and transport failures
 * EIdHTTPException.
 */
#include "indy/IdHTTP.h"

#include "indy/CurlSession.h"

#include <vector>

namespace indy {
namespace {

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// "Name: value" lines of CustomHeaders.
void addCustomHeaders(const std::string &text, std::vector<std::string> &headers)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Lines may end in LF or CR LF; the CR is dropped and blank lines are skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) headers.push_back(line);
        start = end + 1;
    }
}

std::string withoutQuery(const std::string &url) { return url.substr(0, url.find('?')); }

std::string refusedRedirect(const std::string &from, const std::string &to)
{
    const bool fromHttps = net::CurlSession::urlOrigin(from).starts_with("https://");
    const bool toHttps = net::CurlSession::urlOrigin(to).starts_with("https://");
    // A switch from HTTPS to HTTP is named as such; any other mismatch of origin is reported as
    // another host.
    return "the redirect from " + withoutQuery(from) + " to " + withoutQuery(to) + " was not followed: " +
           (fromHttps && !toHttps ? "it leaves HTTPS" : "it leads to another host");
}

} // namespace

EIdHTTPProtocolException::EIdHTTPProtocolException(const std::string &message, int errorCode,
                                                   const std::string &errorMessage)
    : EIdHTTPException(message), ErrorCode(errorCode), ErrorMessage(errorMessage)
{
}

TIdHTTP::TIdHTTP(rtl::TComponent *owner) : rtl::TComponent(owner) {}
TIdHTTP::~TIdHTTP() = default;

std::string TIdHTTP::Post(const std::string &url, const rtl::TStringList &fields)
{
    return exchange("POST", url, EncodeForm(fields));
}

std::string TIdHTTP::Get(const std::string &url) { return exchange("GET", url, std::string()); }

std::string TIdHTTP::EncodeForm(const rtl::TStringList &fields)
{
    std::string form;
    for (int i = 0; i < fields.Count(); ++i) {
        const std::string &line = fields[i];
        // Only the first '=' splits, so "a=b=c" sends name a with value "b=c".
        const auto eq = line.find('=');
        const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (!form.empty()) form += '&';
        form += net::CurlSession::urlEncode(name) + "=" + net::CurlSession::urlEncode(value);
    }
    return form;
}

std::string TIdHTTP::exchange(std::string method, std::string url, const std::string &body)
{
    // ConnectTimeout is applied on every call, so a change between calls takes effect.
    if (!session_) session_ = std::make_unique<net::CurlSession>();
    session_->setConnectTimeoutMs(ConnectTimeout);
    bool sendBody = method != "GET";
    int redirects = 0;
    // Every redirect target is compared with the origin of the first address, not with the
    // previous hop.
    const std::string origin = net::CurlSession::urlOrigin(url);
    for (;;) {
        net::HttpRequest request;
        request.method = method;
        request.url = url;
        request.stallTimeoutMs = ReadTimeout;
        if (sendBody) {
            request.body = body;
            if (!Request.ContentType.empty()) request.headers.push_back("Content-Type: " + Request.ContentType);
        }
        if (!Request.Accept.empty()) request.headers.push_back("Accept: " + Request.Accept);
        addCustomHeaders(Request.CustomHeaders, request.headers);

        net::HttpReply reply;
        // Cleared before the request so that a transport failure leaves 0 and an empty status
        // line, not the previous reply's.
        responseCode_ = 0;
        responseText_.clear();
        if (!session_->performHttp(request, reply)) throw EIdHTTPException(session_->errorText());
        responseCode_ = reply.code;
        responseText_ = reply.statusLine;

        if (HandleRedirects && isRedirect(reply.code) && !reply.location.empty()) {
            // With RedirectMaximum 15, the sixteenth redirect raises before it is followed.
            if (++redirects > RedirectMaximum)
                throw EIdHTTPException("more than " + std::to_string(RedirectMaximum) + " redirects from " +
                                       url.substr(0, url.find('?')));
            std::string dest = reply.location;
            // RFC 9110 15.4: 307 and 308 repeat the request; the others continue with GET.
            std::string nextMethod = reply.code == 307 || reply.code == 308 || method == "HEAD" ? method : "GET";
            bool handled = true;
            // The handler may rewrite dest and nextMethod, or clear handled; in that case the 3xx
            // reply falls through, is below 400, and its body is returned.
            if (OnRedirect) OnRedirect(this, dest, redirects, handled, nextMethod);
            if (handled) {
                // The form and the headers carry the client's secrets: they go to the
                // address first asked and nowhere else.
                if (net::CurlSession::urlOrigin(dest) != origin) throw EIdHTTPException(refusedRedirect(url, dest));
                // Once switched to GET, the body is never sent again, even if a later 307 or 308
                // repeats the method.
                if (nextMethod == "GET") sendBody = false;
                method = nextMethod;
                url = dest;
                continue;
            }
        }
        if (reply.code >= 400) throw EIdHTTPProtocolException(reply.statusLine, reply.code, reply.body);
        return reply.body;
    }
}

} // namespace indy
