/*
 * Unit tests for Duration's exact arithmetic, rounding and saturation, for MonotonicTime
 * arithmetic and formatting, for Timestamp equality, and for SystemTimeSource behaviour beyond the
 * shared contract. The SystemTimeSource tests run real sleeps on an io_context, including one with
 * stops racing from another thread.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "core/Duration.hpp"
#include "core/SystemTimeSource.hpp"
#include "core/Time.hpp"

using namespace tessarune;

TEST(Duration, MillisecondsOfTheDocumentedExamples) {
    // Rounding is to the nearest millisecond with halves away from zero: 1000.4 ms becomes 1000,
    // 1000.5 becomes 1001, 2.5 ms becomes 3, and -2.5 ms becomes -3.
    EXPECT_EQ(Duration::fromSeconds(1.0004).milliseconds(), 1000);
    EXPECT_EQ(Duration::fromSeconds(1.0005).milliseconds(), 1001);
    EXPECT_EQ(Duration::fromSeconds(0.0).milliseconds(), 0);
    EXPECT_EQ(Duration::microseconds(2500).milliseconds(), 3);
    EXPECT_EQ(Duration::microseconds(-2500).milliseconds(), -3);
    EXPECT_EQ(Duration::fromSeconds(1.5).secondsValue(), 1.5);
    // The millisecond count saturates at the int64 limit instead of overflowing.
    EXPECT_EQ(Duration::max().milliseconds(), std::numeric_limits<std::int64_t>::max());
}

TEST(Duration, ExactToTheAttosecond) {
    auto limit = Duration::milliseconds(1500);
    EXPECT_GT(limit + Duration::attoseconds(1), limit);
    // 0.5 s is 500'000'000'000'000'000 attoseconds, and the added attosecond survives in the last
    // digit.
    EXPECT_EQ((limit + Duration::attoseconds(1)).attosecondsPart(), 500'000'000'000'000'001LL);
    // Whole seconds and the attosecond part share the sign of the span.
    auto negative = -Duration::milliseconds(1500);
    // -1.5 s splits into -1 whole second and -0.5 s of attoseconds, so both parts truncate toward
    // zero.
    EXPECT_EQ(negative.wholeSeconds(), -1);
    EXPECT_EQ(negative.attosecondsPart(), -500'000'000'000'000'000LL);
    EXPECT_EQ(negative.secondsValue(), -1.5);
    EXPECT_EQ(Duration::max().wholeSeconds(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Duration::min().wholeSeconds(), std::numeric_limits<std::int64_t>::min());
}

TEST(Duration, ConversionsFromDoublesNeverOverflow) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Infinities and values beyond range clamp to min or max by sign. NaN becomes zero.
    EXPECT_EQ(Duration::fromSeconds(-inf), Duration::min());
    EXPECT_EQ(Duration::fromSeconds(1e300), Duration::max());
    EXPECT_EQ(Duration::fromMilliseconds(std::nan("")), Duration::zero());
    EXPECT_EQ(Duration::fromMilliseconds(-1e300), Duration::min());
    // Multiplying by infinity saturates according to the sign of the span, and multiplying by NaN
    // gives zero.
    EXPECT_EQ(Duration::seconds(2) * inf, Duration::max());
    EXPECT_EQ(Duration::seconds(-2) * inf, Duration::min());
    EXPECT_EQ(Duration::seconds(2) * std::nan(""), Duration::zero());
}

TEST(Duration, TimerWaitsSaturateAndNeverWakeEarly) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(Duration::zero().toChronoWait(), nanoseconds(0));
    // Negative spans clamp to a zero wait.
    EXPECT_EQ((-Duration::seconds(5)).toChronoWait(), nanoseconds(0));
    EXPECT_EQ(Duration::min().toChronoWait(), nanoseconds(0));
    // A sub-nanosecond span rounds up so a timer never fires before the span has passed.
    EXPECT_EQ(Duration::attoseconds(1).toChronoWait(), nanoseconds(1));  // rounds up
    EXPECT_EQ(Duration::milliseconds(250).toChronoWait(), nanoseconds(250'000'000));
    auto huge = Duration::max().toChronoWait();
    EXPECT_GT(huge, nanoseconds(std::numeric_limits<std::int64_t>::max() / 8));
    // Both huge spans hit the same ceiling, so the wait is capped rather than converted exactly.
    EXPECT_EQ(Duration::seconds(std::numeric_limits<std::int64_t>::max()).toChronoWait(), huge);
    // An absolute deadline built from the longest wait still fits the clock's range.
    auto deadline = std::chrono::steady_clock::now() + huge;
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

TEST(MonotonicTime, ArithmeticOrderAndDescription) {
    // Differences are signed: 2.0 - 0.5 gives +1.5 s, and the reverse gives -1.5 s.
    EXPECT_EQ(MonotonicTime{2.0} - MonotonicTime{0.5}, Duration::milliseconds(1500));
    EXPECT_EQ(MonotonicTime{0.5} - MonotonicTime{2.0}, -Duration::milliseconds(1500));
    EXPECT_EQ(MonotonicTime{1.0} + Duration::milliseconds(250), MonotonicTime{1.25});
    EXPECT_LT(MonotonicTime{1.0}, MonotonicTime{1.25});
    EXPECT_EQ(MonotonicTime::zero(), MonotonicTime{0.0});
    EXPECT_EQ(MonotonicTime::zero().description(), "0.000s");
    // Formatted to three decimals with rounding: 12.3456 becomes "12.346s".
    EXPECT_EQ(MonotonicTime{12.3456}.description(), "12.346s");
}

TEST(Timestamp, EqualOnlyWhenBothReadingsAreEqual) {
    Timestamp a{MonotonicTime{3.0}, Date{1000.0}};
    // Equality needs both the monotonic reading and the Date to match. Changing either one breaks
    // it.
    EXPECT_EQ(a, (Timestamp{MonotonicTime{3.0}, Date{1000.0}}));
    EXPECT_NE(a, (Timestamp{MonotonicTime{3.0}, Date{1000.5}}));
    EXPECT_NE(a, (Timestamp{MonotonicTime{3.5}, Date{1000.0}}));
}

// --- SystemTimeSource specifics (the shared contract of time sources is TimeSourceContractTest) ---

TEST(SystemTimeSource, NowStartsNearZeroAndGrows) {
    SystemTimeSource clock;
    // Readings count from the source's construction, so the first is under a second.
    auto first = clock.now();
    EXPECT_GE(first.seconds, 0.0);
    EXPECT_LT(first.seconds, 1.0);
    auto second = clock.now();
    EXPECT_GE(second, first);
    SystemTimeSource copy = clock;  // copies share the origin
    EXPECT_EQ(copy.origin(), clock.origin());
}

TEST(SystemTimeSource, HugeSpanSaturatesInsteadOfOverflowing) {
    asio::io_context io;
    SystemTimeSource clock;
    std::stop_source stop;
    std::optional<bool> result;
    auto sleeper = [](TimeSource& source, std::stop_token token, std::optional<bool>& out) -> asio::awaitable<void> {
        // Sleeping for Duration::max must not wrap into a deadline in the past.
        out = co_await source.sleep(Duration::max(), token);
    };
    asio::co_spawn(io, sleeper(clock, stop.get_token(), result), asio::detached);
    io.run_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(result.has_value());  // a wrapped deadline would have fired at once
    // Only the stop can end this sleep, and it ends with false. run() then returns as the
    // io_context has no work left.
    stop.request_stop();
    io.run();
    EXPECT_EQ(result, false);
}

TEST(SystemTimeSource, StopsRacingWithExpiriesAlwaysEndTheSleep) {
    // Stops from another thread land before, during and after the expiry of short sleeps: every
    // sleep ends, with true or false, and the io_context runs out of work.
    asio::io_context io;
    auto strand = asio::make_strand(io);
    SystemTimeSource clock;
    // 50 sleeps of 200 µs, stopped 10 µs apart, so some stops land before expiry, some near it and
    // some after.
    constexpr int rounds = 50;
    std::vector<std::stop_source> stops(rounds);
    std::vector<std::optional<bool>> results(rounds);
    auto sleeper = [](TimeSource& source, std::stop_token token, std::optional<bool>& out) -> asio::awaitable<void> {
        out = co_await source.sleep(Duration::microseconds(200), token);
    };
    for (int i = 0; i < rounds; ++i) {
        asio::co_spawn(strand, sleeper(clock, stops[i].get_token(), results[i]), asio::detached);
    }
    std::thread stopper([&] {
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(10));
            stops[i].request_stop();
        }
    });
    // run() returns only once every sleep has resumed, so a lost wake-up would hang here.
    io.run();
    stopper.join();
    for (const auto& result : results) EXPECT_TRUE(result.has_value());
}
