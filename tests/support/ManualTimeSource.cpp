/*
 * Implements the manual clock. Sleepers are kept in a map ordered by deadline and registration
 * number, so its first entry is always the next one to wake. sleep registers a sleeper and awaits
 * its Wakeup, and a stop callback cancels it. The advance functions remove due sleepers one at a
 * time under the mutex, then wake and settle outside it, so woken code may sleep again or read the
 * clock without deadlocking.
 */
#include "tests/support/ManualTimeSource.hpp"

#include <vector>

namespace tessarune {

namespace {
// The sum is clamped to Duration's limits: a clock one second short of max plus a five-second span
// gives max.
Duration saturatingSum(Duration a, Duration b) {
    if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
    if (b < Duration::zero() && a < Duration::min() - b) return Duration::min();
    return a + b;
}
}  // namespace

ManualTimeSource::ManualTimeSource(MonotonicTime start) : now_(Duration::fromSeconds(start.seconds)) {}

ManualTimeSource::~ManualTimeSource() {
    // Sleepers are swapped out under the lock but abandoned after it is released, so the mutex is
    // not held while the abandoned coroutines are destroyed.
    std::map<Key, std::shared_ptr<Sleeper>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(sleepers_);
    }
    for (auto& [key, sleeper] : left) sleeper->wakeup.abandon();
}

MonotonicTime ManualTimeSource::now() const {
    std::lock_guard lock(mutex_);
    return MonotonicTime{now_.secondsValue()};
}

asio::awaitable<bool> ManualTimeSource::sleep(Duration span, std::stop_token token) {
    if (token.stop_requested()) co_return false;
    auto sleeper = std::make_shared<Sleeper>();
    // A zero or negative span never enters the map, so its Wakeup is woken here and the sleep
    // completes with true at the next poll.
    if (span <= Duration::zero()) {
        sleeper->elapsed = true;
        sleeper->wakeup.wake();
    } else {
        std::lock_guard lock(mutex_);
        sleepers_.emplace(Key{saturatingSum(now_, span), nextNumber_++}, sleeper);
    }
    {
        // The callback must not outlive this scope, because `elapsed` is read after it. A token
        // already stopped runs the callback immediately, which still removes the sleeper and wakes
        // it with `elapsed` false.
        std::stop_callback onStop(token, [this, sleeper] { cancel(sleeper); });
        co_await sleeper->wakeup.wait();
    }
    // `elapsed` is written under the mutex, so it is read under it too.
    std::lock_guard lock(mutex_);
    co_return sleeper->elapsed;
}

void ManualTimeSource::cancel(const std::shared_ptr<Sleeper>& sleeper) {
    {
        std::lock_guard lock(mutex_);
        auto it = sleepers_.begin();
        while (it != sleepers_.end() && it->second != sleeper) ++it;
        if (it == sleepers_.end()) return;  // already woken
        sleepers_.erase(it);
    }
    sleeper->wakeup.wake();
}

void ManualTimeSource::advance(Duration span, const std::function<void()>& settle) {
    Duration target;
    {
        std::lock_guard lock(mutex_);
        // A negative span is clamped to zero, so advance never moves the clock back.
        target = saturatingSum(now_, span > Duration::zero() ? span : Duration::zero());
    }
    advanceToExact(target, settle);
}

void ManualTimeSource::advanceTo(MonotonicTime target, const std::function<void()>& settle) {
    advanceToExact(Duration::fromSeconds(target.seconds), settle);
}

void ManualTimeSource::advanceToExact(Duration target, const std::function<void()>& settle) {
    for (;;) {
        std::shared_ptr<Sleeper> due;
        {
            std::lock_guard lock(mutex_);
            auto first = sleepers_.begin();
            // Stops at the first sleeper whose deadline lies past the target.
            if (first == sleepers_.end() || first->first.first > target) {
                if (target > now_) now_ = target;
                return;
            }
            // The clock never moves backward: a target in the past wakes due sleepers without
            // lowering now_.
            if (first->first.first > now_) now_ = first->first.first;
            due = std::move(first->second);
            sleepers_.erase(first);
            due->elapsed = true;
        }
        due->wakeup.wake();
        // Settling after each wake-up lets the woken code run, and register new sleepers, before
        // the next deadline is taken.
        if (settle) settle();
    }
}

std::size_t ManualTimeSource::sleeperCount() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

std::optional<MonotonicTime> ManualTimeSource::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return std::nullopt;
    return MonotonicTime{sleepers_.begin()->first.first.secondsValue()};
}

std::size_t pollUntilIdle(asio::io_context& io) {
    std::size_t count = 0;
    for (;;) {
        // poll returns at once on a stopped context, so the context must be restarted first.
        if (io.stopped()) io.restart();
        std::size_t ran = io.poll();
        if (ran == 0) return count;
        count += ran;
    }
}

bool runUntil(asio::io_context& io, const std::function<bool()>& done) {
    if (io.stopped()) io.restart();
    while (!done()) {
        // run_one blocks until a handler is ready and returns 0 only when no work is left, and
        // done() is then checked one last time.
        if (io.run_one() == 0) return done();
    }
    return true;
}

void advanceAndRun(asio::io_context& io, ManualTimeSource& clock, Duration span) {
    // Polling first lets tasks reach their sleeps before the clock moves.
    pollUntilIdle(io);
    clock.advance(span, [&io] { pollUntilIdle(io); });
    pollUntilIdle(io);
}

}  // namespace tessarune
