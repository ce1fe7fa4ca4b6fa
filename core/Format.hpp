#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarune {

// Locale-free text helpers. Every number the system shows or writes goes through these, never
// through the C library's locale-dependent formatting.

// Like printf("%.Nf", value) in the C locale: correctly rounded from the exact binary value, so
// ties round to even ("%.0f" of 62.5 is "62"); "nan", "inf", "-inf" as printf writes them.
std::string formatFixed(double value, int decimals);

// Rounds to the nearest whole number, halves away from zero (2.5 → 3, −2.5 → −3), as a double.
double roundHalfAwayFromZero(double value);

// The same rounding, converted to a signed 64-bit integer: saturates at the range, NaN gives 0.
std::int64_t roundHalfAwayFromZeroToInt64(double value);

// Clamped float-to-integer conversions (truncating toward zero); NaN gives 0.
std::int64_t clampToInt64(double value);
int clampToInt(double value);

// Shortest decimal text that reads back as the same double (locale-free), e.g. for diagnostics.
std::string formatShortest(double value);

}  // namespace tessarune
