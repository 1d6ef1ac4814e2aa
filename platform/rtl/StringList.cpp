/*
 * Keeps the lines as a vector of text and object pairs. When sorted_ is set, AddObject inserts
 * each line by binary search and SetSorted or SetCaseSensitive re-sort, all ordered through
 * compare, which folds case with AnsiUpperCase unless caseSensitive_ is set. Text and SetText
 * convert between lines and LF-joined text, and LoadFromFile and SaveToFile add the character set
 * conversion and CR LF endings. Objects are held as bare pointers that the list never deletes.
 */
#include "rtl/StringList.h"

#include "rtl/CodePage.h"
#include "rtl/Streams.h"

#include <algorithm>
#include <stdexcept>

namespace rtl {

TStringList::TStringList(std::initializer_list<std::string> lines)
{
    for (const auto &line : lines) Add(line);
}

int TStringList::compare(const std::string &a, const std::string &b) const
{
    // Without case sensitivity both sides are upper-cased first, so "abc" and "ABC" compare equal.
    if (caseSensitive_) return a.compare(b);
    return AnsiUpperCase(a).compare(AnsiUpperCase(b));
}

int TStringList::Add(const std::string &line) { return AddObject(line, nullptr); }

int TStringList::AddObject(const std::string &line, TObject *object)
{
    if (!sorted_) {
        items_.push_back({line, object});
        return Count() - 1;
    }
    // upper_bound places the new line after any equal ones, so equal lines keep the order they
    // were added in: adding "b" to ["a", "c"] returns index 1.
    auto pos = std::upper_bound(items_.begin(), items_.end(), line,
                                [this](const std::string &l, const Item &it) { return compare(l, it.text) < 0; });
    pos = items_.insert(pos, {line, object});
    return static_cast<int>(pos - items_.begin());
}

void TStringList::Delete(int index)
{
    if (index < 0 || index >= Count()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    items_.erase(items_.begin() + index);
}

void TStringList::Clear() { items_.clear(); }

int TStringList::IndexOf(const std::string &line) const
{
    // A linear scan even in a sorted list; it returns the first line equal under the current case
    // rule.
    for (int i = 0; i < Count(); ++i)
        if (compare(items_[i].text, line) == 0) return i;
    return -1;
}

std::string TStringList::Text() const
{
    std::string text;
    // Every line, the last included, gets its line feed; an empty list gives an empty string.
    for (const auto &it : items_) text += it.text + "\n";
    return text;
}

void TStringList::SetText(std::string_view text)
{
    Clear();
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Add(std::string(line));
        // A final LF leaves no empty last line: "a\nb\n" gives ["a", "b"], while "a\n\nb" gives
        // ["a", "", "b"].
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
}

void TStringList::LoadFromFile(const std::string &fileName)
{
    TFileStream file(fileName, fmOpenRead);
    // The buffer is sized from the length at the open; if the file has become shorter, ReadBuffer
    // raises EReadError.
    std::string bytes(static_cast<size_t>(file.Size()), '\0');
    file.ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    // A file starting with the byte-order mark is taken as UTF-8 with the mark skipped; any other
    // file is converted from Windows-1252.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        SetText(std::string_view(bytes).substr(3));
    else
        SetText(AnsiToUtf8(bytes));
}

void TStringList::SaveToFile(const std::string &fileName) const
{
    std::string text;
    for (const auto &it : items_) text += it.text + "\r\n";
    const std::string bytes = Utf8ToAnsi(text);
    TFileStream file(fileName, fmCreate);
    file.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

std::string TStringList::Values(const std::string &name) const
{
    // The name match always ignores case, whatever CaseSensitive says, and a line splits at its
    // first '=': for "Host=a=b", Values("host") gives "a=b".
    const std::string key = AnsiUpperCase(name);
    for (const auto &it : items_) {
        size_t eq = it.text.find('=');
        if (eq != std::string::npos && AnsiUpperCase(it.text.substr(0, eq)) == key) return it.text.substr(eq + 1);
    }
    return {};
}

void TStringList::SetSorted(bool value)
{
    sorted_ = value;
    // Turning sorting on orders the present lines; turning it off keeps them as they are.
    if (sorted_) sort();
}

void TStringList::SetCaseSensitive(bool value)
{
    caseSensitive_ = value;
    if (sorted_) sort();
}

void TStringList::sort()
{
    // stable_sort keeps equal lines in their existing order, the same rule AddObject follows.
    std::stable_sort(items_.begin(), items_.end(),
                     [this](const Item &a, const Item &b) { return compare(a.text, b.text) < 0; });
}

} // namespace rtl
