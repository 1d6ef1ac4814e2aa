/*
 * TRESTRequest builds a net::HttpRequest from its client's base address, its resource, its
 * parameters and its body, runs it on the client's shared CurlSession, and copies the reply into
 * the Response it owns. Each parameter kind has one place: URL segments are substituted into the
 * resource, query parameters are appended to the address, header parameters become headers, and
 * GET/POST parameters go into the query string or a form body as sendsForm decides. Transport
 * failures and body-read errors raise ERESTException, while an HTTP error status only fills
 * Response.
 */
#include "rest/RESTClient.h"

#include "indy/CurlSession.h"

namespace rest {

void TRESTRequestParameterList::AddItem(const std::string &name, const std::string &value,
                                        TRESTRequestParameterKind kind)
{
    // A parameter with the same name but another kind is kept as a separate entry.
    for (auto &item : items_)
        if (item.Name == name && item.Kind == kind) {
            item.Value = value;
            return;
        }
    items_.push_back({name, value, kind});
}

TRESTClient::TRESTClient(rtl::TComponent *owner) : rtl::TComponent(owner) {}
TRESTClient::TRESTClient(const std::string &baseURL) : rtl::TComponent(nullptr), BaseURL(baseURL) {}
TRESTClient::~TRESTClient() = default;

net::CurlSession &TRESTClient::Session()
{
    // Created on first use and reused by every request of this client until the client is
    // destroyed.
    if (!session_) session_ = std::make_unique<net::CurlSession>();
    return *session_;
}

TRESTRequest::TRESTRequest(rtl::TComponent *owner) : rtl::TComponent(owner), Response(new TRESTResponse) {}
TRESTRequest::~TRESTRequest() { delete Response; }

void TRESTRequest::ClearBody()
{
    bodyStream_ = nullptr;
    bodyText_.clear();
    hasBody_ = false;
    bodyContentType_.clear();
}

void TRESTRequest::AddBody(rtl::TStream *body, const std::string &contentType)
{
    // Clearing first ensures a stream body and a text body are never both set.
    ClearBody();
    bodyStream_ = body;
    hasBody_ = true;
    bodyContentType_ = contentType;
}

void TRESTRequest::AddBody(const std::string &body, const std::string &contentType)
{
    ClearBody();
    bodyText_ = body;
    hasBody_ = true;
    bodyContentType_ = contentType;
}

bool TRESTRequest::sendsForm() const
{
    // GET/POST parameters form the body only for POST, PUT or PATCH without an explicit body;
    // otherwise they join the query string.
    return !hasBody_ && (Method == rmPOST || Method == rmPUT || Method == rmPATCH);
}

std::string TRESTRequest::GetFullRequestURL() const
{
    std::string resource = Resource;
    for (int i = 0; i < Params.Count(); ++i) {
        const auto &p = Params[i];
        if (p.Kind != pkURLSEGMENT) continue;
        const std::string token = "{" + p.Name + "}";
        // Every occurrence is replaced, and the search resumes after the inserted value, so a
        // value containing the token is not substituted again; e.g. "users/{id}" with id 7 gives
        // "users/7".
        for (auto at = resource.find(token); at != std::string::npos; at = resource.find(token, at)) {
            const std::string value = net::CurlSession::urlEncode(p.Value);
            resource.replace(at, token.size(), value);
            at += value.size();
        }
    }
    std::string url = Client ? Client->BaseURL : std::string();
    if (!resource.empty()) {
        std::string query;
        const auto q = url.find('?');
        if (q != std::string::npos) {
            query = url.substr(q);
            url.erase(q);
        }
        // These two lines leave exactly one slash at the join; "api/" with "/items" gives
        // "api/items".
        if (!url.empty() && url.back() != '/' && resource.front() != '/') url += '/';
        if (!url.empty() && url.back() == '/' && resource.front() == '/') url.pop_back();
        url += resource + query;
    }
    for (int i = 0; i < Params.Count(); ++i) {
        const auto &p = Params[i];
        if (p.Kind == pkQUERY || (p.Kind == pkGETorPOST && !sendsForm())) {
            // '?' or '&' depends on whether the address already has a query, which covers one
            // carried by the base address.
            url += url.find('?') == std::string::npos ? '?' : '&';
            url += net::CurlSession::urlEncode(p.Name) + "=" + net::CurlSession::urlEncode(p.Value);
        }
    }
    return url;
}

void TRESTRequest::Execute()
{
    if (!Client) throw ERESTException("the REST request " + Name + " has no client");
    net::HttpRequest request;
    request.method = RESTRequestMethodToString(Method);
    request.url = GetFullRequestURL();
    request.stallTimeoutMs = Client->ReadTimeout;
    for (int i = 0; i < Params.Count(); ++i)
        if (Params[i].Kind == pkHTTPHEADER) request.headers.push_back(Params[i].Name + ": " + Params[i].Value);

    std::string readError;
    if (hasBody_) {
        if (!bodyContentType_.empty()) request.headers.push_back("Content-Type: " + bodyContentType_);
        if (bodyStream_) {
            rtl::TStream *stream = bodyStream_;
            const std::int64_t size = stream->Size();
            // The bytes from the current position to the end; e.g. size 1000 at position 200 gives
            // 800. A negative size gives -1, meaning the length is unknown.
            request.uploadSize = size >= 0 ? size - stream->Position() : -1;
            // readError is captured by reference; this holds because performHttp runs the transfer
            // inside this call.
            request.upload = [stream, &readError](char *buffer, std::size_t count) -> std::size_t {
                // No exception may cross libcurl: a failed read aborts the transfer.
                try {
                    return static_cast<std::size_t>(stream->Read(buffer, static_cast<std::int64_t>(count)));
                } catch (const std::exception &e) {
                    readError = e.what();
                    return net::CurlSession::kAbort;
                }
            };
        } else {
            request.body = bodyText_;
        }
    } else if (sendsForm()) {
        std::string form;
        for (int i = 0; i < Params.Count(); ++i) {
            const auto &p = Params[i];
            if (p.Kind != pkGETorPOST) continue;
            if (!form.empty()) form += '&';
            form += net::CurlSession::urlEncode(p.Name) + "=" + net::CurlSession::urlEncode(p.Value);
        }
        request.body = form;
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }

    // Clearing before the transfer means a run that throws leaves only FullRequestURI set.
    Response->Clear();
    Response->FullRequestURI = request.url;
    net::CurlSession &session = Client->Session();
    session.setConnectTimeoutMs(Client->ConnectTimeout);
    net::HttpReply reply;
    const bool ok = session.performHttp(request, reply);
    // The stream's own error is checked first, so it is reported instead of the session's text
    // about the aborted transfer.
    if (!readError.empty()) throw ERESTException(readError);
    if (!ok) throw ERESTException(session.errorText());
    Response->StatusCode = reply.code;
    Response->StatusText = reply.statusLine;
    Response->ContentType = reply.contentType;
    Response->Content = std::move(reply.body);
}

std::string RESTRequestMethodToString(TRESTRequestMethod method)
{
    switch (method) {
    case rmPOST: return "POST";
    case rmPUT: return "PUT";
    case rmGET: return "GET";
    case rmDELETE: return "DELETE";
    case rmPATCH: return "PATCH";
    }
    // A value outside the enumeration falls back to GET.
    return "GET";
}

} // namespace rest
