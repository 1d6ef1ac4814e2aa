/*
 * Keeps one process-wide map from page name to class names, guarded by a single mutex.
 * RegisterComponents appends only names not yet on the page, keeping their order, and
 * RegisteredComponents returns a copy of a page's list.
 */
#include "rtl/ComponentPalette.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace rtl {

namespace {

std::mutex paletteMutex;

// A function-local static, so the map is built on first use rather than during static
// initialisation of other files.
std::map<std::string, std::vector<std::string>> &palette()
{
    static std::map<std::string, std::vector<std::string>> pages;
    return pages;
}

} // namespace

void RegisterComponents(const std::string &page, const std::vector<std::string> &classNames)
{
    std::lock_guard lock(paletteMutex);
    auto &classes = palette()[page];
    for (const auto &name : classNames)
        if (std::find(classes.begin(), classes.end(), name) == classes.end()) classes.push_back(name);
}

std::vector<std::string> RegisteredComponents(const std::string &page)
{
    std::lock_guard lock(paletteMutex);
    const auto it = palette().find(page);
    return it == palette().end() ? std::vector<std::string>{} : it->second;
}

} // namespace rtl
