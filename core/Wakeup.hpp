#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace tessarune {

// Posts `function` to `executor` from any thread (a camera thread, a worker, a stop callback).
// Holds outstanding work on the executor's io_context until every executor copy made here is
// destroyed, so that the io_context cannot run out of work, return from run() and be torn down
// while this thread still holds a reference into it.
template <typename Executor, typename Function>
void postFromAnyThread(const Executor& executor, Function&& function) {
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    asio::post(executor, std::forward<Function>(function));
}

// The building block of the streams, the worker and the time sources: one coroutine suspends in
// `wait()` until someone calls `wake()`, from any thread. The coroutine always resumes through its
// own executor (its strand), never inside `wake()`. Waking before the wait starts is remembered, so
// no wake-up is lost. One waiter per Wakeup; each Wakeup is used once.
//
// Hold it by shared_ptr from the waiting coroutine's frame and from whoever wakes it. While a
// coroutine waits, the Wakeup owns that coroutine: `abandon()` (or destroying the Wakeup) destroys
// the suspended coroutine without resuming it. A waiter nobody ever wakes or abandons is leaked,
// so every wait must be tied to a stop token or to a producer that finishes.
//
// A waiting coroutine counts as outstanding work of its io_context (it waits for another thread),
// so io_context::run() does not return while it waits; tests poll instead (pollUntilIdle).
class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() = default;

    // Suspends until `wake()` was called (resumes at once, through the executor, if it already was).
    asio::awaitable<void> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { suspend(std::move(handler)); }, asio::use_awaitable);
    }

    // Resumes the waiter (or lets a later wait pass at once). Thread-safe, idempotent.
    void wake();

    // Destroys a suspended waiter without resuming it (used when its owner goes away).
    void abandon();

    bool woken() const;

private:
    struct Pending {
        virtual ~Pending() = default;
        virtual void resume() = 0;  // posts the waiter's continuation to its own executor
    };

    template <typename Handler>
    struct PendingHandler final : Pending {
        using Executor = asio::associated_executor_t<Handler>;
        using TrackedExecutor = std::decay_t<decltype(asio::prefer(
            std::declval<const Executor&>(), asio::execution::outstanding_work.tracked))>;

        explicit PendingHandler(Handler&& h)
            : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}

        void resume() override {
            // While `work` is held the io_context cannot run out of work, so it (and the strand)
            // stays alive until every executor copy made here is gone; only then is it released.
            {
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
            }
            work.reset();
        }

        // Keeps the waiter's io_context from running out of work while it waits for another thread.
        std::optional<TrackedExecutor> work;  // declared first: destroyed after the handler
        Handler handler;
    };

    template <typename Handler>
    void suspend(Handler&& handler) {
        auto pending = std::make_unique<PendingHandler<std::decay_t<Handler>>>(std::move(handler));
        {
            std::lock_guard lock(mutex_);
            if (!woken_) {
                pending_ = std::move(pending);
                return;
            }
        }
        pending->resume();
    }

    mutable std::mutex mutex_;
    bool woken_ = false;
    std::unique_ptr<Pending> pending_;
};

}  // namespace tessarune
