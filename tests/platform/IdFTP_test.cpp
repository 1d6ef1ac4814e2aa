/*
 * Exercises TIdFTP against a local FTP test server from the fixture. Uploads in active and passive
 * modes are checked byte for byte in the server's home folder and against the commands logged for
 * the session. Refused commands and connect failures must raise EIdFTPException with the reply
 * text and code, and Put must refuse links, special files and a file whose identity differs. Each
 * test logs in through login(), takes remote names from UniqueName so runs do not collide, and
 * removes what it stored.
 */
#include "indy/IdFTP.h"
#include "indy/CurlSession.h"

#include "support/FtpTestServer.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using indy::EIdFTPException;
using indy::TIdFTP;
using testing_support::FtpTestServer;
using testing_support::ReadFile;
using testing_support::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string binaryContent(std::size_t size) { return testing_support::BinaryContent(size, 2116); }

// rfind with position 0 tests for a prefix: only commands starting with "EPRT " or "PORT " count
// as active mode, while passive mode is recognised by an exact EPSV or PASV.
bool isActiveCommand(const std::string &c) { return c.rfind("EPRT ", 0) == 0 || c.rfind("PORT ", 0) == 0; }
bool isPassiveCommand(const std::string &c) { return c == "EPSV" || c == "PASV"; }

} // namespace

class IdFTPTest : public FtpServerTest {
protected:
    // Sets the host, user and the server's password, with a 1000 ms connect time-out; callers may
    // then override Password or Port, as the connect failure test does.
    void login(TIdFTP &ftp, const std::string &user)
    {
        ftp.Host = server.host;
        ftp.Username = user;
        ftp.Password = server.password;
        ftp.ConnectTimeout = 1000;
    }
};

// The sequence of the plain upload: connect, OPTS UTF8 ON, TYPE I, store, disconnect; in
// active mode (the default) and in passive mode.
TEST_F(IdFTPTest, UploadsByteIdenticalInActiveAndPassiveMode)
{
    // 300 * 1024 + 7 gives 307207 bytes of binary content.
    const std::string content = binaryContent(300 * 1024 + 7);
    const std::string local = sandbox + "/EMPRESA.20250131.221500.zip";
    WriteFile(local, content);

    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        // Each mode gets its own remote name, so the session log can be looked up separately by
        // each STOR line.
        const std::string remote = UniqueName(passive ? "MI EMPRESA pasivo" : "MI EMPRESA activo");
        TIdFTP ftp;
        login(ftp, server.user);
        ftp.Passive = passive;
        ftp.Connect();
        ASSERT_TRUE(ftp.Connected());
        EXPECT_EQ(ftp.SendCmd("OPTS UTF8 ON"), 200);
        EXPECT_EQ(ftp.SendCmd("TYPE I"), 200);
        ftp.Put(local, remote);
        ftp.Disconnect();
        EXPECT_FALSE(ftp.Connected());

        const std::string stored = server.home + "/" + remote;
        // A plain comparison is used, so a mismatch reports the message instead of printing both
        // 300 KB contents.
        EXPECT_TRUE(ReadFile(stored) == content) << "remote file differs from " << local;
        std::filesystem::remove(stored);

        auto commands = server.SessionCommands("STOR " + remote);
        EXPECT_THAT(commands, Contains("OPTS UTF8 ON"));
        EXPECT_THAT(commands, Contains("TYPE I"));
        // The upload must use STOR; an APPE on the same name would fail this check.
        EXPECT_THAT(commands, Not(Contains("APPE " + remote)));
        // Exactly one family of data-connection commands may appear, and which one must match
        // Passive.
        EXPECT_EQ(std::any_of(commands.begin(), commands.end(), isActiveCommand), !passive);
        EXPECT_EQ(std::any_of(commands.begin(), commands.end(), isPassiveCommand), passive);
    }
}

TEST_F(IdFTPTest, RefusedOptsUtf8StillUploads)
{
    const std::string local = sandbox + "/copia.zip";
    WriteFile(local, binaryContent(1000));
    const std::string remote = UniqueName("noopts");

    TIdFTP ftp;
    login(ftp, server.userNoOpts);
    ftp.Connect();
    // Without an expected code, SendCmd returns the reply code instead of raising.
    EXPECT_EQ(ftp.SendCmd("OPTS UTF8 ON"), 550);
    EXPECT_EQ(ftp.LastReply(), "550 Permission denied.");
    EXPECT_EQ(ftp.SendCmd("TYPE I"), 200);
    ftp.Put(local, remote);
    ftp.Disconnect();

    EXPECT_EQ(ReadFile(server.homeNoOpts + "/" + remote), ReadFile(local));
    std::filesystem::remove(server.homeNoOpts + "/" + remote);

    // A checked command raises with the server's reply.
    ftp.Connect();
    // The same object reconnects after Disconnect; with 200 expected, the 550 reply raises and
    // what() carries the whole reply line.
    try {
        ftp.SendCmd("OPTS UTF8 ON", 200);
        ADD_FAILURE() << "a refused command that was expected to succeed did not raise";
    } catch (const EIdFTPException &e) {
        EXPECT_STREQ(e.what(), "550 Permission denied.");
        EXPECT_EQ(e.ReplyCode, 550);
    }
}

// Store replaces (never appends); a refused deletion raises with the server's reply and
// leaves the client connected, and the next deletion goes over the same connection.
TEST_F(IdFTPTest, PutReplacesAndDeleteKeepsConnectionAfterRefusal)
{
    const std::string remote = UniqueName("retencion");
    const std::string stored = server.home + "/" + remote;
    const std::string longer = sandbox + "/longer.zip", shorter = sandbox + "/shorter.zip";
    WriteFile(longer, binaryContent(5000));
    WriteFile(shorter, "short");

    TIdFTP ftp;
    login(ftp, server.user);
    ftp.Connect();
    ftp.Put(longer, remote);
    // The second Put of a shorter file leaves only its five bytes, so no tail of the first upload
    // survives.
    ftp.Put(shorter, remote);
    EXPECT_EQ(ReadFile(stored), "short");

    const std::string missing = UniqueName("missing");
    try {
        ftp.Delete(missing);
        ADD_FAILURE() << "deleting a missing remote file did not raise";
    } catch (const EIdFTPException &e) {
        EXPECT_STREQ(e.what(), "550 Delete operation failed.");
        EXPECT_EQ(e.ReplyCode, 550);
        EXPECT_EQ(e.LastReply, "550 Delete operation failed.");
    }
    // The refusal does not drop the connection, so the next Delete runs on it.
    EXPECT_TRUE(ftp.Connected());
    ftp.Delete(remote);
    ftp.Disconnect();

    EXPECT_FALSE(std::filesystem::exists(stored));
    // Both DELE commands are logged in one session, showing that no reconnect happened between
    // them.
    EXPECT_THAT(server.SessionCommands("DELE " + missing), Contains("DELE " + remote));
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// client's connect waits until its own time-out.
class FullListener {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back; a
    // backlog of 0 and three non-blocking connects fill the queue, and those connects return
    // without waiting, so the constructor never blocks.
    FullListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd_, 0);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        for (int &f : fillers_) {
            f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }
    }
    ~FullListener()
    {
        // The filler sockets are closed before the listener.
        for (int f : fillers_) close(f);
        close(fd_);
    }
    int port = 0;

private:
    int fd_ = -1;
    int fillers_[3] = {-1, -1, -1};
};

// The connect time-out (1000 ms, as the upload sets it) bounds the TCP connection only: a
// login refused after the server's delay of a few seconds still reports the refusal.
TEST_F(IdFTPTest, ConnectFailuresRaiseWithServerReplyOrConnectError)
{
    // A port with nothing listening, so the connect is refused at once.
    const int unused = FtpTestServer::UnusedLocalPort();
    FullListener full;
    const struct {
        const char *name;
        std::string password;
        int port;
        std::string message;
        int replyCode;
    } cases[] = {
        {"wrong password", server.password + "x", server.port, "530 Login incorrect.", 530},
        {"server down", server.password, unused,
         "Failed to connect to 127.0.0.1 port " + std::to_string(unused) + ": Connection refused", 0},
        {"server not accepting", server.password, full.port,
         "Failed to connect to 127.0.0.1 port " + std::to_string(full.port) + ": Connection timed out", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TIdFTP ftp;
        login(ftp, server.user);
        ftp.Password = c.password;
        ftp.Port = c.port;
        try {
            ftp.Connect();
            ADD_FAILURE() << "Connect did not raise";
        } catch (const EIdFTPException &e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.ReplyCode, c.replyCode);
        }
        // After every kind of failure the client reports itself as disconnected.
        EXPECT_FALSE(ftp.Connected());
    }
}

TEST_F(IdFTPTest, PutOfMissingLocalFileRaisesNamingIt)
{
    TIdFTP ftp;
    login(ftp, server.user);
    ftp.Connect();
    const std::string local = sandbox + "/no-such.zip";
    try {
        ftp.Put(local, UniqueName("never"));
        ADD_FAILURE() << "Put of a missing file did not raise";
    } catch (const EIdFTPException &e) {
        // The message names the local path and the system's error text, and the connection stays
        // usable.
        EXPECT_EQ(e.what(), "unable to open '" + local + "' for reading: No such file or directory");
    }
    EXPECT_TRUE(ftp.Connected());
}

// Put sends a regular file only, never through a link, and only the file expected; Size
// tells what the server holds.
TEST_F(IdFTPTest, PutRefusesLinksSpecialFilesAndAnotherFileAndSizeTellsWhatArrived)
{
    TIdFTP ftp;
    login(ftp, server.user);
    ftp.Connect();
    const std::string local = sandbox + "/copia.zip";
    WriteFile(local, testing_support::BinaryContent(70000, 3));
    struct stat st {};
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    // The expected identity is built from the file's device, inode and size of 70000 bytes; otro
    // differs only in the inode.
    const net::FileIdentity propio{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 70000};
    const net::FileIdentity otro{propio.device, propio.inode + 1, 70000};
    const std::string enlace = sandbox + "/enlace.zip", fifo = sandbox + "/fifo.zip";
    ASSERT_EQ(symlink(local.c_str(), enlace.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string remoto = UniqueName("verificado");
    struct Caso {
        std::string ruta;
        const net::FileIdentity *esperado;
        std::string motivo;
    };
    // The link and the fifo are refused even with a null identity; the regular file is refused
    // only because its identity does not match.
    const Caso casos[] = {
        {enlace, nullptr, "it is a symbolic link"},
        {fifo, nullptr, "it is not a regular file"},
        {local, &otro, "it is not the file that was written"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.motivo);
        try {
            ftp.Put(c.ruta, remoto, c.esperado);
            ADD_FAILURE() << "Put did not raise";
        } catch (const EIdFTPException &e) {
            EXPECT_EQ(e.what(), "unable to open '" + c.ruta + "' for reading: " + c.motivo);
        }
    }
    // Size returns -1 for a name the server does not hold, proving that none of the refused Puts
    // stored anything.
    EXPECT_EQ(ftp.Size(remoto), -1) << "nothing was stored";
    // With the matching identity the same file is sent, and Size reports all 70000 bytes.
    ftp.Put(local, remoto, &propio);
    EXPECT_EQ(ftp.Size(remoto), 70000);
    ftp.Delete(remoto);
    ftp.Disconnect();
}
