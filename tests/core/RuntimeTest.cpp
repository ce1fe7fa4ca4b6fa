#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <optional>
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
#include "tests/support/ManualTimeSource.hpp"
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

// Whether `lines` holds, in this order, a line beginning with each of `prefixes` (other lines may
// come between them).
bool hasInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
    auto line = lines.begin();
    for (const auto& prefix : prefixes) {
        line = std::find_if(line, lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        if (line == lines.end()) return false;
        ++line;
    }
    return true;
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
    // How much of the bound each step had left, and whether the io threads still needed the last
    // resort, depends on how the threads were scheduled; which steps ran out, and in which order,
    // does not.
    const auto lines = log.taken();
    EXPECT_TRUE(hasInOrder(lines, {"the session's tasks did not end within ", "the io threads did not end within ",
                                   "abandoned ", "the worker tessarune.detect did not end within "}))
        << ::testing::PrintToString(lines);
    hang->release();
    while (!detection->isDrained()) std::this_thread::yield();  // the job ended and woke its Wakeup
    detection.reset();
    EXPECT_FALSE(frameLog->analysed);  // its waiter was destroyed, not resumed
}

// Runs the runtime's shutdown on a thread of its own; the test thread plays the clock.
class ShutdownOnItsOwnThread {
public:
    ShutdownOnItsOwnThread(Runtime& runtime, MonotonicTime deadline)
        : thread_([this, &runtime, deadline] {
              runtime.shutdown(deadline);
              std::lock_guard lock(mutex_);
              over_ = true;
              changed_.notify_all();
          }) {}
    ~ShutdownOnItsOwnThread() { thread_.join(); }

    // Whether the shutdown has returned within `bound` of real time (a guard against a hang, not a
    // measurement).
    bool returnsWithin(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return over_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool over_ = false;
    std::thread thread_;
};

// A job of a worker and an export on the pool that never end: each step waits only what is left of
// the one deadline, says how long that was, and the shutdown returns with both still running.
TEST(Runtime, JobsThatNeverEndHoldTheTeardownOnlyUntilItsDeadline) {
    LogLines log;
    auto clock = std::make_shared<ManualTimeSource>();
    auto hungWorkerJob = std::make_shared<Latch>();
    auto hungExport = std::make_shared<Latch>();
    std::shared_ptr<SerialWorker> file;
    {
        Runtime runtime(clock, quick(log, Duration::seconds(30)));
        file = runtime.fileWorker();
        file->post([hungWorkerJob] { hungWorkerJob->enterAndWait(); });
        asio::post(runtime.pool(), [hungExport] { hungExport->enterAndWait(); });
        hungWorkerJob->waitEntered();
        hungExport->waitEntered();
        {
            ShutdownOnItsOwnThread shutdown(runtime, clock->now() + Duration::seconds(2));
            // The workers' drain is the first wait that cannot end by itself; it keeps a tenth of
            // what is left for the pool, which then waits for the rest. (The io threads' wait,
            // should it need a timer at all, ends before either.)
            for (double step : {1.8, 2.0}) {
                while (clock->nextDeadline() != MonotonicTime{step}) std::this_thread::yield();
                clock->advanceTo(MonotonicTime{step});
            }
            const bool returned = shutdown.returnsWithin(std::chrono::seconds(20));
            if (!returned) {
                hungWorkerJob->release();
                hungExport->release();
            }
            EXPECT_TRUE(returned) << "the teardown waited for the hung jobs";
        }
        EXPECT_EQ(log.taken(), (std::vector<std::string>{"the worker tessarune.file did not end within 1.800 s",
                                                         "the worker pool did not end within 0.200 s"}));
    }  // the pool that may still run the export is kept, never destroyed
    hungWorkerJob->release();
    hungExport->release();
    while (!file->isDrained()) std::this_thread::yield();
}

// Notes the destruction of the io context it belongs to.
struct DestructionWitness final : asio::execution_context::service {
    static inline asio::execution_context::id id;
    explicit DestructionWitness(asio::execution_context& context) : asio::execution_context::service(context) {}
    ~DestructionWitness() override { *destroyed = true; }
    void shutdown() override {}
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
};

// Work another thread still holds on the io context at quit (a write whose completion comes back
// to it) keeps its threads running until the context is stopped; such a context is kept for the
// rest of the process, so that the late completion never reaches freed memory. One whose threads
// ended by themselves goes with the runtime.
//
// On the manual clock, so that only the held work decides which way the teardown goes: the test
// moves the clock to each step's deadline only once the teardown waits there, and a teardown
// without held work is never given a deadline that runs out, however slowly its threads end.
TEST(Runtime, AnIoContextStoppedWhileOthersStillHoldWorkOnItIsNeverDestroyed) {
    for (const bool workHeld : {true, false}) {
        SCOPED_TRACE(workHeld ? "work held by another thread" : "nothing held");
        LogLines log;
        auto clock = std::make_shared<ManualTimeSource>();
        auto runtime = std::make_unique<Runtime>(clock, quick(log, Duration::seconds(1)));
        auto destroyed = asio::use_service<DestructionWitness>(runtime->io()).destroyed;
        // On the heap: GCC 12 takes the guard in a std::optional for one used uninitialized.
        using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
        std::unique_ptr<WorkGuard> work;
        if (workHeld) work = std::make_unique<WorkGuard>(runtime->io().get_executor());
        {
            ShutdownOnItsOwnThread shutdown(*runtime, clock->now() + Duration::seconds(1));
            if (workHeld) {
                // The io threads cannot end by themselves: the first deadline passes, the waiters
                // are abandoned, the second passes and the context is stopped, which ends them.
                for (int step = 0; step < 2; ++step) {
                    std::optional<MonotonicTime> next;
                    while (!(next = clock->nextDeadline())) std::this_thread::yield();
                    // Just past it: a deadline read back as seconds may fall short of the exact one.
                    clock->advanceTo(*next + Duration::microseconds(1));
                }
            }
            const bool returned = shutdown.returnsWithin(std::chrono::seconds(20));
            if (!returned) work.reset();
            ASSERT_TRUE(returned) << "the teardown waited for the held work";
        }
        const std::vector<std::string> expected =
            workHeld ? std::vector<std::string>{"the io threads did not end within 0.600 s",
                                                "abandoned 0 waiting coroutine(s)", "stopping the io context"}
                     : std::vector<std::string>{};
        EXPECT_EQ(log.taken(), expected);
        runtime.reset();
        EXPECT_EQ(destroyed->load(), !workHeld);
        work.reset();  // the late end of the work: its context is still there
    }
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
