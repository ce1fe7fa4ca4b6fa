#pragma once

#include <cstdint>
#include <limits>

#include "core/Duration.hpp"

// Short names for the durations and limits that test tables are written in.
namespace tessarune::testing {

constexpr Duration us(std::int64_t n) { return Duration::microseconds(n); }
constexpr Duration ms(std::int64_t n) { return Duration::milliseconds(n); }

inline constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace tessarune::testing
