#include "rtl/IniFiles.h"

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sstream>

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
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // Written on Windows the file is in the ANSI code page; here it is usually UTF-8.
    if (!rtl::IsValidUtf8(text)) text = AnsiToUtf8(text);

    TStringList lines;
    lines.SetText(text);
    Section *current = nullptr;
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string line = Trim(lines[i]);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            const std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            current = nullptr;
            for (auto &s : sections_)
                if (sameName(s.name, name)) current = &s;
            if (!current) {
                sections_.push_back({name, {}});
                current = &sections_.back();
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (!current || eq == std::string::npos) continue;
        std::string value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        current->values.emplace_back(Trim(line.substr(0, eq)), value);
    }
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

void TIniFile::WriteString(const std::string &section, const std::string &ident, const std::string &value)
{
    Section *s = const_cast<Section *>(find(section));
    if (!s) {
        sections_.push_back({section, {}});
        s = &sections_.back();
    }
    for (auto &kv : s->values)
        if (sameName(kv.first, ident)) {
            kv.second = value;
            return;
        }
    s->values.emplace_back(ident, value);
}

void TIniFile::EraseSection(const std::string &section)
{
    std::erase_if(sections_, [&](const Section &s) { return sameName(s.name, section); });
}

void TIniFile::UpdateFile() const
{
    std::string text;
    for (const auto &s : sections_) {
        text += "[" + s.name + "]\n";
        for (const auto &[key, value] : s.values) text += key + "=" + value + "\n";
        text += "\n";
    }
    std::ofstream out(fileName_, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    if (!out || !out.flush()) throw Exception("unable to write the INI file '" + fileName_ + "'");
}

} // namespace rtl
