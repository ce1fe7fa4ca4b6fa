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
// the named serial workers (detection, file, one per camera, created on demand) and a small worker
// pool. The io threads run from construction until shutdown.
//
// Teardown, in this order, each wait bounded by `shutdownBound` on the time source (and logged when
// exceeded): cancel the tasks and await their end; release the guard and let run() return by
// itself (waiters still pending after the bound are abandoned, never io_context::stop() while
// tasks exist); close the workers and await their drain, so their queued jobs wake their waiters
// into the living context (a hung one is left to end on its own); stop the pool; destroy the
// io_context last.
class Runtime {
public:
    using Strand = asio::strand<asio::io_context::executor_type>;
    using Log = std::function<void(const std::string&)>;

    struct Options {
        int ioThreads = 2;
        int poolThreads = 2;
        Duration shutdownBound = Duration::seconds(2);
        Log log;  // shutdown problems; nothing is logged when empty
    };

    static constexpr const char* detectionWorkerName = "tessarune.detect";
    static constexpr const char* fileWorkerName = "tessarune.file";
    // "tessarune.cam." followed by the camera's id.
    static std::string cameraWorkerName(const std::string& cameraId);

    Runtime(std::shared_ptr<TimeSource> time, Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // shuts down first when that was not done

    // Strands, executors and timers made from the io context must not outlive the runtime.
    asio::io_context& io() { return io_; }
    Strand makeStrand() { return asio::make_strand(io_); }
    TaskGroup& tasks() { return tasks_; }
    asio::thread_pool& pool() { return pool_; }
    const std::shared_ptr<TimeSource>& time() const { return time_; }

    // The worker of that name, created at the first request; the same one afterwards. Fails with
    // std::logic_error after shutdown.
    std::shared_ptr<SerialWorker> worker(const std::string& name);
    std::shared_ptr<SerialWorker> detectionWorker() { return worker(detectionWorkerName); }
    std::shared_ptr<SerialWorker> fileWorker() { return worker(fileWorkerName); }
    std::shared_ptr<SerialWorker> cameraWorker(const std::string& cameraId) { return worker(cameraWorkerName(cameraId)); }

    // Tears down as described on the class; idempotent. Blocks the calling thread, which must not
    // be one of the io threads, the pool's or a worker's.
    void shutdown();

private:
    struct Gate;
    bool waitBounded(const std::shared_ptr<Gate>& gate, const std::string& what, Duration bound);
    void log(const std::string& text) const;

    std::shared_ptr<TimeSource> time_;
    Options options_;
    // Declared in reverse order of teardown.
    asio::io_context io_;
    asio::thread_pool pool_;
    std::mutex workersMutex_;
    std::map<std::string, std::shared_ptr<SerialWorker>> workers_;
    bool shutDown_ = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    TaskGroup tasks_;
};

}  // namespace tessarune
