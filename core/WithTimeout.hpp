#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/Duration.hpp"
#include "core/Time.hpp"
#include "core/Wakeup.hpp"

namespace tessarune {

// What withTimeout gives: the operation's result, or nullopt when the span ran out first; for an
// operation without a result, whether it ended in time.
template <typename T>
using TimedResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {
template <typename T>
struct TimedState {
    Wakeup done;  // woken by the operation's end or by the expiry, whichever comes first
    bool ended = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

// Both run on the caller's executor, so the state needs no lock.
template <typename T>
asio::awaitable<void> runTimed(asio::awaitable<T> operation, std::shared_ptr<TimedState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            state->value.emplace(true);
        } else {
            state->value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->ended = true;
    state->done.wake();
}

template <typename T>
asio::awaitable<void> expireTimed(std::shared_ptr<TimeSource> time, Duration span, std::stop_token token,
                                  std::shared_ptr<TimedState<T>> state) {
    bool elapsed = co_await time->sleep(span, token);
    if (elapsed) state->done.wake();
}
}  // namespace detail

// A bounded wait for shutdown steps (awaiting the logger, a line driver or a detection job):
//
//     bool closed = co_await withTimeout(time_, logger->close(), Duration::seconds(2));
//
// Runs `operation` as its own coroutine on the caller's executor and resumes the caller when it
// ends or once `span` has passed on `time`, whichever comes first. An operation that ended in time
// gives its result (or rethrows what it threw); one that did not runs on, unowned, and its result
// is dropped when it ends. Since it may outlive the caller's frame, it must own what it works on:
// a member coroutine (`session->close()`) is wrapped in one that holds the object's shared_ptr.
// A span of zero or less still lets an operation that ends without waiting finish first. The
// caller's executor must serialise the two (a strand or one thread).
template <typename T>
asio::awaitable<TimedResult<T>> withTimeout(std::shared_ptr<TimeSource> time, asio::awaitable<T> operation,
                                            Duration span) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::TimedState<T>>();
    std::stop_source expiry;
    asio::co_spawn(executor, detail::runTimed<T>(std::move(operation), state), asio::detached);
    asio::co_spawn(executor, detail::expireTimed<T>(time, span, expiry.get_token(), state), asio::detached);
    co_await state->done.wait();
    expiry.request_stop();
    if (!state->ended) co_return TimedResult<T>{};
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (std::is_void_v<T>) {
        co_return true;
    } else {
        co_return std::move(*state->value);
    }
}

}  // namespace tessarune
