#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Duration.hpp"
#include "core/Time.hpp"
#include "core/Wakeup.hpp"

namespace tessarune {

// "Wait until another is done": an event that is set once and that any number of coroutines
// await, from any thread.
//
//     AsyncEvent closed;                    // shared with whoever ends the work
//     ...
//     co_await closed.wait();               // in the waiting coroutine
//     bool ended = co_await closed.waitFor(time, Duration::seconds(2));   // the same, bounded
//     ...
//     closed.set();                         // where the work ends: every waiter resumes
//
// Copies are the same event (a cheap handle to shared state, like the streams), and a waiting
// coroutine holds that state, so an owner may replace its event with a fresh one while others
// still wait on the old one. An event that has to fire again is replaced, never reset:
//
//     std::exchange(roundDone_, AsyncEvent{}).set();
//
// `set` never resumes a waiter inside itself: each waiter resumes through its own executor (its
// strand), as with Wakeup. A wait on an event already set returns at once, without suspending.
// A waiter counts as outstanding work of its io_context while it waits, and one whose event is
// never set stays suspended until its context goes (see Wakeup), so an unbounded wait must be tied
// to work that always ends.
class AsyncEvent {
public:
    AsyncEvent() : state_(std::make_shared<State>()) {}

    // Sets the event and resumes every waiter. Thread-safe; later calls do nothing.
    void set() const;
    bool isSet() const;

    // Resumes once the event is set.
    [[nodiscard]] asio::awaitable<void> wait() const { return waitOn(state_); }

    // Resumes once the event is set (true) or once `span` has passed on `time` (false), whichever
    // comes first. A span of zero or less still waits for the next turn of the clock, so work
    // that ends without waiting ends first.
    [[nodiscard]] asio::awaitable<bool> waitFor(std::shared_ptr<TimeSource> time, Duration span) const {
        return waitOn(state_, std::move(time), span);
    }

private:
    struct State {
        mutable std::mutex mutex;
        bool set = false;
        std::vector<std::shared_ptr<Wakeup>> waiters;
    };

    // Take the state by value: the event may be replaced or gone before the waiter resumes.
    static asio::awaitable<void> waitOn(std::shared_ptr<State> state);
    static asio::awaitable<bool> waitOn(std::shared_ptr<State> state, std::shared_ptr<TimeSource> time,
                                        Duration span);
    // Under the state's lock: the wake-up of a new waiter, or none when the event is set already.
    static std::shared_ptr<Wakeup> enlist(State& state);

    std::shared_ptr<State> state_;
};

}  // namespace tessarune
