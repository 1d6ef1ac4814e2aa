#include "indy/IdHTTPServer.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

// The library's own pool starts its threads inside the listening thread, where a failed
// start ends the process. These workers start on activation, where a failure is the
// caller's exception; serving a connection then never starts a thread.
class Workers : public httplib::TaskQueue {
public:
    explicit Workers(std::size_t count)
    {
        try {
            while (threads_.size() < count) threads_.emplace_back([this] { work(); });
        } catch (const std::exception &e) {
            shutdown();
            throw EIdSocketError(std::string("unable to start the server's threads: ") + e.what());
        }
    }
    ~Workers() override { shutdown(); }

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
        }
        ready_.notify_one();
    }

    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool stopping_ = false;
};

// A browser opens a few connections at once; the redirect needs one.
constexpr std::size_t kWorkers = 4;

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
    // Handed to the server when it starts listening, which then owns it. The server asks for
    // it after it counts itself running and before its first accept: from then on stop()
    // closes the listening socket and so wakes the accept. A stop before that point does
    // nothing and would leave the thread blocked in accept for ever, so activation returns
    // only once the thread has got there.
    auto workers = std::make_shared<std::unique_ptr<Workers>>(std::make_unique<Workers>(kWorkers));
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> listening = running->get_future();
    server->new_task_queue = [workers, running]() -> httplib::TaskQueue * {
        running->set_value();
        return workers->release();
    };
    httplib::Server *raw = server.get();
    try {
        impl_->listener = std::thread([raw] { raw->listen_after_bind(); });
    } catch (const std::exception &e) {
        throw EIdSocketError(std::string("unable to start the listening thread: ") + e.what());
    }
    listening.wait();
    impl_->port = port;
    impl_->server = std::move(server);
}

} // namespace indy
