/*
 * Lists the regular files under a folder, recursively or not, whose file names match a wildcard
 * mask, collecting full paths and sorting them. Errors opening or advancing the iterator all go
 * through one fail lambda as EDirectoryNotFoundException. An entry that is not a regular file, or
 * whose status cannot be read, is simply skipped.
 */
#include "rtl/IOUtils.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace rtl {

namespace {

bool sameLetter(char a, char b)
{
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Wildcard match with backtracking to the last "*": linear in practice for short masks.
bool matches(const std::string &name, const std::string &mask)
{
    // starMask and starName remember the last '*' and the name position it was tried from; npos
    // means no star has been seen yet.
    size_t n = 0, m = 0, starMask = std::string::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && sameLetter(mask[m], name[n])))) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (starMask != std::string::npos) {
            // Backtrack: the last '*' swallows one more name character and the rest of the mask is
            // retried. For example, "a*c" against "abbc" lets the star take "b", then "bb", before
            // 'c' matches.
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

void addIfMatching(const fs::directory_entry &entry, const std::string &mask, std::vector<std::string> &files)
{
    std::error_code ec;
    // is_regular_file follows links; with ec set, a broken link or a failed status check counts as
    // not a file.
    if (!entry.is_regular_file(ec)) return;
    if (matches(entry.path().filename().string(), mask)) files.push_back(entry.path().string());
}

} // namespace

bool MatchesMask(const std::string &fileName, const std::string &mask) { return matches(fileName, mask); }

std::vector<std::string> TDirectory::GetFiles(const std::string &path, const std::string &searchPattern,
                                              TSearchOption searchOption)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        throw EDirectoryNotFoundException("the folder '" + path + "' does not exist");
    std::vector<std::string> files;
    const auto fail = [&](const std::error_code &error) {
        throw EDirectoryNotFoundException("unable to list the folder '" + path + "': " + error.message());
    };
    if (searchOption == soAllDirectories) {
        fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
        if (ec) fail(ec);
        // ec is checked inside the loop and again after it, since an error from increment may also
        // end the loop.
        for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec) fail(ec);
            addIfMatching(*it, searchPattern, files);
        }
        if (ec) fail(ec);
    } else {
        fs::directory_iterator it(path, ec);
        if (ec) fail(ec);
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) fail(ec);
            addIfMatching(*it, searchPattern, files);
        }
        if (ec) fail(ec);
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace rtl
