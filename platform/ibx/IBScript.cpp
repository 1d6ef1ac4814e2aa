// TIBScript: runs a script's statements one by one, COMMIT and ROLLBACK included.
#include "IBClient.h"

#include "rtl/CodePage.h"

#include <algorithm>
#include <cctype>

namespace ibx {

using namespace detail;

// A disconnected database is an error here; unlike a query, nothing is opened automatically. A
// transaction is started only if none is active.
void TIBScript::ExecuteScript()
{
    if (!database_) throw EIBError("Database not assigned");
    TIBTransaction *tr = transaction_ ? transaction_ : database_->DefaultTransaction();
    if (!tr) throw EIBError("Transaction not assigned");
    if (!database_->Connected()) throw EIBError("Database '" + database_->DatabaseName + "' is not connected");
    if (!tr->InTransaction()) tr->StartTransaction();
    for (const std::string &statement : Statements()) {
        std::string word = upper(statement);
        // Each run of whitespace collapses to its first character, so "COMMIT   WORK" matches
        // "COMMIT WORK".
        word.erase(std::unique(word.begin(), word.end(), [](char a, char b) { return std::isspace(static_cast<unsigned char>(a)) && std::isspace(static_cast<unsigned char>(b)); }), word.end());
        if (word == "COMMIT" || word == "COMMIT WORK") {
            tr->Commit();
            // A new transaction starts at once, so the statements after a COMMIT or ROLLBACK still
            // have one.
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
        isc_dsql_execute_immediate(status, &db, &trh, 0, text.c_str(), kDialect, nullptr);
        // The first failing statement raises and stops the script. Work done since the last COMMIT
        // stays in the open, uncommitted transaction.
        check(status);
    }
}

} // namespace ibx
