#pragma once

#include <cstdint>

namespace kestrane::platform {

// number * numerator / denominator, the product formed in 32 bits and the quotient rounded to the
// nearest integer, halves away from zero. Returns -1 when the denominator is 0 or the quotient
// does not fit in 16 bits.
constexpr std::int16_t MulDiv(std::int16_t number, std::int16_t numerator,
                              std::int16_t denominator) {
    if (denominator == 0)
        return -1;
    const std::int32_t product = std::int32_t{number} * std::int32_t{numerator};
    const bool negative = (product < 0) != (denominator < 0);
    const std::int32_t magnitude = product < 0 ? -product : product;
    const std::int32_t divisor = denominator < 0 ? -std::int32_t{denominator} : denominator;
    const std::int32_t quotient = (magnitude + divisor / 2) / divisor;
    const std::int32_t result = negative ? -quotient : quotient;
    if (result < INT16_MIN || result > INT16_MAX)
        return -1;
    return static_cast<std::int16_t>(result);
}

} // namespace kestrane::platform
