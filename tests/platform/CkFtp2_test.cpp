/*
 * Tests the CkFtp2 FTP client against a local test server: each test builds a fresh client, points
 * it at the server through setUp, and checks uploads, deletes, error texts and certificate checks.
 * The fixture sets the server's CA file as the extra CA through net::SetCAFile before each test
 * and clears it afterwards, so a test that changes that shared setting does not carry it into the
 * next test. The server logs each session's commands, and the upload test reads them back to check
 * the transfer type, passive mode and data protection.
 */
#include "chilkat/CkFtp2.h"

#include "indy/CurlSession.h"
#include "support/FtpTestServer.h"

#include <algorithm>
#include <filesystem>
#include <random>

using chilkat::CkFtp2;
using testing_support::FtpTestServer;
using testing_support::ReadFile;
using testing_support::WriteFile;
using ::testing::Contains;
using ::testing::Not;

namespace {

std::string binaryContent(std::size_t size) { return testing_support::BinaryContent(size, 50003); }

} // namespace

class CkFtp2Test : public FtpServerTest {
protected:
    void SetUp() override
    {
        FtpServerTest::SetUp();
        net::SetCAFile(server.caFile);
    }
    void TearDown() override
    {
        net::SetCAFile(std::string());
        FtpServerTest::TearDown();
    }

    // Ssl stays off so every connection starts plain, and TLS comes only from AUTH TLS when
    // authTls is true; tests that need another password or port overwrite them after this call.
    void setUp(CkFtp2 &ftp, bool authTls)
    {
        ftp.put_Hostname(server.host);
        ftp.put_Username(server.user);
        ftp.put_Password(server.password);
        ftp.put_AuthTls(authTls);
        ftp.put_Ssl(false);
    }
};

// The secure upload as the job runs it: AUTH TLS or not, passive either way; then delete.
TEST_F(CkFtp2Test, UploadsByteIdenticalWithAndWithoutTlsAndDeletes)
{
    // 200 KiB plus 3 bytes, so the file does not end on an even KiB boundary.
    const std::string content = binaryContent(200 * 1024 + 3);
    const std::string local = sandbox + "/EMPRESA.20250131.221500.zip";
    WriteFile(local, content);

    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "AUTH TLS" : "plain");
        const std::string remote = UniqueName(tls ? "tls" : "plain");
        const std::string stored = server.home + "/" + remote;
        CkFtp2 ftp;
        setUp(ftp, tls);
        ASSERT_TRUE(ftp.Connect()) << ftp.lastErrorText();
        ASSERT_TRUE(ftp.PutFile(local, remote)) << ftp.lastErrorText();
        EXPECT_TRUE(ReadFile(stored) == content) << "remote file differs from " << local;

        ASSERT_TRUE(ftp.DeleteRemoteFile(remote)) << ftp.lastErrorText();
        EXPECT_FALSE(std::filesystem::exists(stored));
        // Deleting the same name a second time fails, and the error text is the server's 550
        // reply.
        EXPECT_FALSE(ftp.DeleteRemoteFile(remote));
        EXPECT_EQ(ftp.lastErrorText(), "550 Delete operation failed.");
        EXPECT_TRUE(ftp.Disconnect());

        // Only the session that stored this pass's remote name is read, so the other pass's
        // session does not mix in.
        auto commands = server.SessionCommands("STOR " + remote);
        EXPECT_THAT(commands, Contains("TYPE I"));
        EXPECT_THAT(commands, Contains("EPSV"));
        if (tls)
            EXPECT_THAT(commands, Contains("PROT P")); // the data connection is encrypted too
        else
            EXPECT_THAT(commands, Not(Contains("PROT P")));
    }
}

// The two failures of Connect that the upload reports, over plain and TLS connections.
TEST_F(CkFtp2Test, ConnectFailureTextsForWrongPasswordAndServerDown)
{
    // A port with nothing listening, which gives the connection-refused case.
    const int unused = FtpTestServer::UnusedLocalPort();
    const struct {
        const char *name;
        std::string password;
        int port;
        std::string text;
    } cases[] = {
        {"wrong password", server.password + "x", server.port, "530 Login incorrect."},
        {"server down", server.password, unused,
         "Failed to connect to 127.0.0.1 port " + std::to_string(unused) + ": Connection refused"},
    };
    for (const auto &c : cases) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tls ? ", AUTH TLS" : ", plain"));
            CkFtp2 ftp;
            setUp(ftp, tls);
            ftp.put_Password(c.password);
            ftp.put_Port(c.port);
            EXPECT_FALSE(ftp.Connect());
            EXPECT_EQ(ftp.lastErrorText(), c.text);
            EXPECT_FALSE(ftp.get_IsConnected());
            // Once Connect has failed, an upload also fails.
            EXPECT_FALSE(ftp.PutFile(sandbox + "/x.zip", "x.zip"));
        }
    }
}

// The server's certificate comes from a CA outside the system store: refused until that CA
// file is set as the extra CA.
TEST_F(CkFtp2Test, VerifiesServerCertificateAgainstExtraCAFile)
{
    // With no extra CA set, only the system store is consulted, and the server's certificate does
    // not chain to it.
    net::SetCAFile(std::string());
    CkFtp2 untrusted;
    setUp(untrusted, true);
    EXPECT_FALSE(untrusted.Connect());
    EXPECT_EQ(untrusted.lastErrorText(), "SSL certificate problem: unable to get local issuer certificate");

    net::SetCAFile(server.caFile);
    CkFtp2 trusted;
    setUp(trusted, true);
    EXPECT_TRUE(trusted.Connect()) << trusted.lastErrorText();
    trusted.Disconnect();
}
