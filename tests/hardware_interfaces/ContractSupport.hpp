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
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "hardware_interfaces/ErrorText.hpp"
#include "tests/support/Operations.hpp"

namespace tessarune::contracts {

using tessarune::testing::captureOperation;
using tessarune::testing::Outcome;

// Runs the operation to its end on the rig.
template <class Rig, class T>
std::shared_ptr<Outcome<T>> complete(Rig& rig, asio::awaitable<T> operation) {
    return tessarune::testing::runOperation(rig.io, std::move(operation),
                                            [&rig](const std::function<bool()>& done) { return rig.runUntil(done); });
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
