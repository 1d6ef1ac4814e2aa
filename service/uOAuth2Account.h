// OAuth 2.0 client account of the cloud-drive upload: the application's registration, the
// job's authorization code and refresh token, and the access token obtained from the
// provider's token endpoint with one form-encoded POST. Provider specifics lie behind four
// pure virtual operations (TGoogleAccount in uGoogleDrive.h).
#pragma once

#include "indy/IdHTTP.h"
#include "rtl/Classes.h"
#include "rtl/StringList.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QJsonObject;

// The account's expiry timer. A service run may sit on a thread without an event loop, so
// the timer is a monotonic deadline that fires when polled (Poll) once it has passed; it
// stays enabled and fires again one interval later. An interval of 0 never fires.
class DeadlineTimer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Milliseconds. Setting it while enabled starts a new interval.
    std::int64_t Interval() const { return interval_; }
    void SetInterval(std::int64_t ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    rtl::TNotifyEvent OnTimer;

    // Fires OnTimer once when the deadline has passed (and starts the next interval).
    void Poll();

    // Time source; tests step it instead of waiting.
    Clock Now = [] { return std::chrono::steady_clock::now(); };

private:
    void restart();
    std::int64_t interval_ = 1000; // a new timer's interval, as the platform's
    bool enabled_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// What a desktop host lends the account: the browser authorization form, the busy cursor and
// the processing of pending window messages. In the service none is installed: the browser
// step yields an empty code and nothing blocks; the others do nothing.
struct OAuth2DesktopHooks {
    // Shows the browser form at the address; returns the authorization code, empty when
    // the form was cancelled.
    std::function<std::string(const std::string &url)> GetCode;
    std::function<void(bool busy)> SetBusyCursor;
    std::function<void()> ProcessMessages;
};
// Installed once by a desktop host before any account is used.
void SetOAuth2DesktopHooks(OAuth2DesktopHooks hooks);

class TOAuth2Account {
public:
    TOAuth2Account();
    // Virtual, so that deleting through the base is safe.
    virtual ~TOAuth2Account();
    TOAuth2Account(const TOAuth2Account &) = delete;
    TOAuth2Account &operator=(const TOAuth2Account &) = delete;

    std::string ApiKey;
    std::string AuthCode;
    std::string ClientId;
    std::string ClientSecret;
    bool KeepRedirectHandler = false;
    std::string AccessToken;
    std::string RefreshToken;
    std::string TokenType;
    std::string AuthHeader;
    // Where progress text is shown; not set in the service.
    std::function<void(const std::string &text)> StatusPanel;
    std::string Provider;
    std::string Scope;
    bool Expired = true; // polled from ExpiryTimer at the start of Authorize
    indy::TIdHTTP *HTTP = nullptr; // not owned
    bool Authorized = false;
    std::unique_ptr<DeadlineTimer> ExpiryTimer;

    // Requests a token when none is held or it has expired. Raises on failure; the message
    // of a refused token request is "Mensaje de error:\n\n" and the provider's error text.
    bool Authorize();

    virtual std::string GetErrorText(const std::string &body) = 0;
    virtual std::string GetAuthorizationURL() = 0;
    virtual std::string GetTokenURL() = 0;
    virtual void FillTokenRequest(rtl::TStringList &list) = 0;

    // Reads a successful token reply into the account.
    void ParseTokenResponse(const std::string &body);
    // The HTTP client's OnRedirect handler: asks the host for an authorization code.
    void BrowserRedirect(rtl::TObject *sender, std::string &dest, int &numRedirect, bool &handled,
                         std::string &method);
    void ExpiryTimerTimer(rtl::TObject *sender);
    // The text of the pair of that name; empty when the object has none. Numbers read as
    // their decimal text ("3599").
    static std::string JSONStringValue(const QJsonObject &object, const std::string &name);
};
