/*
 * Exercises the coroutine helpers: TaskGroup and TaskHandle, onStrand, reportingErrors and
 * withTimeout. Each test builds a Rig: an io_context, a manual clock and a strand. Time moves only
 * when the test advances the clock, so every sleep, timeout and clean-up ends at a known moment.
 * Task bodies write into shared_ptr logs, vectors or flags, and the test reads these only after
 * advancing the clock or polling until the io_context is idle.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/AsyncTools.hpp"
#include "core/TaskGroup.hpp"
#include "core/TaskHandle.hpp"
#include "core/WithTimeout.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/Operations.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;
using tessarune::testing::startOperation;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

using tessarune::testing::ms;

// The io_context first: the clock's sleepers unwind through it when the clock goes.
struct Rig {
    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    Strand strand = asio::make_strand(io);

    // Nothing queued on the strand runs until advance or pollUntilIdle drives the io_context, so
    // tests check state only after one of these.
    void advance(Duration span) { advanceAndRun(io, *clock, span); }
    // Plain seconds as a double, so resume times compare directly with EXPECT_DOUBLE_EQ against
    // values such as 0.5.
    double now() const { return clock->now().seconds; }
};

// ticks counts whole 100 ms sleeps. endedAt stays at -1 until the clean-up has finished.
struct TaskLog {
    int ticks = 0;
    bool cleanedUp = false;
    double endedAt = -1;
};

// Ticks every 100 ms until stopped; its clean-up then takes `cleanup` on the clock (not cut short).
asio::awaitable<void> ticker(std::shared_ptr<TimeSource> clock, std::shared_ptr<TaskLog> log, Duration cleanup,
                             std::stop_token token) {
    for (;;) {
        // sleep yields false when the token is stopped before the span passes; that ends the loop
        // without counting a tick.
        bool elapsed = co_await clock->sleep(ms(100), token);
        if (!elapsed) break;
        ++log->ticks;
    }
    // A default-constructed stop_token can never be stopped, so the clean-up sleep always runs its
    // full span after cancellation.
    std::stop_token never;
    co_await clock->sleep(cleanup, never);
    log->cleanedUp = true;
    log->endedAt = clock->now().seconds;
}

// The unreachable co_return makes this a coroutine, so the exception is raised when the task runs,
// not when throwing() is called.
asio::awaitable<void> throwing(std::string text) {
    throw std::runtime_error(text);
    co_return;
}

// ---- TaskHandle::detach and the task group

TEST(TaskGroup, HandlesCancelTheirOwnTaskDetachedTasksRunOnAndCancelAllReachesEvery) {
    Rig rig;
    TaskGroup group;
    auto kept = std::make_shared<TaskLog>(), dropped = std::make_shared<TaskLog>(),
         detached = std::make_shared<TaskLog>();
    // Clean-up is zero here, so a stopped ticker ends at the next run of the strand without moving
    // the clock.
    auto start = [&](std::shared_ptr<TaskLog> log) {
        return group.spawn(rig.strand, [&, log](std::stop_token token) { return ticker(rig.clock, log, {}, token); });
    };
    TaskHandle keptHandle = start(kept);
    TaskHandle droppedHandle = start(dropped);
    TaskHandle detachedHandle = start(detached);
    // Each of the three tickers has finished one 100 ms sleep and has ticks == 1.
    rig.advance(ms(100));
    EXPECT_EQ(group.size(), 3u);

    droppedHandle = TaskHandle();  // reassigning cancels
    detachedHandle.detach();       // empty, not cancelled
    EXPECT_FALSE(detachedHandle.isActive());
    detachedHandle = TaskHandle();
    // After 200 ms the kept and detached tasks have two ticks. The dropped one stopped at one and
    // left the group.
    rig.advance(ms(100));
    EXPECT_EQ(kept->ticks, 2);
    EXPECT_EQ(dropped->ticks, 1);
    EXPECT_TRUE(dropped->cleanedUp);
    EXPECT_EQ(detached->ticks, 2);
    EXPECT_EQ(group.size(), 2u);

    group.cancelAll();
    // A zero advance runs the wake-ups caused by cancelAll without moving the clock.
    rig.advance(Duration::zero());
    EXPECT_TRUE(kept->cleanedUp);
    EXPECT_TRUE(detached->cleanedUp);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(keptHandle.isActive());  // the handle shares the stop request
}

TEST(TaskGroup, AllEndedWaitsForTheCleanUpUpToItsTimeout) {
    struct Case {
        const char* name;
        int tasks;
        Duration cleanup;
        Duration timeout;
        bool ended;
        double resumedAt;
    };
    // Trace of "clean-up within the timeout": the cancelled tickers sleep 500 ms, so allEnded
    // yields true at 0.5 s. With a 3000 ms clean-up the 1000 ms timeout wins and yields false at
    // 1.0 s, although the tasks still end at 3.0 s inside the 5 s advance.
    const Case cases[] = {
        {"empty group", 0, {}, ms(1000), true, 0.0},
        {"clean-up without waiting", 2, {}, ms(1000), true, 0.0},
        {"clean-up within the timeout", 2, ms(500), ms(1000), true, 0.5},
        {"clean-up longer than the timeout", 2, ms(3000), ms(1000), false, 1.0},
        {"zero timeout with a pending clean-up", 1, ms(10), Duration::zero(), false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TaskGroup group;
        std::vector<TaskHandle> handles;
        for (int i = 0; i < c.tasks; ++i) {
            auto log = std::make_shared<TaskLog>();
            handles.push_back(group.spawn(
                rig.strand, [&, log](std::stop_token token) { return ticker(rig.clock, log, c.cleanup, token); }));
        }
        // Lets each ticker reach its first sleep before cancelAll, so every task is cancelled from
        // inside the loop.
        pollUntilIdle(rig.io);
        group.cancelAll();
        double resumedAt = -1;
        auto waitAll = [&]() -> asio::awaitable<bool> {
            bool ended = co_await group.allEnded(rig.clock, c.timeout);
            resumedAt = rig.now();
            co_return ended;
        };
        // The result is checked with ASSERT_TRUE after the advance, before it is dereferenced, so
        // a waitAll that never finished fails the case instead of crashing.
        auto result = startOperation(rig.io, asio::co_spawn(rig.strand, waitAll(), asio::use_awaitable));
        rig.advance(ms(5000));
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(**result, c.ended);
        EXPECT_DOUBLE_EQ(resumedAt, c.resumedAt);
        EXPECT_EQ(group.size(), 0u);  // a late clean-up still ends
        // No sleeper is left, including the timeout's own sleep inside allEnded.
        EXPECT_EQ(rig.clock->sleeperCount(), 0u);
    }
}

TEST(TaskGroup, ABodyThatThrowsLeavesTheGroupAndSurfacesFromPoll) {
    Rig rig;
    TaskGroup group;
    TaskHandle handle = group.spawn(rig.strand, [](std::stop_token) { return throwing("broken"); });
    // The body's exception comes out of the io_context run, yet the task has still been removed
    // from the group.
    EXPECT_THROW(pollUntilIdle(rig.io), std::runtime_error);
    EXPECT_EQ(group.size(), 0u);
}

// ---- onStrand

struct NoDefault {
    // Has no default constructor, so onStrand and withTimeout must hand results back without
    // default-constructing T.
    explicit NoDefault(std::string text) : text(std::move(text)) {}
    std::string text;
};

template <typename T>
asio::awaitable<T> onlyOnStrand(Strand strand, T value, bool fail) {
    // Fails the test with a logic_error if onStrand did not start the operation on the given
    // strand.
    if (!strand.running_in_this_thread()) throw std::logic_error("not on the strand");
    if (fail) throw std::runtime_error("refused");
    co_return value;
}

asio::awaitable<void> voidOnStrand(Strand strand, std::shared_ptr<bool> ran) {
    *ran = strand.running_in_this_thread();
    co_return;
}

// The caller runs on rig.strand and actor is a second strand on the same io_context. After each
// await, "home" shows that the caller was resumed on its own strand.
TEST(OnStrand, RunsOnTheStrandAndResumesTheCallerOnItsOwnWithTheResultOrTheError) {
    Rig rig;
    Strand actor = asio::make_strand(rig.io);
    std::vector<std::string> seen;
    auto caller = [&]() -> asio::awaitable<void> {
        int number = co_await onStrand(actor, onlyOnStrand(actor, 7, false));
        seen.push_back("int " + std::to_string(number) + (rig.strand.running_in_this_thread() ? " home" : " away"));
        NoDefault boxed = co_await onStrand(actor, onlyOnStrand(actor, NoDefault("boxed"), false));
        seen.push_back(boxed.text + (rig.strand.running_in_this_thread() ? " home" : " away"));
        auto ran = std::make_shared<bool>(false);
        co_await onStrand(actor, voidOnStrand(actor, ran));
        seen.push_back(std::string("void ") + (*ran ? "on strand" : "off strand"));
        try {
            co_await onStrand(actor, onlyOnStrand(actor, NoDefault("x"), true));
        } catch (const std::runtime_error& e) {
            seen.push_back(std::string(e.what()) + (rig.strand.running_in_this_thread() ? " home" : " away"));
        }
    };
    asio::co_spawn(rig.strand, caller(), asio::detached);
    pollUntilIdle(rig.io);
    EXPECT_EQ(seen, (std::vector<std::string>{"int 7 home", "boxed home", "void on strand", "refused home"}));
}

// ---- The task-body wrapper

asio::awaitable<void> bodyThat(std::string what, std::shared_ptr<TimeSource> clock, std::stop_token token) {
    // The body's behaviour is chosen by text. Any text not matched below, such as "throws
    // something else", reaches the throw of a non-std::exception value.
    if (what == "ends") co_return;
    if (what == "is cancelled") {
        co_await clock->sleep(Duration::seconds(10), token);
        co_return;
    }
    if (what == "throws") throw std::runtime_error("detector lost");
    if (what == "throws after a wait") {
        co_await clock->sleep(ms(100), token);
        throw std::out_of_range("index 9");
    }
    throw 42;  // not a std::exception
}

TEST(ReportingErrors, TurnsEveryEscapingExceptionIntoAReportedTextAndEndsTheTaskNormally) {
    struct Case {
        const char* body;
        bool reportThrows;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"ends", false, {}},
        {"is cancelled", false, {}},
        {"throws", false, {"detector lost"}},
        {"throws after a wait", false, {"index 9"}},
        {"throws something else", false, {"unknown error"}},
        {"throws", true, {"detector lost"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body) + (c.reportThrows ? ", report throws" : ""));
        Rig rig;
        TaskGroup group;
        std::vector<std::string> reports;
        auto report = [&](const std::string& text) {
            reports.push_back(text);
            if (c.reportThrows) throw std::runtime_error("report failed");
        };
        TaskHandle handle = group.spawn(rig.strand, [&](std::stop_token token) {
            return reportingErrors(bodyThat(c.body, rig.clock, token), report);
        });
        // By 100 ms the "throws after a wait" body has thrown. The cancel that follows wakes the
        // "is cancelled" body from its 10 s sleep, and it ends without a report.
        rig.advance(ms(100));
        handle.cancel();
        // Even when report itself throws, nothing escapes the wrapper.
        EXPECT_NO_THROW(rig.advance(ms(100)));
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(group.size(), 0u);
    }
}

// ---- withTimeout

asio::awaitable<NoDefault> slowText(std::shared_ptr<TimeSource> clock, Duration span, bool fail) {
    // A zero span skips the sleep, so the operation completes at once and leaves no sleeper.
    if (span > Duration::zero()) co_await clock->sleep(span, std::stop_token());
    if (fail) throw std::runtime_error("driver gone");
    co_return NoDefault("done");
}

// The sleep cannot be cancelled, so ended becomes true only after the full span, even when
// withTimeout has already given up.
asio::awaitable<void> slowVoid(std::shared_ptr<TimeSource> clock, Duration span, std::shared_ptr<bool> ended) {
    co_await clock->sleep(span, std::stop_token());
    *ended = true;
}

TEST(WithTimeout, GivesTheResultWhenTheOperationEndsInTimeAndNothingOnceTheSpanRunsOut) {
    struct Case {
        const char* name;
        Duration takes;
        Duration timeout;
        bool fail;
        std::string expect;  // "done", "timed out" or the error text
        double resumedAt;
    };
    // Trace of "ends on the deadline's heels": 1001 ms against a 1000 ms span, so the timeout wins
    // at 1.0 s. "fails after the span" throws at 4.0 s; by then the caller has its empty result,
    // and the error is dropped.
    const Case cases[] = {
        {"ends at once", Duration::zero(), ms(1000), false, "done", 0.0},
        {"ends at once with a zero span", Duration::zero(), Duration::zero(), false, "done", 0.0},
        {"ends within the span", ms(400), ms(1000), false, "done", 0.4},
        {"ends on the deadline's heels", ms(1001), ms(1000), false, "timed out", 1.0},
        {"hangs", Duration::seconds(100), ms(1000), false, "timed out", 1.0},
        {"fails within the span", ms(400), ms(1000), true, "driver gone", 0.4},
        {"fails after the span", ms(4000), ms(1000), true, "timed out", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::string outcome;
        double resumedAt = -1;
        auto caller = [&]() -> asio::awaitable<void> {
            try {
                auto result = co_await withTimeout(rig.clock, slowText(rig.clock, c.takes, c.fail), c.timeout);
                // An empty result means the span ran out first.
                outcome = result ? result->text : "timed out";
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            resumedAt = rig.now();
        };
        asio::co_spawn(rig.strand, caller(), asio::detached);
        rig.advance(Duration::seconds(200));  // a late end of the operation is dropped quietly
        EXPECT_EQ(outcome, c.expect);
        EXPECT_DOUBLE_EQ(resumedAt, c.resumedAt);
        EXPECT_EQ(rig.clock->sleeperCount(), 0u);
    }
}

TEST(WithTimeout, AVoidOperationReportsWhetherItEndedAndALateOneStillRunsToItsEnd) {
    Rig rig;
    auto ended = std::make_shared<bool>(false);
    std::vector<bool> results;
    auto caller = [&]() -> asio::awaitable<void> {
        // Ends at 0.2 s, inside 500 ms, so true.
        results.push_back(co_await withTimeout(rig.clock, slowVoid(rig.clock, ms(200), ended), ms(500)));
        *ended = false;
        // Starts at 0.2 s and times out at 0.7 s with false, while slowVoid keeps running until
        // 1.1 s.
        results.push_back(co_await withTimeout(rig.clock, slowVoid(rig.clock, ms(900), ended), ms(500)));
    };
    asio::co_spawn(rig.strand, caller(), asio::detached);
    rig.advance(ms(700));
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    // At 0.7 s the second operation is still asleep.
    EXPECT_FALSE(*ended);
    rig.advance(ms(500));
    // By 1.2 s the late operation has passed 1.1 s and set the flag.
    EXPECT_TRUE(*ended);
}

}  // namespace
