/*
 * A local HTTPS server that stands in for the OAuth token endpoint and the Drive v2 upload, rename
 * and delete endpoints. The constructor makes a scratch folder, generates a CA and a loopback
 * server certificate signed by it, writes the CA to ca.pem, registers the handlers and listens on
 * a random loopback port in a background thread. Each request first goes through
 * CloudHandlers::record, then is served from a reply the test queued if one waits, and otherwise
 * by the fake's own rules over files_. Requests, queues, delays, files and the id counter are
 * shared between the server thread and the test thread under mutex_.
 */
#include "support/CloudTestProvider.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Every OpenSSL step in the set-up goes through this, so any failure throws out of the constructor
// with the step named.
void check(bool ok, const char *what)
{
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key makeKey()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context names both issuer and subject so that extensions that refer to either can be built;
// X509_add_ext stores its own copy, which is why the built extension is freed right after.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA certificate when issuer is null (self-signed), else a server certificate for the
// loopback address signed by the issuer.
Cert makeCert(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, long serial)
{
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Version numbers are zero-based, so 2 here makes an X.509 v3 certificate, which the
    // extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from one hour in the past to seven days ahead of the moment the provider is built.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                               -1, 0);
    // Without an issuer the certificate names itself as issuer and is signed with its own key,
    // which makes it the self-signed CA.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!issuer) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        // Covers both the address in Url() and the name localhost, so clients that check the host
        // name accept either.
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    check(X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

void writeCert(const std::string &path, X509 *cert)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "writing the CA file");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// Two lower-case digits per byte, high nibble first; for example byte 0xA5 gives 10 then 5, that
// is "a5".
std::string hex(const unsigned char *data, unsigned size)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// '+' becomes a space and %XX becomes one byte only when two hex digits follow; anything else is
// kept as is, so "a%2Fb+c" gives "a/b c" and "50%" stays "50%".
std::string percentDecode(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Pairs split on '&' and then on the first '='; empty pairs are skipped, a pair without '=' maps
// to "", and a later duplicate key overwrites an earlier one. For example "a=1&&b" gives {a: "1",
// b: ""}; an empty body gives no fields.
std::map<std::string, std::string> parseForm(const std::string &body)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= body.size() && !body.empty()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const auto eq = pair.find('=');
        if (!pair.empty())
            fields[percentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return fields;
}

std::string json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string oauthError(const char *error, const std::string &description)
{
    return json({{"error", error}, {"error_description", QString::fromStdString(description)}});
}

std::string driveError(int code, const std::string &message)
{
    return json({{"error", QJsonObject{{"code", code}, {"message", QString::fromStdString(message)}}}});
}

// The size goes out as a JSON string and the MIME type is always application/zip, whatever was
// uploaded.
std::string fileJson(const std::string &id, const CloudFile &file)
{
    return json({{"kind", "drive#file"},
                 {"id", QString::fromStdString(id)},
                 {"title", QString::fromStdString(file.title)},
                 {"mimeType", "application/zip"},
                 {"fileSize", QString::number(file.size)}});
}

} // namespace

// Keys are stored lower-cased by record, so the caller must pass a lower-case name; a missing
// header gives an empty string.
std::string CloudRequest::Header(const std::string &lowerCaseName) const
{
    auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

struct CloudTestProvider::Server {
    std::unique_ptr<httplib::SSLServer> http;
    std::thread thread;
};

// The request handlers, with access to the provider's state.
struct CloudHandlers {
    // The handlers are owned through a shared pointer captured by the server's route lambdas, so
    // this reference is used only while the server runs.
    CloudTestProvider &p;

    // Reads the whole body (in pieces when a reader is given) and records the request.
    CloudRequest record(CloudEndpoint endpoint, const httplib::Request &req, const httplib::ContentReader *reader)
    {
        // The request is recorded before any reply is chosen, so queued, rejected and malformed
        // requests all show up in Requests().
        CloudRequest r;
        r.endpoint = endpoint;
        r.method = req.method;
        r.path = req.path;
        const auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto &[name, value] : req.headers) {
            std::string lower = name;
            for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[lower] = value;
        }
        EVP_MD_CTX *sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        // Only the first kKeptBody bytes are kept as text, but the size and the SHA-256 cover the
        // whole body; returning true tells the reader to go on.
        auto take = [&](const char *data, size_t size) {
            if (r.body.size() < CloudRequest::kKeptBody)
                r.body.append(data, std::min(size, CloudRequest::kKeptBody - r.body.size()));
            r.bodySize += size;
            EVP_DigestUpdate(sha, data, size);
            return true;
        };
        // For streamed uploads complete takes the reader's result, which is false when the body
        // did not arrive whole.
        if (reader)
            r.complete = (*reader)(take);
        else
            take(req.body.data(), req.body.size());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned digestSize = 0;
        EVP_DigestFinal_ex(sha, digest, &digestSize);
        EVP_MD_CTX_free(sha);
        r.bodySha256 = hex(digest, digestSize);
        // rfind at position 0 is a prefix test, so a content type with a charset parameter is
        // still parsed as a form.
        if (r.Header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0) r.form = parseForm(r.body);
        // An exact string match: any other scheme, spacing or token counts as bad credentials.
        r.bearerOk = r.Header("authorization") == "Bearer " + p.AccessToken;
        std::lock_guard<std::mutex> lock(p.mutex_);
        p.requests_.push_back(r);
        return r;
    }

    // A queued reply of the endpoint, after its delay; false when none is queued.
    bool answerQueued(CloudEndpoint endpoint, httplib::Response &res)
    {
        // Delay and queue are read under the lock, but the sleep happens after it is released, so
        // a slow endpoint does not hold up the others.
        int delay = 0;
        CloudReply reply;
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(p.mutex_);
            delay = p.delays_[endpoint];
            auto &queue = p.queued_[endpoint];
            if (!queue.empty()) {
                reply = queue.front();
                queue.erase(queue.begin());
                queued = true;
            }
        }
        // The delay applies whether or not a reply is queued.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!queued) return false;
        res.status = reply.status;
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        res.set_content(reply.body, reply.contentType);
        return true;
    }

    void reply(httplib::Response &res, int status, const std::string &body)
    {
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json; charset=UTF-8");
    }

    // Client id and secret are checked before the grant type, so wrong credentials give 401 even
    // with an unknown grant. Only the authorization_code grant returns a refresh token; the
    // refresh_token grant returns the access token alone.
    void token(const httplib::Request &req, httplib::Response &res)
    {
        const CloudRequest r = record(CloudEndpoint::Token, req, nullptr);
        if (answerQueued(CloudEndpoint::Token, res)) return;
        // Also reached through the GET route, so a GET is recorded and then refused with 405.
        if (req.method != "POST") return reply(res, 405, oauthError("invalid_request", "Method not allowed"));
        const auto field = [&r](const char *name) {
            auto it = r.form.find(name);
            return it == r.form.end() ? std::string() : it->second;
        };
        if (field("client_id") != p.ClientId || field("client_secret") != p.ClientSecret)
            return reply(res, 401, oauthError("invalid_client", "The OAuth client was not found."));
        const std::string grant = field("grant_type");
        QJsonObject token{{"access_token", QString::fromStdString(p.AccessToken)},
                          {"expires_in", p.ExpiresIn},
                          {"token_type", "Bearer"}};
        if (grant == "authorization_code") {
            if (field("code") != p.AuthCode || field("redirect_uri") != p.RedirectURI)
                return reply(res, 400, oauthError("invalid_grant", "Bad Request"));
            token.insert("refresh_token", QString::fromStdString(p.RefreshToken));
        } else if (grant == "refresh_token") {
            if (field("refresh_token") != p.RefreshToken)
                return reply(res, 400, oauthError("invalid_grant", "Token has been expired or revoked."));
        } else {
            return reply(res, 400, oauthError("unsupported_grant_type", "Invalid grant_type: " + grant));
        }
        reply(res, 200, json(token));
    }

    void upload(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader)
    {
        const CloudRequest r = record(CloudEndpoint::Upload, req, &reader);
        if (answerQueued(CloudEndpoint::Upload, res)) return;
        // Checks run in this order: queued reply, incomplete body (400), then bearer token (401).
        if (!r.complete) return reply(res, 400, driveError(400, "Incomplete upload"));
        if (!r.bearerOk) return reply(res, 401, driveError(401, "Invalid Credentials"));
        std::lock_guard<std::mutex> lock(p.mutex_);
        // Ids run "file" plus a counter shared by all uploads of this provider; the title stays
        // "Untitled" until a rename sets it.
        const std::string id = "file" + std::to_string(p.nextId_++);
        CloudFile file{"Untitled", r.bodySize, r.bodySha256};
        p.files_[id] = file;
        reply(res, 200, fileJson(id, file));
    }

    void rename(const httplib::Request &req, httplib::Response &res)
    {
        const CloudRequest r = record(CloudEndpoint::Rename, req, nullptr);
        if (answerQueued(CloudEndpoint::Rename, res)) return;
        if (!r.bearerOk) return reply(res, 401, driveError(401, "Invalid Credentials"));
        QJsonParseError error{};
        const QJsonDocument body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body), &error);
        if (error.error != QJsonParseError::NoError || !body.isObject())
            return reply(res, 400, driveError(400, "Parse Error"));
        // The id is the regex capture of the route path.
        const std::string id = req.matches[1];
        std::lock_guard<std::mutex> lock(p.mutex_);
        auto it = p.files_.find(id);
        if (it == p.files_.end()) return reply(res, 404, driveError(404, "File not found: " + id));
        // Only the title is taken from the body; a JSON object without it leaves the file as it
        // was and still answers 200.
        if (body.object().contains("title")) it->second.title = body.object().value("title").toString().toStdString();
        reply(res, 200, fileJson(id, it->second));
    }

    void remove(const httplib::Request &req, httplib::Response &res)
    {
        const CloudRequest r = record(CloudEndpoint::Delete, req, nullptr);
        if (answerQueued(CloudEndpoint::Delete, res)) return;
        if (!r.bearerOk) return reply(res, 401, driveError(401, "Invalid Credentials"));
        const std::string id = req.matches[1];
        std::lock_guard<std::mutex> lock(p.mutex_);
        // erase returning zero means no such id; a successful delete answers 204 with no body.
        if (p.files_.erase(id) == 0) return reply(res, 404, driveError(404, "File not found: " + id));
        res.status = 204;
    }
};

CloudTestProvider::CloudTestProvider() : server_(std::make_unique<Server>())
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cloud-provider-XXXXXX";
    // mkdtemp replaces the trailing X's in place, so pattern then holds the folder actually
    // created.
    check(mkdtemp(pattern.data()) != nullptr, "the provider's folder");
    dir_ = pattern;
    caFile_ = dir_ + "/ca.pem";

    Key caKey = makeKey();
    Cert ca = makeCert(caKey.get(), "Cloud test CA", nullptr, nullptr, 1);
    Key serverKey = makeKey();
    Cert serverCert = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);
    writeCert(caFile_, ca.get());

    // The server takes its own references to the certificate and key.
    server_->http = std::make_unique<httplib::SSLServer>(serverCert.get(), serverKey.get());
    // is_valid is false when the TLS context could not be built from the certificate and key.
    check(server_->http->is_valid(), "TLS server set-up");
    auto &http = *server_->http;
    auto handlers = std::make_shared<CloudHandlers>(CloudHandlers{*this});
    http.Post("/oauth2/v3/token", [handlers](const httplib::Request &q, httplib::Response &s) { handlers->token(q, s); });
    http.Get("/oauth2/v3/token", [handlers](const httplib::Request &q, httplib::Response &s) { handlers->token(q, s); });
    auto upload = [handlers](const httplib::Request &q, httplib::Response &s, const httplib::ContentReader &r) {
        handlers->upload(q, s, r);
    };
    // Both POST and PUT go to the same streaming upload handler.
    http.Post("/upload/drive/v2/files", upload);
    http.Put("/upload/drive/v2/files", upload);
    http.Patch(R"(/drive/v2/files/([^/]+))", [handlers](const httplib::Request &q, httplib::Response &s) {
        handlers->rename(q, s);
    });
    http.Delete(R"(/drive/v2/files/([^/]+))", [handlers](const httplib::Request &q, httplib::Response &s) {
        handlers->remove(q, s);
    });

    // The port is chosen by the system; a failed bind gives a non-positive value, which the check
    // rejects.
    port_ = http.bind_to_any_port("127.0.0.1");
    check(port_ > 0, "binding a loopback port");
    server_->thread = std::thread([this] { server_->http->listen_after_bind(); });
    // Polls for up to about one second (500 times 2 ms) for the server to run; if it never does,
    // the constructor still returns without error.
    for (int i = 0; i < 500 && !server_->http->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

CloudTestProvider::~CloudTestProvider()
{
    // The server is stopped before joining, because listen_after_bind only returns once stop is
    // called.
    server_->http->stop();
    if (server_->thread.joinable()) server_->thread.join();
    std::error_code ignored;
    // Errors are ignored so a folder that cannot be removed does not make the destructor throw.
    std::filesystem::remove_all(dir_, ignored);
}

std::string CloudTestProvider::Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// One "key=value" line per setting, each value pointing the service at this provider and its CA
// file.
std::string CloudTestProvider::IniSettings() const
{
    return "Google URL Cuentas=" + Url() + "\nGoogle URL API=" + Url() + "\nGoogle Host Redireccion=localhost\n" +
           "Google ClientId=" + ClientId + "\nGoogle ClientSecret=" + ClientSecret + "\nGoogle ApiKey=" + ApiKey +
           "\nFichero CA=" + caFile_ + "\n";
}

// Replies pile up per endpoint and are served first in, first out, one per request, ahead of the
// normal rules.
void CloudTestProvider::Queue(CloudEndpoint endpoint, CloudReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[endpoint].push_back(std::move(reply));
}

// The delay stays for every later request to that endpoint until it is set again; 0 turns it off.
void CloudTestProvider::Delay(CloudEndpoint endpoint, int milliseconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[endpoint] = milliseconds;
}

// A file seeded this way has size 0 and an empty hash, and replaces any file with the same id.
void CloudTestProvider::AddFile(const std::string &id, const std::string &title)
{
    std::lock_guard<std::mutex> lock(mutex_);
    files_[id] = CloudFile{title, 0, std::string()};
}

std::vector<CloudRequest> CloudTestProvider::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Filters a copy taken under the lock, keeping the order the requests arrived in.
std::vector<CloudRequest> CloudTestProvider::Requests(CloudEndpoint endpoint) const
{
    std::vector<CloudRequest> out;
    for (auto &r : Requests())
        if (r.endpoint == endpoint) out.push_back(r);
    return out;
}

std::map<std::string, CloudFile> CloudTestProvider::Files() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

// Only the recorded requests are dropped; queued replies, delays and files stay.
void CloudTestProvider::ClearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

} // namespace testing_support
