#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Runtime.hpp"
#include "core/Time.hpp"

namespace tessarune {

// The threads of the application's one session, made before the launch so that the session log
// can be created on them: one session thread (the io context of the coordinator, the guide outputs,
// the simulated and replay sources and the session log), the detection worker, one file thread
// for the blocking writes of the log, the recorder and the configuration, and one small pool for
// rendering, FITS decoding and export.
//
// The file thread is an io context run by the runtime's "tessarune.file" worker, so that the
// writers can hand it their work as on any executor while it stays one named thread that the
// runtime drains at its teardown.
class SessionMachinery {
public:
    struct Options {
        int poolThreads = 2;
        // The longest a teardown may take when it is given no deadline.
        Duration shutdownBound = Duration::seconds(2);
        Runtime::Log log;
    };

    SessionMachinery(std::shared_ptr<TimeSource> time, Options options);
    SessionMachinery(const SessionMachinery&) = delete;
    SessionMachinery& operator=(const SessionMachinery&) = delete;
    ~SessionMachinery();  // tears down first when that was not done

    Runtime& runtime() { return *runtime_; }
    const std::shared_ptr<TimeSource>& time() const { return runtime_->time(); }
    asio::any_io_executor sessionExecutor() { return runtime_->io().get_executor(); }
    asio::any_io_executor fileExecutor() { return fileIo_->get_executor(); }
    asio::any_io_executor workExecutor() { return runtime_->pool().get_executor(); }
    std::shared_ptr<SerialWorker> detectionWorker() { return runtime_->detectionWorker(); }

    // Lets the file thread end once its queued writes are done, then tears the runtime down
    // (joining the session thread), every wait bounded by `deadline` on the time source (without
    // one: within `shutdownBound` from now). Idempotent; blocks the calling thread, which must be
    // none of the machinery's own.
    void teardown();
    void teardown(MonotonicTime deadline);

private:
    std::shared_ptr<asio::io_context> fileIo_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> fileGuard_;
    std::unique_ptr<Runtime> runtime_;
    Duration shutdownBound_;
    std::mutex teardownMutex_;
    bool tornDown_ = false;
};

}  // namespace tessarune
