#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tessarune {

// A task: a coroutine started on an executor (usually an actor's strand) that runs on its own and
// is stopped through the std::stop_source this handle owns. Tasks are cancelled, never awaited.
//
//     frameTask_ = TaskHandle::spawn(strand_, [&](std::stop_token token) {
//         return frameLoop(weak_from_this(), frames_, token);
//     });
//
// `makeBody` is called at once with the task's stop token and must return the task's
// `asio::awaitable<void>`: write the body as a function that takes its arguments by value (hold the
// owner by weak_ptr), not as a coroutine lambda with captures, since the lambda dies right after
// `spawn` returns. The body never starts inside `spawn`: it begins on the executor once the caller
// has returned to it, so an actor's method that spawns a task finishes before the task runs.
//
// Cancelling only requests a stop: every wait of the body (TimeSource::sleep, stream `next`) then
// ends early and the body runs its own clean-up before it returns. Destroying or reassigning the
// handle cancels its task. The handle may be cancelled from any thread.
//
// An exception that escapes a body is a programming error: it is rethrown from the io_context's
// run()/poll() rather than lost.
//
// Compiler caveat for every coroutine (GCC 12): a lambda with captures or an aggregate built as a
// temporary inside a `co_await` expression is destroyed twice, whether brace-initialised
// (`f(Agg{...})`) or parenthesised (`f(Agg(...))`, C++20 aggregate initialisation). Name it first:
//     auto work = [frame] { return detect(frame); };
//     auto result = co_await worker->run(std::move(work));   // not run([frame] {...}) inline
// Safe: temporaries of classes with constructors (Duration, std::stop_token, shared_ptr copies),
// results of factory functions (`makePulse(...)`, `body(self, token)`), and named values passed by
// `std::move`. scripts/check-coawait.sh scans the sources for the unsafe forms.
// At -O2 GCC 12 also miscompiles an `if` or `while` whose condition is a bare `co_await` (`if
// (co_await sleep(...)) wake();`, `while (co_await f()) { ...; break; }` crash): await into a named
// variable first (`bool elapsed = co_await ...; if (elapsed) ...`). A declaration in the condition
// (`if (auto error = co_await ...)`) has not shown it. The scan looks for these conditions too
// (`if`, `while`, `for` and `do ... while`, negated or inside a larger condition).
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    TaskHandle(TaskHandle&& other) noexcept : stop_(std::exchange(other.stop_, std::stop_source(std::nostopstate))) {}
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            stop_ = std::exchange(other.stop_, std::stop_source(std::nostopstate));
        }
        return *this;
    }
    ~TaskHandle() { cancel(); }

    template <typename Executor, typename MakeBody>
    [[nodiscard]] static TaskHandle spawn(const Executor& executor, MakeBody&& makeBody) {
        static_assert(std::is_invocable_v<MakeBody&, std::stop_token>,
                      "the body factory takes the task's std::stop_token");
        auto rethrow = [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        };
        return spawnWith(executor, std::stop_source(), std::forward<MakeBody>(makeBody), rethrow);
    }

    // The same with the task's stop source given and `onEnd(std::exception_ptr)` called on the
    // executor once the body has ended (with the exception that escaped it, or null). Used by
    // TaskGroup.
    template <typename Executor, typename MakeBody, typename OnEnd>
    [[nodiscard]] static TaskHandle spawnWith(const Executor& executor, std::stop_source stop, MakeBody&& makeBody,
                                              OnEnd onEnd) {
        static_assert(std::is_invocable_v<MakeBody&, std::stop_token>,
                      "the body factory takes the task's std::stop_token");
        TaskHandle handle;
        handle.stop_ = std::move(stop);
        asio::awaitable<void> body = std::forward<MakeBody>(makeBody)(handle.stop_.get_token());
        // Posting first keeps the body from starting inside spawn() when the caller already runs on
        // the executor. Until then the body has not started; dropping it destroys it unstarted.
        asio::post(executor, [executor, body = std::move(body), onEnd = std::move(onEnd)]() mutable {
            asio::co_spawn(executor, std::move(body), std::move(onEnd));
        });
        return handle;
    }

    // Lets the task run on, unowned: the handle becomes empty without cancelling it (a task that is
    // replaced without being cancelled, or whose handle is not kept). A task group that started it
    // still reaches it with cancelAll().
    void detach() noexcept { stop_ = std::stop_source(std::nostopstate); }

    // Requests the task to stop. Idempotent; does nothing on an empty handle.
    void cancel() noexcept {
        if (stop_.stop_possible()) stop_.request_stop();
    }

    // True when the handle holds a task (whether or not it has finished) that was not cancelled.
    bool isActive() const noexcept { return stop_.stop_possible() && !stop_.stop_requested(); }

    // The token the task's body received (a never-stopping token for an empty handle).
    std::stop_token token() const noexcept { return stop_.get_token(); }

private:
    std::stop_source stop_{std::nostopstate};
};

}  // namespace tessarune
