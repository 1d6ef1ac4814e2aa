/*
 * Tests TIdHTTP against a local HTTPS provider whose CA file the fixture installs for the whole
 * process before each test and clears afterwards. Replies queued on the token endpoint set status,
 * body and redirect target, and the provider's record of requests shows what reached it. The tests
 * cover form posts, error statuses raising EIdHTTPProtocolException, redirects chosen by status,
 * OnRedirect changing or stopping a redirect, the redirect limit and TLS failures.
 */
#include "indy/IdHTTP.h"

#include "indy/CurlSession.h"
#include "support/CloudTestProvider.h"

#include <gmock/gmock.h>

using testing_support::CloudEndpoint;
using testing_support::CloudReply;
using testing_support::CloudTestProvider;

namespace {

class IdHTTPTest : public ::testing::Test {
protected:
    // SetCAFile is process-wide, so TearDown must clear it or later tests would inherit this
    // provider's CA.
    void SetUp() override { net::SetCAFile(provider.CAFile()); }
    void TearDown() override { net::SetCAFile(std::string()); }
    std::string token() const { return provider.Url() + "/oauth2/v3/token"; }

    CloudTestProvider provider;
    indy::TIdHTTP http;
};

TEST_F(IdHTTPTest, PostSendsTheFieldsEncoded)
{
    http.Request.ContentType = "application/x-www-form-urlencoded";
    // The last field holds '+', a blank, '&', '=' and a non-ASCII character; the server must
    // decode it to the same text, so all of these have to be escaped on the way.
    rtl::TStringList fields{"client_id=" + provider.ClientId, "client_secret=" + provider.ClientSecret,
                            "code=" + provider.AuthCode, "redirect_uri=" + provider.RedirectURI,
                            "grant_type=authorization_code", "note=a+b c&d=é"};
    const std::string body = http.Post(token(), fields);
    EXPECT_EQ(http.ResponseCode(), 200);
    EXPECT_EQ(http.ResponseText(), "HTTP/1.1 200 OK");
    EXPECT_THAT(body, testing::HasSubstr(provider.AccessToken));
    auto r = provider.Requests().at(0);
    EXPECT_EQ(r.form.at("note"), "a+b c&d=é");
    EXPECT_EQ(r.form.at("code"), provider.AuthCode);
}

TEST_F(IdHTTPTest, ErrorStatusRaisesWithTheBody)
{
    provider.Queue(CloudEndpoint::Token, {401, R"({"error":"invalid_client"})"});
    try {
        http.Post(token(), rtl::TStringList{});
        FAIL() << "no exception";
    } catch (const indy::EIdHTTPProtocolException &e) {
        // The status goes to ErrorCode, the body to ErrorMessage, and the status line to what().
        EXPECT_EQ(e.ErrorCode, 401);
        EXPECT_EQ(e.ErrorMessage, R"({"error":"invalid_client"})");
        EXPECT_STREQ(e.what(), "HTTP/1.1 401 Unauthorized");
    }
    EXPECT_EQ(http.ResponseCode(), 401);
}

TEST_F(IdHTTPTest, RedirectsByStatus)
{
    struct Case {
        int status;
        bool handle;
        std::string secondMethod; // empty: not followed
    } cases[] = {{301, true, "GET"}, {302, true, "GET"}, {303, true, "GET"}, {307, true, "POST"},
                 {308, true, "POST"}, {302, false, ""}};
    for (const auto &c : cases) {
        provider.ClearRequests();
        // The first reply redirects to the same endpoint, adding the query again=1.
        provider.Queue(CloudEndpoint::Token, {c.status, "", "text/plain", "/oauth2/v3/token?again=1"});
        provider.Queue(CloudEndpoint::Token, {200, "done"});
        http.HandleRedirects = c.handle;
        std::vector<std::string> seen;
        http.OnRedirect = [&seen](rtl::TObject *, std::string &dest, int &n, bool &, std::string &method) {
            seen.push_back(std::to_string(n) + " " + method + " " + dest);
        };
        rtl::TStringList fields{"a=1"};
        http.Request.ContentType = "application/x-www-form-urlencoded";
        const std::string body = http.Post(token(), fields);
        auto requests = provider.Requests();
        // With redirects off, the 3xx reply is the result: one request, no handler call; the
        // follow-up Post uses up the queued 200, so the next case starts with an empty queue.
        if (c.secondMethod.empty()) {
            EXPECT_EQ(http.ResponseCode(), c.status);
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_TRUE(seen.empty());
            provider.ClearRequests();
            http.Post(token(), fields); // uses up the queued reply
            continue;
        }
        EXPECT_EQ(body, "done") << c.status;
        ASSERT_EQ(requests.size(), 2u) << c.status;
        EXPECT_EQ(requests[1].method, c.secondMethod) << c.status;
        EXPECT_EQ(requests[1].query, "again=1");
        // 301, 302 and 303 are followed with a GET without a body, while 307 and 308 repeat the
        // POST with its body.
        EXPECT_EQ(requests[1].body, c.secondMethod == "POST" ? "a=1" : "") << c.status;
        // The handler runs once with count 1 and receives the relative target resolved against the
        // token URL.
        EXPECT_EQ(seen, std::vector<std::string>{"1 " + c.secondMethod + " " + token() + "?again=1"}) << c.status;
    }
}

TEST_F(IdHTTPTest, HandlerMayStopOrRetargetTheRedirect)
{
    http.HandleRedirects = true;
    provider.Queue(CloudEndpoint::Token, {307, "", "text/plain", "https://elsewhere.invalid/x"});
    provider.Queue(CloudEndpoint::Token, {200, "retargeted"});
    // The handler sets the target back to the token URL, so the unreachable host is never
    // contacted.
    http.OnRedirect = [this](rtl::TObject *, std::string &dest, int &, bool &, std::string &) { dest = token(); };
    EXPECT_EQ(http.Post(token(), rtl::TStringList{}), "retargeted");

    provider.Queue(CloudEndpoint::Token, {302, "moved", "text/plain", "/elsewhere"});
    // Clearing handled stops the redirect: the 302 and its body become the result.
    http.OnRedirect = [](rtl::TObject *, std::string &, int &, bool &handled, std::string &) { handled = false; };
    EXPECT_EQ(http.Post(token(), rtl::TStringList{}), "moved");
    EXPECT_EQ(http.ResponseCode(), 302);
}

TEST_F(IdHTTPTest, EndlessRedirectsStop)
{
    http.HandleRedirects = true;
    // With a limit of 3, the first request plus three redirects gives the four requests counted
    // below before the exception.
    http.RedirectMaximum = 3;
    for (int i = 0; i < 5; ++i) provider.Queue(CloudEndpoint::Token, {302, "", "text/plain", "/oauth2/v3/token"});
    EXPECT_THROW(http.Get(token()), indy::EIdHTTPException);
    EXPECT_EQ(provider.Requests().size(), 4u);
}

TEST_F(IdHTTPTest, TransportFailuresRaise)
{
    // Without the CA file the certificate cannot be verified, so the Post raises.
    net::SetCAFile(std::string());
    EXPECT_THROW(http.Post(token(), rtl::TStringList{}), indy::EIdHTTPException);
    net::SetCAFile(provider.CAFile());
    // A name the certificate does not hold.
    EXPECT_THROW(http.Post("https://127.0.0.2:" + std::to_string(provider.Port()) + "/oauth2/v3/token",
                           rtl::TStringList{}),
                 indy::EIdHTTPException);
    // Neither failure produced a request the provider recorded.
    EXPECT_TRUE(provider.Requests().empty());
}

} // namespace
