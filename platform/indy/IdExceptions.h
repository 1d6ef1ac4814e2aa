// The exceptions the Indy-shaped components raise.
#pragma once

#include "rtl/SysUtils.h"

#include <string>

namespace indy {

class EIdException : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};
// The peer closed the connection (or the server closed it while a read waited).
class EIdConnClosedGracefully : public EIdException {
public:
    EIdConnClosedGracefully() : EIdException("Connection closed gracefully.") {}

protected:
    explicit EIdConnClosedGracefully(const std::string &message) : EIdException(message) {}
};
// A line went past MaxLineLength before its LF came; the bytes read so far are dropped.
class EIdReadLnMaxLineLengthExceeded : public EIdException {
public:
    explicit EIdReadLnMaxLineLengthExceeded(int max)
        : EIdException("Line longer than " + std::to_string(max) + " bytes; connection closed.")
    {
    }
};
// The server closed a connection that was waiting for its line, to make room for a new client.
class EIdClosedForNewClient : public EIdConnClosedGracefully {
public:
    EIdClosedForNewClient() : EIdConnClosedGracefully("Connection closed for a new client.") {}
};
// An address that cannot be bound, or a listener that cannot be started.
class EIdSocketError : public EIdException {
public:
    using EIdException::EIdException;
};

} // namespace indy
