#include "core/ShutdownGate.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <stop_token>

#include "core/QuitBudget.hpp"

namespace tessarune {

struct ShutdownGate::State {
    std::mutex mutex;
    int pending = 1;
    // The context of the thread that waits right now, woken by the last `finish`.
    asio::io_context* waiter = nullptr;
};

namespace {
asio::awaitable<void> expireAt(std::shared_ptr<TimeSource> time, MonotonicTime deadline, std::stop_token token,
                               std::shared_ptr<bool> expired) {
    bool elapsed = true;
    try {
        elapsed = co_await time->sleep(timeLeft(*time, deadline), token);
    } catch (...) {
        // A clock that fails cannot hold the quit up.
    }
    if (elapsed) *expired = true;
}
}  // namespace

ShutdownGate::ShutdownGate(int expected) : state_(std::make_shared<State>()) { state_->pending = expected; }

void ShutdownGate::finish() {
    std::lock_guard lock(state_->mutex);
    if (--state_->pending > 0 || !state_->waiter) return;
    // Under the lock, so that the waiter cannot leave (and destroy its context) meanwhile.
    asio::post(*state_->waiter, [] {});
}

bool ShutdownGate::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending <= 0;
}

bool ShutdownGate::waitUntil(const std::shared_ptr<TimeSource>& time, MonotonicTime deadline,
                             const std::function<void(asio::any_io_executor)>& start) {
    asio::io_context context(1);
    auto work = asio::make_work_guard(context);
    {
        std::lock_guard lock(state_->mutex);
        state_->waiter = &context;
    }
    if (start) start(context.get_executor());
    // What ends without waiting ends before any timer is set.
    context.poll();
    if (finished()) {
        std::lock_guard lock(state_->mutex);
        state_->waiter = nullptr;
        return true;
    }
    auto expired = std::make_shared<bool>(false);
    std::stop_source expiry;
    asio::co_spawn(context, expireAt(time, deadline, expiry.get_token(), expired), asio::detached);
    while (!finished() && !*expired) context.run_one();
    {
        std::lock_guard lock(state_->mutex);
        state_->waiter = nullptr;
    }
    // The expiry ends at once when stopped; what `start` began and has not ended is destroyed with
    // the context.
    expiry.request_stop();
    work.reset();
    context.restart();
    context.poll();
    return finished();
}

}  // namespace tessarune
