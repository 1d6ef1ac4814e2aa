// The Firebird layer against the real local server: parameters, NULLs, conversions, text
// code page, transactions, errors and scripts.
#include "ibx/IBX.h"
#include "rtl/CodePage.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ibx;

namespace {

// The password comes from FB_SYSDBA_PASSWORD when that variable is set and not empty; otherwise a
// built-in default is used, so a server with another password only needs the variable.
std::string sysdbaPassword()
{
    const char *p = std::getenv("FB_SYSDBA_PASSWORD");
    return p && *p ? p : "plumtrove";
}

// A folder the server (user firebird) may write: group firebird, mode 2770.
void shareWithServer(const std::string &dir)
{
    // When no group named firebird exists, only the mode is changed and the folder keeps this
    // process's group. A uid of -1 tells chown to leave the owner as it is.
    if (const group *g = getgrnam("firebird")) {
        ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(-1), g->gr_gid), 0);
    }
    // The setgid bit (the leading 2) makes files created inside inherit the folder's group, and
    // others get no access at all.
    ASSERT_EQ(chmod(dir.c_str(), 02770), 0);
}

// Each test gets a new database under its own sandbox. The server creates it, it is reopened with
// connect parameters, and tr is its default transaction. TearDown drops it again.
class IbxTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        dataDir = sandbox + "/data";
        ASSERT_EQ(mkdir(dataDir.c_str(), 0770), 0);
        shareWithServer(dataDir);
        path = dataDir + "/TEST.FDB";
        // The host/port prefix makes the client reach the server over TCP on port 3050.
        db.DatabaseName = "127.0.0.1/3050:" + path;
        // Creation takes its credentials as SQL clauses (USER '...'), while opening takes
        // name=value pairs. That is why Params is cleared and refilled between the two.
        db.Params.Add("USER 'SYSDBA'");
        db.Params.Add("PASSWORD '" + sysdbaPassword() + "'");
        db.CreateDatabase(); // fails (not skips) when the server is not running
        db.Close();
        db.Params.Clear();
        db.Params.Add("user_name=SYSDBA");
        db.Params.Add("password=" + sysdbaPassword());
        db.Open();
        tr.SetDefaultDatabase(&db);
        // read_committed with rec_version lets reads see the latest committed version of a row.
        // nowait makes a lock conflict raise at once; TransactionParametersReachTheServer relies
        // on both.
        tr.Params.Add("read_committed");
        tr.Params.Add("rec_version");
        tr.Params.Add("nowait");
        // The link is set both ways, so a statement given only the database finds tr, and tr knows
        // its database.
        db.SetDefaultTransaction(&tr);
    }
    void TearDown() override
    {
        // Any open transaction is rolled back, and a connection a test closed is reopened, before
        // the database is dropped. DropDatabase works on the open connection.
        if (tr.InTransaction()) tr.Rollback();
        if (!db.Connected()) db.Open();
        db.DropDatabase();
        SandboxedTest::TearDown();
    }

    // Runs a script in tr and then commits, so tables and rows it makes are committed before the
    // test goes on. COMMIT lines inside the script commit earlier parts on the way.
    void run(const std::string &script)
    {
        TIBScript s;
        s.SetDatabase(&db);
        s.SetTransaction(&tr);
        s.Script.SetText(script);
        s.ExecuteScript();
        tr.Commit();
    }

    std::string dataDir, path;
    TIBDatabase db;
    TIBTransaction tr;
};

TEST_F(IbxTest, ConnectionsGoThroughTheServerEvenForABarePath)
{
    // The check assumes this process runs as root. Only then does a non-zero owner show that the
    // server, not this process, wrote the file.
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u) << "the database file was written by this process, not by the server";

    TIBDatabase bare;
    bare.DatabaseName = path; // no host: must still reach the server, never an engine in-process
    bare.Params.Add("user_name=SYSDBA");
    bare.Params.Add("password=" + sysdbaPassword());
    TIBTransaction t;
    t.SetDefaultDatabase(&bare);
    bare.SetDefaultTransaction(&t);
    TIBQuery q;
    q.SetDatabase(&bare);
    // MON$REMOTE_PROTOCOL names the network protocol of the attachment and is NULL for a
    // connection without one. A TCP value therefore proves the bare path went through the server.
    q.SQL.Add("SELECT MON$REMOTE_PROTOCOL AS P, RDB$GET_CONTEXT('SYSTEM', 'CLIENT_PROCESS') AS C");
    q.SQL.Add("FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    q.Open(); // connects and starts the transaction by itself
    EXPECT_TRUE(bare.Connected());
    EXPECT_FALSE(q.FieldByName("P").IsNull());
    EXPECT_NE(q.FieldByName("P").AsString().find("TCP"), std::string::npos);
}

TEST_F(IbxTest, BarePathsGoToTheConfiguredLocalPort)
{
    db.Close();
    // A path with no host gets LocalServerPrefix() put in front when the connection is opened.
    db.DatabaseName = path;
    // Any port but 3050 appears in the prefix as "/port". With 3050 the plain "localhost:" form is
    // used. The port is set back before reopening so TearDown can reach the database.
    SetLocalServerPort(3099); // nothing listens there
    EXPECT_EQ(LocalServerPrefix(), "localhost/3099:");
    EXPECT_THROW(db.Open(), EIBError);
    SetLocalServerPort(3050);
    EXPECT_EQ(LocalServerPrefix(), "localhost:");
    db.Open();
    EXPECT_TRUE(db.Connected());
}

TEST_F(IbxTest, NamedParametersAreBoundNeverSpliced)
{
    run("CREATE TABLE T (ID INTEGER NOT NULL, A VARCHAR(60), B VARCHAR(60));");
    TIBQuery q;
    q.SetDatabase(&db);
    // :TEXTO and :texto differ only in letter case and count as one parameter. ParamByName("id")
    // also finds :ID, so parameter names match without regard to case.
    q.SQL.Add("INSERT INTO T (ID, A, B) VALUES (:ID, :TEXTO, :texto)");
    // If this text were pasted into the SQL it would close the string and delete every row. Bound
    // as a value, it is stored unchanged in both A and B.
    const std::string hostile = "x'); DELETE FROM T; --";
    q.ParamByName("id").SetAsInteger(1);
    q.ParamByName("TEXTO").SetAsString(hostile);
    EXPECT_EQ(q.ParamCount(), 2) << "one name, used twice, is one parameter";
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 1);
    q.ParamByName("ID").SetAsInteger(2);
    // Clear makes the parameter NULL, so row 2 gets NULL in both A and B.
    q.ParamByName("TEXTO").Clear();
    q.ExecSQL();

    q.SQL.Clear();
    // ':NOPARAM' is inside quotes, so it stays literal text and no parameter is made from it. ID
    // is set after the new SQL text is given.
    q.SQL.Add("SELECT ID, A, B, ':NOPARAM' AS LIT FROM T WHERE ID >= :ID ORDER BY ID");
    q.ParamByName("ID").SetAsInteger(1);
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.FieldByName("A").AsString(), hostile);
    EXPECT_EQ(q.FieldByName("B").AsString(), hostile);
    EXPECT_EQ(q.FieldByName("LIT").AsString(), ":NOPARAM");
    q.Next();
    EXPECT_TRUE(q.FieldByName("A").IsNull());
    // A NULL field reads as an empty string. The lower-case name finds field A, so field names
    // also ignore letter case.
    EXPECT_EQ(q.FieldByName("a").AsString(), "");
    q.Next();
    EXPECT_TRUE(q.Eof());
    // Unknown parameter or field names raise EIBError instead of giving back an empty object.
    EXPECT_THROW(q.ParamByName("MISSING"), EIBError);
    EXPECT_THROW(q.FieldByName("MISSING"), EIBError);
}

TEST_F(IbxTest, ValuesConvertAndNullsReadAsEmpty)
{
    // The COMMIT inside the script makes the table exist before the row with every column NULL is
    // inserted.
    run("CREATE TABLE V (I INTEGER, S SMALLINT, N NUMERIC(9,2), D DOUBLE PRECISION, C CHAR(4),"
        " TS TIMESTAMP, DT DATE, TM TIME, BL BLOB SUB_TYPE TEXT, BO BOOLEAN, VC VARCHAR(10));COMMIT;"
        "INSERT INTO V VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);");
    TIBSQL sql;
    sql.SetDatabase(&db);
    sql.SQL.Add("INSERT INTO V VALUES (:I, :S, :N, :D, :C, :TS, :DT, :TM, :BL, :BO, :VC)");
    // A TIBSQL does not start a transaction on its own; the test at
    // ServerErrorsCarryTheServerMessageAndCodes shows it failing without one. It is started here
    // by hand.
    tr.StartTransaction();
    sql.ParamByName("I").SetAsInteger(-42);
    sql.ParamByName("S").SetAsString("7"); // text into a number: the server converts
    sql.ParamByName("N").SetAsDouble(12.5);
    sql.ParamByName("D").SetAsDouble(0.25);
    sql.ParamByName("C").SetAsString("ab");
    // Date-time values are day counts with the time of day as the fraction. So .5 is 12:00 and .75
    // is 18:00.
    sql.ParamByName("TS").SetAsDateTime(45000.5); // 15/03/2023 12:00
    // SetAsDate keeps only the whole day: DT reads back as 45000.0 and the .75 is lost.
    sql.ParamByName("DT").SetAsDate(45000.75);
    sql.ParamByName("TM").SetAsTime(0.75);
    sql.ParamByName("BL").SetAsString("línea larga");
    sql.ParamByName("BO").SetAsBoolean(true);
    sql.ParamByName("VC").SetAsString(" 12 ");
    sql.ExecQuery();
    EXPECT_EQ(sql.RowsAffected(), 1);
    tr.Commit();

    TIBQuery q;
    q.SetDatabase(&db);
    // NULLS FIRST puts the all-NULL row first whatever the server's default NULL ordering is.
    q.SQL.Add("SELECT * FROM V ORDER BY I NULLS FIRST");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    // Every column of the NULL row reads as "", 0 and 0.0, whatever its type.
    for (int i = 0; i < q.FieldCount(); ++i) {
        SCOPED_TRACE(q.Fields(i).FieldName());
        EXPECT_TRUE(q.Fields(i).IsNull());
        EXPECT_EQ(q.Fields(i).AsString(), "");
        EXPECT_EQ(q.Fields(i).AsInteger(), 0);
        EXPECT_EQ(q.Fields(i).AsDateTime(), 0.0);
    }
    q.Next();
    struct Case {
        const char *field, *text;
    } cases[] = {{"I", "-42"}, {"S", "7"}, {"N", "12.50"}, {"D", "0.25"}, {"C", "ab  "}, {"TS", "15/03/2023 12:00:00"},
                 {"DT", "15/03/2023"}, {"TM", "18:00:00"}, {"BL", "línea larga"}, {"BO", "True"}, {"VC", " 12 "}};
    // NUMERIC(9,2) prints two decimals ("12.50"). CHAR(4) comes back padded with spaces to 4. A
    // boolean prints as "True".
    for (const auto &c : cases) EXPECT_EQ(q.FieldByName(c.field).AsString(), c.text) << c.field;
    EXPECT_EQ(q.FieldByName("I").AsInteger(), -42);
    EXPECT_EQ(q.FieldByName("N").AsDouble(), 12.5);
    // Spaces around " 12 " are allowed when reading it as a number. The padded CHAR "ab  " is not
    // a number and raises EConvertError.
    EXPECT_EQ(q.FieldByName("VC").AsInteger(), 12);
    EXPECT_EQ(q.FieldByName("TS").AsDateTime(), 45000.5);
    EXPECT_EQ(q.FieldByName("DT").AsDateTime(), 45000.0);
    EXPECT_EQ(q.FieldByName("TM").AsDateTime(), 0.75);
    EXPECT_TRUE(q.FieldByName("BO").AsBoolean());
    EXPECT_THROW(q.FieldByName("C").AsInteger(), rtl::EConvertError);
}

TEST_F(IbxTest, SpanishTextIsStoredInTheAnsiCodePage)
{
    run("CREATE TABLE X (S VARCHAR(20));");
    // The string is UTF-8 here, with 17 characters but more bytes. The column holds one byte per
    // character in the ANSI code page.
    const std::string spanish = "Año ñandú €—ÁÉÍÓÚ";
    TIBQuery q;
    q.SetDatabase(&db);
    q.SQL.Add("INSERT INTO X VALUES (:S)");
    q.ParamByName("S").SetAsString(spanish);
    q.ExecSQL();
    // A character outside the ANSI code page cannot be stored. It comes back as '?', as the last
    // check shows.
    q.ParamByName("S").SetAsString("ωmega");
    q.ExecSQL();
    tr.Commit();

    q.SQL.Clear();
    // The cast to OCTETS skips the code-page conversion, so RAW shows the stored bytes. These
    // equal rtl::Utf8ToAnsi of the text.
    q.SQL.Add("SELECT S, CHAR_LENGTH(S) AS L, CAST(S AS VARCHAR(20) CHARACTER SET OCTETS) AS RAW FROM X");
    q.Open();
    EXPECT_EQ(q.FieldByName("S").AsString(), spanish);
    EXPECT_EQ(q.FieldByName("S").AsAnsiString(), spanish);
    EXPECT_EQ(q.FieldByName("L").AsInteger(), 17) << "one byte per character in the column";
    EXPECT_EQ(q.FieldByName("RAW").AsString(), rtl::Utf8ToAnsi(spanish));
    q.Next();
    EXPECT_EQ(q.FieldByName("S").AsString(), "?mega");
}

TEST_F(IbxTest, ServerErrorsCarryTheServerMessageAndCodes)
{
    run("CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY);");
    TIBQuery q;
    q.SetDatabase(&db);
    q.SQL.Add("INSERT INTO K VALUES (1)");
    q.ExecSQL();
    try {
        q.ExecSQL();
        FAIL() << "duplicate key accepted";
    } catch (const EIBError &e) {
        // The exception text carries the server's own message, including the table name in quotes,
        // besides the SQL code and the engine error code.
        EXPECT_NE(std::string(e.what()).find("violation of PRIMARY or UNIQUE KEY constraint"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"K\""), std::string::npos) << e.what();
        EXPECT_EQ(e.SQLCode(), -803);
        EXPECT_EQ(e.IBErrorCode(), 335544665L); // unique key violation
    }
    q.SQL.Clear();
    // The misspelt keyword makes the server refuse the statement. Only the base rtl::Exception is
    // required here.
    q.SQL.Add("SELEC 1 FROM RDB$DATABASE");
    EXPECT_THROW(q.Open(), rtl::Exception);

    TIBSQL idle;
    idle.SetDatabase(&db);
    idle.SQL.Add("SELECT 1 FROM RDB$DATABASE");
    // After the rollback, tr is no longer active, so idle has no transaction to run in.
    tr.Rollback();
    EXPECT_THROW(idle.ExecQuery(), EIBError) << "a statement needs an active transaction";
}

TEST_F(IbxTest, TransactionParametersReachTheServer)
{
    // Row 1 starts with V = 0, committed.
    run("CREATE TABLE L (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER);COMMIT;INSERT INTO L VALUES (1, 0);");
    TIBTransaction other;
    other.SetDefaultDatabase(&db);
    other.Params.Add("read_committed");
    other.Params.Add("rec_version");
    other.Params.Add("nowait");
    TIBSQL first, second;
    first.SetDatabase(&db);
    second.SetDatabase(&db);
    second.SetTransaction(&other);
    first.SQL.Add("UPDATE L SET V = 1 WHERE ID = 1");
    second.SQL.Add("UPDATE L SET V = 2 WHERE ID = 1");
    // Two transactions on one connection: tr updates row 1 and keeps it uncommitted, then other
    // tries to update the same row.
    tr.StartTransaction();
    other.StartTransaction();
    first.ExecQuery();
    try {
        second.ExecQuery(); // nowait: the conflict is reported at once instead of waiting
        FAIL() << "no lock conflict";
    } catch (const EIBError &e) {
        EXPECT_EQ(e.IBErrorCode(), 335544336L) << e.what(); // deadlock: update conflict
        EXPECT_NE(std::string(e.what()).find("update conflicts with concurrent update"), std::string::npos);
    }
    // Committing tr stores V = 1. The failed statement did not end other, which stays active.
    tr.Commit();

    // read_committed: a commit of another transaction is visible at once.
    TIBSQL read;
    read.SetDatabase(&db);
    read.SetTransaction(&other);
    read.SQL.Add("SELECT V FROM L");
    // other began before tr's commit, yet sees V = 1 because it is read_committed.
    read.ExecQuery();
    EXPECT_EQ(read.FieldByName("V").AsInteger(), 1);
    read.Close();

    // No parameters: the server's default, a snapshot that keeps its first view.
    TIBTransaction snapshot;
    snapshot.SetDefaultDatabase(&db);
    TIBSQL look;
    look.SetDatabase(&db);
    look.SetTransaction(&snapshot);
    look.SQL.Add("SELECT V FROM L");
    // The snapshot starts while V = 1 is the committed value.
    snapshot.StartTransaction();
    look.ExecQuery();
    EXPECT_EQ(look.FieldByName("V").AsInteger(), 1);
    look.Close();
    // With tr committed, the row is free, and other's update to 2 now goes through and is
    // committed.
    second.ExecQuery();
    other.Commit();
    // Even after that commit the snapshot still reads 1, the value from its start.
    look.ExecQuery();
    EXPECT_EQ(look.FieldByName("V").AsInteger(), 1);
    snapshot.Commit();
}

TEST_F(IbxTest, ScriptCommitsAtCommitLinesAndStopsAtTheFirstError)
{
    TIBScript s;
    s.SetDatabase(&db);
    s.SetTransaction(&tr);
    s.Script.Add("CREATE TABLE S (V VARCHAR(20));");
    s.Script.Add("COMMIT;");
    s.Script.Add("-- a comment; with a terminator");
    s.Script.Add("INSERT INTO S VALUES ('a;b');");
    s.Script.Add("COMMIT;");
    s.Script.Add("INSERT INTO S VALUES ('lost');");
    s.Script.Add("INSERT INTO NOPE VALUES (1);");
    s.Script.Add("INSERT INTO S VALUES ('never');");
    // Seven statements: the comment line is dropped, and a ';' inside quotes or inside a comment
    // does not split a statement.
    EXPECT_EQ(s.Statements().size(), 7u);
    // The script stops at the unknown table NOPE, so 'never' is not run. 'lost' ran after the last
    // COMMIT and is still uncommitted in tr, which the script leaves open.
    EXPECT_THROW(s.ExecuteScript(), EIBError);
    ASSERT_TRUE(tr.InTransaction());
    tr.Rollback();

    TIBQuery q;
    q.SetDatabase(&db);
    q.SQL.Add("SELECT V FROM S");
    q.Open();
    // Only 'a;b', committed by the second COMMIT line, survives the rollback.
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.FieldByName("V").AsString(), "a;b");
}

TEST_F(IbxTest, QueryNavigationAndCommitClosingIt)
{
    run("CREATE TABLE N (ID INTEGER);COMMIT;INSERT INTO N VALUES (1);INSERT INTO N VALUES (2);INSERT INTO N VALUES (3);");
    TIBQuery q;
    q.SetDatabase(&db);
    q.SQL.Add("SELECT ID FROM N ORDER BY ID");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    // Last and then First move both ways over the three rows, so the query's rows can be visited
    // again after moving forward.
    q.Last();
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 3);
    q.First();
    EXPECT_FALSE(q.Eof());
    int sum = 0;
    while (!q.Eof()) {
        sum += q.FieldByName("ID").AsInteger();
        q.Next();
    }
    EXPECT_EQ(sum, 6);
    // Committing the transaction closes the query that was reading in it.
    tr.Commit();
    EXPECT_FALSE(q.Active());

    TIBQuery update;
    update.SetDatabase(&db);
    update.SQL.Add("UPDATE N SET ID = ID + 10 WHERE ID > :LIMITE");
    update.ParamByName("LIMITE").SetAsInteger(1);
    update.Prepare(); // a dataset connects and starts its transaction itself
    EXPECT_TRUE(update.Prepared());
    EXPECT_TRUE(tr.InTransaction());
    update.ExecSQL();
    // IDs 2 and 3 are above the limit of 1 and become 12 and 13, so two rows are affected.
    EXPECT_EQ(update.RowsAffected(), 2);

    TIBSQL walk;
    walk.SetDatabase(&db);
    walk.SQL.Add("SELECT ID FROM N ORDER BY ID");
    // walk runs in the same, still uncommitted tr, so it sees the update. ExecQuery leaves it on
    // the first row, and Next moves on until Eof.
    walk.ExecQuery();
    std::vector<int> ids;
    while (!walk.Eof()) {
        ids.push_back(walk.FieldByName("ID").AsInteger());
        walk.Next();
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 12, 13}));
}

} // namespace

// Databases under folders outside Windows-1252 and outside ASCII are created, opened and
// dropped under exactly their UTF-8 names, by the server.
TEST_F(IbxTest, DatabasePathsReachTheServerWhole)
{
    // Three folder names given as UTF-8 byte escapes. The file name inside each also has a
    // non-ASCII letter.
    for (const std::string folder : {"\xCE\xA9mega", "a\xC3\xB1o", "\xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC"}) {
        const std::string dir = dataDir + "/" + folder;
        ASSERT_EQ(mkdir(dir.c_str(), 0770), 0);
        shareWithServer(dir);
        const std::string file = dir + "/CONFIGURACI\xC3\x93N.FDB";
        TIBDatabase other;
        // A bare path, so the name must reach the server through the local prefix with its bytes
        // unchanged.
        other.DatabaseName = file;
        other.Params.Add("USER 'SYSDBA'");
        other.Params.Add("PASSWORD '" + sysdbaPassword() + "'");
        try {
            other.CreateDatabase();
        } catch (const EIBError &e) {
            FAIL() << folder << ": " << e.what();
        }
        other.Close();
        struct stat st{};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << folder;
        EXPECT_NE(st.st_uid, 0u) << folder;

        other.Params.Clear();
        other.Params.Add("user_name=SYSDBA");
        other.Params.Add("password=" + sysdbaPassword());
        TIBTransaction t;
        t.SetDefaultDatabase(&other);
        other.SetDefaultTransaction(&t);
        TIBQuery q;
        q.SetDatabase(&other);
        // The server's own name of the file, as bytes.
        q.SQL.Add("SELECT CAST(MON$DATABASE_NAME AS VARCHAR(1000) CHARACTER SET OCTETS) AS N FROM MON$DATABASE");
        try {
            q.Open();
        } catch (const EIBError &e) {
            FAIL() << folder << ": " << e.what();
        }
        // The name the server reports, read as raw bytes, must equal the UTF-8 path this process
        // used.
        EXPECT_EQ(q.FieldByName("N").AsString(), file);
        q.Close();
        t.Commit();
        // After the drop, stat must fail: the server removed the file under that same name.
        other.DropDatabase();
        EXPECT_NE(stat(file.c_str(), &st), 0) << folder;
    }
}
