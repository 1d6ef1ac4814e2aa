// A small HTTP server in the shape of Indy's TIdHTTPServer, on cpp-httplib: GET requests go
// to OnCommandGet on one of the server's connection threads, which fills the response.
// The server binds one address, the loopback address unless told otherwise.
#pragma once

#include "indy/IdExceptions.h"
#include "rtl/Classes.h"
#include "rtl/Streams.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

#include <functional>
#include <memory>
#include <string>

namespace indy {

// One connection of the server (nothing of it is used here but its identity).
class TIdContext {};

class TIdHTTPRequestInfo {
public:
    std::string Document;    // the path of the address, percent-decoded ("/", "/estilo.css")
    std::string QueryParams; // the query as sent
    rtl::TStringList Params; // the query's parameters, decoded, one "name=value" per line
    std::string RemoteIP;
};

class TIdHTTPResponseInfo {
public:
    int ResponseNo = 200;
    // Empty: chosen by the server from the document's extension (text/html otherwise).
    std::string ContentType;
    std::string CharSet;
    std::string ContentText;
    // Content that is a file or another stream; when set it is sent instead of ContentText.
    std::unique_ptr<rtl::TStream> ContentStream;
};

class TIdHTTPServer : public rtl::TComponent {
public:
    using TIdHTTPCommandEvent =
        std::function<void(TIdContext *AContext, TIdHTTPRequestInfo &ARequestInfo, TIdHTTPResponseInfo &AResponseInfo)>;

    explicit TIdHTTPServer(rtl::TComponent *owner = nullptr);
    ~TIdHTTPServer() override; // stops listening and waits for running requests
    std::string ClassName() const override { return "TIdHTTPServer"; }

    // The port to listen on; 0 takes a free one (see BoundPort).
    int DefaultPort = 80;
    std::string BindAddress = "127.0.0.1";
    TIdHTTPCommandEvent OnCommandGet;

    bool Active() const;
    // Listening starts before SetActive(true) returns; raises EIdSocketError when the address
    // cannot be bound. SetActive(false) returns once no request is running.
    void SetActive(bool value);
    // The port listened on while active.
    int BoundPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace indy
