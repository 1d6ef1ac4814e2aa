// Firebird client components: connection, transaction, buffered query, unidirectional
// statement and script runner, over the legacy client API of libfbclient.
//
// Text: the layer speaks UTF-8 to its callers and connects with lc_ctype WIN1252, so every
// value crosses the wire in Windows-1252. Columns of character set NONE therefore hold
// Windows-1252 bytes, as a Windows client of the same database writes them, and a character
// that code page lacks arrives as '?'.
//
// Provider: every attachment asks for the remote and loopback providers only, so that a path
// without a host is served by the local server over TCP and never by an engine inside this
// process (the server holds its databases exclusively).
#pragma once

#include "rtl/Classes.h"
#include "rtl/DateUtils.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ibx {

using TDateTime = rtl::TDateTime;

// The one error class of the layer: a server error carries the server's message (the status
// vector's lines joined by LF), its SQLCODE and the first GDS code; errors of the layer's own
// (no connection, unknown field...) carry SQLCODE 0 and GDS code 0.
class EIBError : public rtl::Exception {
public:
    explicit EIBError(const std::string &message, int sqlCode = 0, long ibErrorCode = 0);
    int SQLCode() const { return sqlCode_; }
    long IBErrorCode() const { return ibErrorCode_; }

private:
    int sqlCode_;
    long ibErrorCode_;
};

class TIBTransaction;
class TIBStatement;

// The local server's port, for names without a server part ("/path/db.fdb"): the process
// reaches its local server over TCP on this port (3050 unless the configuration says
// otherwise). LocalServerPrefix() is "localhost:" or "localhost/<port>:".
void SetLocalServerPort(int port);
int LocalServerPort();
std::string LocalServerPrefix();

class TIBDatabase : public rtl::TComponent {
public:
    explicit TIBDatabase(rtl::TComponent *owner = nullptr);
    ~TIBDatabase() override; // disconnects
    std::string ClassName() const override { return "TIBDatabase"; }

    // "host/port:path" (or "host:path"; a path alone goes to the local server).
    std::string DatabaseName;
    // Connect: "user_name=", "password=", "sweep_interval=", "lc_ctype=" lines.
    // CreateDatabase: clauses of CREATE DATABASE ("USER 'x'", "PASSWORD 'y'", "ROLE 'r'",
    // "PAGE_SIZE n", "DEFAULT CHARACTER SET cs").
    rtl::TStringList Params;
    bool LoginPrompt = false;               // no prompt exists here; kept for the settings
    std::string ServerType = "IBServer";    // informative only
    bool AllowStreamedConnected = false;    // informative only

    TIBTransaction *DefaultTransaction() const { return defaultTransaction_; }
    void SetDefaultTransaction(TIBTransaction *transaction);

    void Open();
    void Close(); // ends open transactions by their DefaultAction, frees statements
    bool Connected() const { return handle_ != 0; }
    void SetConnected(bool value) { value ? Open() : Close(); }

    // Creates the database file as CREATE DATABASE '<DatabaseName>' <Params lines> would;
    // leaves the new database connected, as the server's statement does.
    void CreateDatabase();
    void DropDatabase();

    // For the services adapter: the attachment's handle (0 when closed) and the account of
    // the connection parameters.
    std::uint32_t Handle() const { return handle_; }
    std::string UserName() const { return Params.Values("user_name"); }
    std::string Password() const { return Params.Values("password"); }

    static const char *const kConnectionCharSet; // "WIN1252"

private:
    friend class TIBTransaction;
    friend class TIBStatement;
    void checkConnected() const;

    std::uint32_t handle_ = 0;
    TIBTransaction *defaultTransaction_ = nullptr;
    std::vector<TIBTransaction *> transactions_; // transactions bound to this database
    std::vector<TIBStatement *> statements_;     // statements bound to this database
};

enum TTransactionAction { TARollback, TACommit, TARollbackRetaining, TACommitRetaining };

class TIBTransaction : public rtl::TComponent {
public:
    explicit TIBTransaction(rtl::TComponent *owner = nullptr);
    ~TIBTransaction() override; // an active transaction ends by DefaultAction
    std::string ClassName() const override { return "TIBTransaction"; }

    TIBDatabase *DefaultDatabase() const { return database_; }
    void SetDefaultDatabase(TIBDatabase *database);

    // "read_committed", "rec_version", "no_rec_version", "nowait", "wait", "concurrency",
    // "consistency", "read", "write"; empty: the server's default (concurrency, wait, write).
    rtl::TStringList Params;
    TTransactionAction DefaultAction = TACommit;

    void StartTransaction();
    void Commit();          // closes the cursors opened in this transaction
    void Rollback();        // likewise
    void CommitRetaining();
    void RollbackRetaining();
    bool InTransaction() const { return handle_ != 0; }
    bool Active() const { return InTransaction(); }

    std::uint32_t Handle() const { return handle_; }

private:
    friend class TIBDatabase;
    friend class TIBStatement;
    void end(TTransactionAction action);
    void abandon();
    void closeCursors();

    std::uint32_t handle_ = 0;
    TIBDatabase *database_ = nullptr;
};

// One value of a row or of a parameter.
struct TIBValue {
    enum Kind { Null, Text, Integer, Float, Timestamp, Date, Time, Boolean };
    Kind kind = Null;
    std::string text;      // Text: UTF-8
    std::int64_t integer = 0;
    int scale = 0;         // Integer: value * 10^scale (NUMERIC/DECIMAL)
    double number = 0;     // Float; Timestamp/Date/Time as TDateTime
};

// A column of the current row. Reading a NULL: AsString "", AsInteger 0, AsDateTime 0.
class TIBField {
public:
    const std::string &FieldName() const { return name_; }
    bool IsNull() const;
    std::string AsString() const;     // UTF-8
    std::string AsAnsiString() const; // UTF-8 limited to Windows-1252 (the ANSI round trip)
    int AsInteger() const;            // text is converted (EConvertError when not a number)
    std::int64_t AsInt64() const;
    double AsDouble() const;
    double AsFloat() const { return AsDouble(); }
    TDateTime AsDateTime() const;
    bool AsBoolean() const;
    const TIBValue &Value() const;

private:
    friend class TIBStatement;
    TIBField(TIBStatement *owner, int index, std::string name) : owner_(owner), index_(index), name_(std::move(name)) {}
    TIBStatement *owner_;
    int index_;
    std::string name_;
};

// A named parameter (":NAME" in the SQL text). Every value reaches the server as a bound
// parameter, never as SQL text.
class TIBParam {
public:
    const std::string &Name() const { return name_; }
    void SetAsString(const std::string &value);
    void SetAsInteger(int value);
    void SetAsInt64(std::int64_t value);
    void SetAsDouble(double value);
    void SetAsDateTime(TDateTime value);
    void SetAsDate(TDateTime value);
    void SetAsTime(TDateTime value);
    void SetAsBoolean(bool value);
    void Clear(); // NULL
    bool IsNull() const { return value_.kind == TIBValue::Null; }
    const TIBValue &Value() const { return value_; }

private:
    friend class TIBStatement;
    explicit TIBParam(std::string name) : name_(std::move(name)) {}
    std::string name_;
    TIBValue value_;
};

// Common part of TIBQuery and TIBSQL: statement text, parameters, preparation, execution.
class TIBStatement : public rtl::TComponent {
public:
    ~TIBStatement() override;

    TIBDatabase *Database() const { return database_; }
    void SetDatabase(TIBDatabase *database);
    // The statement's transaction; when unset, the database's default transaction.
    TIBTransaction *Transaction() const;
    void SetTransaction(TIBTransaction *transaction);

    rtl::TStringList SQL;
    // Off: the text goes to the server as it is (":x" is not a parameter).
    bool ParamCheck = true;

    TIBParam &ParamByName(const std::string &name); // name without ':', any case
    int ParamCount();
    TIBParam &Params(int index);

    // TIBQuery connects the database and starts the transaction when needed; TIBSQL needs
    // both active.
    void Prepare();
    void Unprepare();
    bool Prepared() const { return handle_ != 0 && preparedText_ == SQL.Text(); }

    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TIBField &Fields(int index);
    TIBField &FieldByName(const std::string &name); // EIBError when the column is absent
    TIBField *FindField(const std::string &name);

    // Rows inserted, updated or deleted by the last execution.
    int RowsAffected() const { return rowsAffected_; }

protected:
    explicit TIBStatement(rtl::TComponent *owner);
    // Executes with the current parameters; true when the statement returns rows (a cursor
    // is open or a singleton row is waiting).
    bool execute();
    bool fetch(std::vector<TIBValue> &row); // false at the end
    void closeCursor();
    virtual void cursorClosed() {}
    virtual const std::vector<TIBValue> *currentRow() const = 0;
    TIBTransaction *requireTransaction(bool autoStart);
    bool autoActivate_ = false; // datasets connect and start their transaction themselves

private:
    friend class TIBField;
    friend class TIBDatabase;
    friend class TIBTransaction;
    void parseParams();
    void freeHandle();
    void bind();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    TIBDatabase *database_ = nullptr;
    TIBTransaction *transaction_ = nullptr;
    std::uint32_t handle_ = 0;
    std::string preparedText_;
    std::string parsedText_;
    std::string serverText_; // SQL text with '?' markers
    std::vector<std::unique_ptr<TIBParam>> params_; // in order of first appearance
    std::vector<int> paramSlots_;                   // '?' position -> index into params_
    std::vector<TIBField> fields_;
    int rowsAffected_ = 0;
    bool cursorOpen_ = false;
    bool singletonPending_ = false;
};

// A buffered, bidirectional result: Open fetches every row.
class TIBQuery : public TIBStatement {
public:
    explicit TIBQuery(rtl::TComponent *owner = nullptr);
    std::string ClassName() const override { return "TIBQuery"; }

    int BufferChunks = 1000; // informative only
    bool CachedUpdates = false;

    // Opening connects the database and starts the transaction when they are not.
    void Open();
    void Close();
    // Changing the SQL text of an open query closes it, as the dataset does.
    bool Active() const { return active_ && openedText_ == SQL.Text(); }
    void ExecSQL(); // a statement without a result

    void First();
    void Next();
    void Prior();
    void Last();
    bool Eof() const { return eof_; }
    bool Bof() const { return bof_; }
    bool IsEmpty() const { return rows_.empty(); }
    int RecordCount() const { return static_cast<int>(rows_.size()); }
    int RecNo() const { return position_ + 1; }

private:
    void cursorClosed() override;
    const std::vector<TIBValue> *currentRow() const override;

    std::vector<std::vector<TIBValue>> rows_;
    std::string openedText_;
    int position_ = -1;
    bool active_ = false;
    bool eof_ = true;
    bool bof_ = true;
};

// A unidirectional statement: ExecQuery runs it, Next walks its rows. Needs a connected
// database and an active transaction.
class TIBSQL : public TIBStatement {
public:
    explicit TIBSQL(rtl::TComponent *owner = nullptr);
    std::string ClassName() const override { return "TIBSQL"; }

    void ExecQuery(); // a SELECT is positioned on its first row
    bool Next();      // false at the end
    bool Eof() const { return eof_; }
    bool Open() const { return open_; }
    void Close();

private:
    void cursorClosed() override;
    const std::vector<TIBValue> *currentRow() const override;

    std::vector<TIBValue> row_;
    bool eof_ = true;
    bool open_ = false;
};

// Runs a script: statements ended by Terminator; a "COMMIT" statement commits the script's
// transaction and starts it again, "ROLLBACK" likewise. The transaction is started when it
// is not active and left active at the end. The first failing statement raises EIBError.
class TIBScript : public rtl::TComponent {
public:
    explicit TIBScript(rtl::TComponent *owner = nullptr);
    ~TIBScript() override;
    std::string ClassName() const override { return "TIBScript"; }

    TIBDatabase *Database() const { return database_; }
    void SetDatabase(TIBDatabase *database) { database_ = database; }
    TIBTransaction *Transaction() const { return transaction_; }
    void SetTransaction(TIBTransaction *transaction) { transaction_ = transaction; }

    std::string Terminator = ";";
    rtl::TStringList Script;

    void ExecuteScript();
    // The statements of Script, split at the terminator (quotes and comments respected).
    std::vector<std::string> Statements() const;

private:
    TIBDatabase *database_ = nullptr;
    TIBTransaction *transaction_ = nullptr;
};

// Thin access to the services manager for the backup and restore services, so that only the
// layer's one source file sees the client header. Raw parameter blocks in, raw result out;
// failures raise EIBError.
namespace services {

std::uint32_t Attach(const std::string &serviceName, const std::string &spb); // "host/port:service_mgr"
void Detach(std::uint32_t &handle);                                               // handle becomes 0
void Start(std::uint32_t handle, const std::string &request);
std::string Query(std::uint32_t handle, const std::string &sendItems, const std::string &requestItems,
                  std::size_t bufferSize);

// Parameter-block and information codes of the services API (checked against the client
// header at build time).
constexpr unsigned char spb_version = 2, spb_current_version = 2, spb_user_name = 28, spb_password = 29;
constexpr unsigned char spb_dbname = 106, spb_verbose = 107, spb_options = 108, spb_verbint = 114;
constexpr unsigned char action_svc_backup = 1, action_svc_restore = 2;
constexpr unsigned char spb_bkp_file = 5, spb_res_page_size = 10, spb_res_access_mode = 12;
constexpr unsigned spb_res_replace = 0x1000, spb_res_create = 0x2000;
constexpr unsigned char info_end = 1, info_truncated = 2, info_data_not_ready = 4;
constexpr unsigned char info_svc_line = 62, info_svc_to_eof = 63, info_svc_timeout = 64;

} // namespace services

} // namespace ibx
