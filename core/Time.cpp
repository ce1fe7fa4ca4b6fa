/*
 * Formats monotonic times as seconds with three decimals, and reads the wall clock as fractional
 * seconds since the system clock's epoch.
 */
#include "core/Time.hpp"

#include <chrono>

#include "core/Format.hpp"

namespace tessarune {

std::string MonotonicTime::description() const { return formatFixed(seconds, 3) + "s"; }

Date systemWallClock() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(now).count()};
}

}  // namespace tessarune
