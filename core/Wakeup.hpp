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
#include <set>
#include <cstddef>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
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

    // Destroys, without resuming them, the waiters of every Wakeup whose coroutine belongs to
    // `context` (their coroutines unwind through their own executors); later wake-ups of those
    // Wakeups do nothing. Returns how many there were. The runtime owner uses it when a job hangs
    // at quit, so that run() can return by itself.
    static std::size_t abandonWaitersOf(asio::execution_context& context);

    // Registry of the waiters of one execution context (an io_context, a thread pool). When the
    // context is destroyed it destroys the waiters still pending while the context is alive, and
    // from then on a wake-up only drops its waiter: no Wakeup resumes into a destroyed context.
    class Registry;

private:
    struct Pending {
        virtual ~Pending() = default;
        virtual void resume() = 0;   // posts the waiter's continuation to its own executor
        // With the registry's lock held: moves the waiter out (null when there is none), so that
        // the caller destroys it after unlocking.
        virtual std::unique_ptr<Pending> takeLocked() = 0;
    };

    // The part of a registry that outlives its context: waiters check it before they post.
    struct RegistryState {
        std::mutex mutex;
        bool alive = true;
        std::set<Pending*> pending;
    };
    static std::shared_ptr<RegistryState> registryOf(asio::execution_context& context);

    template <typename Handler>
    struct PendingHandler final : Pending {
        using Executor = asio::associated_executor_t<Handler>;
        using TrackedExecutor = std::decay_t<decltype(asio::prefer(
            std::declval<const Executor&>(), asio::execution::outstanding_work.tracked))>;

        explicit PendingHandler(Handler&& h) {
            auto executor = asio::get_associated_executor(h);
            registry = registryOf(asio::query(executor, asio::execution::context));
            work.emplace(asio::prefer(executor, asio::execution::outstanding_work.tracked));
            handler.emplace(std::move(h));
            std::lock_guard lock(registry->mutex);
            registry->pending.insert(this);
        }

        PendingHandler() = default;  // an empty holder of a waiter taken out

        ~PendingHandler() override {
            std::unique_ptr<Pending> dropped;
            if (registry) {
                std::lock_guard lock(registry->mutex);
                registry->pending.erase(this);
                dropped = takeLocked();
            }
            // The coroutine first (its unwinding is posted through the still tracked executor).
            handler.reset();
            work.reset();
        }

        void resume() override {
            // Posted under the registry's lock, so the context cannot be torn down meanwhile.
            // While `work` is held the io_context cannot run out of work, so it (and the strand)
            // stays alive until every executor copy made here is gone; only then is it released.
            std::lock_guard lock(registry->mutex);
            if (!registry->alive || !handler) return;
            {
                auto ex = asio::get_associated_executor(*handler);
                asio::post(ex, std::move(*handler));
            }
            handler.reset();
            work.reset();
        }

        std::unique_ptr<Pending> takeLocked() override {
            if (!handler) return nullptr;
            auto taken = std::make_unique<PendingHandler>();
            taken->handler.emplace(std::move(*handler));
            taken->work = std::move(work);
            handler.reset();
            work.reset();
            return taken;
        }

        std::shared_ptr<RegistryState> registry;
        // Keeps the waiter's io_context from running out of work while it waits for another thread.
        std::optional<TrackedExecutor> work;
        std::optional<Handler> handler;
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
