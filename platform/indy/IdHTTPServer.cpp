#include "indy/IdHTTPServer.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace indy {

namespace {

std::string lowerExtension(const std::string &document)
{
    const std::size_t slash = document.find_last_of('/');
    const std::size_t dot = document.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = document.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// A browser applies a style sheet or runs a script only when its type says so.
std::string contentTypeOf(const std::string &document)
{
    static const std::pair<const char *, const char *> types[] = {
        {"css", "text/css"},   {"js", "text/javascript"}, {"png", "image/png"},     {"gif", "image/gif"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},    {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},
        {"txt", "text/plain"}, {"woff2", "font/woff2"},
    };
    const std::string ext = lowerExtension(document);
    for (const auto &[e, type] : types)
        if (ext == e) return type;
    return "text/html";
}

} // namespace

struct TIdHTTPServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;
};

TIdHTTPServer::TIdHTTPServer(rtl::TComponent *owner) : rtl::TComponent(owner), impl_(std::make_unique<Impl>()) {}

TIdHTTPServer::~TIdHTTPServer() { SetActive(false); }

bool TIdHTTPServer::Active() const { return impl_->server != nullptr; }

int TIdHTTPServer::BoundPort() const { return impl_->server ? impl_->port : 0; }

void TIdHTTPServer::SetActive(bool value)
{
    if (value == Active()) return;
    if (!value) {
        impl_->server->stop();
        // listen_after_bind returns once the worker threads have finished their requests.
        if (impl_->listener.joinable()) impl_->listener.join();
        impl_->server.reset();
        impl_->port = 0;
        return;
    }

    auto server = std::make_unique<httplib::Server>();
    // Not SO_REUSEPORT (the library's default): a second process must not share the port.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
        TIdContext context;
        TIdHTTPRequestInfo request;
        request.Document = req.path;
        request.RemoteIP = req.remote_addr;
        for (const auto &[name, value] : req.params) request.Params.Add(name + "=" + value);
        const std::size_t question = req.target.find('?');
        if (question != std::string::npos) request.QueryParams = req.target.substr(question + 1);
        TIdHTTPResponseInfo response;
        if (OnCommandGet) OnCommandGet(&context, request, response);

        res.status = response.ResponseNo;
        std::string type = response.ContentType.empty() ? contentTypeOf(request.Document) : response.ContentType;
        if (!response.CharSet.empty()) type += "; charset=" + response.CharSet;
        if (response.ContentStream) {
            std::shared_ptr<rtl::TStream> stream(std::move(response.ContentStream));
            const std::int64_t size = stream->Size();
            res.set_content_provider(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), type,
                                     [stream](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                         char buffer[16384];
                                         stream->SetPosition(static_cast<std::int64_t>(offset));
                                         const std::int64_t n = stream->Read(
                                             buffer, static_cast<std::int64_t>(std::min(length, sizeof buffer)));
                                         if (n <= 0) return false;
                                         return sink.write(buffer, static_cast<std::size_t>(n));
                                     });
        } else {
            res.set_content(response.ContentText, type);
        }
    });

    int port = DefaultPort;
    if (DefaultPort == 0) {
        port = server->bind_to_any_port(BindAddress);
        if (port <= 0) throw EIdSocketError("unable to listen on " + BindAddress + ": no free port");
    } else if (!server->bind_to_port(BindAddress, DefaultPort)) {
        throw EIdSocketError("unable to listen on " + BindAddress + ":" + std::to_string(DefaultPort) +
                             ": the address is in use or not available");
    }
    impl_->port = port;
    httplib::Server *raw = server.get();
    impl_->server = std::move(server);
    impl_->listener = std::thread([raw] { raw->listen_after_bind(); });
}

} // namespace indy
