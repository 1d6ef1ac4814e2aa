// Reading the service log back in tests: its 500-byte lines as (level, message).
#pragma once

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "support/Sandbox.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

struct LogLine {
    int level;
    std::string message; // UTF-8, trimmed
    bool operator==(const LogLine &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const LogLine &l)
{
    return out << "{" << l.level << ", \"" << l.message << "\"}";
}

// The lines of the log file at path, from line `from` on.
inline std::vector<LogLine> ReadLog(const std::string &path, std::size_t from = 0)
{
    const std::string bytes = ReadFile(path);
    std::vector<LogLine> lines;
    for (std::size_t i = from * 500; i + 500 <= bytes.size(); i += 500) {
        const std::string line = rtl::AnsiToUtf8(bytes.substr(i, 498));
        const std::size_t c1 = line.find(", "), c2 = line.find(", ", c1 + 2);
        lines.push_back({std::atoi(line.substr(c1 + 2, c2 - c1 - 2).c_str()), rtl::Trim(line.substr(c2 + 2))});
    }
    return lines;
}

inline std::size_t LogLineCount(const std::string &path) { return ReadFile(path).size() / 500; }

} // namespace testing_support
