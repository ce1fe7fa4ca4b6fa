/*
 * Runs seeded random sequences of operations against one SafeGuideOutput over a scripted driver
 * and a manual clock, all on one polled io_context, then checks the invariants stated above
 * Scenario. Each Scenario owns its generator, clock, driver and output. run() takes random steps
 * and then drains every held call and sleep, and check() inspects what the driver recorded.
 * check() then makes the driver healthy and shows that a new pulse completes. The seed is attached
 * to each failure through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "tests/support/Operations.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "tests/support/ScriptedLineDriver.hpp"
#include "core/GuidePulse.hpp"
#include "core/SeededGenerator.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "tests/hardware_interfaces/TestPulses.hpp"
#include "tests/support/ManualTimeSource.hpp"

using namespace tessarune;
using tessarune::testing::pulseOf;
using tessarune::testing::ScriptedLineDriver;
using Kind = ScriptedLineDriver::Kind;

namespace {

// Random interleavings of pulses, releases of all lines, cancellations, limit changes, clock
// steps and driver calls that fail or hang for a while. Whatever happens, the output must never
// have two lines on at once, must leave no line on except one whose last release failed (nothing
// can switch that off), must end every pulse and watchdog, and must come back to a working idle
// state once the driver works again.
class Scenario {
public:
    explicit Scenario(std::uint64_t seed) : rng_(seed) {
        driver_->script = [this](const ScriptedLineDriver::Call& call) {
            ScriptedLineDriver::Reply reply;
            // Connection queries, and every call once healthy_ is set, get the default reply.
            // Otherwise u below 0.1 (10%) fails the call, u in [0.1, 0.35) holds it open unless
            // drain() has begun, and the remaining 65% succeed at once.
            if (call.kind == Kind::isConnected || healthy_) return reply;
            double u = rng_.nextUnit();
            if (u < 0.1) {
                reply.error = tessarune::testing::plainError("random failure");
            } else if (u < 0.35 && !draining_) {
                reply.hold = true;
            }
            return reply;
        };
    }

    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            // One draw picks the step kind: 28% new pulse, 10% release of all lines, 8%
            // cancellation, 24% finishing a held call, 25% a clock step of 0 to 699 ms, and 5% a
            // new limit. For example, u = 0.40 falls between 0.38 and 0.46 and cancels a pulse.
            double u = rng_.nextUnit();
            if (u < 0.28) startPulse();
            else if (u < 0.38) startReleaseAll();
            else if (u < 0.46) cancelAPulse();
            else if (u < 0.70) finishAHeldCall();
            else if (u < 0.95) clock_->advance(Duration::milliseconds(static_cast<std::int64_t>(rng_.next() % 700)), settle());
            else setMaxPulse();
            // Each step lets every ready handler run, so the next step sees the state the last one
            // left.
            pollUntilIdle(io_);
        }
        // Draining finishes every held call, so check can require that every operation ended.
        drain();
    }

    void check(std::uint64_t seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        EXPECT_LE(driver_->maxSimultaneous(), 1u) << "two lines were on at once";
        EXPECT_LE(driver_->maxConcurrentActivations(), 1u) << "two pulses switched lines on at once";
        for (const auto& pulse : pulses_) {
            ASSERT_TRUE(pulse.outcome->has_value()) << "a pulse never ended";
            if (const auto* done = (*pulse.outcome)->as<PulseOutcome::Completed>()) {
                // A completed pulse must have lasted at least what was asked; the 1e-9 s absorbs
                // the rounding of double clock readings.
                EXPECT_GE(done->actual.secondsValue(), pulse.requested.secondsValue() - 1e-9);
            }
        }
        for (const auto& report : reports_) {
            ASSERT_TRUE(report->has_value()) << "a release of all lines never ended";
        }
        // A line still on is acceptable only if its last release failed, since nothing could
        // switch it off.
        for (GuideDirection line : driver_->linesOn()) {
            EXPECT_TRUE(driver_->lastReleaseFailed(line)) << rawValue(line) << " was left on without a failed release";
        }
        if (driver_->releaseFailures() == 0) {
            EXPECT_TRUE(driver_->linesOn().empty());
        }
        // Zero sleepers means no watchdog or pulse sleep outlived the drain.
        EXPECT_EQ(clock_->sleeperCount(), 0u) << "a watchdog or pulse is still asleep";

        // With a working driver the output is idle and usable again, and afterwards no line is on.
        healthy_ = true;
        driver_->connected = true;
        auto line = allGuideDirections[rng_.next() % 4];
        // 10 ms: the shortest limit setMaxPulse accepts.
        auto last = start(output_->pulse(pulseOf(line, Duration::milliseconds(10)), {}));
        pollUntilIdle(io_);
        // Advancing exactly the requested 10 ms lets the pulse finish, so Completed shows that
        // neither busy state, a line that may be on, nor the limit blocks a new pulse.
        clock_->advance(Duration::milliseconds(10), settle());
        pollUntilIdle(io_);
        ASSERT_TRUE(last->has_value());
        EXPECT_TRUE((*last)->is<PulseOutcome::Completed>())
            << kind(**last) << " " << ((*last)->as<PulseOutcome::Failed>() ? description((*last)->as<PulseOutcome::Failed>()->error) : "");
        EXPECT_TRUE(driver_->linesOn().empty());
        EXPECT_LE(driver_->maxSimultaneous(), 1u);
    }

private:
    // One started pulse: its requested length for the Completed check, the shared slot its outcome
    // lands in, and its own stop_source for cancelAPulse.
    struct Pulse {
        Duration requested;
        std::shared_ptr<std::optional<PulseOutcome>> outcome;
        std::shared_ptr<std::stop_source> cancel;
    };

    // The returned slot stays empty until the operation ends, which is how check detects an
    // operation that never ended.
    template <class T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> operation) {
        return tessarune::testing::startOperation(io_, std::move(operation));
    }
    // A callback that runs io_ until no handler is ready; every clock step is given it.
    std::function<void()> settle() {
        return [this] { pollUntilIdle(io_); };
    }

    void startPulse() {
        // About 5% of pulses find the port disconnected. The flag keeps its drawn value until the
        // next pulse starts, and check sets it back to true.
        driver_->connected = rng_.nextUnit() < 0.95;
        // Lengths are 1 to 1200 ms against a starting limit of 1 s, so longer requests are refused
        // unless setMaxPulse has raised the limit.
        auto requested = Duration::milliseconds(1 + static_cast<std::int64_t>(rng_.next() % 1200));
        auto cancel = std::make_shared<std::stop_source>();
        auto line = allGuideDirections[rng_.next() % 4];
        pulses_.push_back(Pulse{requested, start(output_->pulse(pulseOf(line, requested), cancel->get_token())), cancel});
    }
    void startReleaseAll() { reports_.push_back(start(output_->releaseAll())); }
    void cancelAPulse() {
        if (pulses_.empty()) return;
        // Picks among all pulses ever started, so a stop may land on one that has already ended.
        pulses_[rng_.next() % pulses_.size()].cancel->request_stop();
    }
    void finishAHeldCall() {
        auto pending = driver_->pending();
        if (pending.empty()) return;
        auto call = pending[rng_.next() % pending.size()];
        // Finishes one held call chosen at random, failing it 15% of the time.
        ScriptedLineDriver::finish(call, rng_.nextUnit() < 0.15 ? tessarune::testing::plainError("late failure") : nullptr);
    }
    void setMaxPulse() {
        // Draws 0 to 1999 ms. Values under 10 ms are refused, and a running pulse makes the call
        // busy; the result is not kept.
        auto limit = Duration::milliseconds(static_cast<std::int64_t>(rng_.next() % 2000));
        start(output_->setMaxPulse(limit));
    }

    // Lets every held call finish (no new call is held) and time run until all has ended.
    void drain() {
        // Stops the script from holding new calls, so the rounds below can empty the pending list.
        draining_ = true;
        // At most 200 rounds of 1 s each; anything still asleep after that shows up in check's
        // sleeper count.
        for (int round = 0; round < 200; ++round) {
            for (const auto& call : driver_->pending()) {
                ScriptedLineDriver::finish(call, rng_.nextUnit() < 0.15 ? tessarune::testing::plainError("late") : nullptr);
            }
            pollUntilIdle(io_);
            clock_->advance(Duration::seconds(1), settle());
            pollUntilIdle(io_);
            if (driver_->pending().empty() && clock_->sleeperCount() == 0) return;
        }
    }

    SeededGenerator rng_;
    bool draining_ = false;
    bool healthy_ = false;
    // io_ is declared before clock_, driver_ and output_, and members initialize in declaration
    // order, so output_'s initializer can use all three.
    asio::io_context io_;
    std::shared_ptr<ManualTimeSource> clock_ = std::make_shared<ManualTimeSource>();
    std::shared_ptr<ScriptedLineDriver> driver_ = std::make_shared<ScriptedLineDriver>();
    std::shared_ptr<SafeGuideOutput> output_ =
        SafeGuideOutput::create(io_.get_executor(), driver_, clock_, Duration::seconds(1), Duration::milliseconds(250));
    std::vector<Pulse> pulses_;
    std::vector<std::shared_ptr<std::optional<ReleaseReport>>> reports_;
};

// 3000 scenarios in four shards, so that ctest can run them side by side.
class SafeGuideOutputProperty : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SafeGuideOutputProperty, RandomInterleavingsLeaveNoLineOnAndNeverTwoAtOnce) {
    constexpr std::uint64_t perShard = 750;
    // Shard p runs seeds 750p through 750p + 749; shard 2, for example, runs seeds 1500 through
    // 2249.
    for (std::uint64_t seed = GetParam() * perShard; seed < (GetParam() + 1) * perShard; ++seed) {
        Scenario scenario(seed);
        scenario.run(40);
        scenario.check(seed);
        // Stops at the first failing seed so that its failures are not buried under those of later
        // seeds.
        if (::testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, SafeGuideOutputProperty, ::testing::Values(0, 1, 2, 3));

}  // namespace
