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
};
// A line went past MaxLineLength before its LF came; the bytes read so far are dropped.
class EIdReadLnMaxLineLengthExceeded : public EIdException {
public:
    explicit EIdReadLnMaxLineLengthExceeded(int max)
        : EIdException("Line longer than " + std::to_string(max) + " bytes; connection closed.")
    {
    }
};
// No complete line came within the I/O handler's ReadTimeout; the bytes read so far are kept.
class EIdReadTimeout : public EIdException {
public:
    EIdReadTimeout() : EIdException("Read timed out.") {}
};
// An address that cannot be bound, or a listener that cannot be started.
class EIdSocketError : public EIdException {
public:
    using EIdException::EIdException;
};

} // namespace indy
