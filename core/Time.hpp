#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <stop_token>
#include <string>

#include "core/Duration.hpp"

namespace tessarune {

// Seconds elapsed on the session's monotonic clock since the time source was created.
struct MonotonicTime {
    double seconds = 0.0;

    static constexpr MonotonicTime zero() { return MonotonicTime{0.0}; }

    // later − earlier, as a duration.
    Duration operator-(MonotonicTime earlier) const { return Duration::fromSeconds(seconds - earlier.seconds); }
    MonotonicTime operator+(Duration d) const { return MonotonicTime{seconds + d.secondsValue()}; }

    auto operator<=>(const MonotonicTime& o) const { return seconds <=> o.seconds; }
    bool operator==(const MonotonicTime& o) const { return seconds == o.seconds; }

    // "%.3fs": 12.3456 s reads "12.346s".
    std::string description() const;
};

// A wall-clock date: seconds since 1970-01-01T00:00:00Z (may carry fractions).
struct Date {
    double secondsSince1970 = 0.0;

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

// The system's wall clock, and the injectable form the coordinator reads it through.
Date systemWallClock();
using WallClock = std::function<Date()>;

// One instant read on both clocks.
struct Timestamp {
    MonotonicTime monotonic;
    Date wall;

    bool operator==(const Timestamp&) const = default;
};

// Every monotonic reading and every wait of a session goes through a time source.
class TimeSource {
public:
    virtual ~TimeSource() = default;

    // The current reading of the source's monotonic clock.
    virtual MonotonicTime now() const = 0;

    // Completes once `span` has passed on the source's clock and returns true; returns false as
    // soon as `token` is stopped (at once when it already was). The awaiting coroutine resumes on
    // its own executor. A cancelled sleep never throws: callers clean up and end their loops.
    //
    // Precondition: the awaiting coroutine runs on a strand or on a single-threaded io_context.
    // A stop request may come from any thread; it is handed to that executor, which must serialise
    // it with the sleep's own completion.
    [[nodiscard]] virtual asio::awaitable<bool> sleep(Duration span, std::stop_token token) = 0;
};

}  // namespace tessarune
