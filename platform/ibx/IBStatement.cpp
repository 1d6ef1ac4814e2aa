// TIBStatement: prepare, bind, execute and fetch through descriptor areas and cursors.
#include "IBClient.h"

#include "rtl/CodePage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ibx {

using namespace detail;

namespace {

// Modified Julian day of 30 December 1899, day 0 of TDateTime; ISC_DATE counts from MJD 0.
constexpr int kMjdOfDateTimeEpoch = 15018;
// ISC_TIME counts in units of 1/ISC_TIME_SECONDS_PRECISION of a second. This constant is the
// number of such units in one day.
constexpr double kTimeUnitsPerDay = 86400.0 * ISC_TIME_SECONDS_PRECISION;

// ISC_DATE 15019 gives 1.0, the day after the TDateTime epoch.
TDateTime fromIscDate(ISC_DATE date) { return static_cast<double>(date - kMjdOfDateTimeEpoch); }
double fromIscTime(ISC_TIME time) { return time / kTimeUnitsPerDay; }

void toIsc(TDateTime value, ISC_DATE &date, ISC_TIME &time)
{
    // Days are truncated toward zero, and the fraction is taken as an absolute value. So -1.25
    // gives days -1 and a quarter of a day as the time.
    double days = std::trunc(value);
    // Units rounded to the nearest tenth of a millisecond; a day's end rolls over.
    auto units = static_cast<std::int64_t>(std::llround(std::fabs(value - days) * kTimeUnitsPerDay));
    // A fraction that rounds up to a whole day becomes time 0 of the next day, moving away from
    // zero for negative values.
    if (units >= static_cast<std::int64_t>(kTimeUnitsPerDay)) {
        units -= static_cast<std::int64_t>(kTimeUnitsPerDay);
        days += value < 0 ? -1 : 1;
    }
    date = static_cast<ISC_DATE>(days) + kMjdOfDateTimeEpoch;
    time = static_cast<ISC_TIME>(units);
}

// calloc zeroes the whole area. The count is raised to at least 1, so sqln is never zero.
// SqldaDeleter frees it with the matching free.
XSQLDA *newSqlda(int count)
{
    auto *da = static_cast<XSQLDA *>(std::calloc(1, XSQLDA_LENGTH(std::max(count, 1))));
    if (!da) throw std::bad_alloc();
    da->version = SQLDA_VERSION1;
    da->sqln = static_cast<ISC_SHORT>(std::max(count, 1));
    return da;
}

struct SqldaDeleter {
    void operator()(XSQLDA *da) const { std::free(da); }
};
using Sqlda = std::unique_ptr<XSQLDA, SqldaDeleter>;

} // namespace

// inData and outData own the buffers that the descriptors' sqldata and sqlind point into. They
// must not be reassigned while a descriptor that uses them is still passed to the client.
struct TIBStatement::Impl {
    Sqlda in;
    Sqlda out;
    std::vector<std::vector<char>> inData;
    std::vector<short> inNull;
    std::vector<std::vector<char>> outData;
    std::vector<short> outNull;
    int type = 0; // isc_info_sql_stmt_*
};

TIBStatement::TIBStatement(rtl::TComponent *owner) : rtl::TComponent(owner), impl_(std::make_unique<Impl>()) {}

TIBStatement::~TIBStatement()
{
    // The handle is freed before the database is unset, because freeHandle needs database_ to drop
    // the server-side statement.
    freeHandle();
    SetDatabase(nullptr);
}

void TIBStatement::SetDatabase(TIBDatabase *database)
{
    // The old handle is dropped on the old database. The statement then moves from that database's
    // statements_ list to the new one's.
    if (database == database_) return;
    freeHandle();
    if (database_) {
        auto &list = database_->statements_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    database_ = database;
    if (database_) database_->statements_.push_back(this);
}

TIBTransaction *TIBStatement::Transaction() const
{
    if (transaction_) return transaction_;
    return database_ ? database_->DefaultTransaction() : nullptr;
}

void TIBStatement::SetTransaction(TIBTransaction *transaction)
{
    if (transaction == transaction_) return;
    // The open cursor belongs to the previous transaction, so it is closed before the switch.
    closeCursor();
    transaction_ = transaction;
}

// With autoStart the database is opened and the transaction started on demand. Without it, either
// missing state throws instead.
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

void TIBStatement::freeHandle()
{
    cursorOpen_ = false;
    singletonPending_ = false;
    cursorClosed();
    // If the database is gone, the handle is simply forgotten, since there is nothing to send the
    // free to.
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

void allocateOutput(XSQLDA *da, std::vector<std::vector<char>> &data, std::vector<short> &nulls)
{
    data.assign(da->sqld, {});
    nulls.assign(da->sqld, 0);
    for (int i = 0; i < da->sqld; ++i) {
        XSQLVAR &var = da->sqlvar[i];
        size_t size = var.sqllen;
        // A VARYING value is preceded by a short length. A VARCHAR(10) column therefore gets 12
        // bytes, and every buffer gets at least 8.
        if ((var.sqltype & ~1) == SQL_VARYING) size += sizeof(short);
        data[i].assign(std::max<size_t>(size, 8), 0);
        var.sqldata = data[i].data();
        var.sqlind = &nulls[i];
    }
}

int statementType(isc_stmt_handle *handle)
{
    Status status{};
    char item = isc_info_sql_stmt_type;
    char buffer[16] = {};
    isc_dsql_sql_info(status, handle, 1, &item, sizeof buffer, buffer);
    check(status);
    // The reply is laid out as an item byte, a 2-byte length read by isc_vax_integer, then the
    // value. If the item is absent, 0 is returned.
    if (buffer[0] != isc_info_sql_stmt_type) return 0;
    const short len = static_cast<short>(isc_vax_integer(buffer + 1, 2));
    return static_cast<int>(isc_vax_integer(buffer + 3, len));
}

int rowsAffected(isc_stmt_handle *handle)
{
    Status status{};
    char item = isc_info_sql_records;
    char buffer[64] = {};
    isc_dsql_sql_info(status, handle, 1, &item, sizeof buffer, buffer);
    // On a failed call or a missing item the count is 0. Parsing starts after the item byte and
    // its 2-byte length.
    if ((status[0] == 1 && status[1] != 0) || buffer[0] != isc_info_sql_records) return 0;
    int total = 0;
    const char *p = buffer + 3;
    while (p < buffer + sizeof buffer && *p != isc_info_end) {
        const char code = *p++;
        const short len = static_cast<short>(isc_vax_integer(p, 2));
        p += 2;
        const int value = static_cast<int>(isc_vax_integer(p, len));
        p += len;
        // Only insert, update and delete counts are added up. Other counts in the reply, such as
        // rows selected, are skipped.
        if (code == isc_info_req_insert_count || code == isc_info_req_update_count || code == isc_info_req_delete_count) total += value;
    }
    return total;
}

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
        // isc_segment signals a partly read segment, which is appended like a full one. Reading
        // stops at isc_segstr_eof.
        const ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof chunk, chunk);
        if (rc == isc_segstr_eof) break;
        if (rc != 0 && rc != isc_segment) {
            Status ignored{};
            // The blob is closed before the error is raised, and any failure of that close is
            // discarded.
            isc_close_blob(ignored, &blob);
            raiseStatus(status);
        }
        bytes.append(chunk, got);
    }
    isc_close_blob(status, &blob);
    return bytes;
}

} // namespace

void TIBStatement::Prepare()
{
    TIBTransaction *tr = requireTransaction(autoActivate_);
    // The text must be split into serverText_ and paramSlots_ before the old handle is freed and
    // the new one is allocated.
    parseParams();
    freeHandle();
    const std::string serverText = rtl::Utf8ToAnsi(serverText_);

    Status status{};
    isc_db_handle db = database_->handle_;
    isc_stmt_handle handle = 0;
    isc_dsql_allocate_statement(status, &db, &handle);
    check(status);
    handle_ = handle;
    // Output is first described into 16 slots. A statement with 20 columns reports sqld 20, which
    // is more than sqln 16, so it is described again with 20 slots.
    impl_->out.reset(newSqlda(16));
    isc_tr_handle trh = tr->handle_;
    isc_dsql_prepare(status, &trh, &handle, 0, serverText.c_str(), kDialect, impl_->out.get());
    if (status[0] == 1 && status[1] != 0) {
        Status ignored{};
        isc_dsql_free_statement(ignored, &handle, DSQL_drop);
        // After a failed prepare the handle is dropped, so handle_ does not name a statement that
        // was never prepared.
        handle_ = 0;
        raiseStatus(status);
    }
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
    // The markers the server found must match the named parameters one to one, because bind reads
    // paramSlots_ by marker index.
    if (impl_->in->sqld != static_cast<int>(paramSlots_.size()))
        throw EIBError("The statement has " + std::to_string(impl_->in->sqld) + " parameter markers, " + std::to_string(paramSlots_.size())
                       + " named parameters were found");
    impl_->type = statementType(&handle);

    fields_.clear();
    for (int i = 0; i < impl_->out->sqld; ++i) {
        const XSQLVAR &var = impl_->out->sqlvar[i];
        fields_.push_back(TIBField(this, i, rtl::AnsiToUtf8(std::string(var.aliasname, static_cast<size_t>(var.aliasname_length)))));
    }
    // preparedText_ is set only after every step succeeds. freeHandle cleared it earlier, so a
    // failed prepare leaves it empty.
    preparedText_ = SQL.Text();
}

// Each call rebuilds the input buffers. Each marker's described type is replaced by the type of
// its value, with the nullable bit set so the server reads the indicator.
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
            if (bytes.size() > 32765) throw EIBError("Parameter \"" + params_[paramSlots_[i]]->name_ + "\" is too long");
            data.assign(bytes.begin(), bytes.end());
            // Empty text still gets one byte, so sqldata points at valid storage.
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
            // The scale travels with the integer. 12345 with scale -2 is sent as 123.45.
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
            // All three kinds convert through toIsc, and only the part the type needs is copied. A
            // Date drops its time, and a Time drops its day.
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

bool TIBStatement::execute()
{
    // The statement must already be prepared: bind and the execute calls use the descriptors that
    // Prepare created.
    TIBTransaction *tr = Transaction();
    closeCursor();
    bind();
    Status status{};
    isc_tr_handle trh = tr->handle_;
    isc_stmt_handle handle = handle_;
    rowsAffected_ = 0;
    // With no markers, no input descriptor is passed.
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
    rowsAffected_ = rowsAffected(&handle);
    // True when fetch will yield rows: a cursor for a SELECT, or the one row execute2 already
    // placed in the output buffers.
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

bool TIBStatement::fetch(std::vector<TIBValue> &row)
{
    XSQLDA *out = impl_->out.get();
    // The row from execute2 is already in the output buffers and is handed out once, without a
    // server call.
    if (singletonPending_) singletonPending_ = false;
    else {
        if (!cursorOpen_) return false;
        Status status{};
        isc_stmt_handle handle = handle_;
        const ISC_STATUS rc = isc_dsql_fetch(status, &handle, kDialect, out);
        // Status 100 marks the end of the cursor. The cursor is closed and no row is returned.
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
        // A NULL column is left as a default-constructed value.
        if ((var.sqltype & 1) && *var.sqlind < 0) continue;
        const char *data = var.sqldata;
        switch (var.sqltype & ~1) {
        case SQL_TEXT:
            v.kind = TIBValue::Text;
            v.text = std::string(data, static_cast<size_t>(var.sqllen));
            if ((var.sqlsubtype & 0xFF) != 1) v.text = rtl::AnsiToUtf8(v.text); // OCTETS stay bytes
            break;
        case SQL_VARYING: {
            short len;
            std::memcpy(&len, data, sizeof len);
            v.kind = TIBValue::Text;
            // The first short gives the length actually used in the VARYING buffer.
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
        case SQL_BLOB: {
            ISC_QUAD id;
            std::memcpy(&id, data, sizeof id);
            v.kind = TIBValue::Text;
            // The whole blob is read during the fetch, in the statement's transaction. Only
            // subtype 1 (text) is converted; other blobs stay raw bytes.
            v.text = readBlob(database_->handle_, Transaction()->handle_, id);
            if (var.sqlsubtype == 1) v.text = rtl::AnsiToUtf8(v.text);
            break;
        }
        case SQL_NULL: break;
        default: throw EIBError("Field \"" + fields_[i].name_ + "\" has a type this layer does not read (" + std::to_string(var.sqltype) + ")");
        }
    }
    return true;
}

void TIBStatement::closeCursor()
{
    // A pending singleton row is discarded even when no cursor is open.
    singletonPending_ = false;
    if (!cursorOpen_) return;
    cursorOpen_ = false;
    if (handle_ && database_ && database_->Connected()) {
        Status status{};
        isc_stmt_handle h = handle_;
        // DSQL_close ends only the cursor and keeps the prepared statement, unlike the DSQL_drop
        // in freeHandle.
        isc_dsql_free_statement(status, &h, DSQL_close); // the cursor may already be gone with its transaction
    }
}

} // namespace ibx
