/*
 * Tests the simulated line driver against a SimulatedMount and a manual clock. The fixture drives
 * each activate or release coroutine to completion on its own io_context and turns a thrown
 * GuideOutputError into a returned optional. Moves are read as the mount's offset from its start
 * (960, 540): holding a line from activation to release adds that direction's rate times the held
 * time, e.g. north (6, −8) per second for 0.5 s gives (3, −4). The last test places the driver
 * behind SafeGuideOutput, as a camera session does.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "Simulation/SimulatedLineDriver.hpp"
#include "core/GuideOutputError.hpp"
#include "core/GuidePulse.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "tests/support/ManualTimeSource.hpp"

namespace tessarune {
namespace {

using Kind = SimulatedLineDriver::Event::Kind;
using Event = SimulatedLineDriver::Event;
constexpr auto N = GuideDirection::north;
constexpr auto S = GuideDirection::south;
constexpr auto E = GuideDirection::east;

struct Fixture {
    // failAfterPulses, when set, is the number of activations that succeed before every further
    // activation fails, as the FailureAfterPulses cases show.
    explicit Fixture(std::optional<std::int64_t> failAfterPulses = std::nullopt) {
        MountModel model;
        model.start = {960.0, 540.0};
        model.rates = MountModel::defaultRates();
        mount = std::make_shared<SimulatedMount>(model);
        // The driver shares the mount and the clock with the fixture, so tests can read moves and
        // set times directly.
        driver = std::make_shared<SimulatedLineDriver>(mount, clock, failAfterPulses);
    }

    // Runs one driver operation to its end; returns the GuideOutputError it threw, if any.
    std::optional<GuideOutputError> run(asio::awaitable<void> operation) {
        std::optional<GuideOutputError> error;
        bool done = false;
        // The handler captures locals by reference, which holds only because pollUntilIdle below
        // finishes the operation before they go out of scope. Only a GuideOutputError is caught
        // into the result.
        asio::co_spawn(io, std::move(operation), [&](std::exception_ptr thrown) {
            done = true;
            if (!thrown) return;
            try {
                std::rethrow_exception(thrown);
            } catch (const GuideOutputError& e) {
                error = e;
            }
        });
        pollUntilIdle(io);
        // Fails the test if the operation is still suspended after polling, for instance waiting
        // on a clock that never advances.
        EXPECT_TRUE(done);
        return error;
    }
    std::optional<GuideOutputError> activate(GuideDirection d) { return run(driver->activate(d)); }
    std::optional<GuideOutputError> release(GuideDirection d) { return run(driver->release(d)); }
    bool connected() {
        bool value = false;
        // If isConnected throws, value stays false.
        asio::co_spawn(io, driver->isConnected(), [&](std::exception_ptr, bool v) { value = v; });
        pollUntilIdle(io);
        return value;
    }
    // Sets an absolute clock reading, so tests can state times such as 10.0 and 10.5 directly.
    void at(double seconds) { clock->advanceTo(MonotonicTime{seconds}); }
    // Queried at time 0 because a pulse's displacement applies at any query time, as the mount
    // tests show; with no drift the offset is the sum of the moves.
    ImageVector moved() const { return mount->position(0.0) - ImagePoint{960.0, 540.0}; }

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    std::shared_ptr<SimulatedMount> mount;
    std::shared_ptr<SimulatedLineDriver> driver;
};

void expectMoved(const Fixture& f, ImageVector expected) {
    ImageVector moved = f.moved();
    EXPECT_NEAR(moved.dx, expected.dx, 1e-9);
    EXPECT_NEAR(moved.dy, expected.dy, 1e-9);
}

TEST(SimulatedLineDriver, LineHeldHalfASecondMovesHalfASecondOfRate) {
    Fixture f;
    f.at(10.0);
    EXPECT_FALSE(f.activate(N));
    EXPECT_EQ(f.driver->activeLines(), std::set<GuideDirection>{N});
    f.at(10.5);
    EXPECT_FALSE(f.release(N));
    EXPECT_TRUE(f.driver->activeLines().empty());
    expectMoved(f, ImageVector{3.0, -4.0});
    EXPECT_EQ(f.driver->events(), (std::vector<Event>{{Kind::on, N, 10.0}, {Kind::off, N, 10.5}}));
    ASSERT_EQ(f.mount->pulses().size(), 1u);
    // The mount logs the held duration and the release time, not the activation time.
    EXPECT_EQ(f.mount->pulses()[0], (SimulatedMount::Pulse{N, Duration::milliseconds(500), 10.5}));
}

TEST(SimulatedLineDriver, FailureAfterPulses) {
    struct Case {
        std::int64_t failAfter;
        int succeeding;
    };
    // Each case tries six activations, each followed by a release; only the first failAfter of
    // them succeed.
    for (auto [failAfter, succeeding] : {Case{3, 3}, Case{0, 0}, Case{1, 1}}) {
        Fixture f(failAfter);
        for (int i = 0; i < 6; ++i) {
            auto error = f.activate(S);
            if (i < succeeding) {
                EXPECT_FALSE(error) << failAfter << " activation " << i + 1;
            } else {
                ASSERT_TRUE(error) << failAfter << " activation " << i + 1;
                EXPECT_EQ(*error, GuideOutputError::hardware("simulated ST-4 failure"));
            }
            // A release succeeds even after a failed activation; the line was not held, so nothing
            // is logged.
            EXPECT_FALSE(f.release(S));
        }
        // Only the successful activations were counted and recorded.
        int ons = 0;
        for (const auto& e : f.driver->events()) ons += e.kind == Kind::on ? 1 : 0;
        EXPECT_EQ(ons, succeeding) << failAfter;
        EXPECT_TRUE(f.driver->activeLines().empty());
        // Injected activation failures leave the driver connected.
        EXPECT_TRUE(f.connected());
    }
}

TEST(SimulatedLineDriver, UnheldReleaseRecordsNothing) {
    Fixture f;
    f.at(3.0);
    // Releasing a line that was never activated is not an error.
    EXPECT_FALSE(f.release(E));
    EXPECT_TRUE(f.driver->events().empty());
    EXPECT_TRUE(f.mount->pulses().empty());
    expectMoved(f, ImageVector::zero());
}

TEST(SimulatedLineDriver, DisconnectedActivationFailsWhileReleaseStillMoves) {
    Fixture f;
    f.at(1.0);
    EXPECT_FALSE(f.activate(E));
    f.driver->setConnected(false);
    EXPECT_FALSE(f.connected());
    auto error = f.activate(N);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, GuideOutputError::disconnected());
    // The failed north activation adds no line; east, activated before the disconnect, stays held.
    EXPECT_EQ(f.driver->activeLines(), std::set<GuideDirection>{E});
    f.at(2.0);
    EXPECT_FALSE(f.release(E));
    // East held from 1.0 to 2.0: one second at (8.5, 6.4).
    expectMoved(f, ImageVector{8.5, 6.4});
    f.driver->setConnected(true);
    // Reconnecting allows activation again.
    EXPECT_FALSE(f.activate(N));
}

TEST(SimulatedLineDriver, InjectedReleaseFailureKeepsTheLineHeld) {
    Fixture f;
    f.at(5.0);
    EXPECT_FALSE(f.activate(N));
    f.driver->injectReleaseFailure();
    f.at(5.25);
    auto error = f.release(N);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, GuideOutputError::hardware("simulated release failure"));
    EXPECT_EQ(f.driver->activeLines(), std::set<GuideDirection>{N});
    // The failed release neither logs an off event nor moves the mount.
    expectMoved(f, ImageVector::zero());
    // The next release succeeds and moves by the whole held time, 5.0 to 6.0.
    f.at(6.0);
    EXPECT_FALSE(f.release(N));
    expectMoved(f, ImageVector{6.0, -8.0});
    EXPECT_EQ(f.driver->events(), (std::vector<Event>{{Kind::on, N, 5.0}, {Kind::off, N, 6.0}}));
    // The failure was injected once only.
    EXPECT_FALSE(f.activate(N));
    EXPECT_FALSE(f.release(N));
}

TEST(SimulatedLineDriver, SimultaneousLinesAndRestartedClock) {
    Fixture f;
    f.at(1.0);
    EXPECT_FALSE(f.activate(N));
    EXPECT_FALSE(f.activate(E));
    // Both lines are held at once, so the high-water mark is 2, and releases never lower it.
    EXPECT_EQ(f.driver->maxSimultaneous(), 2);
    f.at(2.0);
    EXPECT_FALSE(f.activate(N));  // restarts the north clock at 2.0
    EXPECT_EQ(f.driver->maxSimultaneous(), 2);
    f.at(2.5);
    EXPECT_FALSE(f.release(N));
    EXPECT_FALSE(f.release(E));
    // North 0.5 s, east 1.5 s.
    expectMoved(f, ImageVector{3.0 + 12.75, -4.0 + 9.6});
    EXPECT_EQ(f.driver->maxSimultaneous(), 2);
    // The event kinds' raw values are the strings "on" and "off".
    EXPECT_EQ(rawValue(Kind::on), "on");
    EXPECT_EQ(rawValue(Kind::off), "off");
}

// Stores the awaited value through a pointer. The pointee must outlive the spawned coroutine; each
// test here polls the coroutine to completion before reading the value.
template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> operation, std::optional<T>* result) {
    *result = co_await std::move(operation);
}

// The driver behind the guide output, as a simulated camera session wires them: a pulse moves
// the mount by the time the output really held the line, and a release of all lines reports the
// injected failure for the line it hit.
TEST(SimulatedLineDriver, BehindTheGuideOutput) {
    Fixture f;
    f.at(100.0);
    // The output drives f.driver on f.io and times its pulses with f.clock.
    auto output = SafeGuideOutput::create(f.io.get_executor(), f.driver, f.clock, Duration::milliseconds(1500),
                                          Duration::milliseconds(250));
    auto pulse = GuidePulse::make(1, N, Duration::milliseconds(250), PulseOrigin::manualTest, Duration::seconds(5));
    ASSERT_TRUE(pulse);
    std::optional<PulseOutcome> outcome;
    asio::co_spawn(f.io, storeResult(output->pulse(pulse.value(), std::stop_token{}), &outcome), asio::detached);
    // The 250 ms pulse waits on the manual clock, so the clock must advance that far before it
    // completes.
    advanceAndRun(f.io, *f.clock, Duration::milliseconds(250));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->is<PulseOutcome::Completed>());
    // North at (6, −8) per second for 0.25 s gives (1.5, −2.0).
    expectMoved(f, {1.5, -2.0});
    EXPECT_EQ(f.driver->events(), (std::vector<Event>{{Kind::on, N, 100.0}, {Kind::off, N, 100.25}}));
    // A lone pulse holds only one line at a time.
    EXPECT_EQ(f.driver->maxSimultaneous(), 1);

    // An injected failure hits the first line released (north), held or not.
    f.driver->injectReleaseFailure();
    std::optional<ReleaseReport> report;
    asio::co_spawn(f.io, storeResult(output->releaseAll(), &report), asio::detached);
    pollUntilIdle(f.io);
    ASSERT_TRUE(report);
    // releaseAll tries all four directions even though none is held; the one-shot failure hits
    // north, and the other three still release.
    EXPECT_EQ(report->results, (std::map<GuideDirection, bool>{{N, false}, {S, true}, {E, true}, {GuideDirection::west, true}}));
    report.reset();
    // With the failure spent, a second releaseAll releases every line.
    asio::co_spawn(f.io, storeResult(output->releaseAll(), &report), asio::detached);
    pollUntilIdle(f.io);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->allReleased());
    EXPECT_TRUE(f.driver->activeLines().empty());
}

}  // namespace
}  // namespace tessarune
