// Reading of INI files with the rules of the Windows profile functions: sections and keys
// match ignoring case, blanks around keys and values are dropped, a value in matching quotes
// loses them, the first of repeated keys wins, and a missing file, section or key gives the
// caller's default. The file is read once, when the object is made.
#pragma once

#include "rtl/StringList.h"

#include <string>
#include <utility>
#include <vector>

namespace rtl {

class TIniFile {
public:
    explicit TIniFile(const std::string &fileName);

    const std::string &FileName() const { return fileName_; }

    std::string ReadString(const std::string &section, const std::string &ident, const std::string &def) const;
    // A value that is not a decimal integer ("0x" introduces hexadecimal) gives the default.
    int ReadInteger(const std::string &section, const std::string &ident, int def) const;
    // "0" is false, any other integer true; a value that is not an integer gives the default.
    bool ReadBool(const std::string &section, const std::string &ident, bool def) const;

    bool SectionExists(const std::string &section) const;
    bool ValueExists(const std::string &section, const std::string &ident) const;
    void ReadSection(const std::string &section, TStringList &idents) const;
    void ReadSections(TStringList &sections) const;

    // Changes in memory; UpdateFile writes them (the whole file, UTF-8, without the comments
    // of the file that was read).
    void WriteString(const std::string &section, const std::string &ident, const std::string &value);
    void EraseSection(const std::string &section);
    // Raises rtl::Exception naming the file when it cannot be written.
    void UpdateFile() const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> values;
    };
    const Section *find(const std::string &section) const;
    const std::string *findValue(const std::string &section, const std::string &ident) const;

    std::string fileName_;
    std::vector<Section> sections_;
};

} // namespace rtl
