#include "core/Runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <condition_variable>
#include <stdexcept>

#include "core/Format.hpp"
#include "core/Wakeup.hpp"

namespace tessarune {

// A shutdown step's end, or the expiry of its bound, seen by the thread that shuts down.
struct Runtime::Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int pending = 1;  // ends still expected
    bool expired = false;
    bool succeeded = true;  // what the step itself reported

    void finish() {
        {
            std::lock_guard lock(mutex);
            --pending;
        }
        changed.notify_all();
    }
    void expire() {
        {
            std::lock_guard lock(mutex);
            expired = true;
        }
        changed.notify_all();
    }
};

namespace {
template <typename Gate>
asio::awaitable<void> expireAfter(std::shared_ptr<TimeSource> time, Duration span, std::stop_token token,
                                  std::shared_ptr<Gate> gate) {
    bool elapsed = co_await time->sleep(span, token);
    if (elapsed) gate->expire();
}

template <typename Gate>
asio::awaitable<void> finishWhenTasksEnded(TaskGroup& tasks, std::shared_ptr<TimeSource> time, Duration bound,
                                           std::shared_ptr<Gate> gate) {
    bool ended = co_await tasks.allEnded(std::move(time), bound);
    {
        std::lock_guard lock(gate->mutex);
        gate->succeeded = ended;
    }
    gate->finish();
}

template <typename Gate>
asio::awaitable<void> finishWhenDrained(std::shared_ptr<SerialWorker> worker, std::shared_ptr<Gate> gate) {
    co_await worker->drained();
    gate->finish();
}
}  // namespace

std::string Runtime::cameraWorkerName(const std::string& cameraId) { return "tessarune.cam." + cameraId; }

Runtime::Runtime(std::shared_ptr<TimeSource> time, Options options)
    : time_(std::move(time)),
      options_(std::move(options)),
      pool_(static_cast<std::size_t>(std::max(1, options_.poolThreads))) {
    guard_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < std::max(1, options_.ioThreads); ++i) {
        threads_.emplace_back([this] {
            // A handler that throws is dropped and the thread runs on: nothing escapes it.
            for (;;) {
                try {
                    io_.run();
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

bool Runtime::waitBounded(const std::shared_ptr<Gate>& gate, const std::string& what, Duration bound) {
    {
        std::lock_guard lock(gate->mutex);
        gate->expired = false;  // a gate may be waited for again after its first bound ran out
    }
    std::stop_source expiry;
    asio::co_spawn(asio::make_strand(pool_), expireAfter(time_, bound, expiry.get_token(), gate), asio::detached);
    bool ended;
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->pending <= 0 || gate->expired; });
        ended = gate->pending <= 0 && gate->succeeded;
    }
    expiry.request_stop();
    if (!ended) log(what + " did not end within " + formatFixed(options_.shutdownBound.secondsValue(), 3) + " s");
    return ended;
}

void Runtime::shutdown() {
    std::map<std::string, std::shared_ptr<SerialWorker>> workers;
    {
        std::lock_guard lock(workersMutex_);
        if (shutDown_) return;
        shutDown_ = true;
        workers.swap(workers_);
    }

    // 1. The tasks: cancelled, their clean-up awaited.
    tasks_.cancelAll();
    auto tasksGate = std::make_shared<Gate>();
    asio::co_spawn(asio::make_strand(io_), finishWhenTasksEnded(tasks_, time_, options_.shutdownBound, tasksGate),
                   asio::detached);
    // The wait itself is bounded on the io context; the second bound only guards against io
    // threads that are all blocked.
    waitBounded(tasksGate, "the session's tasks", options_.shutdownBound + options_.shutdownBound);

    // 2. The io threads: run() returns once nothing is left to do.
    auto runGate = std::make_shared<Gate>();
    runGate->pending = static_cast<int>(threads_.size());
    std::vector<std::thread> watchers;
    for (auto& thread : threads_) {
        watchers.emplace_back([&thread, runGate] {
            thread.join();
            runGate->finish();
        });
    }
    guard_.reset();
    if (!waitBounded(runGate, "the io threads", options_.shutdownBound)) {
        // Coroutines still waiting on a job that does not end: destroyed through their executors,
        // which lets run() return.
        std::size_t abandoned = Wakeup::abandonWaitersOf(io_);
        log("abandoned " + std::to_string(abandoned) + " waiting coroutine(s)");
        if (!waitBounded(runGate, "the io threads", options_.shutdownBound)) {
            log("stopping the io context");
            io_.stop();
        }
    }
    for (auto& watcher : watchers) watcher.join();
    threads_.clear();

    // 3. The workers: their queued jobs end and wake their waiters into the living io context.
    for (auto& [name, worker] : workers) {
        worker->close();
        auto drainGate = std::make_shared<Gate>();
        asio::co_spawn(asio::make_strand(pool_), finishWhenDrained(worker, drainGate), asio::detached);
        waitBounded(drainGate, "the worker " + name, options_.shutdownBound);
    }
    workers.clear();  // a closed worker that is still busy is left to end on its own

    // 4. The pool; the io context goes last, with the object.
    pool_.stop();
    pool_.join();
}

}  // namespace tessarune
