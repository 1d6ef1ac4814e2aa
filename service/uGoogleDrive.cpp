#include "uGoogleDrive.h"

#include "indy/CurlSession.h"
#include "rtl/SafeFiles.h"
#include "rtl/Streams.h"
#include "rtl/SysUtils.h"
#include "uRespaldoData.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <sys/stat.h>

std::string GoogleAuthEndpoint = "https://accounts.google.com/o/oauth2/auth";
std::string GoogleTokenEndpoint = "https://www.googleapis.com/oauth2/v3/token";

namespace {

std::mutex hostsMutex;
std::string apiURL = "https://www.googleapis.com";
std::string redirectHost = "localhost";

std::string withoutTrailingSlash(std::string url)
{
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string encode(const std::string &text) { return net::CurlSession::urlEncode(text); }

// The address taken from a setting, when it is an https:// one. Any other is refused before a
// request, with a log line naming the setting: the request would carry the client's secret,
// the refresh token or an access token in the clear.
std::string httpsAddress(const std::string &setting, const std::string &address)
{
    static constexpr std::string_view scheme = "https://";
    if (address.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), address.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return address;
    const std::string message = "La dirección de \"" + setting + "\" no es https:// (" +
                                address.substr(0, address.find('?')) + "): no se envía la petición";
    EscribirLog(0, message);
    throw rtl::Exception(message);
}

// The string list's "Values[name] := value": an empty value leaves the field out.
void setValue(rtl::TStringList &list, const std::string &name, const std::string &value)
{
    if (!value.empty()) list.Add(name + "=" + value);
}

std::string fileName(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string apiAddress() { return httpsAddress("Google URL API", GoogleApiURL()); }

std::string fileAddress(const std::string &id) { return apiAddress() + "/drive/v2/files/" + encode(id); }

// The access token travels in a header, never in the address, where proxies and server logs
// would keep it.
void authorize(rest::TRESTRequest *request, const TGoogleAccount *account)
{
    request->Params.AddHeader("Authorization", "Bearer " + account->AccessToken);
}

} // namespace

void SetGoogleHosts(const std::string &urlCuentas, const std::string &urlApi, const std::string &hostRedireccion)
{
    std::lock_guard<std::mutex> lock(hostsMutex);
    GoogleAuthEndpoint = withoutTrailingSlash(urlCuentas) + "/o/oauth2/auth";
    GoogleTokenEndpoint = withoutTrailingSlash(urlApi) + "/oauth2/v3/token";
    apiURL = withoutTrailingSlash(urlApi);
    redirectHost = hostRedireccion;
}

std::string GoogleApiURL()
{
    std::lock_guard<std::mutex> lock(hostsMutex);
    return apiURL;
}

std::string GoogleRedirectURI()
{
    std::lock_guard<std::mutex> lock(hostsMutex);
    return "http://" + redirectHost + ":" + std::to_string(kGoogleRedirectPort);
}

std::string GoogleDriveFileScope() { return GoogleApiURL() + "/auth/drive.file"; }

TGoogleAccount::TGoogleAccount(const std::string &scope)
{
    Provider = "Google";
    Scope = scope;
}

TGoogleAccount::~TGoogleAccount() = default;

std::string TGoogleAccount::GetErrorText(const std::string &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    if (!document.isObject()) return std::string();
    const QJsonObject object = document.object();
    if (!object.contains(QStringLiteral("error"))) return std::string();
    return JSONStringValue(object, "error_description");
}

std::string TGoogleAccount::GetAuthorizationURL()
{
    return httpsAddress("Google URL Cuentas", GoogleAuthEndpoint) + "?client_id=" + encode(ClientId) +
           "&redirect_uri=" + encode(GoogleRedirectURI()) + "&response_type=code&scope=" + encode(Scope) +
           "&prompt=login";
}

std::string TGoogleAccount::GetTokenURL() { return httpsAddress("Google URL API", GoogleTokenEndpoint); }

void TGoogleAccount::FillTokenRequest(rtl::TStringList &list)
{
    list.Clear();
    setValue(list, "client_id", ClientId);
    setValue(list, "client_secret", ClientSecret);
    if (!RefreshToken.empty()) {
        setValue(list, "refresh_token", RefreshToken);
        setValue(list, "grant_type", "refresh_token");
    } else {
        setValue(list, "code", AuthCode);
        setValue(list, "redirect_uri", GoogleRedirectURI());
        setValue(list, "grant_type", "authorization_code");
    }
}

TGooDrive::TGooDrive(TGoogleAccount *account) : Account(account) {}

std::string TGooDrive::SubirArchivo(const std::string &path, rest::TRESTRequest *request, rest::TRESTClient *client,
                                    const net::FileIdentity *expected)
{
    std::string id;
    std::unique_ptr<rtl::TFileStream> stream;
    try {
        // Never through a link, never a special file, and only the file expected.
        stream = rtl::OpenRegularFileForRead(path);
        if (expected) {
            struct stat st {};
            if (fstat(stream->Handle(), &st) != 0 || net::FileIdentity::Of(st) != *expected) return id;
        }
        request->Client = client;
        request->Params.Clear();
        request->ClearBody();
        request->Resource.clear();
        request->Method = rest::rmPOST;
        client->BaseURL = apiAddress() + "/upload/drive/v2/files?uploadType=multipart";
        authorize(request, Account);
        // Streamed from the file while the request runs: memory stays flat for any size.
        request->AddBody(stream.get(), "application/zip");
        request->Execute();
        const int status = request->Response->StatusCode;
        if (status >= 200 && status < 300) {
            const QJsonDocument reply = QJsonDocument::fromJson(QByteArray::fromStdString(request->Response->Content));
            id = TOAuth2Account::JSONStringValue(reply.object(), "id");
        }

        if (!id.empty()) {
            request->Params.Clear();
            request->ClearBody();
            client->BaseURL = fileAddress(id);
            request->Method = rest::rmPATCH;
            authorize(request, Account);
            QJsonObject title;
            title.insert(QStringLiteral("title"), QString::fromStdString(fileName(path)));
            request->AddBody(QJsonDocument(title).toJson(QJsonDocument::Compact).toStdString(), "application/json");
            request->Execute();
        }
    } catch (const rtl::Exception &) {
        // Caught and dropped: the identifier as far as it was set (empty when the upload
        // failed, the identifier when only the rename failed).
    }
    request->ClearBody(); // the stream closes here
    return id;
}

void TGooDrive::EliminarArchivo(const std::string &id, rest::TRESTRequest *request, rest::TRESTClient *client)
{
    try {
        request->Client = client;
        request->Params.Clear();
        request->ClearBody();
        request->Resource.clear();
        client->BaseURL = fileAddress(id);
        request->Method = rest::rmDELETE;
        authorize(request, Account);
        request->Execute();
    } catch (const rtl::Exception &) {
        // Caught and dropped: a copy whose deletion failed stays on the drive.
    }
}
