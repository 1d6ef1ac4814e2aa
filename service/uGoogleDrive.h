// The cloud drive of the backup jobs: the provider's OAuth 2.0 account and the drive client
// that uploads a backup zip and deletes a stored copy (REST API version 2).
#pragma once

#include "indy/CurlSession.h"
#include "rest/RESTClient.h"
#include "rtl/StringList.h"
#include "uOAuth2Account.h"

#include <string>

// Authorization and token endpoints, process-wide; set at start by SetGoogleHosts (default:
// the provider's public hosts).
extern std::string GoogleAuthEndpoint;  // <Google URL Cuentas>/o/oauth2/auth
extern std::string GoogleTokenEndpoint; // <Google URL API>/oauth2/v3/token

// Sets the endpoints, the drive's API address and the redirect host from the settings
// "Google URL Cuentas" (scheme and host of the authorization endpoint), "Google URL API"
// (scheme and host of the token endpoint and the drive calls) and "Google Host Redireccion"
// (loopback host name of the redirect address). A trailing "/" is dropped. Called once at
// start, before any account is used. An address that is not https:// is refused at each
// request made to it (token, authorization page, drive), before anything is sent: the request
// raises, and the service log gets a line naming the setting.
void SetGoogleHosts(const std::string &urlCuentas, const std::string &urlApi,
                    const std::string &hostRedireccion);
// Scheme and host of the token endpoint and of the drive calls ("https://www.googleapis.com").
std::string GoogleApiURL();
// "http://<Google Host Redireccion>:20858": the redirect address of the application.
std::string GoogleRedirectURI();
// Scope of the drive's "drive.file" permission: <Google URL API>/auth/drive.file.
std::string GoogleDriveFileScope();

constexpr int kGoogleRedirectPort = 20858;

class TGoogleAccount : public TOAuth2Account {
public:
    explicit TGoogleAccount(const std::string &scope);
    ~TGoogleAccount() override;

    // "error_description" of an error reply ("error" present); empty otherwise.
    std::string GetErrorText(const std::string &body) override;
    // The authorization page for client identifier, redirect address and scope (values
    // URL-encoded).
    std::string GetAuthorizationURL() override;
    std::string GetTokenURL() override;
    // Refresh grant when RefreshToken is set, else authorization-code grant; empty values
    // are left out.
    void FillTokenRequest(rtl::TStringList &list) override;
};

// Usage by a run: construct the account with GoogleDriveFileScope(), set ClientId, ApiKey,
// ClientSecret (the "Google ..." settings of TFRespaldoData), HTTP, AuthCode, RefreshToken,
// call Authorize, then hand the account to a TGooDrive.
class TGooDrive {
public:
    explicit TGooDrive(TGoogleAccount *account);

    TGoogleAccount *Account; // not owned

    // Uploads the file (streamed from disk) and titles it after the file name. Returns the
    // drive's file identifier; empty when the file is missing or the upload failed. A failed
    // rename still returns the identifier. Never raises the platform's exceptions. A symbolic
    // link or a special file is never sent, nor, when expected is given, any other file.
    std::string SubirArchivo(const std::string &path, rest::TRESTRequest *request, rest::TRESTClient *client,
                             const net::FileIdentity *expected = nullptr);
    // Deletes the drive file. Failures are dropped.
    void EliminarArchivo(const std::string &id, rest::TRESTRequest *request, rest::TRESTClient *client);
};
