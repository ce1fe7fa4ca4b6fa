#pragma once

#include <chrono>

#include "core/Time.hpp"

namespace tessarune {

// The system's continuous clock: CLOCK_BOOTTIME, a monotonic clock that keeps counting while the
// computer sleeps. Usable as an Asio timer clock.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// The production time source. Its origin is the boot-clock instant of its construction; `now()`
// is the span since then in seconds. `sleep` waits on the same clock with an Asio timer. The
// awaiting coroutine must run on a strand or a single-threaded io_context (the stop request is
// posted to its executor, which must serialise it with the wait). Immutable and thread-safe:
// `now()` may be called from any thread.
class SystemTimeSource final : public TimeSource {
public:
    SystemTimeSource();

    MonotonicTime now() const override;
    [[nodiscard]] asio::awaitable<bool> sleep(Duration span, std::stop_token token) override;

    BootClock::time_point origin() const { return origin_; }

private:
    BootClock::time_point origin_;
};

}  // namespace tessarune
