#pragma once

// What the contract suites of the hardware interfaces share: running an operation to its end on a
// rig, and watching a stream.
//
// A rig stands for one implementation. Every rig has
//     asio::io_context io;                       where every operation and consumer resumes
//     std::shared_ptr<ManualTimeSource> clock;   the session's time source
//     bool runUntil(const std::function<bool()>& done);
// `runUntil` runs the io_context until `done()` holds and returns `done()`: a rig whose work all
// runs on the io_context polls it until idle; a rig whose work runs on threads of its own (the ZWO
// driver's) runs it bounded in real time. Each contract header names what else it needs.
//
// The suites are type-parameterised: each implementation's test folder instantiates them with its
// rigs, in the executable that links the implementation.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hardware_interfaces/ErrorText.hpp"

namespace tessarune::contracts {

// The outcome of an operation started as its own task.
template <class T>
struct Result {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;

    std::string errorText() const { return error ? tessarune::errorText(error) : "no error"; }
    // The value, or the operation's exception rethrown.
    auto get() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }
};

template <class T>
asio::awaitable<void> capture(asio::awaitable<T> operation, std::shared_ptr<Result<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            out->value.emplace(true);
        } else {
            out->value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// Starts the operation; the rig's runs move it on.
template <class T>
std::shared_ptr<Result<T>> launch(asio::io_context& io, asio::awaitable<T> operation) {
    auto out = std::make_shared<Result<T>>();
    asio::co_spawn(io, capture(std::move(operation), out), asio::detached);
    return out;
}

// Runs the operation to its end on the rig.
template <class Rig, class T>
std::shared_ptr<Result<T>> complete(Rig& rig, asio::awaitable<T> operation) {
    auto out = launch(rig.io, std::move(operation));
    EXPECT_TRUE(rig.runUntil([&] { return out->done; })) << "the operation did not end";
    return out;
}

// Everything one consumer of a stream took, and how the stream ended ("" while it is open,
// "finished", "cancelled", or "error: " and the error's text).
template <class T>
struct Watch {
    std::vector<T> values;
    std::string ending;
    bool ended() const { return !ending.empty(); }
};

template <class Stream, class T>
asio::awaitable<void> consume(Stream stream, std::shared_ptr<Watch<T>> out, std::stop_token token) {
    try {
        for (;;) {
            std::optional<T> value = co_await stream.next(token);
            if (!value) break;
            out->values.push_back(std::move(*value));
        }
        out->ending = token.stop_requested() ? "cancelled" : "finished";
    } catch (...) {
        out->ending = "error: " + errorText(std::current_exception());
    }
}

// Starts a consumer of `stream` that runs until the stream ends or `token` is stopped.
template <class T, class Stream>
std::shared_ptr<Watch<T>> watch(asio::io_context& io, Stream stream, std::stop_token token) {
    auto out = std::make_shared<Watch<T>>();
    asio::co_spawn(io, consume<Stream, T>(std::move(stream), out, std::move(token)), asio::detached);
    return out;
}

}  // namespace tessarune::contracts
