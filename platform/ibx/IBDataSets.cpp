// The buffered query, the unidirectional statement and the script's splitting: the parts of
// the layer above the client calls.
#include "ibx/IBX.h"

#include "rtl/SysUtils.h"

#include <algorithm>

namespace ibx {

// A query opens itself: Prepare passes autoActivate_ to requireTransaction, so preparing connects
// the database and starts the transaction when needed.
TIBQuery::TIBQuery(rtl::TComponent *owner) : TIBStatement(owner) { autoActivate_ = true; }

void TIBQuery::Open()
{
    if (Active()) return;
    Close(); // a text changed while open closes the old result
    requireTransaction(true);
    if (!Prepared()) Prepare();
    rows_.clear();
    // execute returns true only for a SELECT or a statement that returns one row. The whole result
    // is then read into rows_ before Open returns.
    if (execute()) {
        std::vector<TIBValue> row;
        while (fetch(row)) rows_.push_back(std::move(row));
    }
    // Every row is buffered by now, so the cursor is released and navigation never calls the
    // server again.
    closeCursor();
    active_ = true;
    openedText_ = SQL.Text();
    // An empty result opens with position -1 and eof set. Bof is set after every open, with or
    // without rows.
    position_ = rows_.empty() ? -1 : 0;
    eof_ = rows_.empty();
    bof_ = true;
}

void TIBQuery::Close()
{
    closeCursor();
    cursorClosed();
}

void TIBQuery::cursorClosed()
{
    active_ = false;
    rows_.clear();
    position_ = -1;
    eof_ = bof_ = true;
}

// This runs the statement without buffering. If it returns rows, closeCursor drops them.
void TIBQuery::ExecSQL()
{
    Close();
    requireTransaction(true);
    if (!Prepared()) Prepare();
    execute();
    closeCursor();
}

void TIBQuery::First()
{
    if (!Active()) throw EIBError("Dataset not open");
    position_ = rows_.empty() ? -1 : 0;
    eof_ = rows_.empty();
    bof_ = true;
}

void TIBQuery::Next()
{
    if (!Active()) throw EIBError("Dataset not open");
    // At the last row, position stays put and only eof is set. With 3 rows at position 2, 3 < 3
    // fails, so eof becomes true and position stays 2.
    if (position_ + 1 < RecordCount()) {
        ++position_;
        bof_ = false;
    } else {
        eof_ = true;
    }
}

void TIBQuery::Prior()
{
    if (!Active()) throw EIBError("Dataset not open");
    if (position_ > 0) {
        --position_;
        eof_ = false;
    } else {
        bof_ = true;
    }
}

void TIBQuery::Last()
{
    if (!Active()) throw EIBError("Dataset not open");
    // An empty result gives position -1. Eof is set even when rows exist.
    position_ = RecordCount() - 1;
    eof_ = true; // as the dataset's Last does
    bof_ = rows_.empty();
}

const std::vector<TIBValue> *TIBQuery::currentRow() const
{
    // Returns null when the query is closed, empty, or positioned before the first row.
    if (!Active() || position_ < 0 || position_ >= RecordCount()) return nullptr;
    return &rows_[position_];
}

// ---------------------------------------------------------------------------------------------
TIBSQL::TIBSQL(rtl::TComponent *owner) : TIBStatement(owner) {}

// requireTransaction(false) means the database must already be connected and the transaction
// started; otherwise it throws. Only one row is held at a time.
void TIBSQL::ExecQuery()
{
    Close();
    requireTransaction(false);
    if (!Prepared()) Prepare();
    if (execute()) {
        open_ = true;
        // The first row is fetched at once, so eof is known right after opening. For a statement
        // that returns no rows, open_ stays false.
        eof_ = !fetch(row_);
        if (eof_) row_.clear();
    }
}

bool TIBSQL::Next()
{
    if (!open_ || eof_) return false;
    if (!fetch(row_)) {
        eof_ = true;
        row_.clear();
        return false;
    }
    return true;
}

void TIBSQL::Close()
{
    closeCursor();
    cursorClosed();
}

void TIBSQL::cursorClosed()
{
    open_ = false;
    eof_ = true;
    row_.clear();
}

// An empty row_ stands for no current row, both after the end and before any open.
const std::vector<TIBValue> *TIBSQL::currentRow() const { return row_.empty() ? nullptr : &row_; }

TIBScript::TIBScript(rtl::TComponent *owner) : rtl::TComponent(owner) {}
TIBScript::~TIBScript() = default;

std::vector<std::string> TIBScript::Statements() const
{
    std::vector<std::string> out;
    const std::string text = Script.Text();
    // An empty Terminator falls back to ";".
    const std::string term = Terminator.empty() ? std::string(";") : Terminator;
    std::string current;
    auto flush = [&] {
        std::string s = rtl::Trim(current);
        if (!s.empty()) out.push_back(s);
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A quoted run is copied whole, so a terminator inside it does not split. In "a;'x;y';b"
        // the result is "a", "'x;y'" and "b". An unclosed quote runs to the end of the text.
        if (c == '\'' || c == '"') {
            const size_t end = std::min(text.find(c, i + 1), text.size() - 1);
            current += text.substr(i, end - i + 1);
            i = end;
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            const size_t end = text.find('\n', i);
            // i lands on the line feed, and the loop's ++i steps past it. The comment is replaced
            // by a single line feed.
            i = end == std::string::npos ? text.size() : end;
            current += '\n';
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            // i lands on the closing '/', which the loop's ++i then skips. The comment becomes one
            // space, so the words on either side stay apart.
            i = end == std::string::npos ? text.size() : end + 1;
            current += ' ';
        } else if (text.compare(i, term.size(), term) == 0) {
            flush();
            // This skips the rest of a terminator longer than one character. For "^^", i moves one
            // extra step.
            i += term.size() - 1;
        } else {
            current += c;
        }
    }
    flush();
    return out;
}

} // namespace ibx
