#include "core/Runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <stdexcept>

#include "core/Format.hpp"
#include "core/QuitBudget.hpp"
#include "core/ShutdownGate.hpp"
#include "core/Wakeup.hpp"

namespace tessarune {

namespace {

// Both run on the shutdown gate's own context, on the thread that shuts down.
asio::awaitable<void> noteWhenTasksEnded(TaskGroup& tasks, std::shared_ptr<TimeSource> time, Duration bound,
                                         std::shared_ptr<bool> ended, std::shared_ptr<ShutdownGate> gate) {
    *ended = co_await tasks.allEnded(std::move(time), bound);
    gate->finish();
}

asio::awaitable<void> finishWhenDrained(std::shared_ptr<SerialWorker> worker, std::shared_ptr<ShutdownGate> gate) {
    co_await worker->drained();
    gate->finish();
}

// The io threads' end, shared with the threads that join them.
struct IoThreadsEnd {
    std::mutex mutex;
    int running = 0;
    bool givenUp = false;  // the shutdown went on without waiting for the rest of them
};

// Runs the handlers that a context whose threads have ended still has ready; true when nothing is
// left to do (no other thread holds work on it).
bool runWhatIsReady(asio::io_context& io) {
    io.restart();
    io.poll();
    return io.stopped();
}

// What threads that are still running may use is kept for the rest of the process: never
// destroyed, and still reachable, so that a leak checker does not take it for a leak.
void keepForever(std::shared_ptr<void> object) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(object));
}

}  // namespace

Runtime::Runtime(std::shared_ptr<TimeSource> time, Options options)
    : time_(std::move(time)),
      options_(std::move(options)),
      ownedIo_(std::make_unique<asio::io_context>()),
      io_(ownedIo_.get()),
      ownedPool_(std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, options_.poolThreads)))),
      pool_(ownedPool_.get()) {
    guard_.emplace(asio::make_work_guard(*io_));
    for (int i = 0; i < std::max(1, options_.ioThreads); ++i) {
        threads_->emplace_back([io = io_] {
            // A handler that throws is dropped and the thread runs on: nothing escapes it.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

std::shared_ptr<SerialWorker> Runtime::worker(const std::string& name) {
    std::lock_guard lock(workersMutex_);
    if (shutDown_) throw std::logic_error("the runtime is shut down");
    auto& worker = workers_[name];
    if (!worker) worker = std::make_shared<SerialWorker>(name);
    return worker;
}

void Runtime::log(const std::string& text) const {
    if (options_.log) options_.log(text);
}

void Runtime::logLate(const std::string& what, Duration waited) const {
    log(what + " did not end within " + formatFixed(waited.secondsValue(), 3) + " s");
}

void Runtime::shutdown() { shutdown(time_->now() + options_.shutdownBound); }

void Runtime::shutdown(MonotonicTime deadline) {
    std::map<std::string, std::shared_ptr<SerialWorker>> workers;
    {
        std::lock_guard lock(workersMutex_);
        if (shutDown_) return;
        shutDown_ = true;
        workers.swap(workers_);
    }

    // Every step but the last keeps back a tenth of what is left for the steps after it.
    auto stepDeadline = [&] { return partWay(time_->now(), deadline, 0.9); };

    // 1. The tasks: cancelled, their clean-up awaited.
    tasks_.cancelAll();
    {
        const MonotonicTime until = stepDeadline();
        const Duration waited = timeLeft(*time_, until);
        auto gate = std::make_shared<ShutdownGate>();
        auto ended = std::make_shared<bool>(false);
        const bool over = gate->waitUntil(time_, until, [&](asio::any_io_executor executor) {
            asio::co_spawn(executor, noteWhenTasksEnded(tasks_, time_, waited, ended, gate), asio::detached);
        });
        if (!over || !*ended) logLate("the session's tasks", waited);
    }

    // 2. The io threads: run() returns once nothing is left to do. Waiters still pending after most
    // of what is left are abandoned, which lets run() return by itself; stopping the context is the
    // last resort.
    {
        const MonotonicTime from = time_->now();
        auto threads = threads_;
        auto gate = std::make_shared<ShutdownGate>(static_cast<int>(threads->size()));
        auto end = std::make_shared<IoThreadsEnd>();
        end->running = static_cast<int>(threads->size());
        std::vector<std::thread> watchers;
        for (std::size_t i = 0; i < threads->size(); ++i) {
            watchers.emplace_back([threads, i, gate, end, io = io_] {
                (*threads)[i].join();
                bool last;
                {
                    std::lock_guard lock(end->mutex);
                    last = --end->running == 0 && end->givenUp;
                }
                // Given up on and kept: what the context has ready (the unwinding of abandoned
                // waiters) still runs, here, once its threads are gone.
                if (last) runWhatIsReady(*io);
                gate->finish();
            });
        }
        guard_.reset();
        const MonotonicTime firstDeadline = partWay(from, deadline, 0.6);
        bool ended = gate->waitUntil(time_, firstDeadline);
        bool stopped = false;
        if (!ended) {
            logLate("the io threads", firstDeadline > from ? firstDeadline - from : Duration::zero());
            // Coroutines still waiting on a job that does not end: destroyed through their
            // executors, which lets run() return.
            std::size_t abandoned = Wakeup::abandonWaitersOf(*io_);
            log("abandoned " + std::to_string(abandoned) + " waiting coroutine(s)");
            ended = gate->waitUntil(time_, partWay(from, deadline, 0.8));
            if (!ended) {
                log("stopping the io context");
                stopped = true;
                io_->stop();
                ended = gate->waitUntil(time_, partWay(from, deadline, 0.9));
            }
        }
        if (!ended) {
            std::lock_guard lock(end->mutex);
            end->givenUp = true;
            ended = end->running == 0;  // the last one ended just now, before it could see that
        }
        bool keep = false;
        if (ended) {
            for (auto& watcher : watchers) watcher.join();  // each has joined its thread already
            if (stopped) {
                // The threads are gone: what the context has ready (the unwinding of the waiters
                // abandoned above) runs here rather than being left undone. Work that other threads
                // still hold on it (a write whose completion comes back here) keeps it alive.
                keep = !runWhatIsReady(*io_);
            }
        } else {
            // A thread that does not return (a call that blocks): it is left to end on its own,
            // and the context it runs stays alive.
            log("the io threads are left running");
            for (auto& watcher : watchers) watcher.detach();
            keep = true;
        }
        // A late completion must never reach freed memory: such a context is kept, not destroyed.
        if (keep) keepForever(std::shared_ptr<asio::io_context>(std::move(ownedIo_)));
    }

    // 3. The workers: their queued jobs end and wake their waiters into the living io context.
    if (!workers.empty()) {
        const MonotonicTime until = stepDeadline();
        const Duration waited = timeLeft(*time_, until);
        for (auto& [name, worker] : workers) worker->close();
        auto gate = std::make_shared<ShutdownGate>(static_cast<int>(workers.size()));
        gate->waitUntil(time_, until, [&](asio::any_io_executor executor) {
            for (auto& [name, worker] : workers) {
                asio::co_spawn(executor, finishWhenDrained(worker, gate), asio::detached);
            }
        });
        for (auto& [name, worker] : workers) {
            if (!worker->isDrained()) logLate("the worker " + name, waited);
        }
    }
    workers.clear();  // a closed worker that is still busy is left to end on its own

    // 4. The pool: jobs not begun are dropped, a running one is awaited within what is left.
    {
        const Duration waited = timeLeft(*time_, deadline);
        pool_->stop();
        auto gate = std::make_shared<ShutdownGate>();
        std::thread watcher([pool = pool_, gate] {
            pool->join();
            gate->finish();
        });
        if (gate->waitUntil(time_, deadline)) {
            watcher.join();
        } else {
            logLate("the worker pool", waited);
            watcher.detach();
            keepForever(std::shared_ptr<asio::thread_pool>(std::move(ownedPool_)));  // a job may still run
        }
    }
    // 5. The io context goes last, with the object.
}

}  // namespace tessarune
