#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Time.hpp"

namespace tessarune {

// The end of work that runs on other threads, awaited by a thread that may block (the quit's own
// thread, never a strand) with a deadline on a time source:
//
//     auto gate = std::make_shared<ShutdownGate>();
//     asio::co_spawn(strand, closeEverything(gate), asio::detached);   // calls gate->finish()
//     if (!gate->waitUntil(time, deadline)) log("did not end in time");
//
// The expiry is awaited on a private io_context that the waiting thread runs itself, so the bound
// holds whatever the program's other threads are doing (an io thread blocked, a pool kept busy by
// an export). `waitUntil` may also start work of its own on that context (awaiting a worker's
// drain, say); what has not ended by the deadline is destroyed with the context, unresumed.
class ShutdownGate {
public:
    // `expected`: how many `finish` calls make the end.
    explicit ShutdownGate(int expected = 1);
    ShutdownGate(const ShutdownGate&) = delete;
    ShutdownGate& operator=(const ShutdownGate&) = delete;

    // One expected end has come. Any thread, also after the wait gave up.
    void finish();
    bool finished() const;

    // Blocks until every expected end has come (true) or `deadline` has passed on `time` (false).
    // `start`, when given, runs first on the waiting thread with the private context's executor.
    bool waitUntil(const std::shared_ptr<TimeSource>& time, MonotonicTime deadline,
                   const std::function<void(asio::any_io_executor)>& start = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tessarune
