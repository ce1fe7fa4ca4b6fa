#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/AsyncEvent.hpp"
#include "core/SystemTimeSource.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;
using tessarune::testing::ms;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// The io_context first: the clock's sleepers unwind through it when the clock goes.
struct EventRig {
    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    Strand strand = asio::make_strand(io);

    void advance(Duration span) { advanceAndRun(io, *clock, span); }
};

asio::awaitable<void> waitOnEventAndNote(AsyncEvent event, std::string name, Strand strand,
                                  std::shared_ptr<std::vector<std::string>> log) {
    log->push_back(name + " waits");
    co_await event.wait();
    log->push_back(name + (strand.running_in_this_thread() ? " resumed on its strand" : " resumed elsewhere"));
}

asio::awaitable<void> noteEventStep(std::string text, std::shared_ptr<std::vector<std::string>> log) {
    log->push_back(std::move(text));
    co_return;
}

TEST(AsyncEvent, SetResumesEveryWaiterInOrderThroughItsStrandAndOnlyOnce) {
    EventRig rig;
    AsyncEvent event;
    auto log = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(rig.strand, waitOnEventAndNote(event, "first", rig.strand, log), asio::detached);
    asio::co_spawn(rig.strand, waitOnEventAndNote(AsyncEvent(event), "second", rig.strand, log), asio::detached);  // a copy
    pollUntilIdle(rig.io);
    EXPECT_FALSE(event.isSet());

    event.set();
    // Never inside set(): the waiters resume when their strand runs them.
    EXPECT_EQ(*log, (std::vector<std::string>{"first waits", "second waits"}));
    event.set();
    EXPECT_TRUE(event.isSet());
    pollUntilIdle(rig.io);
    EXPECT_EQ(*log, (std::vector<std::string>{"first waits", "second waits", "first resumed on its strand",
                                              "second resumed on its strand"}));
}

// A wait on an event that is set already goes on in the same turn of the strand: what was posted
// after it runs only later.
TEST(AsyncEvent, AWaitOnASetEventDoesNotSuspend) {
    EventRig rig;
    AsyncEvent event;
    event.set();
    auto log = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(rig.strand, waitOnEventAndNote(event, "late", rig.strand, log), asio::detached);
    asio::co_spawn(rig.strand, noteEventStep("posted after", log), asio::detached);
    pollUntilIdle(rig.io);
    EXPECT_EQ(*log, (std::vector<std::string>{"late waits", "late resumed on its strand", "posted after"}));
}

// An owner that fires again replaces its event: who waits on the old one is resumed by the old
// one's set, and a new waiter waits for the next.
TEST(AsyncEvent, AReplacedEventStillResumesItsOwnWaiters) {
    EventRig rig;
    AsyncEvent round;
    auto log = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(rig.strand, waitOnEventAndNote(round, "old", rig.strand, log), asio::detached);
    pollUntilIdle(rig.io);
    AsyncEvent previous = std::exchange(round, AsyncEvent{});
    asio::co_spawn(rig.strand, waitOnEventAndNote(round, "new", rig.strand, log), asio::detached);
    pollUntilIdle(rig.io);
    previous.set();
    pollUntilIdle(rig.io);
    EXPECT_EQ(*log, (std::vector<std::string>{"old waits", "new waits", "old resumed on its strand"}));
    round.set();
    pollUntilIdle(rig.io);
    EXPECT_EQ(log->back(), "new resumed on its strand");
}

TEST(AsyncEvent, ABoundedWaitEndsWithTheSetOrWithTheSpanWhicheverComesFirst) {
    struct Case {
        const char* name;
        bool setBefore;      // set before the wait begins
        double setAt;        // s on the clock, or negative for never
        Duration span;
        bool result;
        double resumedAt;
    };
    const Case cases[] = {
        {"set already", true, -1, ms(1000), true, 0.0},
        {"set within the span", false, 0.4, ms(1000), true, 0.4},
        {"set on the span's heels", false, 1.001, ms(1000), false, 1.0},
        {"never set", false, -1, ms(1000), false, 1.0},
        {"zero span, never set", false, -1, Duration::zero(), false, 0.0},
        {"set already, zero span", true, -1, Duration::zero(), true, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventRig rig;
        AsyncEvent event;
        if (c.setBefore) event.set();
        bool result = !c.result;
        double resumedAt = -1;
        auto waiter = [&]() -> asio::awaitable<void> {
            result = co_await event.waitFor(rig.clock, c.span);
            resumedAt = rig.clock->now().seconds;
        };
        asio::co_spawn(rig.strand, waiter(), asio::detached);
        pollUntilIdle(rig.io);
        if (c.setAt >= 0) {
            rig.advance(Duration::fromSeconds(c.setAt));
            event.set();
        }
        rig.advance(ms(5000));
        EXPECT_EQ(result, c.result);
        EXPECT_DOUBLE_EQ(resumedAt, c.resumedAt);
        EXPECT_EQ(rig.clock->sleeperCount(), 0u);  // the expiry ends with the wait
        event.set();                                // a late set finds no waiter left
        pollUntilIdle(rig.io);
        EXPECT_DOUBLE_EQ(resumedAt, c.resumedAt);
    }
}

// A waiter whose event is never set does not keep the quit waiting: the runtime gives it up with
// the other waiters of its context, and it is destroyed without being resumed.
TEST(AsyncEvent, AWaiterOfAnEventNeverSetIsGivenUpWithItsContext) {
    AsyncEvent event;
    auto log = std::make_shared<std::vector<std::string>>();
    {
        asio::io_context io;
        Strand strand = asio::make_strand(io);
        asio::co_spawn(strand, waitOnEventAndNote(event, "waiter", strand, log), asio::detached);
        pollUntilIdle(io);
        EXPECT_EQ(Wakeup::abandonWaitersOf(io), 1u);
        pollUntilIdle(io);
    }
    event.set();
    EXPECT_EQ(*log, (std::vector<std::string>{"waiter waits"}));
}

// Waiters on strands of a context run by several threads, bounded and unbounded, against a set
// from another thread while they are still arriving; every one resumes once, on its own strand.
TEST(AsyncEvent, WaitersOnManyThreadsAndASetFromAnotherThread) {
    constexpr int rounds = 50;
    constexpr int waitersPerRound = 8;
    auto clock = std::make_shared<SystemTimeSource>();
    for (int r = 0; r < rounds; ++r) {
        asio::io_context io;
        AsyncEvent event;
        std::atomic<int> resumed = 0, onStrand = 0, setSeen = 0;
        std::vector<Strand> strands;
        for (int i = 0; i < waitersPerRound; ++i) strands.push_back(asio::make_strand(io));
        auto waiter = [&](Strand strand, bool bounded) -> asio::awaitable<void> {
            bool set = true;
            if (bounded) {
                set = co_await event.waitFor(clock, Duration::seconds(60));
            } else {
                co_await event.wait();
            }
            if (strand.running_in_this_thread()) ++onStrand;
            if (set) ++setSeen;
            ++resumed;
        };
        std::thread setter([&] { event.set(); });
        for (int i = 0; i < waitersPerRound; ++i) asio::co_spawn(strands[i], waiter(strands[i], i % 2 == 0), asio::detached);
        std::vector<std::thread> runners;
        for (int t = 0; t < 3; ++t) runners.emplace_back([&] { io.run(); });
        setter.join();
        for (auto& runner : runners) runner.join();  // run() returns once every waiter has ended
        EXPECT_EQ(resumed, waitersPerRound);
        EXPECT_EQ(onStrand, waitersPerRound);
        EXPECT_EQ(setSeen, waitersPerRound);
    }
}

}  // namespace
