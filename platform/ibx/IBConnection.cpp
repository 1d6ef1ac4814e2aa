// TIBDatabase: attach, detach, create and drop, with the connection's parameter block.
#include "IBClient.h"

#include "rtl/CodePage.h"

namespace ibx {

using namespace detail;

// The connection character set used when Params has no LC_CTYPE line, and always by
// CreateDatabase.
const char *const TIBDatabase::kConnectionCharSet = "WIN1252";

namespace {

std::string buildDpb(const rtl::TStringList &params)
{
    // A parameter block starts with its version byte; the items follow as addItem and addNumber
    // append them.
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    bool charset = false;
    for (int i = 0; i < params.Count(); ++i) {
        const std::string line = trimmed(params[i]);
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        const std::string name = upper(trimmed(line.substr(0, eq)));
        // The value is everything after the first '=', untrimmed; a line without '=' gets an empty
        // value.
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (name == "USER_NAME") addItem(dpb, isc_dpb_user_name, value);
        else if (name == "PASSWORD") addItem(dpb, isc_dpb_password, value);
        else if (name == "SQL_ROLE_NAME") addItem(dpb, isc_dpb_sql_role_name, value);
        else if (name == "LC_CTYPE") {
            addItem(dpb, isc_dpb_lc_ctype, value);
            charset = true;
        } else if (name == "SWEEP_INTERVAL") addNumber(dpb, isc_dpb_sweep_interval, static_cast<std::uint32_t>(rtl::StrToInt(trimmed(value))));
        else throw EIBError("unknown database parameter '" + line + "'");
    }
    // Added only when no LC_CTYPE line was given, so a given one wins.
    if (!charset) addItem(dpb, isc_dpb_lc_ctype, TIBDatabase::kConnectionCharSet);
    // Names only the Remote and Loopback providers for this attachment.
    addItem(dpb, isc_dpb_config, "Providers=Remote,Loopback");
    // The file name and the block's strings are UTF-8 as given: the server opens the very
    // path, whatever the connection's character set.
    addItem(dpb, isc_dpb_utf8_filename, "");
    return dpb;
}

// The clauses of CREATE DATABASE this layer knows: USER, PASSWORD and ROLE with a quoted or
// bare value, PAGE_SIZE [=] n, DEFAULT CHARACTER SET name.
std::string buildCreateDpb(const rtl::TStringList &clauses)
{
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    for (int i = 0; i < clauses.Count(); ++i) {
        const std::string line = trimmed(clauses[i]);
        if (line.empty()) continue;
        // The keyword ends at the first space, tab or '='. For example, "PAGE_SIZE = 8192" gives
        // PAGE_SIZE, and the next two steps reduce the rest to "8192".
        const std::string word = upper(line.substr(0, line.find_first_of(" \t=")));
        std::string rest = trimmed(line.substr(word.size()));
        if (!rest.empty() && rest[0] == '=') rest = trimmed(rest.substr(1));
        // A quoted value loses its outer quotes and each doubled quote becomes one: 'it''s' gives
        // it's.
        if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') {
            std::string value;
            for (std::size_t k = 1; k + 1 < rest.size(); ++k) {
                value += rest[k];
                if (rest[k] == '\'' && rest[k + 1] == '\'') ++k; // a doubled quote is one quote
            }
            rest = value;
        }
        if (word == "USER") addItem(dpb, isc_dpb_user_name, rest);
        else if (word == "PASSWORD") addItem(dpb, isc_dpb_password, rest);
        else if (word == "ROLE") addItem(dpb, isc_dpb_sql_role_name, rest);
        else if (word == "PAGE_SIZE") addNumber(dpb, isc_dpb_page_size, static_cast<std::uint32_t>(rtl::StrToInt(rest)));
        else if (word == "DEFAULT" && upper(rest).rfind("CHARACTER SET ", 0) == 0)
            addItem(dpb, isc_dpb_set_db_charset, trimmed(rest.substr(14)));
        else throw EIBError("unknown CREATE DATABASE clause '" + line + "'");
    }
    // The dialect, character set, providers and UTF-8 file-name flag are appended after the
    // clauses in every case; no clause sets them.
    addNumber(dpb, isc_dpb_sql_dialect, kDialect);
    addItem(dpb, isc_dpb_lc_ctype, TIBDatabase::kConnectionCharSet);
    addItem(dpb, isc_dpb_config, "Providers=Remote,Loopback");
    addItem(dpb, isc_dpb_utf8_filename, "");
    return dpb;
}

} // namespace

TIBDatabase::TIBDatabase(rtl::TComponent *owner) : rtl::TComponent(owner) {}

TIBDatabase::~TIBDatabase()
{
    // Close can raise on detach, and a destructor must not let that escape.
    try {
        Close();
    } catch (const EIBError &) {
        // A failed detach at destruction has no one to report to.
    }
    // Transactions and statements still linked to this database are unlinked, so none keeps a
    // pointer to it after destruction.
    for (auto *t : transactions_) t->database_ = nullptr;
    for (auto *s : statements_) s->database_ = nullptr;
}

void TIBDatabase::SetDefaultTransaction(TIBTransaction *transaction)
{
    defaultTransaction_ = transaction;
    // A transaction with no default database adopts this one; one that already has a default keeps
    // it.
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
    const std::string name = withServer(DatabaseName);
    Status status{};
    isc_db_handle handle = 0;
    const Utf8Names utf8;
    isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &handle, static_cast<short>(dpb.size()),
                        dpb.data());
    check(status);
    handle_ = handle;
}

void TIBDatabase::Close()
{
    if (!Connected()) return;
    // Statement handles are freed first. Then each open transaction ends by its DefaultAction:
    // commit for either commit action, rollback otherwise. A transaction whose end raises is
    // abandoned, so the detach still runs.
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
    // Raises the detach error only after handle_ is cleared, so the object counts as closed either
    // way.
    check(status);
}

void TIBDatabase::CreateDatabase()
{
    if (Connected()) throw EIBError("Database '" + DatabaseName + "' is already connected");
    if (DatabaseName.empty()) throw EIBError("Database name is missing");
    // Through the create call, not the statement: only the parameter block carries a file
    // name the server takes as UTF-8.
    const std::string dpb = buildCreateDpb(Params);
    const std::string name = withServer(DatabaseName);
    Status status{};
    isc_db_handle handle = 0;
    const Utf8Names utf8;
    isc_create_database(status, static_cast<short>(name.size()), name.c_str(), &handle, static_cast<short>(dpb.size()),
                        dpb.data(), 0);
    check(status);
    handle_ = handle;
}

void TIBDatabase::DropDatabase()
{
    checkConnected();
    for (auto *s : statements_) s->freeHandle();
    // Open transactions are rolled back before the drop; a rollback that raises stops DropDatabase
    // before the drop is tried.
    for (auto *t : transactions_)
        if (t->InTransaction()) t->end(TARollback);
    Status status{};
    isc_db_handle handle = handle_;
    isc_drop_database(status, &handle);
    check(status);
    // Cleared only after check, so a failed drop keeps handle_ and the attachment.
    handle_ = 0;
}

} // namespace ibx
