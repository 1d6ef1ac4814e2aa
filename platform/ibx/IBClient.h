// Private to the ibx adapter: the Firebird client header and the helpers its sources share
// (status vectors, parameter-block items, server-qualified names). Nothing outside
// platform/ibx includes this file.
#pragma once

#include "ibx/IBX.h"

#include <ibase.h>

#include <cstdint>
#include <string>

namespace ibx::detail {

constexpr int kDialect = 3;

using Status = ISC_STATUS[ISC_STATUS_LENGTH];

// Throws EIBError with the server's text, SQLCODE and GDS code.
[[noreturn]] void raiseStatus(const ISC_STATUS *status);
void check(const Status &status);

std::string upper(std::string s);
std::string trimmed(const std::string &s);

// A name with a server part ("host:path", "host/port:path", "inet://...") goes where it says;
// a bare path or alias is sent to the local server over TCP.
std::string withServer(const std::string &name);

void addItem(std::string &block, unsigned char code, const std::string &value);
void addNumber(std::string &block, unsigned char code, std::uint32_t value);

} // namespace ibx::detail
