#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tessarune {

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> boxResult(asio::awaitable<T> operation) {
    co_return co_await std::move(operation);
}
}  // namespace detail

// Runs `operation` on `strand` (an actor's strand) and resumes the caller on its own executor
// with the result, or rethrows there what the operation threw:
//
//     co_return co_await onStrand(strand_, pulseOnStrand(shared_from_this(), pulse, token));
//
// The result travels boxed, so results without a default constructor (PulseOutcome) work too.
template <typename Strand, typename T>
asio::awaitable<T> onStrand(Strand strand, asio::awaitable<T> operation) {
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(strand, std::move(operation), asio::use_awaitable);
    } else {
        auto boxed = co_await asio::co_spawn(strand, detail::boxResult(std::move(operation)), asio::use_awaitable);
        co_return std::move(*boxed);
    }
}

// The reported form of an exception: its what() text, or "unknown error" for anything that is not
// a std::exception.
inline std::string exceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Wraps a task's body so that no exception escapes it: whatever the body throws is turned into its
// text (see exceptionText) and handed to `report` on the body's executor, and the task ends normally.
// The coordinator reports it as an internal error. An exception thrown by `report` is dropped.
//
//     tick_ = TaskHandle::spawn(strand_, [&](std::stop_token token) {
//         return reportingErrors(tickLoop(weak_from_this(), token), onInternalError);
//     });
inline asio::awaitable<void> reportingErrors(asio::awaitable<void> body,
                                             std::function<void(const std::string&)> report) {
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    try {
        if (report) report(exceptionText(error));
    } catch (...) {
    }
}

}  // namespace tessarune
