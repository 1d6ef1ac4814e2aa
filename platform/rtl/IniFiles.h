// Reading of INI files with the rules of the Windows profile functions: sections and keys
// match ignoring case (Unicode simple case folding, so names outside Windows-1252 match only
// their own case forms), blanks around keys and values are dropped, a value in matching
// quotes loses them, the first of repeated keys wins, and a missing file, section or key gives
// the caller's default. The file is read once, when the object is made: only a regular file
// (a link to one is followed), opened without blocking and of at most MaxFileSize bytes;
// anything else raises EIniFileException. Its encoding: UTF-16 (little- or big-endian) when it
// begins with a UTF-16 byte-order mark; UTF-8 when it begins with the UTF-8 mark; else UTF-8
// when the whole file is valid UTF-8 and holds at least one multi-byte sequence (Windows-1252
// text almost never is); else Windows-1252.
//
// Writing follows the profile functions too: each write goes to disk at once and changes
// only its own key in the file as it is at that moment (read again under a write lock on the
// file itself, so that other objects and processes writing other keys of the file keep
// theirs), creating the file and the section when they are missing, replacing the value of an existing key (the
// first one, where keys repeat) or appending the key at the end of its section. The file
// keeps its encoding (and its byte-order mark); every line the write did not change keeps
// its bytes, line end included; new lines end as the file's first line does (CR LF in a new
// file). A new file is Windows-1252. A Windows-1252 file becomes UTF-8 with the mark when a
// name or value it must hold is not in the code page, or when its Windows-1252 bytes would
// read back as UTF-8 ("Ã©" among ASCII lines); its other lines keep their text. So the file
// always reads back what was written. The file is written through a temporary file of an
// unpredictable name renamed over it (rtl::ReplaceFileContents), so a failed write leaves the
// old file. Lines of a UTF-16 file are found by code units; a UTF-16 file that ends in half a
// code unit reads as far as it can but is never written (its lines could not be put back).
// Only a regular file that the writer may open for writing is written (never through a
// link): a read-only file is refused ("unable to write '<file>': Permission denied"), even
// where its folder would let it be replaced.
// Reads keep the snapshot of the last read or write.
#pragma once

#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace rtl {

// A file that cannot be read or written; the message names it and gives the reason.
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

class TIniFile {
public:
    // Raises EIniFileException when the file exists but cannot be read (not a regular file,
    // no permission, larger than MaxFileSize).
    explicit TIniFile(const std::string &fileName);

    static constexpr std::size_t MaxFileSize = 1024 * 1024; // no real INI file comes near
    // How long a write waits for another writer of the file, whose lock it holds (a write
    // never waits for ever).
    static constexpr int LockWaitMs = 10000;

    const std::string &FileName() const { return fileName_; }

    std::string ReadString(const std::string &section, const std::string &ident, const std::string &def) const;
    // A value that is not a decimal integer ("$" or "0x" introduces hexadecimal, up to
    // FFFFFFFF, which reads as -1) gives the default.
    int ReadInteger(const std::string &section, const std::string &ident, int def) const;
    // "0" is false, any other integer true; a value that is not an integer gives the default.
    bool ReadBool(const std::string &section, const std::string &ident, bool def) const;

    bool SectionExists(const std::string &section) const;
    bool ValueExists(const std::string &section, const std::string &ident) const;
    void ReadSection(const std::string &section, TStringList &idents) const;
    void ReadSections(TStringList &sections) const;

    // Raise EIniFileException when the file cannot be read again or written (also when it is
    // not a regular file or may not be opened for writing), or when another writer holds its
    // lock for longer than LockWaitMs; nothing changes then.
    void WriteString(const std::string &section, const std::string &ident, const std::string &value);
    void WriteInteger(const std::string &section, const std::string &ident, int value);
    void WriteBool(const std::string &section, const std::string &ident, bool value);
    // Removes the section with every key in it (written at once, as the other writes).
    void EraseSection(const std::string &section);
    // Writes go to disk at once; kept for callers written against buffered INI storage.
    void UpdateFile() const {}

private:
    TIniFile() = default;
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> values;
    };
    const Section *find(const std::string &section) const;
    const std::string *findValue(const std::string &section, const std::string &ident) const;
    enum class Encoding { Ansi, Utf8, Utf8WithMark, Utf16LE, Utf16BE };
    static std::string encoded(Encoding encoding, std::string_view text);
    struct Line {
        std::string text; // UTF-8, without its line end
        std::string raw;  // the bytes read, line end included; empty for a new or changed line
    };
    // The file as it is now (lines, encoding, sections), read by name or, when fd is given,
    // from that open file of size bytes; the object is unchanged when it cannot be read.
    void load(int fd = -1, off_t size = 0);
    void split(std::string_view bytes);
    void parse();
    // Under the write lock: reads the file again, lets edit change its lines (false: nothing
    // to write) and writes them.
    void update(const std::function<bool(std::vector<Line> &)> &edit);
    // Sets entry ("ident=value") in section: the key's first line replaced, else added at the
    // end of the section's first block, else a new section at the end.
    static void setValue(std::vector<Line> &lines, const std::string &section, const std::string &entry,
                         const std::string &ident);
    // Writes lines as the whole file; on success each line's raw holds the bytes written.
    void save(std::vector<Line> &lines);

    std::string fileName_;
    Encoding encoding_ = Encoding::Ansi;
    std::string lineEnd_ = "\r\n"; // of new lines, as text
    std::vector<Line> lines_;       // the file's lines as read or last written
    bool whole_ = true;             // false: UTF-16 ending in half a code unit
    std::vector<Section> sections_;
};

} // namespace rtl
