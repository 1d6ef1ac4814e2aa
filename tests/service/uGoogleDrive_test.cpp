/*
 * Tests for the Google account's token form, URL encoding, error text and address building, and
 * for TGooDrive uploads and deletes against a local HTTPS CloudTestProvider whose CA is trusted
 * for each test. SetGoogleHosts sets process-wide addresses, so tests that change them set them
 * back or let the fixture reset them. As the tests show, an upload is a multipart POST followed by
 * a PATCH that sets the title, and SubirArchivo returns the new file's identifier, or empty when
 * the POST gives none. Failures never throw; they show up as an empty identifier or as the
 * provider's untouched file list.
 */
#include "uGoogleDrive.h"

#include "indy/CurlSession.h"
#include "support/CloudTestProvider.h"
#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <QCryptographicHash>

using testing::HasSubstr;
using testing::Not;
using testing_support::CloudEndpoint;
using testing_support::CloudTestProvider;

namespace {

TEST(GoogleAccountTest, TokenRequestFieldsByGrant)
{
    // The third host builds the redirect address, which appears with the same port in every
    // expected form.
    SetGoogleHosts("https://accounts.example.com", "https://api.example.com", "localhost");
    struct Case {
        std::string secret, refresh;
        std::vector<std::string> fields;
    } cases[] = {
        {"S", "", {"client_id=C", "client_secret=S", "code=A", "redirect_uri=http://localhost:20858",
                   "grant_type=authorization_code"}},
        {"S", "R", {"client_id=C", "client_secret=S", "refresh_token=R", "grant_type=refresh_token"}},
        {"", "", {"client_id=C", "code=A", "redirect_uri=http://localhost:20858", "grant_type=authorization_code"}},
        {"", "R", {"client_id=C", "refresh_token=R", "grant_type=refresh_token"}},
    };
    for (const auto &c : cases) {
        TGoogleAccount account("scope");
        account.ClientId = "C";
        account.ClientSecret = c.secret;
        account.AuthCode = "A";
        account.RefreshToken = c.refresh;
        // The stale entry must be gone afterwards, so FillTokenRequest clears the list before
        // filling it.
        rtl::TStringList list{"stale=1"};
        account.FillTokenRequest(list);
        std::vector<std::string> got;
        for (int i = 0; i < list.Count(); ++i) got.push_back(list[i]);
        EXPECT_EQ(got, c.fields) << "secret '" << c.secret << "' refresh '" << c.refresh << "'";
    }
}

TEST(GoogleAccountTest, TokenFormIsUrlEncoded)
{
    rtl::TStringList list{"code=4/a b&c=d", "redirect_uri=http://localhost:20858"};
    // Inside values '/', ' ', '&', '=' and ':' are percent-encoded, a space as %20, while the '='
    // and '&' that join the pairs stay literal.
    EXPECT_EQ(indy::TIdHTTP::EncodeForm(list), "code=4%2Fa%20b%26c%3Dd&redirect_uri=http%3A%2F%2Flocalhost%3A20858");
}

TEST(GoogleAccountTest, ErrorText)
{
    TGoogleAccount account("scope");
    struct Case {
        const char *body, *text;
    } cases[] = {
        {R"({"error":"invalid_grant","error_description":"Bad Request"})", "Bad Request"},
        {R"({"error":"invalid_grant"})", ""},
        {R"({"error_description":"Bad Request"})", ""},
        {"not json", ""},
        {R"({"error":"x","error_description":"Código caducado"})", "Código caducado"},
    };
    // GetErrorText gives error_description only when "error" is present too; otherwise, or for
    // text that is not JSON, it gives an empty string, and UTF-8 passes through unchanged.
    for (const auto &c : cases) EXPECT_EQ(account.GetErrorText(c.body), c.text) << c.body;
}

TEST(GoogleAccountTest, AddressesComeFromTheSettings)
{
    // The trailing slash on the accounts host must not double up in "/o/oauth2/auth", and the
    // drive scope is built from the API host.
    SetGoogleHosts("https://accounts.example.com/", "https://api.example.com", "host.local");
    TGoogleAccount account(GoogleDriveFileScope());
    account.ClientId = "id 1&x";
    EXPECT_EQ(account.Provider, "Google");
    EXPECT_EQ(account.GetTokenURL(), "https://api.example.com/oauth2/v3/token");
    EXPECT_EQ(account.GetAuthorizationURL(),
              "https://accounts.example.com/o/oauth2/auth?client_id=id%201%26x"
              "&redirect_uri=http%3A%2F%2Fhost.local%3A20858&response_type=code"
              "&scope=https%3A%2F%2Fapi.example.com%2Fauth%2Fdrive.file&prompt=login");
    // The hosts are process-wide, so the defaults are put back for the tests that follow.
    SetGoogleHosts("https://accounts.google.com", "https://www.googleapis.com", "localhost");
}

class GooDriveTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        // The provider's certificate is trusted only for this test; TearDown clears the setting.
        net::SetCAFile(provider.CAFile());
        SetGoogleHosts(provider.Url(), provider.Url(), "localhost");
        account.AccessToken = provider.AccessToken;
        request.Client = &client;
    }
    void TearDown() override
    {
        net::SetCAFile(std::string());
        SandboxedTest::TearDown();
    }

    // Writes the given bytes under the sandbox and returns the path; nothing checks that they form
    // a zip.
    std::string zip(const std::string &name, const std::string &bytes)
    {
        const std::string path = sandbox + "/" + name;
        testing_support::WriteFile(path, bytes);
        return path;
    }

    CloudTestProvider provider;
    TGoogleAccount account{"scope"};
    TGooDrive drive{&account};
    rest::TRESTClient client;
    rest::TRESTRequest request;
};

TEST_F(GooDriveTest, UploadStreamsTheFileAndTitlesIt)
{
    // More than 3 MiB with a byte pattern that changes with position, so a truncated or reordered
    // body fails the size or hash check.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 >> 3);
    const std::string path = zip("EMPRESA.20250131.221500.zip", bytes);

    const std::string id = drive.SubirArchivo(path, &request, &client);
    ASSERT_EQ(id, "file1");

    auto requests = provider.Requests();
    // Exactly two requests: the upload, then the rename.
    ASSERT_EQ(requests.size(), 2u);
    const auto &upload = requests[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path, "/upload/drive/v2/files");
    EXPECT_EQ(upload.query, "uploadType=multipart");
    EXPECT_EQ(upload.Header("content-type"), "application/zip");
    EXPECT_EQ(upload.bodySize, bytes.size());
    EXPECT_EQ(upload.bodySha256,
              QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString());
    const auto &rename = requests[1];
    EXPECT_EQ(rename.method, "PATCH");
    EXPECT_EQ(rename.path, "/drive/v2/files/file1");
    EXPECT_EQ(rename.Header("content-type"), "application/json");
    EXPECT_EQ(rename.body, R"({"title":"EMPRESA.20250131.221500.zip"})");
    // The token travels only in the Authorization header, never in the query string.
    for (const auto &r : requests) {
        EXPECT_TRUE(r.bearerOk) << r.path;
        EXPECT_THAT(r.query, Not(HasSubstr("access_token"))) << r.path;
    }
    EXPECT_EQ(provider.Files().at("file1").title, "EMPRESA.20250131.221500.zip");
}

TEST_F(GooDriveTest, NamesWithQuotesAreRenamed)
{
    // Quotes, backslashes and non-ASCII letters must come back as the stored title unchanged.
    for (const std::string name : {"O'Brien.zip", "say \"hi\".zip", "back\\slash.zip", "Año.zip"}) {
        const std::string id = drive.SubirArchivo(zip(name, "PK"), &request, &client);
        ASSERT_FALSE(id.empty()) << name;
        EXPECT_EQ(provider.Files().at(id).title, name);
    }
}

TEST_F(GooDriveTest, MissingFileSendsNothing)
{
    // A file that does not exist gives an empty identifier before anything is sent.
    EXPECT_EQ(drive.SubirArchivo(sandbox + "/absent.zip", &request, &client), "");
    EXPECT_TRUE(provider.Requests().empty());
}

TEST_F(GooDriveTest, UploadWithoutIdentifierGivesEmptyAndNoRename)
{
    struct Case {
        int status;
        std::string body;
    } cases[] = {
        {200, R"({"kind":"drive#file"})"},
        {200, "not json"},
        {500, R"({"error":{"code":500,"message":"Backend Error"}})"},
        // An error reply is no upload, whatever it carries.
        {403, R"({"id":"file9","error":{"code":403}})"},
    };
    for (const auto &c : cases) {
        // Requests are cleared per case so the count below is that case's alone, and Queue sets
        // the upload's next reply. One request in each case means no rename follows a reply
        // without an identifier, nor an error reply even when it carries one.
        provider.ClearRequests();
        provider.Queue(CloudEndpoint::Upload, {c.status, c.body});
        EXPECT_EQ(drive.SubirArchivo(zip("a.zip", "PK"), &request, &client), "") << c.body;
        EXPECT_EQ(provider.Requests().size(), 1u) << c.body;
    }
}

TEST_F(GooDriveTest, StaleTokenGivesEmpty)
{
    // The provider refuses the unknown token, so no file is stored and the identifier is empty.
    account.AccessToken = "expired";
    EXPECT_EQ(drive.SubirArchivo(zip("a.zip", "PK"), &request, &client), "");
    EXPECT_TRUE(provider.Files().empty());
}

TEST_F(GooDriveTest, FailedRenameStillReturnsTheIdentifier)
{
    // Only the rename fails: the identifier still comes back and the file keeps the provider's
    // default title.
    provider.Queue(CloudEndpoint::Rename, {500, R"({"error":{"code":500}})"});
    EXPECT_EQ(drive.SubirArchivo(zip("a.zip", "PK"), &request, &client), "file1");
    EXPECT_EQ(provider.Files().at("file1").title, "Untitled");
}

TEST_F(GooDriveTest, UnreachableDriveGivesEmpty)
{
    // The API host points at port 1 on loopback, where the connection cannot be made.
    SetGoogleHosts(provider.Url(), "https://127.0.0.1:1", "localhost");
    EXPECT_EQ(drive.SubirArchivo(zip("a.zip", "PK"), &request, &client), "");
}

TEST_F(GooDriveTest, DeleteRemovesTheFile)
{
    // The identifier holds a space and '?'; the empty query below shows it was escaped into the
    // path, and only that file goes away.
    provider.AddFile("abc 1?x", "old.zip");
    provider.AddFile("keep", "keep.zip");
    drive.EliminarArchivo("abc 1?x", &request, &client);
    auto deletes = provider.Requests(CloudEndpoint::Delete);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].method, "DELETE");
    EXPECT_TRUE(deletes[0].bearerOk);
    EXPECT_EQ(deletes[0].query, "");
    EXPECT_EQ(provider.Files().count("abc 1?x"), 0u);
    EXPECT_EQ(provider.Files().count("keep"), 1u);
}

TEST_F(GooDriveTest, FailedDeleteIsSilent)
{
    // A 404, a 500 and a failed connection all pass without an exception; only the first two reach
    // the provider, and the file survives.
    drive.EliminarArchivo("missing", &request, &client); // 404
    provider.AddFile("f", "f.zip");
    provider.Queue(CloudEndpoint::Delete, {500, "oops", "text/plain"});
    drive.EliminarArchivo("f", &request, &client);
    SetGoogleHosts(provider.Url(), "https://127.0.0.1:1", "localhost");
    drive.EliminarArchivo("f", &request, &client); // no connection
    EXPECT_EQ(provider.Requests(CloudEndpoint::Delete).size(), 2u);
    EXPECT_EQ(provider.Files().count("f"), 1u);
}

} // namespace
