#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Duration.hpp"
#include "core/SerialWorker.hpp"
#include "core/TaskGroup.hpp"
#include "core/Time.hpp"

namespace tessarune {

// The runtime owner: the session's task group, the io_context with its threads and work guard,
// the named serial workers (detection and file, each created on demand) and a small worker pool. The
// io threads run from construction until shutdown.
//
// Teardown, in this order, every wait bounded by one deadline on the time source, each step taking
// what is left of it but a tenth kept for the steps after it (and logged when it runs out): cancel
// the tasks and await their end; release the guard and let run() return by itself (waiters still
// pending are then abandoned, and the io_context is stopped only as the last resort); close the
// workers and await their drain, so their queued jobs wake their waiters into the living context
// (a hung one is left to end on its own); stop the pool and await its threads (a job that does not
// end is left running); destroy the io_context last. No thread is joined without a bound: what
// does not end in time is left running, and the io_context or the pool it may still reach is then
// kept (never destroyed) for the rest of the process.
class Runtime {
public:
    using Strand = asio::strand<asio::io_context::executor_type>;
    using Log = std::function<void(const std::string&)>;

    struct Options {
        int ioThreads = 2;
        int poolThreads = 2;
        // The longest the whole teardown may take when `shutdown` is given no deadline.
        Duration shutdownBound = Duration::seconds(2);
        Log log;  // shutdown problems; nothing is logged when empty
    };

    static constexpr const char* detectionWorkerName = "tessarune.detect";
    static constexpr const char* fileWorkerName = "tessarune.file";

    Runtime(std::shared_ptr<TimeSource> time, Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // shuts down first when that was not done

    // Strands, executors and timers made from the io context must not outlive the runtime.
    asio::io_context& io() { return *io_; }
    Strand makeStrand() { return asio::make_strand(*io_); }
    TaskGroup& tasks() { return tasks_; }
    asio::thread_pool& pool() { return *pool_; }
    const std::shared_ptr<TimeSource>& time() const { return time_; }

    // The worker of that name, created at the first request; the same one afterwards. Fails with
    // std::logic_error after shutdown.
    std::shared_ptr<SerialWorker> worker(const std::string& name);
    std::shared_ptr<SerialWorker> detectionWorker() { return worker(detectionWorkerName); }
    std::shared_ptr<SerialWorker> fileWorker() { return worker(fileWorkerName); }

    // Tears down as described on the class, by `deadline` on the time source (without one: within
    // `shutdownBound` from now); idempotent. Blocks the calling thread, which must not be one of
    // the io threads, the pool's or a worker's.
    void shutdown();
    void shutdown(MonotonicTime deadline);

private:
    void log(const std::string& text) const;
    void logLate(const std::string& what, Duration waited) const;

    std::shared_ptr<TimeSource> time_;
    Options options_;
    // Declared in reverse order of teardown. The owners let go of them, so that they are never
    // destroyed, when a thread that may still use them did not end in time.
    std::unique_ptr<asio::io_context> ownedIo_;
    asio::io_context* io_;
    std::unique_ptr<asio::thread_pool> ownedPool_;
    asio::thread_pool* pool_;
    std::mutex workersMutex_;
    std::map<std::string, std::shared_ptr<SerialWorker>> workers_;
    bool shutDown_ = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::shared_ptr<std::vector<std::thread>> threads_ = std::make_shared<std::vector<std::thread>>();
    TaskGroup tasks_;
};

}  // namespace tessarune
