// MulDiv: number × numerator ÷ denominator with a 64-bit product, rounded to the nearest
// integer, halves away from zero; -1 when the denominator is 0 or the result does not fit
// in 32 bits.
#pragma once

#include <cstdint>

namespace win32 {

inline int MulDiv(int number, int numerator, int denominator)
{
    if (denominator == 0) return -1;
    std::int64_t product = std::int64_t(number) * numerator;
    std::int64_t d = denominator;
    if (d < 0) {
        d = -d;
        product = -product;
    }
    const std::int64_t half = d / 2;
    const std::int64_t q = product >= 0 ? (product + half) / d : (product - half) / d;
    if (q > INT32_MAX || q < -INT32_MAX) return -1;
    return int(q);
}

} // namespace win32
