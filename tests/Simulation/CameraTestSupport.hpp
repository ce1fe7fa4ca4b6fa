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
#include <string>
#include <vector>

#include "core/Frame.hpp"
#include "core/Streams.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/ErrorText.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/Operations.hpp"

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

// Runs an operation to its end on the polled io_context and returns what it threw, if anything.
inline std::exception_ptr errorOf(asio::io_context& io, asio::awaitable<void> operation) {
    return pollOperation(io, std::move(operation))->error;
}

// Runs an operation to its end on the polled io_context and returns its value; what it throws
// is rethrown here.
template <class T>
T valueOf(asio::io_context& io, asio::awaitable<T> operation) {
    return pollOperation(io, std::move(operation))->get();
}

}  // namespace tessarune::testing
