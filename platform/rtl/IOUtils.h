// Folder enumeration: the files of a folder (and optionally of its sub-folders) whose names
// match a mask. Results are sorted by path, byte for byte, so that they do not depend on the
// order in which the file system hands out its entries.
#pragma once

#include "rtl/SysUtils.h"

#include <string>
#include <vector>

namespace rtl {

// A folder that does not exist or cannot be listed; the message names it.
class EDirectoryNotFoundException : public Exception {
public:
    using Exception::Exception;
};

enum class TSearchOption { soTopDirectoryOnly, soAllDirectories };
using enum TSearchOption;

// True when the file name matches the mask: "*" stands for any run of characters, "?" for
// one; letters match without regard to case (ASCII), as masks do on the original platform.
bool MatchesMask(const std::string &fileName, const std::string &mask);

class TDirectory {
public:
    // The regular files (links followed) whose names match the mask, as full paths joined
    // to path. Sub-folders that cannot be read are passed over; linked folders are not
    // entered. Raises EDirectoryNotFoundException when path is no readable folder.
    static std::vector<std::string> GetFiles(const std::string &path, const std::string &searchPattern,
                                             TSearchOption searchOption = soTopDirectoryOnly);
};

} // namespace rtl
