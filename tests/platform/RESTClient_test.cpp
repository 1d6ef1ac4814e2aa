/*
 * Tests the REST layer in two ways. URL assembly from base, resource and parameters runs without
 * any network. The other tests send real requests to a local cloud test provider that records what
 * it receives. The fixture points the network CA file at the provider's certificate, aims the
 * client at its upload path and adds a bearer token, and TearDown clears the CA file so later
 * tests start from the default. The tests cover sending a body from the stream's current position,
 * an HTTP error status coming back as a response, and exceptions for a failed body read or a
 * missing connection.
 */
#include "rest/RESTClient.h"

#include "indy/CurlSession.h"
#include "support/CloudTestProvider.h"
#include "support/Sandbox.h"

#include <gmock/gmock.h>

using testing_support::CloudEndpoint;
using testing_support::CloudTestProvider;

namespace {

TEST(RESTRequestTest, FullRequestURL)
{
    // Each case gives the request inputs and the exact URL expected. A URL segment value fills its
    // {id} placeholder percent-encoded, with '/' as %2F. A GET-or-POST value joins an existing
    // query with '&' on GET. On POST it stays out of the URL, while a query parameter still
    // appears.
    struct Case {
        std::string base, resource;
        rest::TRESTRequestMethod method;
        std::vector<rest::TRESTRequestParameter> params;
        std::string url;
    } cases[] = {
        {"https://h/api", "", rest::rmGET, {}, "https://h/api"},
        {"https://h/api?x=1", "", rest::rmPOST, {}, "https://h/api?x=1"},
        {"https://h/api/", "/files/{id}", rest::rmDELETE, {{"id", "a b/c", rest::pkURLSEGMENT}},
         "https://h/api/files/a%20b%2Fc"},
        {"https://h/api?k=v", "files", rest::rmGET, {{"q", "x&y", rest::pkGETorPOST}}, "https://h/api/files?k=v&q=x%26y"},
        {"https://h/api", "", rest::rmPOST, {{"f", "1", rest::pkGETorPOST}, {"q", "2", rest::pkQUERY}},
         "https://h/api?q=2"},
    };
    for (const auto &c : cases) {
        rest::TRESTClient client(c.base);
        rest::TRESTRequest request;
        request.Client = &client;
        request.Resource = c.resource;
        request.Method = c.method;
        for (const auto &p : c.params) request.Params.AddItem(p.Name, p.Value, p.Kind);
        EXPECT_EQ(request.GetFullRequestURL(), c.url) << c.base << " " << c.resource;
    }
}

class RESTClientTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        // Without this, the TLS connection to the provider's own certificate would not be
        // accepted.
        net::SetCAFile(provider.CAFile());
        client.BaseURL = provider.Url() + "/upload/drive/v2/files";
        request.Client = &client;
        request.Params.AddHeader("Authorization", "Bearer " + provider.AccessToken);
    }
    void TearDown() override
    {
        // The CA setting is process-wide, so it is reset here rather than left for the next test.
        net::SetCAFile(std::string());
        SandboxedTest::TearDown();
    }

    CloudTestProvider provider;
    rest::TRESTClient client;
    rest::TRESTRequest request;
};

TEST_F(RESTClientTest, StreamBodyIsSentFromItsPosition)
{
    const std::string path = sandbox + "/body.bin";
    testing_support::WriteFile(path, "skipPAYLOAD");
    rtl::TFileStream stream(path, rtl::fmOpenRead);
    // Position 4 skips "skip", so only the 7 bytes of "PAYLOAD" go out, and content-length counts
    // from the position, not the file size.
    stream.SetPosition(4);
    request.Method = rest::rmPOST;
    request.AddBody(&stream, "application/zip");
    request.Execute();
    EXPECT_EQ(request.Response->StatusCode, 200);
    EXPECT_EQ(request.Response->ContentType, "application/json; charset=UTF-8");
    EXPECT_THAT(request.Response->Content, testing::HasSubstr(R"("id":"file1")"));
    // at(0) throws if the provider recorded no request, failing the test instead of reading
    // garbage.
    auto r = provider.Requests().at(0);
    EXPECT_EQ(r.body, "PAYLOAD");
    EXPECT_EQ(r.Header("content-length"), "7");
}

TEST_F(RESTClientTest, ErrorStatusIsAResponseNotAnException)
{
    // Removing the Authorization header makes the provider answer 401, which must come back as a
    // response and not throw.
    request.Params.Clear();
    request.Method = rest::rmPOST;
    request.AddBody(std::string("x"), "application/zip");
    request.Execute();
    EXPECT_EQ(request.Response->StatusCode, 401);
    EXPECT_EQ(request.Response->StatusText, "HTTP/1.1 401 Unauthorized");
}

TEST_F(RESTClientTest, FailedBodyReadAbortsTheRequest)
{
    // Reports a size of 100 but throws on every Read, like a disk failing mid-upload.
    struct FailingStream : rtl::TStream {
        std::int64_t Read(void *, std::int64_t) override { throw rtl::EReadError("unable to read 'disk'"); }
        std::int64_t Write(const void *, std::int64_t) override { return 0; }
        std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return 0; }
        std::int64_t GetSize() override { return 100; }
    } failing;
    request.Method = rest::rmPOST;
    request.AddBody(&failing, "application/zip");
    try {
        request.Execute();
        FAIL() << "no exception";
    } catch (const rest::ERESTException &e) {
        EXPECT_STREQ(e.what(), "unable to read 'disk'");
    }
    EXPECT_TRUE(provider.Files().empty());
}

TEST_F(RESTClientTest, NoConnectionRaises)
{
    // Nothing is expected to accept a connection on port 1 of the loopback, so Execute must throw.
    client.BaseURL = "https://127.0.0.1:1/x";
    EXPECT_THROW(request.Execute(), rest::ERESTException);
    // A request with no Client set must also throw rather than run.
    rest::TRESTRequest orphan;
    EXPECT_THROW(orphan.Execute(), rest::ERESTException);
}

} // namespace
