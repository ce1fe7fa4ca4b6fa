/*
 * Implements the runtime parts of Duration. Every conversion from a double scales to attoseconds
 * first and then passes through saturatingAttoseconds. Conversions back to seconds, milliseconds
 * and timer waits read the 128-bit count and split or cap it to fit their target types.
 */
#include "core/Duration.hpp"

#include <cmath>
#include <limits>

#include "core/Format.hpp"

namespace tessarune {

namespace {
// The signed 128-bit count ends at ±2^127, and a double at or beyond that cannot be cast without
// undefined behaviour.
constexpr double two127 = 170141183460469231731687303715884105728.0;  // 2^127
}

Duration::Int saturatingAttoseconds(double a) {
    if (std::isnan(a)) return 0;
    if (a >= two127) return Duration::max().attosecondCount();
    if (a <= -two127) return Duration::min().attosecondCount();
    return static_cast<Duration::Int>(a);  // truncates toward zero; in range here
}

// Scales before converting, so 1.5 s becomes 1.5e18 attoseconds; an infinite product saturates
// through the guards.
Duration Duration::fromSeconds(double seconds) { return Duration(saturatingAttoseconds(seconds * 1e18)); }

Duration Duration::fromMilliseconds(double ms) { return Duration(saturatingAttoseconds(ms * 1e15)); }

std::int64_t Duration::wholeSeconds() const {
    Int s = atto_ / attosPerSecond;
    // The 128-bit range holds about 1.7e20 seconds, far beyond 64 bits, so max() yields the int64
    // maximum here.
    if (s > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (s < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(s);
}

double Duration::secondsValue() const {
    Int s = atto_ / attosPerSecond;
    Int a = atto_ % attosPerSecond;
    // Converting the parts separately keeps sub-second digits that one double of the whole count
    // would lose: 1.5e18 attoseconds gives 1 + 0.5.
    return static_cast<double>(s) + static_cast<double>(a) / 1e18;
}

std::int64_t Duration::milliseconds() const { return roundHalfAwayFromZeroToInt64(secondsValue() * 1000.0); }

std::chrono::nanoseconds Duration::toChronoWait() const {
    if (atto_ <= 0) return std::chrono::nanoseconds(0);
    Int ns = atto_ / 1'000'000'000;
    // Rounds up, so a single attosecond waits 1 ns.
    if (atto_ % 1'000'000'000 != 0) ns += 1;  // never wake before the span is over
    constexpr Int cap = std::numeric_limits<std::int64_t>::max() / 4;  // keeps deadline arithmetic in range
    if (ns > cap) ns = cap;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Duration Duration::operator*(double factor) const {
    return Duration(saturatingAttoseconds(static_cast<double>(atto_) * factor));
}

double Duration::operator/(Duration o) const { return static_cast<double>(atto_) / static_cast<double>(o.atto_); }

std::string Duration::debugDescription() const { return formatFixed(secondsValue(), 6) + " seconds"; }

}  // namespace tessarune
