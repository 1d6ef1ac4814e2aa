// The only file that sees the Firebird client header: status vectors, parameter blocks,
// descriptor areas and cursors live here.
#include "ibx/IBX.h"

#include "rtl/CodePage.h"

#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ibx {

// Handles are kept as 32-bit values outside this file, so the client's handle type must have
// exactly that size.
static_assert(sizeof(isc_db_handle) == sizeof(std::uint32_t), "handles are held as 32-bit values");

namespace services {
// The services constants mirror the client library's service and info codes. Code that does not
// include ibase.h can then build service requests, and each assert keeps a mirrored value equal to
// the library's.
static_assert(spb_version == isc_spb_version && spb_current_version == isc_spb_current_version);
static_assert(spb_user_name == isc_spb_user_name && spb_password == isc_spb_password);
static_assert(spb_dbname == isc_spb_dbname && spb_verbose == isc_spb_verbose && spb_options == isc_spb_options);
static_assert(spb_verbint == isc_spb_verbint);
static_assert(action_svc_backup == isc_action_svc_backup && action_svc_restore == isc_action_svc_restore);
static_assert(spb_bkp_file == isc_spb_bkp_file && spb_res_page_size == isc_spb_res_page_size);
static_assert(spb_res_access_mode == isc_spb_res_access_mode);
static_assert(spb_res_replace == isc_spb_res_replace && spb_res_create == isc_spb_res_create);
static_assert(info_end == isc_info_end && info_truncated == isc_info_truncated);
static_assert(info_data_not_ready == isc_info_data_not_ready);
static_assert(info_svc_line == isc_info_svc_line && info_svc_to_eof == isc_info_svc_to_eof);
static_assert(info_svc_timeout == isc_info_svc_timeout);
} // namespace services

// LC_CTYPE for every connection whose Params name none. Text to and from the server is converted
// with Utf8ToAnsi and AnsiToUtf8 throughout this file.
const char *const TIBDatabase::kConnectionCharSet = "WIN1252";

namespace {
// Atomic so the port can be set and read from different threads. 3050 is the value that gets the
// plain "localhost:" prefix.
std::atomic<int> localServerPort{3050};
}

void SetLocalServerPort(int port) { localServerPort = port; }

int LocalServerPort() { return localServerPort; }

// Port 3050 gives "localhost:"; any other port, such as 3051, gives "localhost/3051:".
std::string LocalServerPrefix()
{
    const int port = localServerPort;
    return port == 3050 ? std::string("localhost:") : "localhost/" + std::to_string(port) + ":";
}

namespace {

// Dialect passed to every prepare, describe, execute, fetch and immediate call.
constexpr int kDialect = 3;
// Modified Julian day of 30 December 1899, day 0 of TDateTime; ISC_DATE counts from MJD 0.
constexpr int kMjdOfDateTimeEpoch = 15018;
// ISC_TIME counts ten-thousandths of a second, so one day is 864,000,000 units.
constexpr double kTimeUnitsPerDay = 86400.0 * ISC_TIME_SECONDS_PRECISION;

using Status = ISC_STATUS[ISC_STATUS_LENGTH];



// Collects every message of the status vector, one per line, since fb_interpret advances the
// cursor on each call. Text that is not valid UTF-8 is converted with AnsiToUtf8. The SQL code and
// the first error code, status[1], travel with the EIBError.
[[noreturn]] void raiseStatus(const ISC_STATUS *status)
{
    const ISC_LONG sqlCode = isc_sqlcode(status);
    const long gds = status[1];
    std::string message;
    const ISC_STATUS *cursor = status;
    char line[1024];
    while (fb_interpret(line, sizeof line, &cursor) > 0) {
        if (!message.empty()) message += '\n';
        message += line;
    }
    // Object names inside the text come in the connection's code page.
    if (!rtl::IsValidUtf8(message)) message = rtl::AnsiToUtf8(message);
    throw EIBError(message, static_cast<int>(sqlCode), gds);
}

// Only a vector with 1 first and a nonzero second element is an error; anything else passes.
void check(const Status &status)
{
    if (status[0] == 1 && status[1] != 0) raiseStatus(status);
}

std::string upper(std::string s)
{
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string &s) { return rtl::Trim(s); }

// A name with a server part ("host:path", "host/port:path", "inet://...") goes where it says;
// a bare path or alias is sent to the local server over TCP.
std::string withServer(const std::string &name)
{
    // With port 3050, "employee" becomes "localhost:employee" and "/data/x.fdb" becomes
    // "localhost:/data/x.fdb". "srv:/data/x.fdb" already names a server and is returned unchanged.
    if (name.empty() || name[0] == '/' || name.find(':') == std::string::npos) return LocalServerPrefix() + name;
    return name;
}

// Each item is a code byte, one length byte, then the bytes, which is why values over 255 bytes
// are refused.
void addItem(std::string &block, unsigned char code, const std::string &value)
{
    if (value.size() > 255) throw EIBError("parameter value too long (" + std::to_string(value.size()) + " bytes)");
    block += static_cast<char>(code);
    block += static_cast<char>(value.size());
    block += value;
}

// The four-byte value is stored least significant byte first: 1000 becomes code, 4, E8 03 00 00.
void addNumber(std::string &block, unsigned char code, std::uint32_t value)
{
    block += static_cast<char>(code);
    block += static_cast<char>(4);
    for (int i = 0; i < 4; ++i) block += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Each non-blank line is NAME=VALUE, with the name trimmed and matched case-insensitively. A line
// without '=' gives an empty value, and an unknown name throws. User, password and role go through
// Utf8ToAnsi, while LC_CTYPE is copied as written. Without an LC_CTYPE line the connection charset
// is added. The providers config item is appended to every block.
std::string buildDpb(const rtl::TStringList &params)
{
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    bool charset = false;
    for (int i = 0; i < params.Count(); ++i) {
        const std::string line = trimmed(params[i]);
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        const std::string name = upper(trimmed(line.substr(0, eq)));
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (name == "USER_NAME") addItem(dpb, isc_dpb_user_name, rtl::Utf8ToAnsi(value));
        else if (name == "PASSWORD") addItem(dpb, isc_dpb_password, rtl::Utf8ToAnsi(value));
        else if (name == "SQL_ROLE_NAME") addItem(dpb, isc_dpb_sql_role_name, rtl::Utf8ToAnsi(value));
        else if (name == "LC_CTYPE") {
            addItem(dpb, isc_dpb_lc_ctype, value);
            charset = true;
        } else if (name == "SWEEP_INTERVAL") addNumber(dpb, isc_dpb_sweep_interval, static_cast<std::uint32_t>(rtl::StrToInt(trimmed(value))));
        else throw EIBError("unknown database parameter '" + line + "'");
    }
    if (!charset) addItem(dpb, isc_dpb_lc_ctype, TIBDatabase::kConnectionCharSet);
    addItem(dpb, isc_dpb_config, "Providers=Remote,Loopback");
    return dpb;
}

// Option names, trimmed and upper-cased, each map to one byte after the version byte. No options
// at all gives an empty block.
std::string buildTpb(const rtl::TStringList &params)
{
    if (params.Count() == 0) return {};
    std::string tpb(1, static_cast<char>(isc_tpb_version3));
    for (int i = 0; i < params.Count(); ++i) {
        const std::string name = upper(trimmed(params[i]));
        if (name.empty()) continue;
        static const struct {
            const char *name;
            char code;
        } known[] = {{"READ_COMMITTED", isc_tpb_read_committed}, {"REC_VERSION", isc_tpb_rec_version},
                     {"NO_REC_VERSION", isc_tpb_no_rec_version}, {"NOWAIT", isc_tpb_nowait},
                     {"WAIT", isc_tpb_wait},                     {"CONCURRENCY", isc_tpb_concurrency},
                     {"CONSISTENCY", isc_tpb_consistency},       {"READ", isc_tpb_read},
                     {"WRITE", isc_tpb_write}};
        auto it = std::find_if(std::begin(known), std::end(known), [&](const auto &k) { return name == k.name; });
        if (it == std::end(known)) throw EIBError("unknown transaction parameter '" + params[i] + "'");
        tpb += it->code;
    }
    return tpb;
}

// ISC dates count days from MJD 0, so ISC date 15018 becomes TDateTime 0.0 and 15019 becomes 1.0.
TDateTime fromIscDate(ISC_DATE date) { return static_cast<double>(date - kMjdOfDateTimeEpoch); }
// 432,000,000 units, half a day, become 0.5.
double fromIscTime(ISC_TIME time) { return time / kTimeUnitsPerDay; }

// Splits a TDateTime into whole days and the fraction's units. 1.5 gives date 15019 and time
// 432,000,000. The fraction's magnitude is used, so -1.25 gives days -1 and 216,000,000 units.
void toIsc(TDateTime value, ISC_DATE &date, ISC_TIME &time)
{
    double days = std::trunc(value);
    // Units rounded to the nearest tenth of a millisecond; a day's end rolls over.
    auto units = static_cast<std::int64_t>(std::llround(std::fabs(value - days) * kTimeUnitsPerDay));
    // A fraction within half a unit of a full day rounds to 864,000,000. It is carried into the
    // day count so the time stays below one day.
    if (units >= static_cast<std::int64_t>(kTimeUnitsPerDay)) {
        units -= static_cast<std::int64_t>(kTimeUnitsPerDay);
        days += value < 0 ? -1 : 1;
    }
    date = static_cast<ISC_DATE>(days) + kMjdOfDateTimeEpoch;
    time = static_cast<ISC_TIME>(units);
}




// calloc returns a zeroed area sized for count variables, at least one, so a statement with no
// columns or markers still has a valid descriptor. sqln records that capacity, and the describe
// calls' sqld is compared against it.
XSQLDA *newSqlda(int count)
{
    auto *da = static_cast<XSQLDA *>(std::calloc(1, XSQLDA_LENGTH(std::max(count, 1))));
    if (!da) throw std::bad_alloc();
    da->version = SQLDA_VERSION1;
    da->sqln = static_cast<ISC_SHORT>(std::max(count, 1));
    return da;
}

// Pairs calloc with free, so an Sqlda owns its descriptor and frees it on reset or destruction.
struct SqldaDeleter {
    void operator()(XSQLDA *da) const { std::free(da); }
};
using Sqlda = std::unique_ptr<XSQLDA, SqldaDeleter>;

} // namespace


// ---------------------------------------------------------------------------------------------
TIBDatabase::TIBDatabase(rtl::TComponent *owner) : rtl::TComponent(owner) {}

// Close may throw on a failed detach, and that is swallowed here. Transactions and statements
// still registered then get a null database pointer, so none of them reaches this object after it
// is gone.
TIBDatabase::~TIBDatabase()
{
    try {
        Close();
    } catch (const EIBError &) {
        // A failed detach at destruction has no one to report to.
    }
    for (auto *t : transactions_) t->database_ = nullptr;
    for (auto *s : statements_) s->database_ = nullptr;
}

// A transaction with no database is also attached to this one; one that already has a database
// keeps it.
void TIBDatabase::SetDefaultTransaction(TIBTransaction *transaction)
{
    defaultTransaction_ = transaction;
    if (transaction && !transaction->DefaultDatabase()) transaction->SetDefaultDatabase(this);
}

void TIBDatabase::checkConnected() const
{
    if (!Connected()) throw EIBError("Database '" + DatabaseName + "' is not connected");
}

void TIBDatabase::Open()
{
    if (Connected()) return;
    if (DatabaseName.empty()) throw EIBError("Database name is missing");
    // The block is built before the attach, so a bad parameter throws without contacting the
    // server.
    const std::string dpb = buildDpb(Params);
    const std::string name = rtl::Utf8ToAnsi(withServer(DatabaseName));
    Status status{};
    isc_db_handle handle = 0;
    isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &handle, static_cast<short>(dpb.size()),
                        dpb.data());
    check(status);
    // Set only after check succeeds, so Connected stays false when the attach fails.
    handle_ = handle;
}

// Statements are dropped first while the attachment still works. Active transactions then end as
// their DefaultAction says, and a failed end is abandoned. The detach comes last.
void TIBDatabase::Close()
{
    if (!Connected()) return;
    for (auto *s : statements_) s->freeHandle();
    for (auto *t : transactions_) {
        if (!t->InTransaction()) continue;
        try {
            t->end(t->DefaultAction == TACommit || t->DefaultAction == TACommitRetaining ? TACommit : TARollback);
        } catch (const EIBError &) {
            t->abandon();
        }
    }
    Status status{};
    isc_db_handle handle = handle_;
    isc_detach_database(status, &handle);
    handle_ = 0; // the attachment is gone for this process whatever the server answered
    check(status);
}

// Each Params line is appended verbatim as a clause of CREATE DATABASE, for example PAGE_SIZE
// 8192. Executing it with zero database and transaction handles creates the database and leaves
// its attachment in handle, which becomes this connection's.
void TIBDatabase::CreateDatabase()
{
    if (Connected()) throw EIBError("Database '" + DatabaseName + "' is already connected");
    std::string sql = "CREATE DATABASE " + rtl::QuotedStr(withServer(DatabaseName));
    for (int i = 0; i < Params.Count(); ++i) sql += " " + Params[i];
    const std::string text = rtl::Utf8ToAnsi(sql);
    Status status{};
    isc_db_handle handle = 0;
    isc_tr_handle transaction = 0;
    isc_dsql_execute_immediate(status, &handle, &transaction, 0, text.c_str(), kDialect, nullptr);
    check(status);
    handle_ = handle;
}

// Unlike Close, active transactions are always rolled back here, and a failed rollback propagates.
// handle_ is cleared only after check, so a failed drop leaves the database connected.
void TIBDatabase::DropDatabase()
{
    checkConnected();
    for (auto *s : statements_) s->freeHandle();
    for (auto *t : transactions_)
        if (t->InTransaction()) t->end(TARollback);
    Status status{};
    isc_db_handle handle = handle_;
    isc_drop_database(status, &handle);
    check(status);
    handle_ = 0;
}

// ---------------------------------------------------------------------------------------------
TIBTransaction::TIBTransaction(rtl::TComponent *owner) : rtl::TComponent(owner) {}

TIBTransaction::~TIBTransaction()
{
    if (InTransaction()) {
        try {
            // The same choice as Close: commit for either commit action, rollback otherwise, with
            // abandon on failure.
            end(DefaultAction == TACommit || DefaultAction == TACommitRetaining ? TACommit : TARollback);
        } catch (const EIBError &) {
            abandon();
        }
    }
    if (database_)
        for (auto *s : database_->statements_)
            if (s->transaction_ == this) s->transaction_ = nullptr;
    SetDefaultDatabase(nullptr);
}

void TIBTransaction::SetDefaultDatabase(TIBDatabase *database)
{
    // Both the list membership and the old database's default are kept in step with database_.
    if (database == database_) return;
    if (InTransaction()) throw EIBError("Cannot change the database of an active transaction");
    if (database_) {
        auto &list = database_->transactions_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        if (database_->defaultTransaction_ == this) database_->defaultTransaction_ = nullptr;
    }
    database_ = database;
    if (database_) database_->transactions_.push_back(this);
}

void TIBTransaction::StartTransaction()
{
    if (InTransaction()) throw EIBError("Transaction is active");
    if (!database_) throw EIBError("Transaction has no database");
    database_->checkConnected();
    const std::string tpb = buildTpb(Params);
    Status status{};
    isc_tr_handle handle = 0;
    isc_db_handle db = database_->handle_;
    // An empty block goes as a null pointer with length 0.
    isc_start_transaction(status, &handle, 1, &db, static_cast<unsigned short>(tpb.size()), tpb.empty() ? nullptr : tpb.data());
    check(status);
    handle_ = handle;
}

void TIBTransaction::closeCursors()
{
    if (!database_) return;
    // The server closes every cursor of a transaction when it ends; datasets opened in it
    // close with them.
    for (auto *s : database_->statements_)
        if (s->Transaction() == this) {
            s->cursorOpen_ = false;
            s->singletonPending_ = false;
            s->cursorClosed();
        }
}

void TIBTransaction::end(TTransactionAction action)
{
    if (!InTransaction()) throw EIBError("Transaction is not active");
    Status status{};
    // The retaining calls leave the handle set, so CommitRetaining and RollbackRetaining keep the
    // transaction active.
    isc_tr_handle handle = handle_;
    switch (action) {
    case TACommit:
        isc_commit_transaction(status, &handle);
        break;
    case TARollback:
        isc_rollback_transaction(status, &handle);
        break;
    case TACommitRetaining:
        isc_commit_retaining(status, &handle);
        break;
    case TARollbackRetaining:
        isc_rollback_retaining(status, &handle);
        break;
    }
    const bool failed = status[0] == 1 && status[1] != 0;
    // The server closes the transaction's cursors when it ends. A failed commit leaves the
    // transaction and its cursors open; a failed rollback means the connection is gone,
    // and the handle and cursors with it.
    if ((action == TACommit && !failed) || action == TARollback) closeCursors();
    if (failed) {
        // Only a failed rollback drops the handle; a failed commit or retaining call throws with
        // handle_ unchanged.
        if (action == TARollback) handle_ = 0;
        raiseStatus(status);
    }
    handle_ = handle;
}

void TIBTransaction::abandon()
{
    // A commit that failed at close: roll back, and forget the handle whatever happens.
    try {
        if (InTransaction()) end(TARollback);
    } catch (const EIBError &) {
    }
    // Cleared even when the rollback threw, so InTransaction is false afterwards.
    handle_ = 0;
}

void TIBTransaction::Commit() { end(TACommit); }
void TIBTransaction::Rollback() { end(TARollback); }
void TIBTransaction::CommitRetaining() { end(TACommitRetaining); }
void TIBTransaction::RollbackRetaining() { end(TARollbackRetaining); }



// ---------------------------------------------------------------------------------------------
struct TIBStatement::Impl {
    // Input descriptor, one variable per '?' marker after Prepare.
    Sqlda in;
    // Output descriptor, one variable per result column.
    Sqlda out;
    // Buffers the input variables' sqldata points into, rebuilt by bind before each execution.
    std::vector<std::vector<char>> inData;
    // Input null indicators; -1 marks a NULL parameter.
    std::vector<short> inNull;
    // Buffers the output variables point into, set up in Prepare by allocateOutput and overwritten
    // by each fetch or singleton execution.
    std::vector<std::vector<char>> outData;
    // Output null indicators, read by fetch through sqlind.
    std::vector<short> outNull;
    int type = 0; // isc_info_sql_stmt_*
};

TIBStatement::TIBStatement(rtl::TComponent *owner) : rtl::TComponent(owner), impl_(std::make_unique<Impl>()) {}

// The handle is dropped while the database is still known, then the statement leaves its list.
TIBStatement::~TIBStatement()
{
    freeHandle();
    SetDatabase(nullptr);
}

// The prepared handle belongs to the old attachment, so it is dropped before the statement changes
// lists.
void TIBStatement::SetDatabase(TIBDatabase *database)
{
    if (database == database_) return;
    freeHandle();
    if (database_) {
        auto &list = database_->statements_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    database_ = database;
    if (database_) database_->statements_.push_back(this);
}

// An explicit transaction wins; otherwise the database's current default is looked up on each
// call, so a later change of default is followed.
TIBTransaction *TIBStatement::Transaction() const
{
    if (transaction_) return transaction_;
    return database_ ? database_->DefaultTransaction() : nullptr;
}

void TIBStatement::SetTransaction(TIBTransaction *transaction)
{
    if (transaction == transaction_) return;
    // Any open cursor belongs to the old transaction, so it is closed before switching.
    closeCursor();
    transaction_ = transaction;
}


// With autoStart, this connects the database and starts the transaction as needed; without it,
// either missing step throws. Prepare passes autoActivate_.
TIBTransaction *TIBStatement::requireTransaction(bool autoStart)
{
    if (!database_) throw EIBError("Database not assigned");
    if (!database_->Connected()) {
        if (!autoStart) throw EIBError("Database '" + database_->DatabaseName + "' is not connected");
        database_->Open();
    }
    TIBTransaction *tr = Transaction();
    if (!tr) throw EIBError("Transaction not assigned");
    if (!tr->InTransaction()) {
        if (!autoStart) throw EIBError("Transaction is not active");
        tr->StartTransaction();
    }
    return tr;
}

// Cursor flags are cleared and cursorClosed is called even when no server call is possible. The
// server-side drop happens only while connected. Clearing preparedText_ marks the statement as
// unprepared.
void TIBStatement::freeHandle()
{
    cursorOpen_ = false;
    singletonPending_ = false;
    cursorClosed();
    if (handle_ && database_ && database_->Connected()) {
        Status status{};
        isc_stmt_handle h = handle_;
        isc_dsql_free_statement(status, &h, DSQL_drop); // failure only leaks a server-side handle
    }
    handle_ = 0;
    preparedText_.clear();
}

void TIBStatement::Unprepare() { freeHandle(); }

namespace {

// Points each output variable at its own buffer and indicator. VARYING columns get two extra bytes
// for their length prefix, and every buffer is at least 8 bytes. The vectors are assigned before
// the pointers are taken, because reassigning them moves their storage.
void allocateOutput(XSQLDA *da, std::vector<std::vector<char>> &data, std::vector<short> &nulls)
{
    data.assign(da->sqld, {});
    nulls.assign(da->sqld, 0);
    for (int i = 0; i < da->sqld; ++i) {
        XSQLVAR &var = da->sqlvar[i];
        size_t size = var.sqllen;
        if ((var.sqltype & ~1) == SQL_VARYING) size += sizeof(short);
        data[i].assign(std::max<size_t>(size, 8), 0);
        var.sqldata = data[i].data();
        var.sqlind = &nulls[i];
    }
}

// The reply is the item byte, a two-byte length, then the value, both read with isc_vax_integer.
// Any other first byte gives 0.
int statementType(isc_stmt_handle *handle)
{
    Status status{};
    char item = isc_info_sql_stmt_type;
    char buffer[16] = {};
    isc_dsql_sql_info(status, handle, 1, &item, sizeof buffer, buffer);
    check(status);
    if (buffer[0] != isc_info_sql_stmt_type) return 0;
    const short len = static_cast<short>(isc_vax_integer(buffer + 1, 2));
    return static_cast<int>(isc_vax_integer(buffer + 3, len));
}

// The reply starts with the records item and its two-byte length, so sub-items begin at buffer+3,
// each as code, two-byte length and value. Insert, update and delete counts are summed; other
// counts are skipped. A failed info call gives 0 instead of throwing.
int rowsAffected(isc_stmt_handle *handle)
{
    Status status{};
    char item = isc_info_sql_records;
    char buffer[64] = {};
    isc_dsql_sql_info(status, handle, 1, &item, sizeof buffer, buffer);
    if ((status[0] == 1 && status[1] != 0) || buffer[0] != isc_info_sql_records) return 0;
    int total = 0;
    const char *p = buffer + 3;
    while (p < buffer + sizeof buffer && *p != isc_info_end) {
        const char code = *p++;
        const short len = static_cast<short>(isc_vax_integer(p, 2));
        p += 2;
        const int value = static_cast<int>(isc_vax_integer(p, len));
        p += len;
        if (code == isc_info_req_insert_count || code == isc_info_req_update_count || code == isc_info_req_delete_count) total += value;
    }
    return total;
}

// Reads the blob segment by segment into a string. isc_segment means the segment was longer than
// chunk and its remainder follows, so its bytes are kept like a full read. isc_segstr_eof ends the
// loop. On any other error the blob is closed before the throw.
std::string readBlob(isc_db_handle db, isc_tr_handle tr, ISC_QUAD id)
{
    Status status{};
    isc_blob_handle blob = 0;
    isc_open_blob2(status, &db, &tr, &blob, &id, 0, nullptr);
    check(status);
    std::string bytes;
    char chunk[8192];
    for (;;) {
        unsigned short got = 0;
        const ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof chunk, chunk);
        if (rc == isc_segstr_eof) break;
        if (rc != 0 && rc != isc_segment) {
            Status ignored{};
            isc_close_blob(ignored, &blob);
            raiseStatus(status);
        }
        bytes.append(chunk, got);
    }
    isc_close_blob(status, &blob);
    return bytes;
}

} // namespace

// The transaction is ensured first, since the call may connect and start. Then the text is parsed,
// any old handle is dropped, and a handle is allocated and prepared with a 16-column output
// descriptor. The marker count must then equal the number of named slots; they differ, for
// instance, when ParamCheck is off and the text uses '?' itself.
void TIBStatement::Prepare()
{
    TIBTransaction *tr = requireTransaction(autoActivate_);
    parseParams();
    freeHandle();
    const std::string serverText = rtl::Utf8ToAnsi(serverText_);

    Status status{};
    isc_db_handle db = database_->handle_;
    isc_stmt_handle handle = 0;
    isc_dsql_allocate_statement(status, &db, &handle);
    check(status);
    handle_ = handle;
    impl_->out.reset(newSqlda(16));
    isc_tr_handle trh = tr->handle_;
    isc_dsql_prepare(status, &trh, &handle, 0, serverText.c_str(), kDialect, impl_->out.get());
    // A failed prepare drops the freshly allocated handle, so handle_ is 0 again when the error is
    // thrown.
    if (status[0] == 1 && status[1] != 0) {
        Status ignored{};
        isc_dsql_free_statement(ignored, &handle, DSQL_drop);
        handle_ = 0;
        raiseStatus(status);
    }
    // The server reports the real column count in sqld. When it exceeds the capacity, a descriptor
    // of exactly that size is described again; the same follows for the inputs.
    if (impl_->out->sqld > impl_->out->sqln) {
        impl_->out.reset(newSqlda(impl_->out->sqld));
        isc_dsql_describe(status, &handle, kDialect, impl_->out.get());
        check(status);
    }
    allocateOutput(impl_->out.get(), impl_->outData, impl_->outNull);

    impl_->in.reset(newSqlda(static_cast<int>(std::max<size_t>(paramSlots_.size(), 1))));
    isc_dsql_describe_bind(status, &handle, kDialect, impl_->in.get());
    check(status);
    if (impl_->in->sqld > impl_->in->sqln) {
        impl_->in.reset(newSqlda(impl_->in->sqld));
        isc_dsql_describe_bind(status, &handle, kDialect, impl_->in.get());
        check(status);
    }
    if (impl_->in->sqld != static_cast<int>(paramSlots_.size()))
        throw EIBError("The statement has " + std::to_string(impl_->in->sqld) + " parameter markers, " + std::to_string(paramSlots_.size())
                       + " named parameters were found");
    impl_->type = statementType(&handle);

    fields_.clear();
    for (int i = 0; i < impl_->out->sqld; ++i) {
        const XSQLVAR &var = impl_->out->sqlvar[i];
        // Names come from column aliases in the connection code page. Index i matches sqlvar[i]
        // and row[i] in fetch.
        fields_.push_back(TIBField(this, i, rtl::AnsiToUtf8(std::string(var.aliasname, static_cast<size_t>(var.aliasname_length)))));
    }
    // Holds the SQL text as written, not the server text with '?' markers.
    preparedText_ = SQL.Text();
}

// Marker i takes the value of params_[paramSlots_[i]], so a repeated name feeds every one of its
// markers. Each value overrides the described type with its own, always with the nullable bit set.
// sqlscale is reset to 0, so only Integer carries a scale.
void TIBStatement::bind()
{
    XSQLDA *da = impl_->in.get();
    impl_->inData.assign(da->sqld, {});
    impl_->inNull.assign(da->sqld, 0);
    for (int i = 0; i < da->sqld; ++i) {
        XSQLVAR &var = da->sqlvar[i];
        const TIBValue &v = params_[paramSlots_[i]]->value_;
        std::vector<char> &data = impl_->inData[i];
        short &ind = impl_->inNull[i];
        var.sqlind = &ind;
        var.sqlscale = 0;
        switch (v.kind) {
        case TIBValue::Null:
            // The described type stays; the indicator says NULL.
            data.assign(std::max<size_t>(var.sqllen + sizeof(short), 8), 0);
            var.sqltype = static_cast<ISC_SHORT>(var.sqltype | 1);
            ind = -1;
            break;
        case TIBValue::Text: {
            const std::string bytes = rtl::Utf8ToAnsi(v.text);
            // Over 32765 bytes is refused before anything is sent.
            if (bytes.size() > 32765) throw EIBError("Parameter \"" + params_[paramSlots_[i]]->name_ + "\" is too long");
            data.assign(bytes.begin(), bytes.end());
            // An empty string still needs a data pointer, so one zero byte is stored and sqllen
            // stays 0.
            if (data.empty()) data.push_back(0);
            var.sqltype = SQL_TEXT | 1;
            var.sqllen = static_cast<ISC_SHORT>(bytes.size());
            var.sqlsubtype = 53; // WIN1252: the server transliterates from the bytes' real code page
            break;
        }
        case TIBValue::Integer: {
            data.assign(sizeof(ISC_INT64), 0);
            const ISC_INT64 value = v.integer;
            std::memcpy(data.data(), &value, sizeof value);
            var.sqltype = SQL_INT64 | 1;
            var.sqllen = sizeof(ISC_INT64);
            // 123.45 held as 12345 at scale -2 goes to the server as that exact scaled number.
            var.sqlscale = static_cast<ISC_SHORT>(v.scale);
            break;
        }
        case TIBValue::Float: {
            data.assign(sizeof(double), 0);
            std::memcpy(data.data(), &v.number, sizeof(double));
            var.sqltype = SQL_DOUBLE | 1;
            var.sqllen = sizeof(double);
            break;
        }
        case TIBValue::Boolean: {
            data.assign(1, static_cast<char>(v.integer ? 1 : 0));
            var.sqltype = SQL_BOOLEAN | 1;
            var.sqllen = 1;
            break;
        }
        case TIBValue::Timestamp:
        case TIBValue::Date:
        case TIBValue::Time: {
            ISC_TIMESTAMP ts{};
            // Every date kind is converted to a full timestamp first. Date then sends only the day
            // part, and Time only the time part.
            toIsc(v.number, ts.timestamp_date, ts.timestamp_time);
            data.assign(sizeof ts, 0);
            if (v.kind == TIBValue::Timestamp) {
                std::memcpy(data.data(), &ts, sizeof ts);
                var.sqltype = SQL_TIMESTAMP | 1;
                var.sqllen = sizeof ts;
            } else if (v.kind == TIBValue::Date) {
                std::memcpy(data.data(), &ts.timestamp_date, sizeof(ISC_DATE));
                var.sqltype = SQL_TYPE_DATE | 1;
                var.sqllen = sizeof(ISC_DATE);
            } else {
                std::memcpy(data.data(), &ts.timestamp_time, sizeof(ISC_TIME));
                var.sqltype = SQL_TYPE_TIME | 1;
                var.sqllen = sizeof(ISC_TIME);
            }
            break;
        }
        }
        var.sqldata = data.data();
    }
}

// Closes any previous cursor, binds and runs the statement, which must already be prepared. A
// SELECT opens a cursor. Other statements with output columns, such as EXECUTE PROCEDURE or
// RETURNING, receive their one row into the output buffers and mark it pending. Returns true when
// fetch has a row to give.
bool TIBStatement::execute()
{
    TIBTransaction *tr = Transaction();
    closeCursor();
    bind();
    Status status{};
    isc_tr_handle trh = tr->handle_;
    isc_stmt_handle handle = handle_;
    rowsAffected_ = 0;
    // Statements without markers pass no input descriptor.
    XSQLDA *in = impl_->in->sqld > 0 ? impl_->in.get() : nullptr;
    const bool select = impl_->type == isc_info_sql_stmt_select || impl_->type == isc_info_sql_stmt_select_for_upd;
    if (!select && impl_->out->sqld > 0) {
        // EXECUTE PROCEDURE and RETURNING: one row comes back with the execution.
        isc_dsql_execute2(status, &trh, &handle, kDialect, in, impl_->out.get());
        check(status);
        singletonPending_ = true;
    } else {
        isc_dsql_execute(status, &trh, &handle, kDialect, in);
        check(status);
        cursorOpen_ = select;
    }
    // Read after each execution; 0 when the server gives no count.
    rowsAffected_ = rowsAffected(&handle);
    return select || singletonPending_;
}

namespace {

// An exact number of the given width: value * 10^scale (NUMERIC/DECIMAL when scale < 0).
template <typename T>
TIBValue scaledInteger(const char *data, int scale)
{
    T x;
    std::memcpy(&x, data, sizeof x);
    TIBValue v;
    v.kind = TIBValue::Integer;
    v.integer = x;
    v.scale = scale;
    return v;
}

} // namespace

// A pending singleton row is already in the buffers, so the first fetch takes it without a server
// call. Otherwise the next row is fetched. Return code 100 means no more rows: the cursor is
// closed and false returned.
bool TIBStatement::fetch(std::vector<TIBValue> &row)
{
    XSQLDA *out = impl_->out.get();
    if (singletonPending_) singletonPending_ = false;
    else {
        if (!cursorOpen_) return false;
        Status status{};
        isc_stmt_handle handle = handle_;
        const ISC_STATUS rc = isc_dsql_fetch(status, &handle, kDialect, out);
        if (rc == 100) {
            closeCursor();
            return false;
        }
        check(status);
    }
    row.assign(out->sqld, TIBValue{});
    for (int i = 0; i < out->sqld; ++i) {
        const XSQLVAR &var = out->sqlvar[i];
        TIBValue &v = row[i];
        // A nullable column with a negative indicator stays Null in the row.
        if ((var.sqltype & 1) && *var.sqlind < 0) continue;
        const char *data = var.sqldata;
        switch (var.sqltype & ~1) {
        case SQL_TEXT:
            v.kind = TIBValue::Text;
            v.text = std::string(data, static_cast<size_t>(var.sqllen));
            // The low byte of sqlsubtype is the character set, and set 1 keeps its bytes
            // unconverted.
            if ((var.sqlsubtype & 0xFF) != 1) v.text = rtl::AnsiToUtf8(v.text); // OCTETS stay bytes
            break;
        case SQL_VARYING: {
            short len;
            // VARYING data starts with a two-byte length, then the bytes.
            std::memcpy(&len, data, sizeof len);
            v.kind = TIBValue::Text;
            v.text = std::string(data + sizeof(short), static_cast<size_t>(len));
            if ((var.sqlsubtype & 0xFF) != 1) v.text = rtl::AnsiToUtf8(v.text);
            break;
        }
        case SQL_SHORT: v = scaledInteger<short>(data, var.sqlscale); break;
        case SQL_LONG: v = scaledInteger<ISC_LONG>(data, var.sqlscale); break;
        case SQL_INT64: v = scaledInteger<ISC_INT64>(data, var.sqlscale); break;
        case SQL_FLOAT: {
            float x;
            std::memcpy(&x, data, sizeof x);
            v.kind = TIBValue::Float;
            v.number = x;
            break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
            std::memcpy(&v.number, data, sizeof(double));
            v.kind = TIBValue::Float;
            break;
        }
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts;
            std::memcpy(&ts, data, sizeof ts);
            v.kind = TIBValue::Timestamp;
            v.number = fromIscDate(ts.timestamp_date) + fromIscTime(ts.timestamp_time);
            break;
        }
        case SQL_TYPE_DATE: {
            ISC_DATE d;
            std::memcpy(&d, data, sizeof d);
            v.kind = TIBValue::Date;
            v.number = fromIscDate(d);
            break;
        }
        case SQL_TYPE_TIME: {
            ISC_TIME t;
            std::memcpy(&t, data, sizeof t);
            v.kind = TIBValue::Time;
            v.number = fromIscTime(t);
            break;
        }
        case SQL_BOOLEAN:
            v.kind = TIBValue::Boolean;
            v.integer = *data ? 1 : 0;
            break;
        // The blob is read in full, within the statement's transaction. Sub-type 1 is converted to
        // UTF-8; other sub-types keep their bytes.
        case SQL_BLOB: {
            ISC_QUAD id;
            std::memcpy(&id, data, sizeof id);
            v.kind = TIBValue::Text;
            v.text = readBlob(database_->handle_, Transaction()->handle_, id);
            if (var.sqlsubtype == 1) v.text = rtl::AnsiToUtf8(v.text);
            break;
        }
        case SQL_NULL: break;
        // An unsupported column type throws, naming the column and the raw type number.
        default: throw EIBError("Field \"" + fields_[i].name_ + "\" has a type this layer does not read (" + std::to_string(var.sqltype) + ")");
        }
    }
    return true;
}

// A pending singleton row is dropped even when no cursor is open. DSQL_close keeps the prepared
// statement for another execution, unlike the DSQL_drop in freeHandle.
void TIBStatement::closeCursor()
{
    singletonPending_ = false;
    if (!cursorOpen_) return;
    cursorOpen_ = false;
    if (handle_ && database_ && database_->Connected()) {
        Status status{};
        isc_stmt_handle h = handle_;
        isc_dsql_free_statement(status, &h, DSQL_close); // the cursor may already be gone with its transaction
    }
}


// ---------------------------------------------------------------------------------------------

void TIBScript::ExecuteScript()
{
    // The connection must already be open; only the transaction is started if needed.
    if (!database_) throw EIBError("Database not assigned");
    TIBTransaction *tr = transaction_ ? transaction_ : database_->DefaultTransaction();
    if (!tr) throw EIBError("Transaction not assigned");
    if (!database_->Connected()) throw EIBError("Database '" + database_->DatabaseName + "' is not connected");
    if (!tr->InTransaction()) tr->StartTransaction();
    for (const std::string &statement : Statements()) {
        std::string word = upper(statement);
        // Upper-casing and collapsing runs of whitespace lets "commit   work" match. COMMIT and
        // ROLLBACK end the transaction and start it again, so the statements after them still run
        // inside one.
        word.erase(std::unique(word.begin(), word.end(), [](char a, char b) { return std::isspace(static_cast<unsigned char>(a)) && std::isspace(static_cast<unsigned char>(b)); }), word.end());
        if (word == "COMMIT" || word == "COMMIT WORK") {
            tr->Commit();
            tr->StartTransaction();
            continue;
        }
        if (word == "ROLLBACK" || word == "ROLLBACK WORK") {
            tr->Rollback();
            tr->StartTransaction();
            continue;
        }
        const std::string text = rtl::Utf8ToAnsi(statement);
        Status status{};
        isc_db_handle db = database_->Handle();
        isc_tr_handle trh = tr->Handle();
        // Every other statement runs through execute immediate in the current transaction, and the
        // first failure throws and stops the script.
        isc_dsql_execute_immediate(status, &db, &trh, 0, text.c_str(), kDialect, nullptr);
        check(status);
    }
}

// ---------------------------------------------------------------------------------------------
namespace services {

// Returns the service handle; on failure check throws and nothing is attached.
std::uint32_t Attach(const std::string &serviceName, const std::string &spb)
{
    Status status{};
    isc_svc_handle handle = 0;
    const std::string name = rtl::Utf8ToAnsi(serviceName);
    isc_service_attach(status, static_cast<unsigned short>(name.size()), name.c_str(), &handle,
                       static_cast<unsigned short>(spb.size()), spb.data());
    check(status);
    return handle;
}

// The handle is zeroed before check, so even a failed detach clears the caller's handle and a
// second Detach does nothing.
void Detach(std::uint32_t &handle)
{
    if (!handle) return;
    Status status{};
    isc_svc_handle h = handle;
    isc_service_detach(status, &h);
    handle = 0;
    check(status);
}

void Start(std::uint32_t handle, const std::string &request)
{
    Status status{};
    isc_svc_handle h = handle;
    // request is a complete service parameter block sent as is, such as one composed from the
    // services constants.
    isc_service_start(status, &h, nullptr, static_cast<unsigned short>(request.size()), request.data());
    check(status);
}

// Returns the whole buffer of bufferSize bytes, including the zeros after the reply. Parsing the
// info items is left to the caller. Empty sendItems goes as a null pointer.
std::string Query(std::uint32_t handle, const std::string &sendItems, const std::string &requestItems, std::size_t bufferSize)
{
    Status status{};
    isc_svc_handle h = handle;
    std::string buffer(bufferSize, '\0');
    isc_service_query(status, &h, nullptr, static_cast<unsigned short>(sendItems.size()), sendItems.empty() ? nullptr : sendItems.data(),
                      static_cast<unsigned short>(requestItems.size()), requestItems.data(), static_cast<unsigned short>(buffer.size()),
                      buffer.data());
    check(status);
    return buffer;
}

} // namespace services

} // namespace ibx
