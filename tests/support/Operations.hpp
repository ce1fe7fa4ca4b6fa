#pragma once

// Running an awaitable operation from a test. The operation starts as its own task on an
// io_context (or on an executor of one, a strand say) and leaves an outcome behind: whether it has
// ended, its value and what it threw. The test then moves it on: by polling, when all its work
// runs on the io_context, or with a "run" function of its own, when it waits for threads that post
// back to the io_context (a driver's, a worker's).

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "hardware_interfaces/ErrorText.hpp"
#include "tests/support/ManualTimeSource.hpp"

namespace tessarune::testing {

// What became of an operation.
template <class T>
struct Outcome {
    // The operation's value; true once an operation without one has returned.
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

    bool done = false;
    std::exception_ptr error;
    std::optional<Value> value;

    // The value, or the operation's exception rethrown.
    auto get() {
        if (error) std::rethrow_exception(error);
        if (!value) throw std::logic_error("the operation did not end");
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }
    // The error's text, or "no error".
    std::string errorText() const { return error ? tessarune::errorText(error) : "no error"; }
};

namespace detail {

template <class T>
asio::awaitable<void> capture(asio::awaitable<T> operation, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            out->value.emplace(true);
        } else {
            T value = co_await std::move(operation);
            out->value.emplace(std::move(value));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// With `rethrow`, what the operation threw also leaves the io_context's run or poll once the
// outcome holds it.
template <class Where, class T>
std::shared_ptr<Outcome<T>> spawnCapture(Where&& where, asio::awaitable<T> operation, bool rethrow) {
    auto out = std::make_shared<Outcome<T>>();
    asio::co_spawn(where, capture(std::move(operation), out), [out, rethrow](std::exception_ptr) {
        if (rethrow && out->error) std::rethrow_exception(out->error);
    });
    return out;
}

}  // namespace detail

// Starts `operation` as its own task on `where` (an io_context, or an executor such as a strand);
// the outcome fills in once it has ended, with what it threw, if anything.
template <class Where, class T>
std::shared_ptr<Outcome<T>> captureOperation(Where&& where, asio::awaitable<T> operation) {
    return detail::spawnCapture(where, std::move(operation), false);
}

// Starts `operation` as its own task on `io`, for a test in which an exception is a fault: what
// the operation throws surfaces from the io_context's run or poll. Gives the value alone, which
// appears once the operation has returned (the pointer shares the outcome's ownership).
template <class T>
std::shared_ptr<std::optional<typename Outcome<T>::Value>> startOperation(asio::io_context& io,
                                                                          asio::awaitable<T> operation) {
    auto out = detail::spawnCapture(io, std::move(operation), true);
    return {out, &out->value};
}

// Starts `operation` on `where` and moves it on with `run(done)`, which runs the io_context until
// `done()` holds (or it gives up) and returns `done()`; expects the operation to have ended then.
template <class Where, class T, class Run>
std::shared_ptr<Outcome<T>> runOperation(Where&& where, asio::awaitable<T> operation, Run&& run) {
    auto out = captureOperation(where, std::move(operation));
    const std::function<bool()> done = [out] { return out->done; };
    EXPECT_TRUE(std::forward<Run>(run)(done)) << "the operation did not end";
    return out;
}

// Runs `operation` to its end on a polled io_context, where all its work runs.
template <class T>
std::shared_ptr<Outcome<T>> pollOperation(asio::io_context& io, asio::awaitable<T> operation) {
    return runOperation(io, std::move(operation), [&io](const std::function<bool()>& done) {
        pollUntilIdle(io);
        return done();
    });
}

}  // namespace tessarune::testing
