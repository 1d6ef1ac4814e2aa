// A list of text lines, each with an optional object, as the runtime library's string list:
// parameter blocks, SQL texts and scripts are held as such lists, and a sorted list keyed by
// name carries components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rtl {

class TObject;

class TStringList {
public:
    TStringList() = default;
    TStringList(std::initializer_list<std::string> lines);

    // Adds a line; in a sorted list it goes where its order puts it. Returns its index.
    int Add(const std::string &line);
    int AddObject(const std::string &line, TObject *object);
    void Delete(int index);
    void Clear();

    int Count() const { return static_cast<int>(items_.size()); }
    const std::string &Strings(int index) const { return items_.at(index).text; }
    const std::string &operator[](int index) const { return Strings(index); }
    TObject *Objects(int index) const { return items_.at(index).object; }
    int IndexOf(const std::string &line) const;

    // The lines joined, each followed by a line feed; SetText splits at LF (a CR before it
    // is dropped).
    std::string Text() const;
    void SetText(std::string_view text);

    // Files hold the lines in Windows-1252 (UTF-8 when they start with its byte-order mark),
    // each line ended by CR LF. LoadFromFile replaces the lines and raises EFOpenError or
    // EReadError; SaveToFile creates or empties the file and raises EFCreateError or
    // EWriteError.
    void LoadFromFile(const std::string &fileName);
    void SaveToFile(const std::string &fileName) const;

    // The part after '=' of the first "name=value" line whose name matches (ignoring case);
    // empty when there is none.
    std::string Values(const std::string &name) const;

    // Sorted lists keep their lines in ascending order; comparison ignores case unless
    // CaseSensitive is set.
    bool Sorted() const { return sorted_; }
    void SetSorted(bool value);
    bool CaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool value);

private:
    struct Item {
        std::string text;
        TObject *object = nullptr;
    };
    int compare(const std::string &a, const std::string &b) const;
    void sort();

    std::vector<Item> items_;
    bool sorted_ = false;
    bool caseSensitive_ = false;
};

} // namespace rtl
