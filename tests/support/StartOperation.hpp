#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace tessarune::testing {

namespace detail {
template <class T>
asio::awaitable<void> deliverResult(asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> result) {
    result->emplace(co_await std::move(operation));
}
}  // namespace detail

// Starts an operation as its own task on `io`; the result appears once it has ended, and an
// exception escaping it surfaces from the io_context's run or poll.
template <class T>
std::shared_ptr<std::optional<T>> startOperation(asio::io_context& io, asio::awaitable<T> operation) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, detail::deliverResult(std::move(operation), result), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    return result;
}

}  // namespace tessarune::testing
