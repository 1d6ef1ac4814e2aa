/*
 * Tests the OAuth2 token flow of TGoogleAccount against a local HTTPS CloudTestProvider: the
 * authorization-code and refresh grants, the expiry timer driven by an injected clock, error
 * reporting, and how redirects of the token request are handled. Trap stands for a host that must
 * never be contacted, and a test checks afterwards that nothing connected to it. The desktop
 * hooks, the CA file and the Google hosts are process-wide settings, so tests set them back after
 * changing them.
 */
#include "uOAuth2Account.h"

#include "indy/CurlSession.h"
#include "support/CloudTestProvider.h"
#include "support/Sandbox.h"
#include "uGoogleDrive.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

using testing::HasSubstr;
using testing_support::CloudEndpoint;
using testing_support::CloudReply;
using testing_support::CloudTestProvider;

namespace {

class OAuth2AccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net::SetCAFile(provider.CAFile());
        SetGoogleHosts(provider.Url(), provider.Url(), "localhost");
        account.ClientId = provider.ClientId;
        account.ClientSecret = provider.ClientSecret;
        account.ApiKey = provider.ApiKey;
        account.AuthCode = provider.AuthCode;
        account.HTTP = &http;
        // The timer reads the fixture's clock, so tests move time by advancing now instead of
        // waiting.
        account.ExpiryTimer->Now = [this] { return now; };
    }
    void TearDown() override { net::SetCAFile(std::string()); }

    CloudTestProvider provider;
    indy::TIdHTTP http;
    TGoogleAccount account{"https://www.example.com/auth/drive.file"};
    std::chrono::steady_clock::time_point now{};
};

TEST_F(OAuth2AccountTest, AuthorizationCodeGrantGivesTokensAndHeader)
{
    EXPECT_TRUE(account.Authorize());
    EXPECT_EQ(account.AccessToken, provider.AccessToken);
    EXPECT_EQ(account.TokenType, "Bearer");
    EXPECT_EQ(account.AuthHeader, "Bearer " + provider.AccessToken);
    EXPECT_EQ(account.RefreshToken, provider.RefreshToken); // replaced by the reply's
    EXPECT_FALSE(account.Expired);
    EXPECT_TRUE(account.Authorized);
    // Expiry comes from the reply's expires_in in milliseconds, less a margin; the case table
    // further down traces the rule.
    EXPECT_EQ(account.ExpiryTimer->Interval(), 3589000);
    EXPECT_TRUE(account.ExpiryTimer->Enabled());

    auto requests = provider.Requests(CloudEndpoint::Token);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(OAuth2AccountTest, SecondAuthorizeBeforeExpirySendsNothing)
{
    account.Authorize();
    // The token is still valid, so no second request is sent.
    EXPECT_TRUE(account.Authorize());
    EXPECT_EQ(provider.Requests().size(), 1u);
}

TEST_F(OAuth2AccountTest, ExpiredTokenIsRenewedWithTheRefreshToken)
{
    account.Authorize();
    // One millisecond before the interval the token is still good; at exactly the interval it has
    // expired, and the next Authorize sends the refresh grant with the stored refresh token.
    now += std::chrono::milliseconds(3589000 - 1);
    account.Authorize();
    EXPECT_EQ(provider.Requests().size(), 1u);
    now += std::chrono::milliseconds(1);
    account.Authorize();
    auto requests = provider.Requests(CloudEndpoint::Token);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].form.at("grant_type"), "refresh_token");
    EXPECT_EQ(requests[1].form.at("refresh_token"), provider.RefreshToken);
}

TEST_F(OAuth2AccountTest, ReplyWithoutRefreshTokenKeepsTheCallers)
{
    // With a refresh token already held, Authorize uses the refresh grant.
    provider.RefreshToken = "1//kept";
    account.RefreshToken = "1//kept";
    account.Authorize(); // a refresh grant: the reply carries no "refresh_token"
    EXPECT_EQ(account.RefreshToken, "1//kept");
    EXPECT_EQ(account.AccessToken, provider.AccessToken);
}

TEST_F(OAuth2AccountTest, ExpiresInSetsTheTimerInterval)
{
    struct Case {
        const char *expiresIn;
        std::int64_t interval;
    } cases[] = {{"3600", 3590000}, {"10", 10000}, {"11", 1000}, {"0", 0}, {"\"3600\"", 3590000}};
    for (const auto &c : cases) {
        TGoogleAccount fresh("scope");
        fresh.ExpiryTimer->Now = [this] { return now; };
        fresh.ParseTokenResponse(std::string(R"({"access_token":"T","token_type":"B","expires_in":)") + c.expiresIn + "}");
        EXPECT_EQ(fresh.ExpiryTimer->Interval(), c.interval) << c.expiresIn;
        EXPECT_FALSE(fresh.Expired) << c.expiresIn;
        EXPECT_TRUE(fresh.ExpiryTimer->Enabled()) << c.expiresIn;
    }
}

TEST_F(OAuth2AccountTest, ZeroExpiresInNeverExpires)
{
    // An interval of 0 leaves the timer enabled, yet a poll a year later still does not set
    // Expired.
    account.ParseTokenResponse(R"({"access_token":"T","token_type":"B","expires_in":0})");
    now += std::chrono::hours(24 * 365);
    account.ExpiryTimer->Poll();
    EXPECT_FALSE(account.Expired);
}

TEST_F(OAuth2AccountTest, ReplyWithoutExpiresInLeavesTheTokenExpired)
{
    // With no expires_in the token counts as expired at once, so the next Authorize sends a second
    // request.
    provider.Queue(CloudEndpoint::Token, {200, R"({"access_token":"T","token_type":"B"})"});
    EXPECT_TRUE(account.Authorize());
    EXPECT_EQ(account.AuthHeader, "B T");
    EXPECT_TRUE(account.Expired);
    account.Authorize();
    EXPECT_EQ(provider.Requests().size(), 2u);
}

TEST_F(OAuth2AccountTest, NonNumericExpiresInRaisesAndLeavesAuthorizedUnchanged)
{
    // A non-numeric expires_in raises a conversion error after the reply arrives, leaving
    // Authorized false and Expired false.
    provider.Queue(CloudEndpoint::Token, {200, R"({"access_token":"T","token_type":"B","expires_in":"soon"})"});
    EXPECT_THROW(account.Authorize(), rtl::EConvertError);
    EXPECT_FALSE(account.Authorized);
    EXPECT_FALSE(account.Expired);
}

TEST_F(OAuth2AccountTest, ReplyThatIsNotJsonGivesABlankHeader)
{
    provider.Queue(CloudEndpoint::Token, {200, "<html>proxy</html>", "text/html"});
    EXPECT_TRUE(account.Authorize());
    EXPECT_EQ(account.AccessToken, "");
    // The header is TokenType, a space and AccessToken; both are empty here, leaving a single
    // space, as "B T" showed above.
    EXPECT_EQ(account.AuthHeader, " ");
}

TEST_F(OAuth2AccountTest, EmptyAuthorizationCodeRaisesBeforeAnyRequest)
{
    // A refresh token alone is not enough: an empty code raises before anything is sent, and the
    // client's HandleRedirects setting is left as it was.
    account.AuthCode.clear();
    account.RefreshToken = provider.RefreshToken;
    try {
        account.Authorize();
        FAIL() << "no exception";
    } catch (const rtl::Exception &e) {
        EXPECT_STREQ(e.what(),
                     "No existe código de autorización y el servicio de respaldos no puede hacer login en la cuenta.");
    }
    EXPECT_TRUE(provider.Requests().empty());
    EXPECT_TRUE(http.HandleRedirects);
}

TEST_F(OAuth2AccountTest, RefusedTokenRequestCarriesTheProvidersReason)
{
    struct Case {
        CloudReply reply;
        std::string message;
    } cases[] = {
        {{400, R"({"error":"invalid_grant","error_description":"Bad Request"})"}, "Mensaje de error:\n\nBad Request"},
        // No description: the body itself says why.
        {{400, R"({"error":"invalid_grant"})"}, "Mensaje de error:\n\n{\"error\":\"invalid_grant\"}"},
        {{503, "Service Unavailable", "text/plain"}, "Mensaje de error:\n\nService Unavailable"},
    };
    // The message is "Mensaje de error:" with a blank line and then error_description, or the
    // whole body when there is none; ErrorCode and ErrorMessage carry the raw status and body. The
    // status panel shows the progress text and is then cleared, and the account is left
    // unauthorized and expired.
    for (const auto &c : cases) {
        provider.Queue(CloudEndpoint::Token, c.reply);
        std::vector<std::string> status;
        account.StatusPanel = [&status](const std::string &text) { status.push_back(text); };
        try {
            account.Authorize();
            ADD_FAILURE() << "no exception for " << c.reply.body;
        } catch (const indy::EIdHTTPProtocolException &e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.ErrorCode, c.reply.status);
            EXPECT_EQ(e.ErrorMessage, c.reply.body);
        }
        EXPECT_FALSE(account.Authorized);
        EXPECT_TRUE(account.Expired);
        EXPECT_EQ(account.AccessToken, "");
        EXPECT_EQ(status, (std::vector<std::string>{"Obteniendo Google token ...", ""}));
    }
}

TEST_F(OAuth2AccountTest, DesktopHooksSeeTheCursorAndTheRedirect)
{
    std::vector<std::string> events;
    // The first hook receives the redirect address and returns a new code, the second reports the
    // busy cursor, and the third pumps events; they must run as busy, pump, code, idle.
    SetOAuth2DesktopHooks({[&events](const std::string &url) {
                               events.push_back("code " + url);
                               return std::string("4/from-browser");
                           },
                           [&events](bool busy) { events.push_back(busy ? "busy" : "idle"); },
                           [&events] { events.push_back("pump"); }});
    account.StatusPanel = [](const std::string &) {};
    // A 307 to the token endpoint with a query: the request is repeated there as a POST with the
    // same form.
    provider.Queue(CloudEndpoint::Token, {307, "", "text/plain", provider.Url() + "/oauth2/v3/token?step=2"});
    account.Authorize();
    // Empty hooks, so the following tests run without a desktop.
    SetOAuth2DesktopHooks({});

    EXPECT_EQ(events, (std::vector<std::string>{"busy", "pump", "code " + provider.Url() + "/oauth2/v3/token?step=2",
                                                "idle"}));
    EXPECT_EQ(account.AuthCode, "4/from-browser");
    auto requests = provider.Requests(CloudEndpoint::Token);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST"); // 307 repeats the form
    EXPECT_EQ(requests[1].query, "step=2");
    EXPECT_EQ(requests[1].form, requests[0].form);
}

TEST_F(OAuth2AccountTest, WithoutADesktopTheRedirectClearsTheCode)
{
    // Without hooks the redirect handler clears the authorization code.
    provider.Queue(CloudEndpoint::Token, {302, "", "text/plain", provider.Url() + "/oauth2/v3/token"});
    // The redirect continues as a GET, which the token endpoint does not serve.
    EXPECT_THROW(account.Authorize(), indy::EIdHTTPProtocolException);
    EXPECT_EQ(account.AuthCode, "");
}

TEST_F(OAuth2AccountTest, KeepRedirectHandlerLeavesTheClientsHandler)
{
    bool called = false;
    http.OnRedirect = [&called](rtl::TObject *, std::string &, int &, bool &, std::string &) { called = true; };
    // With KeepRedirectHandler set, the client's own OnRedirect runs and the account's code is
    // left unchanged.
    account.KeepRedirectHandler = true;
    provider.Queue(CloudEndpoint::Token, {307, "", "text/plain", provider.Url() + "/oauth2/v3/token"});
    account.Authorize();
    EXPECT_TRUE(called);
    EXPECT_EQ(account.AuthCode, provider.AuthCode);
}

// A listening socket that nobody accepts on: a client that connects to it lands in its
// backlog, where Taken() finds it with what it sent.
class Trap {
public:
    Trap()
    {
        // Non-blocking, so Taken() returns at once when no client is waiting.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        // sin_port is still zero, so bind lets the system choose a free port, which getsockname
        // then reads back.
        socklen_t size = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), size) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            throw std::runtime_error("trap: no socket");
        port_ = ntohs(a.sin_port);
    }
    ~Trap() { close(fd_); }
    int Port() const { return port_; }
    // Empty when no client connected; else what the first one sent (maybe nothing).
    std::optional<std::string> Taken() const
    {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return std::nullopt;
        std::string sent;
        char buffer[4096];
        // The accepted socket is non-blocking too, so the loop reads only what has already arrived
        // and stops when recv returns 0 or fails.
        for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;) sent.append(buffer, std::size_t(n));
        close(client);
        return sent;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Each redirect leaves HTTPS or leads to another host, including a scheme-relative one. It must
// raise the general HTTP exception, not a protocol error, with the reason and the original token
// address, and nothing may reach the trap.
TEST_F(OAuth2AccountTest, RedirectAwayFromTheTokenHostSendsNothing)
{
    Trap trap;
    const std::string trapHost = "127.0.0.1:" + std::to_string(trap.Port());
    struct Case {
        int status;
        std::string location;
        std::string why;
    } cases[] = {
        {307, "http://" + trapHost + "/steal", "it leaves HTTPS"},
        {308, "https://" + trapHost + "/steal", "it leads to another host"},
        {302, "http://" + trapHost + "/steal?x=1", "it leaves HTTPS"},
        {307, "//" + trapHost + "/steal", "it leads to another host"}, // relative to the scheme
    };
    http.ReadTimeout = 2000; // a client that went to the trap waits for no reply for long
    account.RefreshToken = provider.RefreshToken;
    for (const auto &c : cases) {
        account.AuthCode = provider.AuthCode; // the redirect handler clears it without a desktop
        provider.Queue(CloudEndpoint::Token, {c.status, "", "text/plain", c.location});
        try {
            account.Authorize();
            ADD_FAILURE() << "followed " << c.location;
        } catch (const indy::EIdHTTPProtocolException &e) {
            ADD_FAILURE() << c.location << ": " << e.what();
        } catch (const indy::EIdHTTPException &e) {
            // The message names why the redirect was refused and the token address that sent it.
            EXPECT_THAT(e.what(), HasSubstr("was not followed: " + c.why)) << c.location;
            EXPECT_THAT(e.what(), HasSubstr(provider.Url() + "/oauth2/v3/token")) << c.location;
        }
        // Any connection would wait in the trap's backlog, so an empty result shows the redirect
        // was never followed.
        const auto taken = trap.Taken();
        EXPECT_FALSE(taken.has_value()) << c.location << " received:\n" << taken.value_or("");
        EXPECT_FALSE(account.Authorized);
        EXPECT_EQ(account.AccessToken, "");
    }
}

TEST_F(OAuth2AccountTest, ProviderWithoutTheConfiguredCAIsRefused)
{
    // Without the provider's CA the TLS check fails before any request, and the error text
    // mentions the certificate.
    net::SetCAFile(std::string());
    try {
        account.Authorize();
        FAIL() << "no exception";
    } catch (const indy::EIdHTTPProtocolException &) {
        FAIL() << "the request reached the provider";
    } catch (const indy::EIdHTTPException &e) {
        EXPECT_THAT(e.what(), HasSubstr("certificate"));
    }
    EXPECT_TRUE(provider.Requests().empty());
}

// An address that is not https:// is refused before anything is sent: the client's secret,
// the refresh token and the access token never travel in the clear, to the token endpoint,
// the authorization page or the drive.
TEST_F(OAuth2AccountTest, PlainHttpAddressesAreRefusedBeforeAnyRequest)
{
    // Each refusal must name the setting and the full address that was refused, and at the end
    // neither the trap nor the provider may have received anything.
    Trap trap;
    const std::string plain = "http://127.0.0.1:" + std::to_string(trap.Port());
    const std::string refusal = "no es https:// (" + plain;
    account.RefreshToken = provider.RefreshToken;
    http.ReadTimeout = 2000; // a client that went to the trap waits for no reply for long

    // Only the API host is plain HTTP, so the token request is refused and the account stays
    // unauthorized.
    SetGoogleHosts(provider.Url(), plain + "/", "localhost");
    try {
        account.Authorize();
        ADD_FAILURE() << "the token request was sent";
    } catch (const rtl::Exception &e) {
        EXPECT_THAT(e.what(), HasSubstr("\"Google URL API\" " + refusal + "/oauth2/v3/token)"));
    }
    EXPECT_FALSE(account.Authorized);

    const std::string zip = testing_support::MakeTempDir("plain") + "/copia.zip";
    testing_support::WriteFile(zip, "PK");
    rest::TRESTClient client;
    rest::TRESTRequest request;
    account.AccessToken = provider.AccessToken;
    TGooDrive drive(&account);
    // Upload and delete go to the same plain API host; the upload gives an empty identifier and
    // the delete sends nothing.
    EXPECT_EQ(drive.SubirArchivo(zip, &request, &client), "");
    drive.EliminarArchivo("id-1", &request, &client);

    // Now only the accounts host is plain, so building the authorization page address raises.
    SetGoogleHosts(plain, provider.Url(), "localhost");
    try {
        account.GetAuthorizationURL();
        ADD_FAILURE() << "an authorization page in the clear";
    } catch (const rtl::Exception &e) {
        EXPECT_THAT(e.what(), HasSubstr("\"Google URL Cuentas\" " + refusal + "/o/oauth2/auth)"));
    }

    const auto taken = trap.Taken();
    EXPECT_FALSE(taken.has_value()) << "received:\n" << taken.value_or("");
    EXPECT_TRUE(provider.Requests().empty());
}

} // namespace
