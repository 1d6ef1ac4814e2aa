// Build tool: turns resources/version.txt into a binary VS_VERSIONINFO block.
#include "win32/winver.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Strips spaces, tabs and carriage returns from both ends. A line made only of those characters
// gives an empty string, because b is then npos.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Base 0 reads "0x3F" as hex, "017" as octal and "63" as decimal. Text that is not a number makes
// stoul throw, and main's handler reports it.
std::uint32_t number(const std::string &text)
{
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
}

// "a.b.c.d" -> (a << 16 | b, c << 16 | d)
void version(const std::string &text, win32::DWORD &ms, win32::DWORD &ls)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        throw std::runtime_error("bad version '" + text + "'");
    ms = a << 16 | (b & 0xFFFF);
    ls = c << 16 | (d & 0xFFFF);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: versionres_gen <description> <output>\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error(std::string("unable to open '") + argv[1] + "' for reading");
        win32::VersionBlockSpec spec;
        spec.fixed.dwSignature = win32::VS_FFI_SIGNATURE;
        spec.fixed.dwStrucVersion = 0x00010000;
        std::vector<std::pair<std::string, std::string>> strings;
        std::string line;
        // A line holding '=' becomes a name/value pair of the single string table. Any other line
        // is a keyword followed by up to two words.
        while (std::getline(in, line)) {
            line = trim(line);
            if (line.empty() || line[0] == '#') continue;
            if (auto eq = line.find('='); eq != std::string::npos) {
                strings.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
                continue;
            }
            std::istringstream words(line);
            std::string key, a, b;
            // A missing word leaves a or b empty, and number then throws. Words after the third
            // are ignored.
            words >> key >> a >> b;
            auto &f = spec.fixed;
            if (key == "FILEVERSION") version(a, f.dwFileVersionMS, f.dwFileVersionLS);
            else if (key == "PRODUCTVERSION") version(a, f.dwProductVersionMS, f.dwProductVersionLS);
            else if (key == "FILEFLAGSMASK") f.dwFileFlagsMask = number(a);
            else if (key == "FILEFLAGS") f.dwFileFlags = number(a);
            else if (key == "FILEOS") f.dwFileOS = number(a);
            else if (key == "FILETYPE") f.dwFileType = number(a);
            else if (key == "FILESUBTYPE") f.dwFileSubtype = number(a);
            else if (key == "TRANSLATION") spec.translations.push_back(number(a) | number(b) << 16);
            else throw std::runtime_error("unknown statement '" + key + "'");
        }
        // The string table's key comes from the first TRANSLATION alone. Later ones are only added
        // to the translation list.
        if (spec.translations.empty()) throw std::runtime_error("no TRANSLATION statement");
        char table[16];
        // Language, then code page, each as four uppercase hex digits. "TRANSLATION 0x0409 1200"
        // packs 0x04B00409 and gives the key "040904B0".
        std::snprintf(table, sizeof table, "%.4X%.4X", spec.translations[0] & 0xFFFF, spec.translations[0] >> 16);
        spec.stringTables.emplace_back(table, strings);
        auto block = win32::BuildVersionBlock(spec);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
        // The stream is checked only after the write, so a failed open and a failed write both end
        // here.
        if (!out) throw std::runtime_error(std::string("unable to write '") + argv[2] + "'");
    } catch (const std::exception &e) {
        std::cerr << "versionres_gen: " << e.what() << "\n";
        // Any error exits with 1, bad usage with 2, success with 0.
        return 1;
    }
    return 0;
}
