#pragma once

#include <condition_variable>
#include <mutex>

#include "core/Time.hpp"

// Helpers that several of the core suites share.
namespace tessarune::testing {

// The monotonic clock reading `seconds`.
inline MonotonicTime at(double seconds) { return MonotonicTime{seconds}; }

// A job that blocks its thread until the test opens it; the test can wait until it has begun.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;

    void enterAndWait() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

}  // namespace tessarune::testing
