// The services adapter against the real local server: a backup written by the server and
// read back by a restore, the output read to its end, and the server's errors.
#include "ibx/IBServices.h"
#include "rtl/SysUtils.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

using namespace ibx;
using namespace testing_support;

namespace {

// Two statements create CONFIG with a two-column primary key and commit, then two rows are
// inserted, one holding a value with non-ASCII UTF-8 bytes; the restore tests later expect exactly
// these two rows and that value read back byte for byte.
const char *const kSchema =
    "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
    " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\n"
    "COMMIT;\n"
    "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'TRUE');\n"
    "INSERT INTO CONFIG VALUES ('General', 'Empresa', 'Ferreter\xC3\xAD"
    "a L\xC3\xB3pez');\n";

// Every service that has to attach successfully gets the SYSDBA credentials as parameter lines and
// has the login prompt turned off, and must get them before Attach or SetActive.
void account(TIBCustomService &service)
{
    service.Params.Add("user_name=SYSDBA");
    service.Params.Add("password=" + SysdbaPassword());
    service.LoginPrompt = false;
}

// Reads the output as the backup code does; returns the lines.
std::vector<std::string> readAll(TIBControlAndQueryService &service)
{
    // Each GetNextLine result is kept until Eof reports the end; server errors raised during
    // reading come out of this loop, which the error tests depend on.
    std::vector<std::string> lines;
    while (!service.Eof()) lines.push_back(service.GetNextLine());
    return lines;
}

long ownerOf(const std::string &path)
{
    // A failed stat returns -2, which can never equal a uid cast to long, so a missing file fails
    // every owner comparison.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -2;
}

// Each test gets its own sandbox; the data folder under it is handed to the server's account,
// while the sandbox root stays unwritable for the server.
class IBServicesTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        // The base SetUp must run first, because it provides the sandbox path that data is built
        // from.
        SandboxedTest::SetUp();
        data = sandbox + "/data";
        ShareWithServer(data);
    }
    std::string data;
};

} // namespace

// The Local protocol always names localhost and ignores ServerName; TCP puts ServerName, with or
// without a port, in front of ":service_mgr".
TEST(IBServicesName, AttachNameByProtocol)
{
    struct Case {
        TProtocol protocol;
        const char *server;
        const char *expected;
    } cases[] = {
        {TProtocol::Local, "", "localhost:service_mgr"},
        {TProtocol::Local, "ignored", "localhost:service_mgr"},
        {TProtocol::TCP, "dbhost", "dbhost:service_mgr"},
        {TProtocol::TCP, "127.0.0.1/3050", "127.0.0.1/3050:service_mgr"},
    };
    for (const auto &c : cases) {
        TIBBackupService s;
        s.Protocol = c.protocol;
        s.ServerName = c.server;
        EXPECT_EQ(s.ServiceManagerName(), c.expected) << c.server;
    }
    // A TCP attachment without a host would reach an engine inside this process.
    TIBBackupService s;
    s.Protocol = TProtocol::TCP;
    // TCP with the default empty ServerName raises EIBError rather than returning a name.
    EXPECT_THROW(s.ServiceManagerName(), EIBError);
}

TEST_F(IBServicesTest, BackupWrittenByTheServerIsRestoredWithItsRows)
{
    TestDatabase source(data + "/EMPRESA.FDB", kSchema);
    // A name outside ASCII reaches the disk as the same UTF-8 name.
    const std::string fbk = data + "/EMPRESA copia \xC3\xB1.FBK";

    TIBBackupService backup;
    account(backup);
    // Verbose makes the server send one gbak line per step, which the line checks below rely on.
    backup.Verbose = true;
    backup.DatabaseName = source.Path;
    backup.BackupFile.Add(fbk);
    backup.SetActive(true);
    ASSERT_TRUE(backup.Active());
    backup.ServiceStart();
    const std::vector<std::string> lines = readAll(backup);
    // After the output is drained, Eof stays true, a further read returns an empty string and the
    // service is no longer running.
    EXPECT_TRUE(backup.Eof());
    EXPECT_EQ(backup.GetNextLine(), "");
    EXPECT_FALSE(backup.IsServiceRunning());
    backup.SetActive(false);
    EXPECT_FALSE(backup.Active());

    // The whole verbose output, in order, no empty line; the file is complete when it ends.
    ASSERT_GT(lines.size(), 10u);
    // The server's lines keep a trailing blank, so the expected text ends with one.
    EXPECT_EQ(lines.front(), "gbak:readied database " + source.Path + " for backup ");
    EXPECT_EQ(lines[1], "gbak:creating file " + fbk + " ");
    for (const auto &l : lines) EXPECT_FALSE(l.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gbak:    writing data for table CONFIG "), lines.end());
    // The byte count in the last line must equal the file's size on disk, so the file is complete
    // by the time the output ends.
    EXPECT_EQ(lines.back(), "gbak:closing file, committing, and finishing. " + std::to_string(
        static_cast<long>(std::filesystem::file_size(fbk))) + " bytes written ");
    // Written by the server's account: no engine inside this (root) process did it.
    EXPECT_EQ(ownerOf(fbk), FirebirdUid());

    const std::string restored = data + "/RESTAURADA.FDB";
    TIBRestoreService restore;
    account(restore);
    restore.Verbose = true;
    restore.Options = {TRestoreOption::Replace, TRestoreOption::CreateNewDB};
    restore.PageSize = 16384; // the source has the server's default, 8192
    restore.BackupFile.Add(fbk);
    restore.DatabaseName.Add(restored);
    // Attach and Detach are used here, while the backup used SetActive; both ways of opening the
    // service are exercised.
    restore.Attach();
    restore.ServiceStart();
    const std::vector<std::string> restoreLines = readAll(restore);
    restore.Detach();
    ASSERT_FALSE(restoreLines.empty());
    EXPECT_EQ(restoreLines.front(), "gbak:opened file " + fbk + " ");

    TestDatabase copy(restored, "", false);
    EXPECT_EQ(copy.Value("SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME = 'Empresa'"), "Ferreter\xC3\xAD" "a L\xC3\xB3pez");
    EXPECT_EQ(copy.Value("SELECT COUNT(*) FROM CONFIG"), "2");
    // The restored page size confirms that the PageSize set above reached the server.
    EXPECT_EQ(copy.Value("SELECT MON$PAGE_SIZE FROM MON$DATABASE"), "16384");
}

TEST_F(IBServicesTest, RestoreWithoutReplaceRefusesAnExistingDatabase)
{
    TestDatabase source(data + "/A.FDB", kSchema);
    const std::string fbk = data + "/A.FBK";
    // The backup is made with the gbak command line, so this test does not depend on
    // TIBBackupService.
    ASSERT_EQ(testing_support::Run("gbak -b -user SYSDBA -password '" + SysdbaPassword() + "' localhost:" + source.Path + " " + fbk), 0);

    TIBRestoreService restore; // CreateNewDB only, as constructed
    account(restore);
    restore.BackupFile.Add(fbk);
    restore.DatabaseName.Add(source.Path);
    // Whichever step raises, the message must contain "already exists"; reaching FAIL means no
    // step raised.
    try {
        restore.Attach();
        restore.ServiceStart();
        readAll(restore);
        FAIL() << "the restore over an existing database did not fail";
    } catch (const EIBError &e) {
        EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
    }
}

TEST_F(IBServicesTest, ServerErrorsRaiseWhileReadingAndWriteNoFile)
{
    TestDatabase source(data + "/B.FDB", kSchema);
    struct Case {
        std::string database, file, message;
    } cases[] = {
        {source.Path, sandbox + "/missing/B.FBK", "cannot open backup file " + sandbox + "/missing/B.FBK"},
        // The sandbox itself (mode 0755, root) is not writable by the server.
        {source.Path, sandbox + "/B.FBK", "cannot open backup file " + sandbox + "/B.FBK"},
        {data + "/NONE.FDB", data + "/NONE.FBK", "I/O error during \"open\" operation for file \"" + data + "/NONE.FDB\""},
    };
    for (const auto &c : cases) {
        TIBBackupService backup;
        account(backup);
        backup.Verbose = true;
        backup.DatabaseName = c.database;
        backup.BackupFile.Add(c.file);
        try {
            // The server may report an early failure to the start itself.
            backup.Attach();
            backup.ServiceStart();
            readAll(backup);
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const EIBError &e) {
            // Only the start of the message is compared, since the server may append further text.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
            EXPECT_NE(e.IBErrorCode(), 0);
        }
        // No case may leave a file behind, including the missing folder and the unwritable sandbox
        // root.
        EXPECT_FALSE(rtl::FileExists(c.file));
    }
}

TEST_F(IBServicesTest, AttachErrors)
{
    TIBBackupService wrongPassword;
    wrongPassword.Params.Add("user_name=SYSDBA");
    wrongPassword.Params.Add("password=not-the-password");
    // A refused login raises from SetActive and leaves the service inactive.
    EXPECT_THROW(wrongPassword.SetActive(true), EIBError);
    EXPECT_FALSE(wrongPassword.Active());

    TIBBackupService unknownParam;
    // A parameter the services adapter does not accept makes Attach raise before any start.
    unknownParam.Params.Add("lc_ctype=WIN1252");
    EXPECT_THROW(unknownParam.Attach(), EIBError);

    TIBBackupService notAttached;
    // Starting or reading a service that was never attached raises instead of returning a result.
    EXPECT_THROW(notAttached.ServiceStart(), EIBError);
    EXPECT_THROW(notAttached.Eof(), EIBError);
}

// A database under a folder outside Windows-1252 is backed up into a folder outside ASCII
// and restored beside itself, all under exactly their UTF-8 names.
TEST_F(IBServicesTest, DatabaseAndBackupPathsReachTheServerWhole)
{
    // Both folder names hold non-ASCII UTF-8 bytes, and each is shared with the server before use.
    const std::string omega = data + "/\xCE\xA9mega", anio = data + "/a\xC3\xB1o";
    ShareWithServer(omega);
    ShareWithServer(anio);
    TestDatabase source(omega + "/EMPRESA.FDB", kSchema);
    const std::string fbk = anio + "/EMPRESA.FBK";

    TIBBackupService backup;
    account(backup);
    backup.DatabaseName = source.Path;
    backup.BackupFile.Add(fbk);
    backup.SetActive(true);
    backup.ServiceStart();
    readAll(backup);
    backup.SetActive(false);
    EXPECT_EQ(ownerOf(fbk), FirebirdUid());

    const std::string restored = omega + "/RESTAURADA.FDB";
    TIBRestoreService restore;
    account(restore);
    restore.Options = {TRestoreOption::Replace, TRestoreOption::CreateNewDB};
    restore.BackupFile.Add(fbk);
    restore.DatabaseName.Add(restored);
    restore.Attach();
    restore.ServiceStart();
    readAll(restore);
    restore.Detach();
    // The restored database is also owned by the server's account, so the server wrote it under
    // the non-ASCII path.
    EXPECT_EQ(ownerOf(restored), FirebirdUid());
    TestDatabase copy(restored, "", false);
    EXPECT_EQ(copy.Value("SELECT COUNT(*) FROM CONFIG"), "2");
}
