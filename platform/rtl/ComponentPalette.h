// The design-time palette: component classes registered by name on named pages, so that a
// host's designer (or a test) can list what a package offers.
#pragma once

#include <string>
#include <vector>

namespace rtl {

// Adds the classes to the page (created on first use); a class already on the page is not
// added twice.
void RegisterComponents(const std::string &page, const std::vector<std::string> &classNames);
// The classes registered on the page, in order of registration; empty for an unknown page.
std::vector<std::string> RegisteredComponents(const std::string &page);

} // namespace rtl
