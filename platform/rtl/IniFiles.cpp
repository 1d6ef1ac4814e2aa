#include "rtl/IniFiles.h"

#include "rtl/CodePage.h"
#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

namespace {

// The form in which names are compared: Unicode simple case folding of their text (on the
// characters of Windows-1252 that pairs the same letters as the code page's upper case did);
// a name that is not valid UTF-8 matches only its own bytes.
std::string nameKey(const std::string &name)
{
    if (IsAscii(name)) {
        std::string key = name;
        for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    }
    if (!IsValidUtf8(name)) return "\xFF" + name; // 0xFF starts no valid UTF-8 text
    return QString::fromUtf8(name).toCaseFolded().toStdString();
}

bool sameName(const std::string &a, const std::string &b) { return nameKey(a) == nameKey(b); }

// Text read as UTF-8 without a mark: valid UTF-8 with at least one multi-byte sequence.
// Windows-1252 text forms that only by rare chance ("\xC3\xA9" for "Ã©"); a file of ASCII
// only reads the same either way and stays Windows-1252.
bool readsAsUtf8(std::string_view bytes) { return !IsAscii(bytes) && IsValidUtf8(bytes); }

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LEMark = "\xFF\xFE";
constexpr std::string_view kUtf16BEMark = "\xFE\xFF";

std::string readError(const std::string &fileName, const std::string &why)
{
    return "unable to read '" + fileName + "': " + why;
}

EIniFileException writeError(const std::string &fileName, const std::string &why)
{
    return EIniFileException("unable to write '" + fileName + "': " + why);
}

// The rest of the open file fd (of size size), of at most limit bytes.
std::string readOpen(const std::string &fileName, int fd, off_t size, std::size_t limit)
{
    std::string bytes;
    const int error = ReadAtMost(fd, static_cast<std::size_t>(size), limit, bytes);
    if (error == EFBIG) throw EIniFileException(readError(fileName, "it is larger than " + std::to_string(limit) + " bytes"));
    if (error != 0) throw EIniFileException(readError(fileName, std::strerror(error)));
    return bytes;
}

// The whole file, or nullopt when it does not exist. Only a regular file is read (a FIFO
// cannot block the open, a device is never read), and no more than limit bytes.
std::optional<std::string> readFile(const std::string &fileName, std::size_t limit)
{
    const RegularFile file = OpenRegularFile(fileName, Links::Followed);
    if (file.fd < 0) {
        if (file.error == ENOENT || file.error == ENOTDIR) return std::nullopt;
        throw EIniFileException(readError(fileName, file.why));
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{file.fd};
    return readOpen(fileName, file.fd, file.st.st_size, limit);
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Held while a write reads the file again and replaces it: a write lock (open file
// description, so two objects of one process exclude each other as two processes do) on the
// file itself, opened for writing without following a link, so that only a process that may
// write the file takes it. Every write renames a new file over the name: a lock taken on a
// file that has since been replaced is dropped and taken again on the file the name holds.
// A missing file is created empty (as a new file of the write would be) and removed again
// when nothing was written into it.
class WriteLock {
public:
    explicit WriteLock(const std::string &fileName) : fileName_(fileName)
    {
        int waited = 0;
        try {
            while (!take(waited)) release();
        } catch (...) {
            release();
            throw;
        }
    }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
    ~WriteLock() { release(); }

    int Handle() const { return fd_; }
    const struct stat &Stat() const { return st_; }
    void Written() { created_ = false; }

private:
    static constexpr int kPollMs = 5;
    static constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

    // Opens and locks the file; false when the name no longer holds the locked file.
    bool take(int &waited)
    {
        struct stat named {};
        if (::lstat(fileName_.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) // never opened
            throw writeError(fileName_, "it is not a regular file");
        fd_ = ::open(fileName_.c_str(), kFlags);
        if (fd_ < 0 && errno == ENOENT) {
            fd_ = ::open(fileName_.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
            if (fd_ < 0 && errno == EEXIST) return false; // made by another writer meanwhile
            created_ = fd_ >= 0;
        }
        if (fd_ < 0) throw writeError(fileName_, errno == ELOOP ? "it is not a regular file" : std::strerror(errno));
        if (::fstat(fd_, &st_) != 0) throw writeError(fileName_, std::strerror(errno));
        if (!S_ISREG(st_.st_mode)) throw writeError(fileName_, "it is not a regular file");
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
        while (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EACCES) throw writeError(fileName_, std::strerror(error));
            // Writers take only write locks; a read lock is held by an account that may merely
            // read the file, and is never waited for.
            if (heldForReading()) break;
            if (waited >= TIniFile::LockWaitMs) throw writeError(fileName_, "it stays locked by another writer");
            ::usleep(kPollMs * 1000);
            waited += kPollMs;
        }
        return ::lstat(fileName_.c_str(), &named) == 0 && sameFile(named, st_);
    }

    bool heldForReading() const
    {
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        return ::fcntl(fd_, F_OFD_GETLK, &held) == 0 && held.l_type == F_RDLCK;
    }

    void release()
    {
        if (fd_ < 0) return;
        struct stat named {};
        if (created_ && ::lstat(fileName_.c_str(), &named) == 0 && sameFile(named, st_)) ::unlink(fileName_.c_str());
        ::close(fd_); // the lock goes with the descriptor
        fd_ = -1;
        created_ = false;
    }

    std::string fileName_;
    int fd_ = -1;
    struct stat st_ {};
    bool created_ = false; // made empty by this lock, nothing written into it yet
};

} // namespace

TIniFile::TIniFile(const std::string &fileName) : fileName_(fileName) { load(); }

void TIniFile::load(int fd, off_t size)
{
    TIniFile now;
    now.fileName_ = fileName_;
    const std::optional<std::string> bytes =
        fd >= 0 ? std::optional(readOpen(fileName_, fd, size, MaxFileSize)) : readFile(fileName_, MaxFileSize);
    if (bytes) { // a missing file reads as empty
        now.split(*bytes);
        now.parse();
    }
    encoding_ = now.encoding_;
    lineEnd_ = std::move(now.lineEnd_);
    lines_ = std::move(now.lines_);
    sections_ = std::move(now.sections_);
    whole_ = now.whole_;
}

void TIniFile::update(const std::function<bool(std::vector<Line> &)> &edit)
{
    WriteLock lock(fileName_);
    load(lock.Handle(), lock.Stat().st_size);
    if (!whole_) throw writeError(fileName_, "it is UTF-16 text that ends in half a code unit");
    std::vector<Line> lines = lines_;
    if (!edit(lines)) return;
    save(lines);
    lock.Written();
    lines_ = std::move(lines);
    parse();
}

std::string TIniFile::encoded(Encoding encoding, std::string_view text)
{
    switch (encoding) {
    case Encoding::Ansi:
        return Utf8ToAnsi(text);
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
        const bool little = encoding == Encoding::Utf16LE;
        std::string bytes;
        for (const char16_t unit : Utf8ToUtf16(text)) {
            const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
            bytes += little ? low : high;
            bytes += little ? high : low;
        }
        return bytes;
    }
    case Encoding::Utf8:
    case Encoding::Utf8WithMark:
        break;
    }
    return std::string(text);
}

// The file's bytes as lines: each line's text in UTF-8 and its bytes as read.
void TIniFile::split(std::string_view bytes)
{
    std::size_t unit = 1;
    if (bytes.starts_with(kUtf16LEMark) || bytes.starts_with(kUtf16BEMark)) {
        encoding_ = bytes.starts_with(kUtf16LEMark) ? Encoding::Utf16LE : Encoding::Utf16BE;
        unit = 2;
        bytes.remove_prefix(2);
    } else if (bytes.starts_with(kUtf8Mark)) {
        encoding_ = Encoding::Utf8WithMark;
        bytes.remove_prefix(3);
    } else {
        encoding_ = readsAsUtf8(bytes) ? Encoding::Utf8 : Encoding::Ansi;
    }
    whole_ = bytes.size() % unit == 0;
    // The code unit at a byte offset (an odd last byte of UTF-16 reads as U+FFFD).
    const auto at = [&](std::size_t offset) -> char16_t {
        if (unit == 1) return static_cast<unsigned char>(bytes[offset]);
        if (offset + 1 >= bytes.size()) return 0xFFFD;
        const auto first = static_cast<unsigned char>(bytes[offset]), second = static_cast<unsigned char>(bytes[offset + 1]);
        return encoding_ == Encoding::Utf16LE ? char16_t(first | second << 8) : char16_t(first << 8 | second);
    };
    // The text of the bytes from begin to end.
    const auto decode = [&](std::size_t begin, std::size_t end) {
        const std::string_view text = bytes.substr(begin, end - begin);
        if (encoding_ == Encoding::Ansi) return AnsiToUtf8(text);
        if (unit == 1) return std::string(text);
        std::u16string units;
        for (std::size_t i = begin; i < end; i += unit) units += at(i);
        return Utf16ToUtf8(units);
    };
    bool lineEndTaken = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t feed = start;
        while (feed < bytes.size() && at(feed) != u'\n') feed += unit;
        const bool ended = feed < bytes.size();
        const std::size_t next = ended ? feed + unit : bytes.size();
        std::size_t textEnd = std::min(feed, bytes.size());
        if ((textEnd - start) % unit == 0 && textEnd - start >= unit && at(textEnd - unit) == u'\r') textEnd -= unit;
        if (ended && !lineEndTaken) {
            lineEnd_ = at(textEnd) == u'\r' ? "\r\n" : "\n";
            lineEndTaken = true;
        }
        lines_.push_back({decode(start, textEnd), std::string(bytes.substr(start, next - start))});
        start = next;
    }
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
    std::unordered_map<std::string, size_t> index; // a section's name key -> its place
    Section *current = nullptr;
    for (const auto &each : lines_) {
        const std::string line = Trim(each.text);
        if (line.empty() || line[0] == ';') continue;
        if (isSectionLine(line)) {
            const std::string name = sectionName(line);
            const auto [at, added] = index.emplace(nameKey(name), sections_.size());
            if (added) sections_.push_back({name, {}});
            current = &sections_[at->second];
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
    update([&](std::vector<Line> &lines) {
        setValue(lines, section, ident + "=" + value, ident);
        return true;
    });
}

void TIniFile::setValue(std::vector<Line> &lines, const std::string &section, const std::string &entry,
                        const std::string &ident)
{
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
    // without a line end gets one when a line now follows it. Only a whole UTF-16 file is
    // written, so every piece holds whole code units and its end is compared by them.
    const auto encode = [&](Encoding encoding, bool reencodeNonAscii) {
        const std::string feed = encoded(encoding, "\n");
        std::vector<std::string> pieces;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line &line = lines[i];
            std::string piece = line.raw;
            if (piece.empty() || (reencodeNonAscii && !IsAscii(piece))) piece = encoded(encoding, line.text + lineEnd_);
            if (i + 1 < lines.size() && !piece.ends_with(feed)) piece += encoded(encoding, lineEnd_);
            pieces.push_back(std::move(piece));
        }
        return pieces;
    };
    const auto join = [](Encoding encoding, const std::vector<std::string> &pieces) {
        std::string bytes(encoding == Encoding::Utf8WithMark ? kUtf8Mark
                          : encoding == Encoding::Utf16LE    ? kUtf16LEMark
                          : encoding == Encoding::Utf16BE    ? kUtf16BEMark
                                                             : std::string_view());
        for (const auto &piece : pieces) bytes += piece;
        return bytes;
    };
    Encoding encoding = encoding_;
    std::vector<std::string> pieces = encode(encoding, false);
    std::string bytes = join(encoding, pieces);
    // A name or value Windows-1252 cannot hold, or Windows-1252 bytes that would read back as
    // UTF-8 (a new "Ã©" among ASCII lines): the file becomes UTF-8 with the mark, so that it
    // reads back what was written.
    const auto outsideAnsi = [](const Line &line) { return line.raw.empty() && AnsiRoundTrip(line.text) != line.text; };
    if (encoding == Encoding::Ansi && (readsAsUtf8(bytes) || std::any_of(lines.begin(), lines.end(), outsideAnsi))) {
        encoding = Encoding::Utf8WithMark;
        pieces = encode(encoding, true);
        bytes = join(encoding, pieces);
    }
    try {
        ReplaceFileContents(fileName_, bytes);
    } catch (const EStreamError &e) {
        throw writeError(fileName_, e.Errno ? std::string(std::strerror(e.Errno)) : std::string(e.what()));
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
    std::string_view digits;
    if (text.size() > 1 && text[0] == '$') digits = std::string_view(text).substr(1);
    else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) digits = std::string_view(text).substr(2);
    else return StrToIntDef(text, def);
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 0xFFFFFFFFull) return def;
    return static_cast<int>(static_cast<unsigned>(value));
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
    const Section *s = find(section);
    if (!s) return;
    std::unordered_set<std::string> seen;
    for (const auto &kv : s->values)
        if (seen.insert(nameKey(kv.first)).second) idents.Add(kv.first);
}

void TIniFile::ReadSections(TStringList &sections) const
{
    sections.Clear();
    for (const auto &s : sections_) sections.Add(s.name);
}

void TIniFile::EraseSection(const std::string &section)
{
    update([&](std::vector<Line> &lines) {
        const std::size_t before = lines.size();
        bool inSection = false;
        std::erase_if(lines, [&](const Line &line) {
            const std::string t = Trim(line.text);
            if (isSectionLine(t)) inSection = sameName(sectionName(t), section);
            return inSection;
        });
        return lines.size() != before;
    });
}

} // namespace rtl
