// A local HTTPS cloud provider for tests: the token endpoint of an OAuth 2.0 provider and the
// drive calls of the backup jobs (upload, PATCH rename, DELETE), on 127.0.0.1 at a port of
// the kernel's choice, with a certificate signed by a CA made for it.
//
// Pointing the code at it: the settings "Google URL Cuentas" and "Google URL API" are Url(),
// "Fichero CA" is CAFile() (IniSettings() gives those lines and the registration for an INI
// file); inside a test process, SetGoogleHosts(p.Url(), p.Url(), "localhost") and
// net::SetCAFile(p.CAFile()) do the same.
//
// It behaves as the real provider: the token endpoint checks the client and the grant, the
// drive calls check "Authorization: Bearer <AccessToken>" (401 without it). Every request is
// recorded. Replies queued with Queue() answer the next requests of that endpoint instead
// (errors, redirects), and Delay() holds the replies of an endpoint back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

enum class CloudEndpoint { Token, Upload, Rename, Delete };

struct CloudRequest {
    CloudEndpoint endpoint = CloudEndpoint::Token;
    std::string method;
    std::string path;  // without the query
    std::string query; // the raw query, without "?"
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;  // its first kKeptBody bytes
    std::uint64_t bodySize = 0;
    std::string bodySha256; // hex, of the whole body
    std::map<std::string, std::string> form; // decoded fields of a form body
    bool complete = true;  // the whole body arrived (a dropped upload stores nothing)
    bool bearerOk = false; // the Authorization header carried the provider's access token

    std::string Header(const std::string &lowerCaseName) const;
    static constexpr std::size_t kKeptBody = 64 * 1024;
};

struct CloudReply {
    CloudReply(int status = 200, std::string body = std::string(), std::string contentType = "application/json",
               std::string location = std::string())
        : status(status), body(std::move(body)), contentType(std::move(contentType)), location(std::move(location))
    {
    }
    int status;
    std::string body;
    std::string contentType;
    std::string location; // Location header of a redirect
};

struct CloudFile {
    std::string title;
    std::uint64_t size = 0;
    std::string sha256;
};

class CloudTestProvider {
public:
    // The registration and the tokens the provider accepts and issues.
    std::string ClientId = "123456789012-abcdefghijklmnopqrstuvwxyzabcdef.apps.example.com";
    std::string ClientSecret = "TEST-secret-0123456789abcdefghijklm";
    std::string ApiKey = "TKey0123456789abcdefghijklmnopqrstuvwxy";
    std::string AuthCode = "4/test-authorization-code";
    std::string RefreshToken = "1//test-refresh-token";
    std::string AccessToken = "ya29.test-access-token";
    int ExpiresIn = 3599;
    std::string RedirectURI = "http://localhost:20858";

    CloudTestProvider(); // listening when it returns; certificate files in a folder of its own
    ~CloudTestProvider();
    CloudTestProvider(const CloudTestProvider &) = delete;
    CloudTestProvider &operator=(const CloudTestProvider &) = delete;

    int Port() const { return port_; }
    std::string Url() const; // "https://127.0.0.1:<port>"
    const std::string &CAFile() const { return caFile_; }
    // "Google URL Cuentas=...", "Google URL API=...", "Google Host Redireccion=localhost",
    // the three registration keys and "Fichero CA=..." lines for section "Configuracion".
    std::string IniSettings() const;

    // The next request of the endpoint gets this reply (queued replies are used in order).
    void Queue(CloudEndpoint endpoint, CloudReply reply);
    // Replies of the endpoint wait this long first.
    void Delay(CloudEndpoint endpoint, int milliseconds);
    // A file already on the drive (for deletions).
    void AddFile(const std::string &id, const std::string &title);

    std::vector<CloudRequest> Requests() const;
    std::vector<CloudRequest> Requests(CloudEndpoint endpoint) const;
    std::map<std::string, CloudFile> Files() const;
    void ClearRequests();

private:
    struct Server;
    std::unique_ptr<Server> server_;
    std::string dir_, caFile_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::vector<CloudRequest> requests_;
    std::map<CloudEndpoint, std::vector<CloudReply>> queued_;
    std::map<CloudEndpoint, int> delays_;
    std::map<std::string, CloudFile> files_;
    int nextId_ = 1;

    friend struct CloudHandlers;
};

} // namespace testing_support
