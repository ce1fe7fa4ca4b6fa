#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/GuidePulse.hpp"
#include "core/SeededGenerator.hpp"
#include "core/SystemTimeSource.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "tests/hardware_interfaces/TestPulses.hpp"
#include "tests/support/ManualTimeSource.hpp"

// The output on real threads and the real clock: several tasks on other threads pulse, release
// all lines and cancel while the driver's calls run on a thread pool, take random short times
// and sometimes fail. These tests assert no timing, only the invariants, and are there for the
// ThreadSanitizer run.

using namespace tessarune;
using namespace std::chrono_literals;

namespace {

using tessarune::testing::pulseOf;

// Runs an io_context on a few threads until destroyed.
class ThreadPool {
public:
    explicit ThreadPool(int threads) : work_(asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~ThreadPool() { stop(); }
    // Ends the threads; the io_context stays until the pool goes. Later calls do nothing.
    void stop() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Pools whose threads post into each other's io_context stop together: every thread has ended
// before either io_context is destroyed, so none still signals an io_context on its way out.
// Declared after the pools, so that it goes first.
class StopTogether {
public:
    StopTogether(ThreadPool& first, ThreadPool& second) : first_(first), second_(second) {}
    ~StopTogether() {
        first_.stop();
        second_.stop();
    }

private:
    ThreadPool& first_;
    ThreadPool& second_;
};

// Line model under a lock; calls take up to `maxDelay` and fail with the given probability.
class ThreadedLineDriver final : public GuideLineDriver {
public:
    explicit ThreadedLineDriver(std::uint64_t seed) : rng_(seed) {}

    std::atomic<bool> healthy{false};

    asio::awaitable<bool> isConnected() override { co_return true; }
    asio::awaitable<void> activate(GuideDirection line) override {
        bool fail = co_await pause();
        std::lock_guard lock(mutex_);
        if (fail) throw std::runtime_error("activation failed");
        on_.insert(line);
        lastReleaseFailed_.erase(line);
        maxOn_ = std::max(maxOn_, on_.size());
    }
    asio::awaitable<void> release(GuideDirection line) override {
        bool fail = co_await pause();
        std::lock_guard lock(mutex_);
        if (fail) {
            lastReleaseFailed_.insert(line);
            throw std::runtime_error("release failed");
        }
        on_.erase(line);
        lastReleaseFailed_.erase(line);
    }

    std::size_t maxOn() {
        std::lock_guard lock(mutex_);
        return maxOn_;
    }
    std::set<GuideDirection> linesOn() {
        std::lock_guard lock(mutex_);
        return on_;
    }
    bool lastReleaseFailed(GuideDirection line) {
        std::lock_guard lock(mutex_);
        return lastReleaseFailed_.contains(line);
    }

private:
    // Waits a random few hundred microseconds; says whether the call fails.
    asio::awaitable<bool> pause() {
        std::chrono::microseconds delay;
        bool fail;
        {
            std::lock_guard lock(mutex_);
            delay = std::chrono::microseconds(rng_.next() % 400);
            fail = !healthy && rng_.nextUnit() < 0.1;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        co_return fail;
    }

    std::mutex mutex_;
    SeededGenerator rng_;
    std::set<GuideDirection> on_;
    std::set<GuideDirection> lastReleaseFailed_;
    std::size_t maxOn_ = 0;
};

// Runs `body` as a task on `executor` and lets the test wait for its end.
std::future<void> spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::co_spawn(executor, std::move(body), [done](std::exception_ptr error) {
        if (error) done->set_exception(error);
        else done->set_value();
    });
    return future;
}

// Waits (30 s at most) until the condition holds: a watchdog's release of all lines may still be
// going on after the pulse it stopped has returned.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 30000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
}

asio::awaitable<void> pulser(std::shared_ptr<SafeGuideOutput> output, std::uint64_t seed, int pulses,
                             std::shared_ptr<std::atomic<int>> ended) {
    SeededGenerator rng(seed);
    for (int i = 0; i < pulses; ++i) {
        std::stop_source cancel;
        auto line = allGuideDirections[rng.next() % 4];
        auto requested = Duration::microseconds(200 + static_cast<std::int64_t>(rng.next() % 2000));
        // Some pulses are cancelled from another thread while they run.
        std::thread canceller;
        if (rng.nextUnit() < 0.3) {
            auto delay = std::chrono::microseconds(rng.next() % 2000);
            canceller = std::thread([cancel, delay]() mutable {
                std::this_thread::sleep_for(delay);
                cancel.request_stop();
            });
        }
        co_await output->pulse(pulseOf(line, requested), cancel.get_token());
        if (canceller.joinable()) canceller.join();
        ++*ended;
    }
}

asio::awaitable<void> releaser(std::shared_ptr<SafeGuideOutput> output, int releases) {
    for (int i = 0; i < releases; ++i) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_await output->releaseAll();
        co_await output->setMaxPulse(Duration::seconds(1));
    }
}

// Whether the pulse after the storm, with the driver working again, may end so. It completes unless
// the machine is so loaded that a call outlives its deadline, or a call that the output gave up on
// during the storm has not returned yet or returns while the pulse runs:
// - aborted: a call given up on returned, and the release of all lines that follows it took the line;
// - the watchdog fired for east: the pulse's sleep overran its 1 ms margin;
// - the port did not answer: the pulse's own line-on call outlived its 2 ms deadline ("... switching
//   ST-4 line E on; ST-4 line E may still be active"), a line-on call given up on has not returned
//   ("... switching ST-4 line X on"), or a line-off call given up on, or one that outlived the
//   pulse's bound, holds up a release the pulse has to wait for ("could not release line X: the
//   guide port did not answer", with the lines that may still be on after the bound).
// Never a refusal as busy, disconnected or too long, and never a failure the driver reported: it
// works again.
bool mayEndThePulseAfterTheStorm(const PulseOutcome& outcome) {
    if (outcome.is<PulseOutcome::Completed>() || outcome.is<PulseOutcome::Aborted>()) return true;
    const GuideOutputError& error = outcome.as<PulseOutcome::Failed>()->error;
    if (const auto* watchdog = error.as<GuideOutputError::WatchdogFired>())
        return watchdog->direction == GuideDirection::east;
    const auto* hardware = error.as<GuideOutputError::Hardware>();
    static const std::regex noAnswer(
        "(the guide port did not answer when switching ST-4 line [NSEW] on|could not release line [NSEW]: the guide "
        "port did not answer)(; ST-4 lines? [NSEW](, [NSEW])* may still be active)?");
    return hardware && std::regex_match(hardware->detail, noAnswer);
}

std::string describe(const PulseOutcome& outcome) {
    const auto* failure = outcome.as<PulseOutcome::Failed>();
    return failure ? description(failure->error) : std::string(kind(outcome));
}

TEST(SafeGuideOutputThreads, ConcurrentCallersNeverLeaveALineOnOrTwoOn) {
    ThreadPool outputThreads(3);
    ThreadPool driverThreads(3);
    StopTogether stopBoth(outputThreads, driverThreads);
    auto driver = std::make_shared<ThreadedLineDriver>(7);
    auto time = std::make_shared<SystemTimeSource>();
    auto output = SafeGuideOutput::create(outputThreads.io.get_executor(), driver, time, Duration::seconds(1),
                                          Duration::milliseconds(1), driverThreads.io.get_executor());

    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<void>> tasks;
    for (std::uint64_t client = 0; client < 3; ++client) {
        tasks.push_back(spawn(asio::make_strand(outputThreads.io), pulser(output, client, 60, ended)));
    }
    tasks.push_back(spawn(asio::make_strand(outputThreads.io), releaser(output, 40)));
    for (auto& task : tasks) task.get();
    EXPECT_EQ(ended->load(), 180);

    EXPECT_LE(driver->maxOn(), 1u) << "two lines were on at once";
    EXPECT_TRUE(waitUntil([&] {
        for (GuideDirection line : driver->linesOn())
            if (!driver->lastReleaseFailed(line)) return false;
        return true;
    })) << "a line was left on without a failed release";

    // With a working driver the next pulse goes out (see mayEndThePulseAfterTheStorm), and every line
    // ends off.
    driver->healthy = true;
    auto last = std::make_shared<std::optional<PulseOutcome>>();
    spawn(outputThreads.io.get_executor(),
          [](std::shared_ptr<SafeGuideOutput> out, std::shared_ptr<std::optional<PulseOutcome>> result)
              -> asio::awaitable<void> { result->emplace(co_await out->pulse(pulseOf(GuideDirection::east, Duration::milliseconds(1)), {})); }(
              output, last))
        .get();
    ASSERT_TRUE(last->has_value());
    EXPECT_TRUE(mayEndThePulseAfterTheStorm(**last)) << describe(**last);
    EXPECT_TRUE(waitUntil([&] { return driver->linesOn().empty(); }));
    EXPECT_LE(driver->maxOn(), 1u);
}

// A driver whose first release blocks its thread (a hung SDK call) until the test lets it go.
class BlockingLineDriver final : public GuideLineDriver {
public:
    asio::awaitable<bool> isConnected() override { co_return true; }
    asio::awaitable<void> activate(GuideDirection) override { co_return; }
    asio::awaitable<void> release(GuideDirection line) override {
        bool block;
        {
            std::lock_guard lock(mutex_);
            block = started_++ == 0;
        }
        changed_.notify_all();
        if (block) unblocked_.wait();  // blocks this driver thread
        {
            std::lock_guard lock(mutex_);
            released_.push_back(line);
        }
        changed_.notify_all();
        co_return;
    }
    void unblock() {
        std::call_once(once_, [this] { unblock_.set_value(); });
    }
    // Wait for a number of releases to have started or ended (bounded, so a fault cannot hang the
    // test run).
    bool waitForStarted(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return started_ >= count; });
    }
    bool waitForReleased(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return released_.size() >= count; });
    }
    std::vector<GuideDirection> released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    std::vector<GuideDirection> released_;
    std::promise<void> unblock_;
    std::shared_future<void> unblocked_ = unblock_.get_future().share();
    std::once_flag once_;
};

TEST(SafeGuideOutputThreads, ADriverCallBlockingItsThreadDoesNotStopTheWatchdog) {
    ThreadPool outputThread(1);
    ThreadPool driverThreads(2);
    StopTogether stopBoth(outputThread, driverThreads);
    auto driver = std::make_shared<BlockingLineDriver>();
    struct Unblock {
        BlockingLineDriver& driver;
        ~Unblock() { driver.unblock(); }
    } unblockAtExit{*driver};
    auto clock = std::make_shared<ManualTimeSource>();
    auto output = SafeGuideOutput::create(outputThread.io.get_executor(), driver, clock, Duration::seconds(1),
                                          Duration::milliseconds(250), driverThreads.io.get_executor());
    auto outcome = std::make_shared<std::optional<PulseOutcome>>();
    auto pulse = spawn(outputThread.io.get_executor(),
                       [](std::shared_ptr<SafeGuideOutput> out, std::shared_ptr<std::optional<PulseOutcome>> result)
                           -> asio::awaitable<void> {
                           result->emplace(co_await out->pulse(pulseOf(GuideDirection::north, Duration::seconds(1)), {}));
                       }(output, outcome));

    // The pulse and its watchdog sleep; at 1 s the pulse's release of north hangs its thread.
    ASSERT_TRUE(waitUntil([&] { return clock->sleeperCount() == 2; }));
    clock->advance(Duration::seconds(1));
    ASSERT_TRUE(driver->waitForStarted(1));
    // At 1.25 s the watchdog releases all four lines through the driver's other thread.
    clock->advance(Duration::milliseconds(250));
    ASSERT_TRUE(driver->waitForReleased(4));
    EXPECT_EQ(driver->released(), (std::vector<GuideDirection>{GuideDirection::north, GuideDirection::south,
                                                               GuideDirection::east, GuideDirection::west}));
    driver->unblock();
    pulse.get();
    // Reported at the deadline, while north's off call had not returned.
    EXPECT_EQ(**outcome, PulseOutcome::failed(GuideOutputError::watchdogFired(GuideDirection::north,
                                                                              {GuideDirection::north})));
}

}  // namespace

namespace {

// An error that notes the thread on which it is destroyed.
struct TracedError : std::runtime_error {
    explicit TracedError(std::shared_ptr<std::vector<std::thread::id>> destroyedOn)
        : std::runtime_error("relay stuck"), destroyedOn(std::move(destroyedOn)) {}
    TracedError(const TracedError&) = default;
    ~TracedError() override {
        if (destroyedOn) destroyedOn->push_back(std::this_thread::get_id());  // one thread at a time here
    }
    std::shared_ptr<std::vector<std::thread::id>> destroyedOn;
};

// Every call throws a TracedError.
class ThrowingLineDriver final : public GuideLineDriver {
public:
    std::shared_ptr<std::vector<std::thread::id>> destroyedOn = std::make_shared<std::vector<std::thread::id>>();
    asio::awaitable<bool> isConnected() override { co_return true; }
    asio::awaitable<void> activate(GuideDirection) override {
        throw TracedError(destroyedOn);
        co_return;
    }
    asio::awaitable<void> release(GuideDirection) override {
        throw TracedError(destroyedOn);
        co_return;
    }
};

asio::awaitable<void> pulseAndRelease(std::shared_ptr<SafeGuideOutput> output, std::shared_ptr<PulseOutcome> outcome,
                                      std::shared_ptr<ReleaseReport> report) {
    *outcome = co_await output->pulse(pulseOf(GuideDirection::north, Duration::milliseconds(10)), {});
    *report = co_await output->releaseAll();
}

}  // namespace

// A driver's exception object never travels to the output's thread: it is turned into text where
// the driver threw it, and freed there.
TEST(SafeGuideOutputThreads, DriverErrorsStayOnTheDriverThread) {
    ThreadPool outputThread(1), driverThread(1);
    StopTogether stopBoth(outputThread, driverThread);
    auto driver = std::make_shared<ThrowingLineDriver>();
    auto output = SafeGuideOutput::create(outputThread.io.get_executor(), driver, std::make_shared<SystemTimeSource>(),
                                          Duration::seconds(1), Duration::milliseconds(250),
                                          driverThread.io.get_executor());
    std::promise<std::thread::id> driverId;
    asio::post(driverThread.io, [&driverId] { driverId.set_value(std::this_thread::get_id()); });
    const std::thread::id driverThreadId = driverId.get_future().get();

    auto outcome = std::make_shared<PulseOutcome>(PulseOutcome::aborted());
    auto report = std::make_shared<ReleaseReport>();
    auto done = spawn(outputThread.io.get_executor(), pulseAndRelease(output, outcome, report));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
    EXPECT_EQ(*outcome, PulseOutcome::failed(GuideOutputError::hardware("could not activate line N: relay stuck")));
    EXPECT_FALSE(report->allReleased());

    // Every call threw: one activation, its release and the four releases of all lines.
    std::promise<std::vector<std::thread::id>> seen;
    asio::post(driverThread.io, [&] { seen.set_value(*driver->destroyedOn); });
    auto threads = seen.get_future().get();
    EXPECT_EQ(threads.size(), 6u);
    for (auto id : threads) EXPECT_EQ(id, driverThreadId);
}
