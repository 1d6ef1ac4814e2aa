/*
 * Implements the account's token exchange, its polled expiry timer and the process-wide desktop
 * hooks. Authorize first polls ExpiryTimer so that a passed deadline sets Expired. When Expired is
 * set, it posts FillTokenRequest's form to GetTokenURL, and ParseTokenResponse stores the tokens
 * and rearms the timer from expires_in. The hooks are copied under a mutex, so each Authorize
 * keeps one consistent set even if SetOAuth2DesktopHooks replaces them meanwhile.
 */
#include "uOAuth2Account.h"

#include "rtl/SysUtils.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <mutex>

namespace {

std::mutex hooksMutex;
OAuth2DesktopHooks desktopHooks;

OAuth2DesktopHooks hooks()
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    return desktopHooks;
}

// The end of Authorize, also when an error leaves it: default cursor, empty status text.
class AuthorizeCleanup {
public:
    // Takes the hooks once; the destructor restores the cursor and clears the status text even
    // when Authorize leaves by an exception.
    explicit AuthorizeCleanup(TOAuth2Account &account) : account_(account), hooks_(hooks())
    {
        if (hooks_.SetBusyCursor) hooks_.SetBusyCursor(true);
    }
    ~AuthorizeCleanup()
    {
        if (hooks_.SetBusyCursor) hooks_.SetBusyCursor(false);
        if (account_.StatusPanel) account_.StatusPanel(std::string());
    }
    void processMessages() const
    {
        if (hooks_.ProcessMessages) hooks_.ProcessMessages();
    }

private:
    TOAuth2Account &account_;
    OAuth2DesktopHooks hooks_;
};

} // namespace

void SetOAuth2DesktopHooks(OAuth2DesktopHooks newHooks)
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    desktopHooks = std::move(newHooks);
}

void DeadlineTimer::SetInterval(std::int64_t ms)
{
    interval_ = ms;
    if (enabled_) restart();
}

void DeadlineTimer::SetEnabled(bool enabled)
{
    // Enabling a timer that is already enabled keeps its current deadline.
    if (enabled && !enabled_) {
        enabled_ = true;
        restart();
    } else if (!enabled) {
        enabled_ = false;
    }
}

void DeadlineTimer::restart() { deadline_ = Now() + std::chrono::milliseconds(interval_); }

void DeadlineTimer::Poll()
{
    if (!enabled_ || interval_ <= 0) return;
    if (Now() < deadline_) return;
    // The next deadline is counted from the poll, not from the old deadline: with an interval of
    // 1000 and a deadline at 5000, a poll at 5300 sets 6300.
    restart();
    if (OnTimer) OnTimer(nullptr);
}

TOAuth2Account::TOAuth2Account() : ExpiryTimer(std::make_unique<DeadlineTimer>())
{
    // Stays off until a token reply carries expires_in.
    ExpiryTimer->SetEnabled(false);
    ExpiryTimer->OnTimer = [this](rtl::TObject *sender) { ExpiryTimerTimer(sender); };
}

TOAuth2Account::~TOAuth2Account() = default;

bool TOAuth2Account::Authorize()
{
    rtl::TStringList fields;
    AuthorizeCleanup cleanup(*this);
    // Must run before the Expired test so that a deadline passed since the last call counts now.
    ExpiryTimer->Poll();

    if (!HTTP) throw rtl::Exception("the " + Provider + " account has no HTTP client");
    // Without KeepRedirectHandler, any OnRedirect the caller set is replaced.
    if (!KeepRedirectHandler)
        HTTP->OnRedirect = [this](rtl::TObject *sender, std::string &dest, int &numRedirect, bool &handled,
                                  std::string &method) {
            BrowserRedirect(sender, dest, numRedirect, handled, method);
        };
    HTTP->HandleRedirects = true;

    // Checked before Expired, so an empty code raises even when a refresh token or a valid access
    // token is held.
    if (AuthCode.empty())
        throw rtl::Exception("No existe código de autorización y el servicio de respaldos no puede hacer login en la cuenta.");

    if (Expired) {
        if (StatusPanel) {
            StatusPanel("Obteniendo " + Provider + " token ...");
            cleanup.processMessages();
        }
        FillTokenRequest(fields);
        HTTP->Request.ContentType = "application/x-www-form-urlencoded";
        std::string body;
        try {
            body = HTTP->Post(GetTokenURL(), fields);
        } catch (const indy::EIdHTTPProtocolException &e) {
            // The provider's reason becomes the message, so the caller's log line says why.
            std::string text = GetErrorText(e.ErrorMessage);
            if (text.empty()) text = e.ErrorMessage;
            throw indy::EIdHTTPProtocolException("Mensaje de error:\n\n" + text, e.ErrorCode, e.ErrorMessage);
        }
        // Only a 200 reply is read into the account.
        if (HTTP->ResponseCode() == 200) ParseTokenResponse(body);
        AuthHeader = TokenType + " " + AccessToken;
        Authorized = true;
    }
    return Authorized;
}

void TOAuth2Account::ParseTokenResponse(const std::string &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    AccessToken = JSONStringValue(object, "access_token");
    TokenType = JSONStringValue(object, "token_type");
    // A reply without refresh_token keeps the one already held.
    if (object.contains(QStringLiteral("refresh_token"))) RefreshToken = JSONStringValue(object, "refresh_token");
    if (object.contains(QStringLiteral("expires_in"))) {
        Expired = false;
        // For example, expires_in "3599" gives 3599000 ms, which becomes 3589000; an interval of
        // 10000 or less is used as it is.
        std::int64_t interval = static_cast<std::int64_t>(rtl::StrToInt(JSONStringValue(object, "expires_in"))) * 1000;
        // The token counts as expired ten seconds early.
        if (interval > 10000) interval -= 10000;
        ExpiryTimer->SetInterval(interval);
        ExpiryTimer->SetEnabled(true);
    }
}

void TOAuth2Account::BrowserRedirect(rtl::TObject *, std::string &dest, int &, bool &, std::string &)
{
    const OAuth2DesktopHooks current = hooks();
    // With no GetCode hook installed, the code becomes empty.
    AuthCode = current.GetCode ? current.GetCode(dest) : std::string();
}

void TOAuth2Account::ExpiryTimerTimer(rtl::TObject *) { Expired = true; }

std::string TOAuth2Account::JSONStringValue(const QJsonObject &object, const std::string &name)
{
    const QJsonValue value = object.value(QString::fromStdString(name));
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().toStdString();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers below 2^53 read as plain decimals (3599.0 gives "3599"); others use 17
        // significant digits.
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
            return std::to_string(static_cast<long long>(d));
        return QString::number(d, 'g', 17).toStdString();
    }
    case QJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Array:
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    case QJsonValue::Object:
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
    // A missing name reads as empty text.
    case QJsonValue::Undefined:
        break;
    }
    return std::string();
}
