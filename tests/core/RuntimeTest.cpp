#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Runtime.hpp"
#include "core/SystemTimeSource.hpp"
#include "tests/core/CoreTestSupport.hpp"

using namespace tessarune;

namespace {

// The runtime's threads are the subject here, so these tests run on the system clock; every wait
// below is bounded by the runtime's own shutdown bound.

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;

    Runtime::Log sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

using tessarune::testing::Latch;

struct FrameTaskLog {
    std::atomic<bool> analysed = false;
    std::atomic<bool> cleanedUp = false;
};

// A frame loop in the usual shape: one frame in analysis on the detection worker, then clean-up.
asio::awaitable<void> frameTask(std::shared_ptr<SerialWorker> detection, std::function<int()> analyse,
                                std::shared_ptr<FrameTaskLog> log, std::stop_token token) {
    int result = co_await detection->run(std::move(analyse));
    log->analysed = result == 42;
    if (token.stop_requested()) log->cleanedUp = true;
}

Runtime::Options quick(LogLines& log, Duration bound) {
    Runtime::Options options;
    options.ioThreads = 2;
    options.poolThreads = 1;
    options.shutdownBound = bound;
    options.log = log.sink();
    return options;
}

// A handler that throws on an io thread is dropped there; the thread goes on running the others,
// and the runtime still shuts down in order.
TEST(Runtime, AHandlerThatThrowsDoesNotEndItsThread) {
    LogLines log;
    Runtime runtime(std::make_shared<SystemTimeSource>(), quick(log, Duration::seconds(30)));
    for (int i = 0; i < 4; ++i) asio::post(runtime.io(), [] { throw std::runtime_error("fault"); });
    std::atomic<int> ran = 0;
    Latch done;
    for (int i = 0; i < 4; ++i) {
        asio::post(runtime.io(), [&] {
            if (++ran == 4) done.release();
        });
    }
    done.enterAndWait();
    runtime.shutdown();
    EXPECT_EQ(ran, 4);
    EXPECT_TRUE(log.taken().empty());
}

TEST(Runtime, AFrameInAnalysisAtQuitEndsAndItsTaskCleansUpInTheLivingContext) {
    LogLines log;
    auto frameLog = std::make_shared<FrameTaskLog>();
    auto runtime = std::make_unique<Runtime>(std::make_shared<SystemTimeSource>(), quick(log, Duration::seconds(30)));
    auto detection = runtime->detectionWorker();
    EXPECT_EQ(detection->name(), "tessarune.detect");
    EXPECT_EQ(runtime->worker("tessarune.detect"), detection);

    auto started = std::make_shared<Latch>();
    TaskHandle task = runtime->tasks().spawn(runtime->makeStrand(), [&](std::stop_token token) {
        // The analysis runs until quit is requested, then a little longer.
        std::function<int()> analyse = [started, token] {
            started->enterAndWait();
            while (!token.stop_requested()) std::this_thread::yield();
            return 42;
        };
        return frameTask(detection, analyse, frameLog, token);
    });
    started->waitEntered();
    started->release();
    detection.reset();
    runtime.reset();  // shuts down, then destroys the io context last

    EXPECT_TRUE(frameLog->analysed);
    EXPECT_TRUE(frameLog->cleanedUp);
    EXPECT_EQ(log.taken(), std::vector<std::string>{});
}

TEST(Runtime, AHungJobAtQuitIsBoundedLoggedAndNeverResumesItsWaiter) {
    LogLines log;
    auto frameLog = std::make_shared<FrameTaskLog>();
    auto hang = std::make_shared<Latch>();
    std::shared_ptr<SerialWorker> detection;
    {
        Runtime runtime(std::make_shared<SystemTimeSource>(), quick(log, Duration::milliseconds(50)));
        detection = runtime.detectionWorker();
        TaskHandle task = runtime.tasks().spawn(runtime.makeStrand(), [&](std::stop_token token) {
            std::function<int()> analyse = [hang] {
                hang->enterAndWait();
                return 42;
            };
            return frameTask(detection, analyse, frameLog, token);
        });
        hang->waitEntered();
        runtime.shutdown();
        EXPECT_THROW(runtime.worker("tessarune.file"), std::logic_error);
    }  // the io context is gone while the job still runs
    EXPECT_EQ(log.taken(), (std::vector<std::string>{
                               "the session's tasks did not end within 0.050 s",
                               "the io threads did not end within 0.050 s",
                               "abandoned 1 waiting coroutine(s)",
                               "the worker tessarune.detect did not end within 0.050 s",
                           }));
    hang->release();
    while (!detection->isDrained()) std::this_thread::yield();  // the job ended and woke its Wakeup
    detection.reset();
    EXPECT_FALSE(frameLog->analysed);  // its waiter was destroyed, not resumed
}

asio::awaitable<void> sleepingTask(std::shared_ptr<TimeSource> time, std::shared_ptr<std::atomic<int>> result,
                                   std::stop_token token) {
    bool elapsed = co_await time->sleep(Duration::seconds(3600), token);
    *result = elapsed ? 1 : 2;
}

TEST(Runtime, APendingSleepEndsAtQuitAndShutdownIsIdempotent) {
    LogLines log;
    auto time = std::make_shared<SystemTimeSource>();
    auto result = std::make_shared<std::atomic<int>>(0);
    Runtime runtime(time, quick(log, Duration::seconds(30)));
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(runtime.tasks().spawn(runtime.makeStrand(), [&](std::stop_token token) {
            return sleepingTask(time, result, token);
        }));
    }
    tasks.back().detach();  // a detached task still ends at quit
    runtime.shutdown();
    runtime.shutdown();
    EXPECT_EQ(*result, 2);
    EXPECT_EQ(runtime.tasks().size(), 0u);
    EXPECT_EQ(log.taken(), std::vector<std::string>{});
}

}  // namespace
