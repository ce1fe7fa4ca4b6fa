/*
 * Runs one sleep-and-read contract as a typed test suite against the manual and the system time
 * source. Each driver owns an io_context and a clock, and decides how time passes: the manual
 * driver advances its clock by the span, and the system driver runs the io_context until a
 * completion predicate holds. Each test spawns sleepOnce on a strand over the driver's io_context,
 * lets time pass or settle, then checks the sleep's result, strand and readings.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/SystemTimeSource.hpp"
#include "tests/support/ManualTimeSource.hpp"

using namespace tessarune;

// One contract, run against every time source. Each driver lets time pass in its own way: the
// manual clock is advanced, the system clock is waited for (a few milliseconds).
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Ignores the completion predicate, since advancing the manual clock by the span fires the sleep
// deterministically.
struct ManualDriver {
    asio::io_context io;
    ManualTimeSource clock;
    TimeSource& source() { return clock; }
    // Five simulated seconds cost no real time.
    Duration span() const { return Duration::seconds(5); }
    void passTime(Duration span, const std::function<bool()>&) { advanceAndRun(io, clock, span); }
    void settle(const std::function<bool()>&) { pollUntilIdle(io); }
};

// Ignores the span and runs until the predicate holds, so real time must pass. That is why its
// span is only 2 ms.
struct SystemDriver {
    asio::io_context io;
    SystemTimeSource clock;
    TimeSource& source() { return clock; }
    Duration span() const { return Duration::milliseconds(2); }
    void passTime(Duration, const std::function<bool()>& done) { runUntil(io, done); }
    void settle(const std::function<bool()>& done) { runUntil(io, done); }
};

struct Sleep {
    // Empty until the sleep ends. The tests expect true when the span elapsed and false when the
    // token stopped it.
    std::optional<bool> result;
    bool resumedOnStrand = false;
    MonotonicTime before, after;
    bool ended() const { return result.has_value(); }
};

// Reads the clock on both sides of the sleep so tests can compare the elapsed reading with the
// span.
asio::awaitable<void> sleepOnce(TimeSource& clock, Duration span, std::stop_token token, Strand strand,
                                std::shared_ptr<Sleep> out) {
    out->before = clock.now();
    out->result = co_await clock.sleep(span, token);
    out->after = clock.now();
    out->resumedOnStrand = strand.running_in_this_thread();
}

template <typename Driver>
class TimeSourceContract : public ::testing::Test {
protected:
    std::shared_ptr<Sleep> start(Duration span, std::stop_token token = {}) {
        auto sleep = std::make_shared<Sleep>();
        asio::co_spawn(strand, sleepOnce(driver.source(), span, token, strand, sleep), asio::detached);
        return sleep;
    }
    Driver driver;
    // Declared after driver so driver.io already exists when the strand is made from it, since
    // members initialise in declaration order.
    Strand strand = asio::make_strand(driver.io);
};

using Drivers = ::testing::Types<ManualDriver, SystemDriver>;
TYPED_TEST_SUITE(TimeSourceContract, Drivers);

}  // namespace

TYPED_TEST(TimeSourceContract, ASleepEndsWithTrueOnceItsSpanHasPassed) {
    auto span = this->driver.span();
    auto sleep = this->start(span);
    this->driver.passTime(span, [&] { return sleep->ended(); });
    ASSERT_TRUE(sleep->ended());
    EXPECT_TRUE(*sleep->result);
    EXPECT_TRUE(sleep->resumedOnStrand);
    // The clock's own readings must show at least the full span elapsed, for simulated and real
    // time alike.
    EXPECT_GE(sleep->after - sleep->before, span);
}

TYPED_TEST(TimeSourceContract, AnAlreadyStoppedTokenEndsTheSleepAtOnceWithFalse) {
    std::stop_source stop;
    stop.request_stop();
    // With an already stopped token, even Duration::max must end on settling alone, without any
    // time passing.
    auto sleep = this->start(Duration::max(), stop.get_token());
    this->driver.settle([&] { return sleep->ended(); });
    ASSERT_TRUE(sleep->ended());
    EXPECT_FALSE(*sleep->result);
    EXPECT_TRUE(sleep->resumedOnStrand);
}

TYPED_TEST(TimeSourceContract, AStopDuringTheSleepEndsItEarlyWithFalse) {
    std::stop_source stop;
    auto sleep = this->start(Duration::seconds(3600), stop.get_token());
    // Nothing is advanced, so a 3600 s sleep must still be suspended after the ready work runs.
    pollUntilIdle(this->driver.io);
    EXPECT_FALSE(sleep->ended());
    stop.request_stop();
    this->driver.settle([&] { return sleep->ended(); });
    ASSERT_TRUE(sleep->ended());
    EXPECT_FALSE(*sleep->result);
    EXPECT_TRUE(sleep->resumedOnStrand);
    // Ending well short of the hour shows the stop, not expiry, ended it.
    EXPECT_LT(sleep->after - sleep->before, Duration::seconds(3600));
}

TYPED_TEST(TimeSourceContract, ReadingsNeverGoBack) {
    auto& clock = this->driver.source();
    auto previous = clock.now();
    // Three sleeps, each followed by a reading. Every reading must be at least the one before.
    for (int i = 0; i < 3; ++i) {
        auto sleep = this->start(this->driver.span());
        this->driver.passTime(this->driver.span(), [&] { return sleep->ended(); });
        auto reading = clock.now();
        EXPECT_GE(reading, previous);
        previous = reading;
    }
}
