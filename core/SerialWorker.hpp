#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/AsyncEvent.hpp"
#include "core/Wakeup.hpp"

namespace tessarune {

// One dedicated thread that runs blocking work (camera SDK calls, detection, file writes with
// fsync) in the order it was submitted, so that no strand ever blocks. A coroutine awaits the
// work's result:
//
//     auto work = [frame, config] { return detect(frame, config); };
//     auto detection = co_await detectionWorker->run(std::move(work));
//
// (Name the lambda before the co_await: GCC 12 destroys a capturing lambda temporary inside a
// co_await expression twice; see TaskHandle.hpp.)
//
// `run` queues `work` (moved into the queue; capture by value; move-only work is fine), suspends
// the caller, runs `work` on the worker thread and resumes the caller on its own executor with the
// result, or rethrows there the exception `work` threw. Await the returned awaitable at once: the
// work is queued when the await begins. Queued work cannot be cancelled: once submitted it runs, and
// its caller is resumed when it ends (callers check their stop token afterwards).
//
// Closing: `close()` refuses new work at once (a later `run` fails with std::runtime_error, a later
// `post` is dropped) and lets the queued work finish; `co_await drained()` resumes once the thread
// has run the last queued job. Destroying a closed worker never blocks: it joins a thread that has
// ended and otherwise leaves it to finish the queue on its own (a hung job at quit). Destroying a
// worker that was not closed lets the queued work finish, then joins the thread. The destructor may
// run on the worker thread itself (the last owner released inside a job); the thread then ends
// after the queue is empty, detached.
class SerialWorker {
public:
    // `name` names the thread (system tools show its first 15 bytes), e.g. "tessarune.detect".
    explicit SerialWorker(std::string name);
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    ~SerialWorker();

    const std::string& name() const { return name_; }

    // True when called from the worker thread.
    bool isWorkerThread() const { return std::this_thread::get_id() == threadId_; }

    template <typename F>
    [[nodiscard]] asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run(F&& work) {
        return runOn(queue_, name_, std::forward<F>(work));
    }

    // Queues `job` without waiting for it (fire and forget). What `job` throws is dropped. Dropped
    // once the worker is closed: then false.
    bool post(std::function<void()> job);

    // Refuses new work; the queued work still runs. Idempotent, never blocks, any thread.
    void close();

    // Resumes once the worker is closed and its last job has ended (at once when it already has).
    [[nodiscard]] asio::awaitable<void> drained();

    // True once the worker is closed and its thread has run its last job.
    bool isDrained() const;

private:
    template <typename R>
    struct Outcome {
        Wakeup done;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    };

    struct Queue;

    // Holds the queue, not the worker: the awaitable may outlive the object that made it.
    template <typename F>
    static asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> runOn(std::shared_ptr<Queue> queue,
                                                                          std::string name, F work) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto outcome = std::make_shared<Outcome<R>>();
        // The job owns `work` (boxed, so move-only work fits a std::function) and shares the outcome;
        // the worker thread fills the outcome in, then wakes us.
        auto box = std::make_shared<std::decay_t<F>>(std::move(work));
        bool queued = enqueue(*queue, [outcome, box]() mutable {
            auto& work = *box;
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    outcome->value.emplace(true);
                } else {
                    outcome->value.emplace(work());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done.wake();
        });
        if (!queued) throw std::runtime_error("the worker " + name + " is closed");
        co_await outcome->done.wait();
        // Taken out, not copied: the job may be destroyed on the worker thread after this caller
        // has gone on, and the exception must not end there with it. (Its count is kept inside the
        // standard library, where ThreadSanitizer does not see that the caller was done with it.)
        if (std::exception_ptr error = std::exchange(outcome->error, nullptr)) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
    }

    // Shared with the thread, which may outlive the object when it was destroyed from a job.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        AsyncEvent ended;  // set once the thread has run its last job
    };
    static bool enqueue(Queue& queue, std::function<void()> job);
    static void loop(std::shared_ptr<Queue> queue);

    std::string name_;
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace tessarune
