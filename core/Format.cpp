/*
 * Provides number-to-text and double-to-integer helpers built on std::to_chars and explicit range
 * checks. Output never depends on the locale, and no float-to-integer cast is reached with NaN or
 * an out-of-range value.
 */
#include "core/Format.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tessarune {

std::string formatFixed(double value, int decimals) {
    // Special values are handled before to_chars so their spellings match printf's, including the
    // sign of a negative NaN.
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The largest doubles need about 309 digits before the point in fixed notation. A request that
    // still does not fit makes to_chars report an error, and the function then returns "nan".
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return "nan";
    return std::string(buffer, result.ptr);
}

// std::round already rounds halves away from zero, unlike the ties-to-even rounding of
// formatFixed.
double roundHalfAwayFromZero(double value) { return std::round(value); }

std::int64_t roundHalfAwayFromZeroToInt64(double value) { return clampToInt64(std::round(value)); }

std::int64_t clampToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

int clampToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

std::string formatShortest(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace tessarune
