/*
 * Tests a manually advanced clock and the task handle that owns spawned coroutines. Everything
 * runs on one io_context that the test thread polls, so each outcome is deterministic. Tasks
 * append each step to a shared Trace with the clock reading, and each test compares that trace
 * with an exact expected sequence. Time moves only when the test advances the clock. Cancellation
 * reaches a task through the stop token that TaskHandle hands to its body.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/TaskHandle.hpp"
#include "tests/support/ManualTimeSource.hpp"

using namespace tessarune;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// What the tasks below did, in order, with the clock reading of each step.
struct Trace {
    // Shared by every task of a test. Tasks hold it only weakly, so resetting the test's
    // shared_ptr ends them at their next wake.
    std::vector<std::string> lines;
};

// A task in the usual shape: owner held weakly, parameters by value, stops through the token, and
// always runs its clean-up step when its sleep is cut short.
asio::awaitable<void> periodicTask(std::weak_ptr<Trace> owner, std::shared_ptr<TimeSource> clock, std::string name,
                                   Duration period, int rounds, std::stop_token token) {
    // Each round sleeps one period: with a 1 s period and 3 rounds from 0 s, the wakes land at 1,
    // 2 and 3 s.
    for (int i = 0; i < rounds; ++i) {
        // True when the whole period elapsed, false when the token stopped the sleep first.
        bool elapsed = co_await clock->sleep(period, token);
        // Locked only after the sleep, so a suspended task never keeps the trace alive.
        auto trace = owner.lock();
        // With the owner gone the task ends quietly and never sleeps again.
        if (!trace) co_return;
        // A cut-short sleep records its clean-up with the clock reading at resumption and ends the
        // task instead of starting another round.
        if (!elapsed) {
            trace->lines.push_back(name + " cleaned up at " + clock->now().description());
            co_return;
        }
        trace->lines.push_back(name + " woke at " + clock->now().description());
    }
    // Reached only when every round elapsed in full.
    if (auto trace = owner.lock()) trace->lines.push_back(name + " done");
}

// Builds the whole scenario on fresh objects and returns its trace, so the test can compare two
// independent runs.
std::vector<std::string> runTwoSleepersOneCancelled() {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto clock = std::make_shared<ManualTimeSource>();
    auto trace = std::make_shared<Trace>();
    auto a = TaskHandle::spawn(strand, [&](std::stop_token token) {
        return periodicTask(trace, clock, "A", Duration::seconds(1), 3, token);
    });
    auto b = TaskHandle::spawn(strand, [&](std::stop_token token) {
        // 1000 ms equals A's 1 s, so both sleeps share the 1 s deadline, with B registered second.
        return periodicTask(trace, clock, "B", Duration::milliseconds(1000), 3, token);
    });
    // At 1.5 s both have woken once and sleep again until 2 s.
    advanceAndRun(io, *clock, Duration::milliseconds(1500));
    // Only requests the stop; B resumes on the next poll, which is why "cancelled B" is traced
    // before B's clean-up.
    b.cancel();
    trace->lines.push_back("cancelled B");
    // B sees the stop before time moves again, so its clean-up is stamped 1.500s.
    pollUntilIdle(io);
    // Carries A through its 2 s and 3 s rounds to completion.
    advanceAndRun(io, *clock, Duration::seconds(5));
    EXPECT_EQ(clock->sleeperCount(), 0u);
    return trace->lines;
}

}  // namespace

TEST(ManualTimeSource, TwoSleepersOneCancelledMidSleepCleansUpInADeterministicOrder) {
    const std::vector<std::string> expected = {
        "A woke at 1.000s",  // same deadline: registration order decides
        "B woke at 1.000s",
        "cancelled B",
        "B cleaned up at 1.500s",
        "A woke at 2.000s",
        "A woke at 3.000s",
        "A done",
    };
    EXPECT_EQ(runTwoSleepersOneCancelled(), expected);
    // A second fresh run must give the identical trace.
    EXPECT_EQ(runTwoSleepersOneCancelled(), expected);
}

TEST(ManualTimeSource, WakesInDeadlineOrderWithTheClockAtEachDeadline) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    // Starting at 10 s puts the deadlines at 13, 11, 11 and 12 s.
    auto clock = std::make_shared<ManualTimeSource>(MonotonicTime{10.0});
    auto trace = std::make_shared<Trace>();
    std::vector<TaskHandle> tasks;
    // Registered in this order: C (3 s), A (1 s), B (1 s), D (2 s).
    for (auto [name, ms] : {std::pair{"C", 3000}, {"A", 1000}, {"B", 1000}, {"D", 2000}}) {
        tasks.push_back(TaskHandle::spawn(strand, [&](std::stop_token token) {
            return periodicTask(trace, clock, name, Duration::milliseconds(ms), 1, token);
        }));
    }
    // Lets every body start and register its sleep before time moves.
    pollUntilIdle(io);
    EXPECT_EQ(clock->sleeperCount(), 4u);
    EXPECT_EQ(clock->nextDeadline(), MonotonicTime{11.0});
    // Wakes A and B at 11 s and D at 12 s, each seeing now() at its own deadline, while C sleeps
    // on.
    clock->advanceTo(MonotonicTime{12.5}, [&] { pollUntilIdle(io); });
    EXPECT_EQ(clock->now(), MonotonicTime{12.5});
    // Relative to the current reading: 12.5 + 10 = 22.5, which passes C's 13 s deadline.
    clock->advance(Duration::seconds(10), [&] { pollUntilIdle(io); });
    EXPECT_EQ(clock->now(), MonotonicTime{22.5});
    const std::vector<std::string> expected = {
        "A woke at 11.000s", "A done", "B woke at 11.000s", "B done",
        "D woke at 12.000s", "D done", "C woke at 13.000s", "C done",
    };
    EXPECT_EQ(trace->lines, expected);
}

TEST(ManualTimeSource, SleepsRegisteredDuringAnAdvanceWakeWithinIt) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto clock = std::make_shared<ManualTimeSource>();
    auto trace = std::make_shared<Trace>();
    auto task = TaskHandle::spawn(strand, [&](std::stop_token token) {
        return periodicTask(trace, clock, "tick", Duration::milliseconds(250), 10, token);
    });
    // Each wake registers the next sleep while the advance is still running, and deadlines up to 1
    // s are woken within that same advance.
    advanceAndRun(io, *clock, Duration::seconds(1));
    const std::vector<std::string> expected = {
        "tick woke at 0.250s", "tick woke at 0.500s", "tick woke at 0.750s", "tick woke at 1.000s"};
    EXPECT_EQ(trace->lines, expected);
    // The fifth sleep, registered at 1.0 s, is left pending.
    EXPECT_EQ(clock->nextDeadline(), MonotonicTime{1.25});
}

TEST(ManualTimeSource, EdgeSpansAndStoppedTokens) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    ManualTimeSource clock;
    // A slot stays nullopt until its sleep returns, which tells a pending sleep apart from one
    // that returned false.
    std::vector<std::optional<bool>> results(4);
    std::stop_source stopped;
    stopped.request_stop();
    auto sleepInto = [&clock](Duration span, std::stop_token token, std::optional<bool>& out) -> asio::awaitable<void> {
        out = co_await clock.sleep(span, token);
    };
    // Lambdas that are coroutines must outlive the coroutine: `sleepInto` lives to the end of the test.
    asio::co_spawn(strand, sleepInto(Duration::zero(), {}, results[0]), asio::detached);
    // A negative span completes with true without any advance, just as a zero span does.
    asio::co_spawn(strand, sleepInto(-Duration::seconds(1), {}, results[1]), asio::detached);
    asio::co_spawn(strand, sleepInto(Duration::seconds(1), stopped.get_token(), results[2]), asio::detached);
    asio::co_spawn(strand, sleepInto(Duration::max(), {}, results[3]), asio::detached);
    pollUntilIdle(io);
    EXPECT_EQ(results[0], true);   // no time needs to pass
    EXPECT_EQ(results[1], true);
    EXPECT_EQ(results[2], false);  // stopped before it began
    EXPECT_EQ(results[3], std::nullopt);
    // Only the max-span sleep stayed registered.
    EXPECT_EQ(clock.sleeperCount(), 1u);
    clock.advance(Duration::seconds(1'000'000'000), [&] { pollUntilIdle(io); });
    EXPECT_EQ(results[3], std::nullopt);  // the saturated deadline lies beyond any advance
    EXPECT_EQ(clock.now(), MonotonicTime{1e9});
}

TEST(ManualTimeSource, DestroyingTheSourceDestroysItsSleepersWithoutResumingThem) {
    asio::io_context io;
    auto clock = std::make_unique<ManualTimeSource>();
    // After the move only the frame owns this int, so its expiry shows that the coroutine frame
    // was destroyed.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> frameAlive = alive;
    std::optional<bool> result;
    auto sleeper = [](TimeSource& source, std::shared_ptr<int> /*keptByTheFrame*/, std::optional<bool>& out) -> asio::awaitable<void> {
        out = co_await source.sleep(Duration::seconds(1), {});
    };
    asio::co_spawn(io, sleeper(*clock, std::move(alive), result), asio::detached);
    pollUntilIdle(io);
    EXPECT_FALSE(frameAlive.expired());
    // Destroys the source while a coroutine is still registered as its sleeper.
    clock.reset();
    pollUntilIdle(io);  // Asio unwinds an abandoned coroutine through its executor
    EXPECT_TRUE(frameAlive.expired());
    // The sleep never returned, so out was never assigned.
    EXPECT_EQ(result, std::nullopt);
}

// --- Task handle ---

namespace {

// Records whether the body's first step runs on the given strand and whether its token was already
// stopped.
asio::awaitable<void> recordStart(std::weak_ptr<Trace> owner, Strand strand, std::stop_token token) {
    if (auto trace = owner.lock()) {
        trace->lines.push_back(strand.running_in_this_thread() ? "started on strand" : "started elsewhere");
        trace->lines.push_back(token.stop_requested() ? "stopped" : "running");
    }
    co_return;
}

// The co_return makes this a coroutine, so the throw happens only when the body runs, not when it
// is created.
asio::awaitable<void> throwingBody(std::stop_token) {
    throw std::runtime_error("escaped");
    co_return;
}

}  // namespace

TEST(TaskHandle, BodyStartsOnItsExecutorAfterTheSpawningCodeReturns) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto trace = std::make_shared<Trace>();
    TaskHandle task;
    asio::post(strand, [&] {
        task = TaskHandle::spawn(strand, [&](std::stop_token token) { return recordStart(trace, strand, token); });
        trace->lines.push_back("spawner finished");
    });
    pollUntilIdle(io);
    // The body was queued on the strand rather than run inside spawn.
    EXPECT_EQ(trace->lines, (std::vector<std::string>{"spawner finished", "started on strand", "running"}));
    EXPECT_TRUE(task.isActive());
}

TEST(TaskHandle, DestroyingOrReplacingTheHandleCancelsTheTask) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto clock = std::make_shared<ManualTimeSource>();
    auto trace = std::make_shared<Trace>();
    auto start = [&](const char* name) {
        return TaskHandle::spawn(strand, [&](std::stop_token token) {
            // A 10 s sleep, so before the final advance only cancellation can end a task.
            return periodicTask(trace, clock, name, Duration::seconds(10), 1, token);
        });
    };
    TaskHandle a = start("A");
    { TaskHandle b = start("B"); pollUntilIdle(io); }
    // B's handle died with its block; this poll runs B's clean-up at 0 s.
    pollUntilIdle(io);
    a = start("C");  // replaces A, which is cancelled
    pollUntilIdle(io);
    TaskHandle moved = std::move(a);
    // Moving leaves the source handle inactive and passes C to the target.
    EXPECT_FALSE(a.isActive());
    EXPECT_TRUE(moved.isActive());
    advanceAndRun(io, *clock, Duration::seconds(10));
    EXPECT_EQ(trace->lines,
              (std::vector<std::string>{"B cleaned up at 0.000s", "A cleaned up at 0.000s", "C woke at 10.000s", "C done"}));
}

TEST(TaskHandle, TaskEndsWhenItsOwnerIsGone) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto clock = std::make_shared<ManualTimeSource>();
    auto trace = std::make_shared<Trace>();
    std::weak_ptr<Trace> weak = trace;
    auto task = TaskHandle::spawn(strand, [&](std::stop_token token) {
        return periodicTask(trace, clock, "A", Duration::seconds(1), 5, token);
    });
    advanceAndRun(io, *clock, Duration::seconds(1));
    EXPECT_EQ(trace->lines.size(), 1u);
    // Drops the last strong reference, so the lock after the next wake fails.
    trace.reset();
    advanceAndRun(io, *clock, Duration::seconds(1));
    EXPECT_TRUE(weak.expired());
    // The task returned at the failed lock without registering a second sleep.
    EXPECT_EQ(clock->sleeperCount(), 0u);  // it did not sleep again
}

TEST(TaskHandle, AnEscapingExceptionSurfacesFromPoll) {
    asio::io_context io;
    auto task = TaskHandle::spawn(io.get_executor(), [](std::stop_token token) { return throwingBody(token); });
    // The body's exception is rethrown on the test thread by the poll.
    EXPECT_THROW(pollUntilIdle(io), std::runtime_error);
}
