// Private to the ibx adapter: the Firebird client header and the helpers its sources share
// (status vectors, parameter-block items, server-qualified names). Nothing outside
// platform/ibx includes this file.
#pragma once

#include "ibx/IBX.h"

#include <ibase.h>

#include <cstdint>
#include <locale.h>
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

// The client library reads and converts UTF-8 file names through the calling thread's
// character type (LC_CTYPE); under the "C" locale it refuses every name outside ASCII.
// Held around a client call, this makes the thread's character type UTF-8 and restores it.
class Utf8Names {
public:
    Utf8Names();
    ~Utf8Names();
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;

private:
    locale_t previous_ = nullptr;
};

void addItem(std::string &block, unsigned char code, const std::string &value);
void addNumber(std::string &block, unsigned char code, std::uint32_t value);

} // namespace ibx::detail
