// TIBTransaction: start, commit and roll back, with the transaction's parameter block.
#include "IBClient.h"

#include <algorithm>

namespace ibx {

using namespace detail;

namespace {

// Builds the transaction parameter block: a version byte, then one code byte per listed option.
// Options are trimmed and matched case-insensitively, blank lines are skipped, and an unknown
// option throws. For {"write", " nowait "} the block is the version byte, the WRITE code, then the
// NOWAIT code. An empty list yields an empty string, and StartTransaction then passes no block at
// all.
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

} // namespace

TIBTransaction::TIBTransaction(rtl::TComponent *owner) : rtl::TComponent(owner) {}

// If still active, the transaction ends as DefaultAction says: either commit action commits,
// anything else rolls back. If that throws, abandon clears the handle, so the destructor does not
// throw. Statements that named this transaction lose the pointer. Leaving the database comes last
// because SetDefaultDatabase throws while InTransaction is true.
TIBTransaction::~TIBTransaction()
{
    if (InTransaction()) {
        try {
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

// Moves the transaction from the old database's list to the new one's, and clears the old
// database's default if it pointed here. This is refused while active, because the handle belongs
// to the old attachment.
void TIBTransaction::SetDefaultDatabase(TIBDatabase *database)
{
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
    isc_start_transaction(status, &handle, 1, &db, static_cast<unsigned short>(tpb.size()), tpb.empty() ? nullptr : tpb.data());
    check(status);
    // Stored only after check succeeds, so a failed start leaves the transaction inactive.
    handle_ = handle;
}

// Goes through Transaction(), so statements with no explicit transaction whose database default is
// this one are closed too. Only local flags change and cursorClosed is told; no server call is
// made.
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

// All four endings pass the handle as a local copy. The commit and rollback calls clear it, while
// the retaining calls keep it. Copying it back at the end decides whether InTransaction stays
// true. On failure raiseStatus throws before that copy, so a failed commit keeps its handle and
// stays active.
void TIBTransaction::end(TTransactionAction action)
{
    if (!InTransaction()) throw EIBError("Transaction is not active");
    Status status{};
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
        // A failed rollback zeroes the handle before throwing, so the transaction reads as
        // inactive afterwards.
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
    handle_ = 0;
}

void TIBTransaction::Commit() { end(TACommit); }
void TIBTransaction::Rollback() { end(TARollback); }
void TIBTransaction::CommitRetaining() { end(TACommitRetaining); }
void TIBTransaction::RollbackRetaining() { end(TARollbackRetaining); }

} // namespace ibx
