#include "session/SessionMachinery.hpp"

namespace tessarune {

SessionMachinery::SessionMachinery(std::shared_ptr<TimeSource> time, Options options)
    : fileIo_(std::make_shared<asio::io_context>(1)), shutdownBound_(options.shutdownBound) {
    fileGuard_.emplace(asio::make_work_guard(*fileIo_));
    Runtime::Options runtimeOptions;
    runtimeOptions.ioThreads = 1;  // the session thread
    runtimeOptions.poolThreads = options.poolThreads;
    runtimeOptions.shutdownBound = options.shutdownBound;
    runtimeOptions.log = std::move(options.log);
    runtime_ = std::make_unique<Runtime>(std::move(time), std::move(runtimeOptions));
    // The job keeps the context alive while it runs, also past a teardown whose bound ran out.
    auto fileIo = fileIo_;
    runtime_->fileWorker()->post([fileIo] {
        try {
            fileIo->run();
        } catch (...) {
            // A write's handler never throws; should one, the remaining writes are dropped.
        }
    });
}

SessionMachinery::~SessionMachinery() { teardown(); }

void SessionMachinery::teardown() { teardown(time()->now() + shutdownBound_); }

void SessionMachinery::teardown(MonotonicTime deadline) {
    std::lock_guard lock(teardownMutex_);
    if (tornDown_) return;
    tornDown_ = true;
    fileGuard_.reset();
    runtime_->shutdown(deadline);
}

}  // namespace tessarune
