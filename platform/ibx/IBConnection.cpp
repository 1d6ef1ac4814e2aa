// TIBDatabase: attach, detach, create and drop, with the connection's parameter block.
#include "IBClient.h"

#include "rtl/CodePage.h"

namespace ibx {

using namespace detail;

const char *const TIBDatabase::kConnectionCharSet = "WIN1252";

namespace {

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

} // namespace

TIBDatabase::TIBDatabase(rtl::TComponent *owner) : rtl::TComponent(owner) {}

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
    const std::string dpb = buildDpb(Params);
    const std::string name = rtl::Utf8ToAnsi(withServer(DatabaseName));
    Status status{};
    isc_db_handle handle = 0;
    isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &handle, static_cast<short>(dpb.size()),
                        dpb.data());
    check(status);
    handle_ = handle;
}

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

} // namespace ibx
