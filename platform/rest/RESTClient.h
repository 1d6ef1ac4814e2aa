// REST client components: a client that holds the base address and the connection, and a
// request with a method, parameters (query, header, URL segment) and a body from a stream or
// a text. The body stream is read in bounded pieces while the request runs, so a body of any
// size moves with flat memory. HTTPS peers are verified against the system store plus the
// "Fichero CA" file (net::SetCAFile).
#pragma once

#include "rtl/Classes.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"

#include <memory>
#include <string>
#include <vector>

namespace net {
class CurlSession;
}

namespace rest {

// The request could not be run (no client, connection, TLS, time-out, reading the body).
// An error status from the peer is no exception: it is in the response.
class ERESTException : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

enum TRESTRequestMethod { rmPOST, rmPUT, rmGET, rmDELETE, rmPATCH };

enum TRESTRequestParameterKind {
    pkGETorPOST,   // query parameter (GET, DELETE) or form field (POST, PUT, PATCH without body)
    pkURLSEGMENT,  // replaces "{name}" in the resource
    pkHTTPHEADER,  // a request header
    pkQUERY,       // always a query parameter
};

struct TRESTRequestParameter {
    std::string Name;
    std::string Value;
    TRESTRequestParameterKind Kind = pkGETorPOST;
};

class TRESTRequestParameterList {
public:
    void Clear() { items_.clear(); }
    int Count() const { return static_cast<int>(items_.size()); }
    const TRESTRequestParameter &operator[](int index) const { return items_.at(index); }
    // Adds, or replaces the value of the parameter of the same name and kind.
    void AddItem(const std::string &name, const std::string &value,
                 TRESTRequestParameterKind kind = pkGETorPOST);
    void AddHeader(const std::string &name, const std::string &value) { AddItem(name, value, pkHTTPHEADER); }

private:
    std::vector<TRESTRequestParameter> items_;
};

class TRESTClient : public rtl::TComponent {
public:
    explicit TRESTClient(rtl::TComponent *owner = nullptr);
    explicit TRESTClient(const std::string &baseURL);
    ~TRESTClient() override;
    std::string ClassName() const override { return "TRESTClient"; }

    // Scheme, host and path; may carry a query. The request's resource is appended to it.
    std::string BaseURL;
    int ConnectTimeout = 30000; // ms
    int ReadTimeout = 60000;    // ms without a byte moving; 0: never

    net::CurlSession &Session();

private:
    std::unique_ptr<net::CurlSession> session_;
};

class TRESTResponse {
public:
    int StatusCode = 0;
    std::string StatusText;
    std::string ContentType;
    std::string Content; // the reply body
    std::string FullRequestURI;
    void Clear() { *this = TRESTResponse(); }
};

class TRESTRequest : public rtl::TComponent {
public:
    explicit TRESTRequest(rtl::TComponent *owner = nullptr);
    ~TRESTRequest() override;
    std::string ClassName() const override { return "TRESTRequest"; }

    TRESTClient *Client = nullptr; // not owned
    TRESTRequestMethod Method = rmGET;
    std::string Resource;
    TRESTRequestParameterList Params;
    TRESTResponse *Response; // owned; filled by Execute

    // Removes the body (the stream is not freed: it belongs to the caller).
    void ClearBody();
    // The stream is the body from its current position to its end. It is read while Execute
    // runs: it stays the caller's and must live until then.
    void AddBody(rtl::TStream *body, const std::string &contentType);
    void AddBody(const std::string &body, const std::string &contentType);

    // The full address: the client's base address, the resource with its URL segments, and
    // the query parameters (URL-encoded).
    std::string GetFullRequestURL() const;
    // Runs the request on the client's connection and fills Response. Raises ERESTException
    // when it could not be run; an error status is left in Response.
    void Execute();

private:
    bool sendsForm() const;

    rtl::TStream *bodyStream_ = nullptr;
    std::string bodyText_;
    bool hasBody_ = false;
    std::string bodyContentType_;
};

// "POST", "PUT", "GET", "DELETE", "PATCH".
std::string RESTRequestMethodToString(TRESTRequestMethod method);

} // namespace rest
