#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <memory>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Frame.hpp"
#include "core/Streams.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/ErrorText.hpp"
#include "tests/support/ManualTimeSource.hpp"

namespace tessarune::testing {

// The sequence numbers of the frames, in order.
inline std::vector<std::uint64_t> sequences(const std::vector<Frame>& frames) {
    std::vector<std::uint64_t> out;
    for (const auto& f : frames) out.push_back(f.sequence());
    return out;
}

// The error's text, or "no error".
inline std::string textOf(std::exception_ptr error) { return error ? errorText(error) : "no error"; }

// Everything one consumer of a stream took: each value with the clock reading at which it
// arrived, then how the stream ended ("" while open, "finished", or "error: " + the error's text).
template <class T>
struct Received {
    std::vector<T> values;
    std::vector<double> arrivals;
    std::string ending;
    std::exception_ptr error;
};

template <class Stream, class T>
asio::awaitable<void> drain(Stream stream, std::shared_ptr<const TimeSource> clock,
                            std::shared_ptr<Received<T>> out, std::stop_token token) {
    try {
        while (auto value = co_await stream.next(token)) {
            out->values.push_back(std::move(*value));
            out->arrivals.push_back(clock ? clock->now().seconds : 0.0);
        }
        out->ending = token.stop_requested() ? "cancelled" : "finished";
    } catch (...) {
        out->error = std::current_exception();
        out->ending = "error: " + errorText(out->error);
    }
}

// Starts a consumer of `stream` on `io`; its record fills as the test polls.
template <class T, class Stream>
std::shared_ptr<Received<T>> record(asio::io_context& io, Stream stream,
                                    std::shared_ptr<const TimeSource> clock = nullptr, std::stop_token token = {}) {
    auto out = std::make_shared<Received<T>>();
    asio::co_spawn(io, drain<Stream, T>(stream, std::move(clock), out, token), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    return out;
}

namespace detail {
template <class T>
asio::awaitable<void> capture(asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> value,
                              std::shared_ptr<std::exception_ptr> error, std::shared_ptr<bool> done) {
    try {
        value->emplace(co_await std::move(operation));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
inline asio::awaitable<void> captureVoid(asio::awaitable<void> operation, std::shared_ptr<std::exception_ptr> error,
                                         std::shared_ptr<bool> done) {
    try {
        co_await std::move(operation);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
}  // namespace detail

// Runs an operation to its end on the polled io_context and returns what it threw, if anything.
inline std::exception_ptr errorOf(asio::io_context& io, asio::awaitable<void> operation) {
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, detail::captureVoid(std::move(operation), error, done), [](std::exception_ptr) {});
    pollUntilIdle(io);
    EXPECT_TRUE(*done) << "the operation did not end";
    return *error;
}

// Runs an operation to its end on the polled io_context and returns its value; what it throws
// is rethrown here.
template <class T>
T valueOf(asio::io_context& io, asio::awaitable<T> operation) {
    auto value = std::make_shared<std::optional<T>>();
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, detail::capture<T>(std::move(operation), value, error, done), [](std::exception_ptr) {});
    pollUntilIdle(io);
    if (*error) std::rethrow_exception(*error);
    if (!*done || !*value) throw std::logic_error("the operation did not end");
    return std::move(**value);
}

}  // namespace tessarune::testing
