#include "rtl/IniFiles.h"

#include "rtl/CodePage.h"
#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rtl {

namespace {

bool sameName(const std::string &a, const std::string &b) { return AnsiUpperCase(a) == AnsiUpperCase(b); }

// Text read as UTF-8 without a mark: valid UTF-8 with at least one multi-byte sequence.
// Windows-1252 text forms that only by rare chance ("\xC3\xA9" for "Ã©"); a file of ASCII
// only reads the same either way and stays Windows-1252.
bool readsAsUtf8(std::string_view bytes) { return !IsAscii(bytes) && IsValidUtf8(bytes); }

} // namespace

TIniFile::TIniFile(const std::string &fileName) : fileName_(fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return; // a missing file reads as empty
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string_view bytes = buffer.view();
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding_ = Encoding::Utf8WithMark;
        bytes.remove_prefix(3);
    } else {
        encoding_ = readsAsUtf8(bytes) ? Encoding::Utf8 : Encoding::Ansi;
    }
    bool lineEndTaken = false;
    while (!bytes.empty()) {
        const size_t eol = bytes.find('\n');
        const std::string_view raw = bytes.substr(0, eol == std::string_view::npos ? bytes.size() : eol + 1);
        std::string_view text = bytes.substr(0, eol);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (eol != std::string_view::npos && !lineEndTaken) {
            lineEnd_ = std::string(raw.substr(text.size()));
            lineEndTaken = true;
        }
        lines_.push_back({encoding_ == Encoding::Ansi ? AnsiToUtf8(text) : std::string(text), std::string(raw)});
        bytes.remove_prefix(raw.size());
    }
    parse();
}

namespace {

bool isSectionLine(const std::string &trimmed) { return !trimmed.empty() && trimmed[0] == '['; }

std::string sectionName(const std::string &trimmed)
{
    const size_t close = trimmed.find(']');
    return Trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

// The key of a "key=value" line; false for blank lines, comments and lines without '='.
bool keyOf(const std::string &trimmed, std::string &key)
{
    if (trimmed.empty() || trimmed[0] == ';') return false;
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(trimmed.substr(0, eq));
    return true;
}

} // namespace

void TIniFile::parse()
{
    sections_.clear();
    Section *current = nullptr;
    for (const auto &each : lines_) {
        const std::string line = Trim(each.text);
        if (line.empty() || line[0] == ';') continue;
        if (isSectionLine(line)) {
            const std::string name = sectionName(line);
            current = nullptr;
            for (auto &s : sections_)
                if (sameName(s.name, name)) current = &s;
            if (!current) {
                sections_.push_back({name, {}});
                current = &sections_.back();
            }
            continue;
        }
        std::string key;
        if (!current || !keyOf(line, key)) continue;
        std::string value = Trim(line.substr(line.find('=') + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        current->values.emplace_back(key, value);
    }
}

void TIniFile::WriteString(const std::string &section, const std::string &ident, const std::string &value)
{
    std::vector<Line> lines = lines_;
    const std::string entry = ident + "=" + value;
    // The first header of the section; a repeated header continues it, as when reading.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string t = Trim(lines[i].text);
        if (isSectionLine(t) && sameName(sectionName(t), section)) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        // A new section goes at the end, after a blank line when the file has text.
        while (!lines.empty() && Trim(lines.back().text).empty()) lines.pop_back();
        if (!lines.empty()) lines.push_back({});
        lines.push_back({"[" + section + "]", {}});
        lines.push_back({entry, {}});
    } else {
        bool done = false;
        size_t lastEntry = header; // last non-blank line of the section's first block
        for (size_t i = header + 1; i < lines.size() && !done; ++i) {
            const std::string t = Trim(lines[i].text);
            if (isSectionLine(t)) {
                if (!sameName(sectionName(t), section)) break;
                continue;
            }
            std::string key;
            if (keyOf(t, key) && sameName(key, ident)) {
                if (lines[i].text != entry) lines[i] = {entry, {}};
                done = true;
            }
        }
        if (!done) {
            for (size_t i = header + 1; i < lines.size(); ++i) {
                const std::string t = Trim(lines[i].text);
                if (isSectionLine(t)) break;
                if (!t.empty()) lastEntry = i;
            }
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastEntry + 1), Line{entry, {}});
        }
    }
    save(lines);
    lines_ = std::move(lines);
    parse();
}

void TIniFile::WriteInteger(const std::string &section, const std::string &ident, int value)
{
    WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(const std::string &section, const std::string &ident, bool value)
{
    WriteString(section, ident, value ? "1" : "0");
}


void TIniFile::save(std::vector<Line> &lines)
{
    // Each line's bytes: as read where it is unchanged, else encoded; a last line read
    // without a line end gets one when a line now follows it.
    const auto encode = [&](Encoding encoding, bool reencodeNonAscii) {
        std::vector<std::string> pieces;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line &line = lines[i];
            std::string piece = line.raw;
            if (piece.empty() || (reencodeNonAscii && !IsAscii(piece)))
                piece = (encoding == Encoding::Ansi ? Utf8ToAnsi(line.text) : line.text) + lineEnd_;
            if (i + 1 < lines.size() && piece.back() != '\n') piece += lineEnd_;
            pieces.push_back(std::move(piece));
        }
        return pieces;
    };
    const auto join = [](Encoding encoding, const std::vector<std::string> &pieces) {
        std::string bytes = encoding == Encoding::Utf8WithMark ? "\xEF\xBB\xBF" : "";
        for (const auto &piece : pieces) bytes += piece;
        return bytes;
    };
    Encoding encoding = encoding_;
    std::vector<std::string> pieces = encode(encoding, false);
    std::string bytes = join(encoding, pieces);
    // Windows-1252 bytes that would read back as UTF-8 (a new "Ã©" among ASCII lines): the file
    // becomes UTF-8 with the mark, so that it reads back what was written.
    if (encoding == Encoding::Ansi && readsAsUtf8(bytes)) {
        encoding = Encoding::Utf8WithMark;
        pieces = encode(encoding, true);
        bytes = join(encoding, pieces);
    }
    try {
        ReplaceFileContents(fileName_, bytes);
    } catch (const EStreamError &e) {
        throw EIniFileException("unable to write '" + fileName_ + "': " +
                                (e.Errno ? std::string(std::strerror(e.Errno)) : std::string(e.what())));
    }
    encoding_ = encoding;
    for (size_t i = 0; i < lines.size(); ++i) lines[i].raw = std::move(pieces[i]);
}

const TIniFile::Section *TIniFile::find(const std::string &section) const
{
    for (const auto &s : sections_)
        if (sameName(s.name, section)) return &s;
    return nullptr;
}

const std::string *TIniFile::findValue(const std::string &section, const std::string &ident) const
{
    const Section *s = find(section);
    if (!s) return nullptr;
    for (const auto &[key, value] : s->values)
        if (sameName(key, ident)) return &value;
    return nullptr;
}

std::string TIniFile::ReadString(const std::string &section, const std::string &ident, const std::string &def) const
{
    const std::string *v = findValue(section, ident);
    return v ? *v : def;
}

int TIniFile::ReadInteger(const std::string &section, const std::string &ident, int def) const
{
    const std::string text = ReadString(section, ident, "");
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string digits = text.substr(2);
        char *end = nullptr;
        const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
        if (digits.empty() || *end || !std::isxdigit(static_cast<unsigned char>(digits[0])) || value > 0xFFFFFFFFul) return def;
        return static_cast<int>(static_cast<unsigned>(value));
    }
    return StrToIntDef(text, def);
}

bool TIniFile::ReadBool(const std::string &section, const std::string &ident, bool def) const
{
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(const std::string &section) const { return find(section) != nullptr; }

bool TIniFile::ValueExists(const std::string &section, const std::string &ident) const
{
    return findValue(section, ident) != nullptr;
}

void TIniFile::ReadSection(const std::string &section, TStringList &idents) const
{
    idents.Clear();
    if (const Section *s = find(section))
        for (const auto &kv : s->values)
            if (idents.IndexOf(kv.first) < 0) idents.Add(kv.first);
}

void TIniFile::ReadSections(TStringList &sections) const
{
    sections.Clear();
    for (const auto &s : sections_) sections.Add(s.name);
}

void TIniFile::EraseSection(const std::string &section)
{
    std::vector<Line> lines;
    bool inSection = false;
    for (const auto &line : lines_) {
        const std::string t = Trim(line.text);
        if (isSectionLine(t)) inSection = sameName(sectionName(t), section);
        if (!inSection) lines.push_back(line);
    }
    if (lines.size() == lines_.size()) return;
    save(lines);
    lines_ = std::move(lines);
    parse();
}

} // namespace rtl
