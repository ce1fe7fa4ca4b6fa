#pragma once

// Helpers of the latency benchmarks that drive a live session on an io_context thread.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <vector>

namespace tessarune::bench {

// Runs the operation on the io_context (run by another thread) and waits for its result.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> operation) {
    return asio::co_spawn(io, std::move(operation), asio::use_future).get();
}
inline void runOn(asio::io_context& io, asio::awaitable<void> operation) {
    asio::co_spawn(io, std::move(operation), asio::use_future).get();
}

// The value at the fraction (0…1) of the sorted values, nearest rank; the values must not be empty.
inline double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace tessarune::bench
