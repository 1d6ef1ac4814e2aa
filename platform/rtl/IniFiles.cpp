#include "rtl/IniFiles.h"

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

bool sameName(const std::string &a, const std::string &b) { return AnsiUpperCase(a) == AnsiUpperCase(b); }

} // namespace

TIniFile::TIniFile(const std::string &fileName) : fileName_(fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return; // a missing file reads as empty
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // The file is in the ANSI code page, as this class writes it; only a file that says so
    // with a byte-order mark is UTF-8. Guessing from the bytes would read back ANSI text that
    // happens to form UTF-8 ("\xC3\xA9") as other characters than were written.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    else
        text = AnsiToUtf8(text);

    TStringList lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i) lines_.push_back(lines[i]);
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
    for (const auto &raw : lines_) {
        const std::string line = Trim(raw);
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
    std::vector<std::string> lines = lines_;
    const std::string entry = ident + "=" + value;
    // The first header of the section; a repeated header continues it, as when reading.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string t = Trim(lines[i]);
        if (isSectionLine(t) && sameName(sectionName(t), section)) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        // A new section goes at the end, after a blank line when the file has text.
        while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();
        if (!lines.empty()) lines.emplace_back();
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
    } else {
        bool done = false;
        size_t lastEntry = header; // last non-blank line of the section's first block
        for (size_t i = header + 1; i < lines.size() && !done; ++i) {
            const std::string t = Trim(lines[i]);
            if (isSectionLine(t)) {
                if (!sameName(sectionName(t), section)) break;
                continue;
            }
            std::string key;
            if (keyOf(t, key) && sameName(key, ident)) {
                lines[i] = entry;
                done = true;
            }
        }
        if (!done) {
            for (size_t i = header + 1; i < lines.size(); ++i) {
                const std::string t = Trim(lines[i]);
                if (isSectionLine(t)) break;
                if (!t.empty()) lastEntry = i;
            }
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastEntry + 1), entry);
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

void TIniFile::save(const std::vector<std::string> &lines) const
{
    std::string text;
    for (const auto &line : lines) text += line + "\r\n";
    const std::string bytes = Utf8ToAnsi(text);
    const std::string temp = fileName_ + ".tmp" + std::to_string(::getpid());
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        throw EIniFileException("unable to write '" + fileName_ + "': " + std::strerror(err));
    };
    // Keep the permissions of an existing file.
    struct stat st {};
    const mode_t mode = ::stat(fileName_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0666;
    // Writes the bytes to the open file and closes it; 0 or the error.
    auto writeAll = [&bytes](int fd) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : EIO;
                ::close(fd);
                return err;
            }
            done += static_cast<size_t>(n);
        }
        if (::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            return err;
        }
        return ::close(fd) != 0 ? errno : 0;
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail(errno);
    if (const int err = writeAll(fd)) fail(err);
    if (::rename(temp.c_str(), fileName_.c_str()) == 0) return;
    if (errno != EPERM) fail(errno);
    // A file of another user in a shared folder with the sticky bit cannot be replaced, only
    // rewritten where it is.
    ::unlink(temp.c_str());
    const int in = ::open(fileName_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) fail(errno);
    if (const int err = writeAll(in)) fail(err);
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
    std::vector<std::string> lines;
    bool inSection = false;
    for (const auto &line : lines_) {
        const std::string t = Trim(line);
        if (isSectionLine(t)) inSection = sameName(sectionName(t), section);
        if (!inSection) lines.push_back(line);
    }
    if (lines.size() == lines_.size()) return;
    save(lines);
    lines_ = std::move(lines);
    parse();
}

} // namespace rtl
