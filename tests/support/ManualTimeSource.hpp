#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Time.hpp"
#include "core/Wakeup.hpp"

namespace tessarune {

// A clock that only moves when the test moves it, so that tasks, actors and whole sessions run
// deterministically on a polled io_context without real sleeping.
//
// The clock counts exact durations internally; `now()` gives them as seconds. `sleep(span)`
// registers a sleeper with the deadline now + span (saturating). Advancing the clock wakes every
// sleeper whose deadline is reached, one at a time in deadline order (ties in registration
// order): the clock first moves to that sleeper's deadline, the sleeper is queued to resume with
// true on its own executor, and `settle` runs (usually `pollUntilIdle`) before the next one wakes.
// Sleepers that the woken code registers are woken within the same advance when they fall due.
// A sleep of zero or a negative span completes with true at the next poll. A sleeper whose token
// is stopped is removed and resumes with false at the next poll.
//
// Destroying the source destroys the coroutines still asleep on it without resuming them (Asio
// unwinds them through their executor, so declare the io_context before the source).
class ManualTimeSource final : public TimeSource {
public:
    explicit ManualTimeSource(MonotonicTime start = MonotonicTime::zero());
    ~ManualTimeSource() override;

    MonotonicTime now() const override;
    [[nodiscard]] asio::awaitable<bool> sleep(Duration span, std::stop_token token) override;

    // Moves the clock forward by `span` (a negative span does nothing).
    void advance(Duration span, const std::function<void()>& settle = {});
    // Moves the clock to `target`; a target in the past only wakes sleepers that are already due.
    void advanceTo(MonotonicTime target, const std::function<void()>& settle = {});

    // Sleepers not woken yet, and the earliest deadline among them.
    std::size_t sleeperCount() const;
    std::optional<MonotonicTime> nextDeadline() const;

private:
    struct Sleeper {
        Wakeup wakeup;
        bool elapsed = false;  // written under the source's mutex before the wake-up
    };
    using Key = std::pair<Duration, std::uint64_t>;  // deadline, registration number

    void advanceToExact(Duration target, const std::function<void()>& settle);
    void cancel(const std::shared_ptr<Sleeper>& sleeper);

    mutable std::mutex mutex_;
    Duration now_;  // since the zero reading
    std::uint64_t nextNumber_ = 0;
    std::map<Key, std::shared_ptr<Sleeper>> sleepers_;
};

// Runs the io_context's ready handlers until none is left (restarting it first when it had run
// out of work); returns how many ran.
std::size_t pollUntilIdle(asio::io_context& io);

// Polls until idle, advances the clock by `span` polling after every wake-up, and polls again.
void advanceAndRun(asio::io_context& io, ManualTimeSource& clock, Duration span);

// For tests whose coroutines await real threads (a SerialWorker, a producer thread): runs
// handlers, blocking for the ones other threads post, until `done()` holds or the io_context has
// no work left. Returns done(). A coroutine waiting on another thread counts as work, so this
// returns only when that thread has answered.
bool runUntil(asio::io_context& io, const std::function<bool()>& done);

}  // namespace tessarune
