#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace tessarune {

// A span of time exact to the attosecond (10^-18 s): a signed 128-bit count of attoseconds.
// Conversions from doubles never invoke undefined behaviour: NaN gives zero, values beyond the
// representable range saturate. Conversions to timer waits saturate as well.
class Duration {
public:
    using Int = __int128;
    static constexpr std::int64_t attosPerSecond = 1'000'000'000'000'000'000LL;

    constexpr Duration() = default;

    static constexpr Duration attoseconds(Int count) { return Duration(count); }
    static constexpr Duration seconds(std::int64_t s) { return Duration(Int(s) * attosPerSecond); }
    static constexpr Duration milliseconds(std::int64_t ms) { return Duration(Int(ms) * 1'000'000'000'000'000LL); }
    static constexpr Duration microseconds(std::int64_t us) { return Duration(Int(us) * 1'000'000'000'000LL); }
    static constexpr Duration nanoseconds(std::int64_t ns) { return Duration(Int(ns) * 1'000'000'000LL); }
    // seconds·10^18 as a double, truncated toward zero; NaN gives zero, out of range saturates.
    static Duration fromSeconds(double seconds);
    // milliseconds·10^15 as a double, truncated toward zero; same guards as fromSeconds.
    static Duration fromMilliseconds(double milliseconds);
    // The JSON form: the signed upper and the unsigned lower 64-bit word of the attosecond count.
    static constexpr Duration fromWords(std::int64_t high, std::uint64_t low) {
        auto bits = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(high)) << 64) | low;
        return Duration(static_cast<Int>(bits));
    }
    static constexpr Duration max() { return Duration(~(static_cast<Int>(1) << 127)); }
    static constexpr Duration min() { return Duration(static_cast<Int>(1) << 127); }
    static constexpr Duration zero() { return Duration(); }

    constexpr Int attosecondCount() const { return atto_; }
    constexpr std::int64_t highWord() const { return static_cast<std::int64_t>(atto_ >> 64); }
    constexpr std::uint64_t lowWord() const { return static_cast<std::uint64_t>(atto_); }

    // Whole seconds and remaining attoseconds, both truncated toward zero (they share the sign).
    // Whole seconds saturate to the 64-bit range.
    std::int64_t wholeSeconds() const;
    constexpr std::int64_t attosecondsPart() const { return static_cast<std::int64_t>(atto_ % attosPerSecond); }

    // whole seconds + attoseconds/10^18, as one double.
    double secondsValue() const;
    // secondsValue()·1000 rounded to the nearest integer, halves away from zero (saturating).
    std::int64_t milliseconds() const;

    // Saturating conversion for timer waits; negative spans become zero.
    std::chrono::nanoseconds toChronoWait() const;

    // Integer arithmetic saturates at max()/min(): a configured span can be as large as the type
    // allows, and sums such as a pulse plus its watchdog margin must never overflow.
    constexpr Duration operator-() const { return atto_ == min().atto_ ? max() : Duration(-atto_); }
    constexpr Duration operator+(Duration o) const {
        Int r = 0;
        if (__builtin_add_overflow(atto_, o.atto_, &r)) return o.atto_ > 0 ? max() : min();
        return Duration(r);
    }
    constexpr Duration operator-(Duration o) const {
        Int r = 0;
        if (__builtin_sub_overflow(atto_, o.atto_, &r)) return o.atto_ < 0 ? max() : min();
        return Duration(r);
    }
    constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
    constexpr Duration& operator-=(Duration o) { return *this = *this - o; }
    constexpr Duration operator*(std::int64_t k) const {
        Int r = 0;
        if (__builtin_mul_overflow(atto_, static_cast<Int>(k), &r)) return (atto_ < 0) != (k < 0) ? min() : max();
        return Duration(r);
    }
    constexpr Duration operator/(std::int64_t k) const {
        if (k == -1) return -*this;
        return Duration(atto_ / k);
    }
    friend constexpr Duration operator*(std::int64_t k, Duration d) { return d * k; }
    // The attosecond count as a double times the factor, truncated toward zero (saturating).
    Duration operator*(double factor) const;
    // Ratio of two spans as a double.
    double operator/(Duration o) const;

    constexpr auto operator<=>(const Duration&) const = default;
    constexpr bool operator==(const Duration&) const = default;

    // "1.5 seconds"-style text for diagnostics only (never in user texts or machine formats).
    std::string debugDescription() const;

private:
    constexpr explicit Duration(Int a) : atto_(a) {}
    Int atto_ = 0;
};

// Converts a double count of attoseconds to the exact integer below it in magnitude,
// saturating and mapping NaN to zero.
Duration::Int saturatingAttoseconds(double attoseconds);

}  // namespace tessarune
