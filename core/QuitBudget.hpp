#pragma once

#include "core/Duration.hpp"
#include "core/Time.hpp"

namespace tessarune {

// The time a quit may take, from the request to the end of the process. The application hands it
// down the quit's steps (model, backend, coordinator, runtime) as one deadline; each step takes
// what is left of it and keeps back only what the steps after it need.
inline constexpr Duration quitBudget = Duration::seconds(2);

// What is left until `deadline` on `time`; never negative.
inline Duration timeLeft(const TimeSource& time, MonotonicTime deadline) {
    const Duration left = deadline - time.now();
    return left < Duration::zero() ? Duration::zero() : left;
}

// The moment `share` (0 … 1) of the way from `from` to `deadline`: a step that must leave the rest
// to the steps after it ends there.
inline MonotonicTime partWay(MonotonicTime from, MonotonicTime deadline, double share) {
    if (deadline <= from) return deadline;
    return from + (deadline - from) * share;
}

}  // namespace tessarune
