// Integer and floating-point division with the platform's exceptions instead of a signal
// (SIGFPE) or undefined behaviour: code that divides by a value taken from a caller's
// settings raises the error its caller can catch and show.
#pragma once

#include "rtl/SysUtils.h"

#include <cmath>
#include <cstdint>

namespace rtl {

// Integer division by zero.
class EDivByZero : public Exception {
public:
    EDivByZero() : Exception("Division by zero") {}
};

// Floating-point division by zero, or a result that is not a finite number.
class EZeroDivide : public Exception {
public:
    EZeroDivide() : Exception("Floating point division by zero") {}
};

class EInvalidOp : public Exception {
public:
    EInvalidOp() : Exception("Invalid floating point operation") {}
};

// "div": truncates toward zero.
inline int Div(int a, int b)
{
    if (b == 0) throw EDivByZero();
    return int(std::int64_t(a) / b);
}

// "mod": the sign follows the dividend.
inline int Mod(int a, int b)
{
    if (b == 0) throw EDivByZero();
    return int(std::int64_t(a) % b);
}

inline double FDiv(double a, double b)
{
    if (b == 0.0) throw EZeroDivide();
    return a / b;
}

// "Trunc": toward zero; a value that is not finite or beyond 64 bits raises.
inline std::int64_t Trunc(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) throw EInvalidOp();
    return std::int64_t(value);
}

} // namespace rtl
