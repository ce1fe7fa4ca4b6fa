#include <gtest/gtest.h>

#include "tests/support/Operations.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "tests/support/ScriptedLineDriver.hpp"
#include "core/GuideOutputError.hpp"
#include "core/GuidePulse.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "tests/hardware_interfaces/TestPulses.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/TimeShorthand.hpp"

namespace tessarune {
// Readable outcomes in failure messages.
void PrintTo(const PulseOutcome& outcome, std::ostream* os) {
    *os << kind(outcome);
    if (const auto* done = outcome.as<PulseOutcome::Completed>()) *os << " " << done->actual.debugDescription();
    if (const auto* failure = outcome.as<PulseOutcome::Failed>()) *os << ": " << description(failure->error);
}
}  // namespace tessarune

using namespace tessarune;
using tessarune::testing::ScriptedLineDriver;
using Kind = ScriptedLineDriver::Kind;
using Call = ScriptedLineDriver::Call;
constexpr auto N = GuideDirection::north;
constexpr auto S = GuideDirection::south;
constexpr auto E = GuideDirection::east;
constexpr auto W = GuideDirection::west;


namespace {

using tessarune::testing::pulseOf;

PulseOutcome hardwareFailure(std::string text) { return PulseOutcome::failed(GuideOutputError::hardware(std::move(text))); }
// A line-on call that had not returned by the pulse's deadline.
PulseOutcome noAnswerOn(GuideDirection d) {
    const std::string l(letter(d));
    return hardwareFailure("the guide port did not answer when switching ST-4 line " + l + " on; ST-4 line " + l +
                           " may still be active");
}
PulseOutcome completed(Duration actual) { return PulseOutcome::completed(actual); }
PulseOutcome failed(GuideOutputError error) { return PulseOutcome::failed(std::move(error)); }
const PulseOutcome aborted = PulseOutcome::aborted();
const PulseOutcome busy = PulseOutcome::failed(GuideOutputError::busy());

Call release(GuideDirection d) { return Call{Kind::release, d}; }
Call activate(GuideDirection d) { return Call{Kind::activate, d}; }
const Call connectedQuery{Kind::isConnected, std::nullopt};

using tessarune::testing::ms;

// One output over a scripted driver, a manual clock and a polled io_context. Everything runs on
// the test's thread, so each interleaving is the one the test sets up.
class SafeGuideOutputTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    std::shared_ptr<ScriptedLineDriver> driver = std::make_shared<ScriptedLineDriver>();
    std::shared_ptr<SafeGuideOutput> output = makeOutput(Duration::milliseconds(1500));

    std::shared_ptr<SafeGuideOutput> makeOutput(Duration maxPulse, Duration margin = ms(250)) {
        return SafeGuideOutput::create(io.get_executor(), driver, clock, maxPulse, margin);
    }

    template <class T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> operation) {
        return tessarune::testing::startOperation(io, std::move(operation));
    }
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto result = start(std::move(operation));
        poll();
        if (!result->has_value()) throw std::logic_error("the operation did not end");
        return std::move(**result);
    }
    std::shared_ptr<std::optional<PulseOutcome>> startPulse(GuideDirection d, Duration r, std::stop_token cancel = {}) {
        return start(output->pulse(pulseOf(d, r), std::move(cancel)));
    }

    void poll() { pollUntilIdle(io); }
    void advance(Duration span) { advanceAndRun(io, *clock, span); }
    std::uint64_t generation() { return run(output->releaseGeneration()); }

    void TearDown() override {
        // Every pulse has ended, so every watchdog is gone and every held call was finished.
        poll();
        EXPECT_EQ(clock->sleeperCount(), 0u) << "a watchdog or a pulse is still asleep";
        EXPECT_TRUE(driver->pending().empty()) << "a driver call is still held open";
    }
};

// ---- Limits

TEST_F(SafeGuideOutputTest, AcceptsExactlyTheLimitAndRefusesOneAttosecondMore) {
    auto exact = startPulse(N, ms(1500));
    advance(ms(1500));
    ASSERT_TRUE(exact->has_value());
    EXPECT_EQ(**exact, completed(ms(1500)));
    EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery, activate(N), release(N)}));

    const Duration limit = ms(1500);
    const Duration requested = limit + Duration::attoseconds(1);
    EXPECT_EQ(run(output->pulse(pulseOf(S, requested), {})), failed(GuideOutputError::pulseExceedsLimit(requested, limit)));
    EXPECT_EQ(driver->calls().size(), 3u) << "a refused pulse touches no line";
    // (Zero and negative lengths cannot even be built as a GuidePulse.)
}

TEST_F(SafeGuideOutputTest, ConstructionCapsAtFiveSecondsWithoutAFloor) {
    EXPECT_EQ(run(makeOutput(Duration::seconds(8))->maxPulseDuration()), Duration::seconds(5));
    auto small = makeOutput(ms(3));
    EXPECT_EQ(run(small->maxPulseDuration()), ms(3));
    EXPECT_EQ(run(small->pulse(pulseOf(N, ms(4)), {})), failed(GuideOutputError::pulseExceedsLimit(ms(4), ms(3))));
}

TEST_F(SafeGuideOutputTest, SetMaxPulseAcceptsTenMillisecondsToFiveSeconds) {
    struct Case {
        Duration limit;
        std::optional<GuideOutputError> refusal;
    };
    const Duration ceiling = Duration::seconds(5);
    for (const Case& c : {Case{ms(10), std::nullopt}, Case{ceiling, std::nullopt},
                          Case{ms(9), GuideOutputError::pulseExceedsLimit(ms(9), ceiling)}, Case{ms(6000), GuideOutputError::pulseExceedsLimit(ms(6000), ceiling)},
                          Case{ms(5000) + Duration::attoseconds(1), GuideOutputError::pulseExceedsLimit(ms(5000) + Duration::attoseconds(1), ceiling)}}) {
        auto before = run(output->maxPulseDuration());
        EXPECT_EQ(run(output->setMaxPulse(c.limit)), c.refusal);
        EXPECT_EQ(run(output->maxPulseDuration()), c.refusal ? before : c.limit);
    }
}

TEST_F(SafeGuideOutputTest, SetMaxPulseIsRefusedWhileAPulseRuns) {
    auto pulse = startPulse(E, ms(500));
    poll();
    EXPECT_EQ(run(output->setMaxPulse(ms(1000))), std::optional(GuideOutputError::busy()));
    EXPECT_EQ(run(output->maxPulseDuration()), ms(1500));
    advance(ms(500));
    EXPECT_EQ(**pulse, completed(ms(500)));
    EXPECT_EQ(run(output->setMaxPulse(ms(1000))), std::nullopt);
}

// ---- One pulse at a time

TEST_F(SafeGuideOutputTest, ASecondPulseIsBusyAndLeavesTheFirstAlone) {
    // Busy holds from before the first wait: while the first pulse asks whether the port is
    // connected, and while it sleeps.
    driver->holdNext(Kind::isConnected, std::nullopt);
    auto first = startPulse(N, ms(1000));
    poll();
    EXPECT_EQ(run(output->pulse(pulseOf(S, ms(100)), {})), busy);
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    EXPECT_EQ(run(output->pulse(pulseOf(W, ms(100)), {})), busy);
    EXPECT_EQ(run(output->activeDirection()), std::optional(N));
    advance(ms(1000));
    EXPECT_EQ(**first, completed(ms(1000)));
    EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery, activate(N), release(N)}));
    EXPECT_EQ(run(output->activeDirection()), std::nullopt);
}

TEST_F(SafeGuideOutputTest, ADisconnectedPortIsRefusedAndLeavesTheOutputIdle) {
    driver->connected = false;
    EXPECT_EQ(run(output->pulse(pulseOf(N, ms(100)), {})), failed(GuideOutputError::disconnected()));
    EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery}));
    EXPECT_FALSE(run(output->isConnected()));
    driver->connected = true;
    auto next = startPulse(N, ms(100));
    advance(ms(100));
    EXPECT_EQ(**next, completed(ms(100)));
}

// ---- Driver failures

TEST_F(SafeGuideOutputTest, AnActivationFailureReleasesThatLineAndReportsTheDriversText) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const Case cases[] = {
        // A hardware error carries its own detail: only that follows the colon.
        {tessarune::testing::hardwareError("simulated ST-4 failure"), "simulated ST-4 failure"},
        {std::make_exception_ptr(GuideOutputError::disconnected()), "The guide output is not connected."},
        {std::make_exception_ptr(CameraError::disconnected("USB reset")), "Camera disconnected (USB reset)."},
        {tessarune::testing::plainError("ASI_ERROR_TIMEOUT"), "ASI_ERROR_TIMEOUT"},
    };
    for (const Case& c : cases) {
        driver = std::make_shared<ScriptedLineDriver>();
        output = makeOutput(ms(1500));
        driver->failNext(Kind::activate, E, c.error);
        EXPECT_EQ(run(output->pulse(pulseOf(E, ms(200)), {})), hardwareFailure("could not activate line E: " + c.text));
        EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery, activate(E), release(E)}));
        EXPECT_EQ(run(output->activeDirection()), std::nullopt);
    }
    // The output is idle again.
    auto next = startPulse(E, ms(200));
    advance(ms(200));
    EXPECT_EQ(**next, completed(ms(200)));
}

TEST_F(SafeGuideOutputTest, AFailingEndOfPulseReleaseReleasesAllLines) {
    driver->failNext(Kind::release, W, tessarune::testing::hardwareError("ASI_ERROR_GENERAL_ERROR"));
    auto pulse = startPulse(W, ms(300));
    advance(ms(300));
    EXPECT_EQ(**pulse, hardwareFailure("could not release line W: ASI_ERROR_GENERAL_ERROR"));
    EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery, activate(W), release(W), release(W), release(N),
                                                  release(S), release(E)}));
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_EQ(generation(), 1u);
    advance(Duration::seconds(5));  // the watchdog is gone: nothing more happens
    EXPECT_EQ(driver->calls().size(), 7u);
}

TEST_F(SafeGuideOutputTest, AReportShowsEachLinesRelease) {
    driver->failNext(Kind::release, E, tessarune::testing::plainError("broken"));
    auto report = run(output->releaseAll());
    EXPECT_EQ(report, (ReleaseReport{{{N, true}, {S, true}, {E, false}, {W, true}}}));
    EXPECT_FALSE(report.allReleased());
    EXPECT_EQ(driver->calls(), (std::vector<Call>{release(N), release(S), release(E), release(W)}));
    EXPECT_TRUE(run(output->releaseAll()).allReleased());
    EXPECT_EQ(generation(), 2u);
}

// ---- Release of all lines during a pulse

TEST_F(SafeGuideOutputTest, ReleaseAllDuringTheSleepAbortsThePulseWithoutFurtherReleases) {
    auto pulse = startPulse(N, ms(1000));
    advance(ms(400));
    auto report = run(output->releaseAll());
    EXPECT_TRUE(report.allReleased());
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_EQ(run(output->activeDirection()), std::nullopt);
    EXPECT_FALSE(pulse->has_value()) << "the pulse ends when its own sleep ends";
    EXPECT_EQ(run(output->pulse(pulseOf(S, ms(100)), {})), busy)
        << "a release of all lines does not clear busy";
    advance(ms(600));
    EXPECT_EQ(**pulse, aborted);
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(N), release(S), release(E), release(W)}));
    EXPECT_EQ(generation(), 1u);
}

TEST_F(SafeGuideOutputTest, ReleaseAllDuringActivationReleasesThatLineOnceMore) {
    driver->holdNext(Kind::activate, S);
    auto pulse = startPulse(S, ms(800));
    poll();
    run(output->releaseAll());
    EXPECT_TRUE(driver->linesOn().empty());
    driver->holdNext(Kind::release, S);
    ScriptedLineDriver::finish(driver->pending().at(0));  // the line comes on after the release
    poll();
    EXPECT_EQ(driver->linesOn(), std::set{S});
    EXPECT_EQ(run(output->activeDirection()), std::nullopt) << "the line is never the pulse's active line";
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    EXPECT_EQ(**pulse, aborted);
    EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery, activate(S), release(S), release(N), release(E),
                                                  release(W), release(S)}));
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_EQ(clock->sleeperCount(), 0u) << "no watchdog was started";
}

TEST_F(SafeGuideOutputTest, AFailedExtraReleaseAfterAnInterruptedActivationReleasesAllLines) {
    driver->holdNext(Kind::activate, S);
    auto pulse = startPulse(S, ms(800));
    poll();
    run(output->releaseAll());
    driver->failNext(Kind::release, S, tessarune::testing::hardwareError("line stuck"));
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    // The line may still be on and no watchdog watches it: release everything and say so.
    EXPECT_EQ(**pulse, hardwareFailure("could not release line S: line stuck"));
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(S), release(N), release(E), release(W),
                                                                 release(S), release(S), release(N), release(E),
                                                                 release(W)}));
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_EQ(generation(), 2u);
}

// ---- Cancellation

TEST_F(SafeGuideOutputTest, CancellingThePulseReleasesItsLineAndAborts) {
    std::stop_source cancel;
    auto pulse = startPulse(E, ms(1000), cancel.get_token());
    advance(ms(300));
    cancel.request_stop();
    poll();
    EXPECT_EQ(**pulse, aborted);
    EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery, activate(E), release(E)}));
    EXPECT_EQ(generation(), 0u);
}

TEST_F(SafeGuideOutputTest, APulseCancelledBeforeActivationTouchesNoLine) {
    std::stop_source cancel;
    driver->holdNext(Kind::isConnected, std::nullopt);
    auto pulse = startPulse(E, ms(1000), cancel.get_token());
    poll();
    cancel.request_stop();
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    EXPECT_EQ(**pulse, aborted);
    EXPECT_EQ(driver->calls(), (std::vector<Call>{connectedQuery}));
}

TEST_F(SafeGuideOutputTest, AnEndedPulsesWatchdogNeverFiresIntoTheNextPulseOnTheSameLine) {
    std::stop_source cancel;
    auto first = startPulse(N, ms(1000), cancel.get_token());
    advance(ms(100));
    cancel.request_stop();
    poll();
    ASSERT_EQ(**first, aborted);
    // The first pulse's watchdog would have fired at 1.35 s, inside this pulse, on the same
    // line and in the same generation.
    auto second = startPulse(N, ms(1500));
    advance(ms(1500));
    EXPECT_EQ(**second, completed(ms(1500)));
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(N), release(N)}));
}

// ---- Watchdog

// Sleeps of one length overrun by a fixed amount, as a stalled pulse would.
class OverrunningTimeSource final : public TimeSource {
public:
    OverrunningTimeSource(std::shared_ptr<ManualTimeSource> clock, Duration stalledSpan, Duration overrun)
        : clock_(std::move(clock)), stalledSpan_(stalledSpan), overrun_(overrun) {}
    MonotonicTime now() const override { return clock_->now(); }
    asio::awaitable<bool> sleep(Duration span, std::stop_token token) override {
        co_return co_await clock_->sleep(span == stalledSpan_ ? span + overrun_ : span, std::move(token));
    }

private:
    std::shared_ptr<ManualTimeSource> clock_;
    Duration stalledSpan_, overrun_;
};

TEST_F(SafeGuideOutputTest, AnOverrunningSleepTripsTheWatchdog) {
    auto stalling = std::make_shared<OverrunningTimeSource>(clock, ms(1000), ms(2000));
    output = SafeGuideOutput::create(io.get_executor(), driver, stalling, ms(1500), ms(250));
    auto pulse = startPulse(W, ms(1000));
    advance(ms(1249));
    EXPECT_EQ(driver->callsOf(Kind::release).size(), 0u);
    advance(ms(1));
    // The watchdog released every line once, the pulse's first; the pulse is still asleep.
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(W), release(N), release(S), release(E)}));
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_FALSE(pulse->has_value());
    advance(ms(2000));
    EXPECT_EQ(**pulse, failed(GuideOutputError::watchdogFired(W)));
    EXPECT_EQ(driver->callsOf(Kind::release).size(), 4u);
    EXPECT_EQ(generation(), 1u);
}

TEST_F(SafeGuideOutputTest, AStuckEndOfPulseReleaseTripsTheWatchdog) {
    driver->holdNext(Kind::release, N);
    auto pulse = startPulse(N, ms(1000));
    advance(ms(1000));
    ASSERT_EQ(driver->pending().size(), 1u);
    advance(ms(250));
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(N), release(N), release(S), release(E),
                                                                 release(W)}));
    EXPECT_TRUE(driver->linesOn().empty());
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    // Reported at the deadline, while its off call had not returned.
    EXPECT_EQ(**pulse, failed(GuideOutputError::watchdogFired(N, {N})));
    // The call given up on returned at last: all lines are released once more.
    EXPECT_EQ(generation(), 2u);
    EXPECT_EQ(driver->callsOf(Kind::release).size(), 9u);
}

TEST_F(SafeGuideOutputTest, TheLineThatMayBeOnIsReleasedFirst) {
    // A pulse holds east: east goes off before the others are even asked.
    auto pulse = startPulse(E, ms(1000));
    advance(ms(300));
    EXPECT_TRUE(run(output->releaseAll()).allReleased());
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(E), release(N), release(S), release(W)}));
    advance(ms(700));
    EXPECT_EQ(**pulse, aborted);

    // A line whose release failed (at the end of its pulse and again in the release of all lines
    // that follows) comes first in the next release.
    driver->failNext(Kind::release, S, tessarune::testing::plainError("no answer"));
    driver->failNext(Kind::release, S, tessarune::testing::plainError("no answer"));
    auto second = startPulse(S, ms(200));
    advance(ms(200));
    ASSERT_TRUE((*second)->is<PulseOutcome::Failed>());
    const std::size_t mark = driver->callsOf(Kind::release).size();
    EXPECT_TRUE(run(output->releaseAll()).allReleased());
    const auto releases = driver->callsOf(Kind::release);
    EXPECT_EQ(std::vector<Call>(releases.begin() + static_cast<std::ptrdiff_t>(mark), releases.end()),
              (std::vector<Call>{release(S), release(N), release(E), release(W)}));
}

TEST_F(SafeGuideOutputTest, AReleaseArrivingWhileOneRunsWaitsForItAndAddsNoSecondRound) {
    driver->script = [](const Call& call) {
        return ScriptedLineDriver::Reply{nullptr, call.kind == Kind::release};
    };
    auto pulse = startPulse(E, ms(1000), {});
    advance(ms(300));
    auto first = start(output->releaseAll());
    poll();
    auto second = start(output->releaseAll());  // as a camera's close would, while the first hangs
    poll();
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(E)}));
    // The first round goes on line by line; the second adds no call of its own.
    for (int i = 0; i < 4; ++i) {
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
    }
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(E), release(N), release(S), release(W)}));
    ASSERT_TRUE(first->has_value() && second->has_value());
    EXPECT_TRUE((*first)->allReleased());
    EXPECT_TRUE((*second)->allReleased());
    EXPECT_EQ(generation(), 2u) << "each release still starts a generation of its own";
    advance(ms(700));
    EXPECT_EQ(**pulse, aborted);
}

TEST_F(SafeGuideOutputTest, AReleaseThatWaitedRetriesOnlyTheLinesThatMayStillBeOn) {
    driver->holdNext(Kind::release, N);
    auto pulse = startPulse(W, ms(1000));
    advance(ms(100));
    auto first = start(output->releaseAll());  // W fails, N hangs
    driver->failNext(Kind::release, W, tessarune::testing::plainError("no answer"));
    poll();
    auto second = start(output->releaseAll());
    poll();
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    EXPECT_EQ((*first)->results, (std::map<GuideDirection, bool>{{N, true}, {S, true}, {E, true}, {W, false}}));
    EXPECT_TRUE((*second)->allReleased());
    EXPECT_EQ(driver->callsOf(Kind::release),
              (std::vector<Call>{release(W), release(N), release(S), release(E), release(W)}));
    advance(ms(900));
    EXPECT_EQ(**pulse, aborted);
}

// ---- Driver calls that take long or hang

TEST_F(SafeGuideOutputTest, TheMeasuredLengthIsTheTimeTheLineWasOn) {
    struct Case {
        const char* name;
        Duration onCall, offCall;
        PulseOutcome outcome;
    };
    const Duration r = ms(500);  // the watchdog's deadline is 750 ms after the line came on
    for (const Case& c : {Case{"slow on call", ms(300), ms(0), completed(r)},
                          Case{"slow off call", ms(0), ms(200), completed(ms(700))},
                          Case{"on call just within the deadline", ms(749), ms(0), completed(r)},
                          Case{"on call unanswered at the deadline", ms(750), ms(0), noAnswerOn(E)},
                          Case{"on call long past the deadline", ms(5400), ms(0), noAnswerOn(E)}}) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<ScriptedLineDriver>();
        output = makeOutput(ms(1500));
        driver->holdNext(Kind::activate, E);
        if (c.offCall > ms(0)) driver->holdNext(Kind::release, E);
        auto pulse = startPulse(E, r);
        advance(c.onCall);
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
        advance(r);
        if (c.offCall > ms(0)) {
            advance(c.offCall);
            ScriptedLineDriver::finish(driver->pending().at(0));
            poll();
        }
        ASSERT_TRUE(pulse->has_value());
        EXPECT_EQ(**pulse, c.outcome);
        EXPECT_TRUE(driver->linesOn().empty());
        EXPECT_EQ(driver->callsOf(Kind::release).front(), release(E)) << "the late line goes off first";
    }
}

TEST_F(SafeGuideOutputTest, AnOffCallStillHangingAtTheDeadlineFailsThePulseThenAndReportsTheLineAsMaybeOn) {
    // As on a camera's serial queue: once the off call hangs, every later call waits behind it.
    driver->script = [](const Call& call) { return ScriptedLineDriver::Reply{nullptr, call.kind == Kind::release}; };
    auto pulse = startPulse(N, ms(1000));
    advance(ms(1000));
    ASSERT_EQ(driver->pending().size(), 1u);
    EXPECT_EQ(output->unreleasedLines(), std::set{N});
    advance(ms(249));
    EXPECT_FALSE(pulse->has_value());
    advance(ms(1));
    // At the deadline, without the call having returned.
    ASSERT_TRUE(pulse->has_value());
    EXPECT_EQ(**pulse, failed(GuideOutputError::watchdogFired(N, {N})));
    auto report = start(output->releaseAll());  // the session's own release after the failure
    poll();
    ASSERT_TRUE(report->has_value()) << "a release does not wait behind a hanging off call";
    EXPECT_EQ((*report)->results, (std::map<GuideDirection, bool>{{N, false}, {S, true}, {E, true}, {W, true}}));
    EXPECT_EQ(output->unreleasedLines(), std::set{N});

    // The call returns at last; the queued releases follow and the line is known off.
    while (!driver->pending().empty()) {
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
    }
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_TRUE(output->unreleasedLines().empty());
    EXPECT_EQ(run(output->activeDirection()), std::nullopt);
    // The output is idle again.
    driver->script = nullptr;
    auto next = startPulse(S, ms(100));
    advance(ms(100));
    ASSERT_TRUE((*next)->is<PulseOutcome::Completed>());
    EXPECT_NEAR((*next)->as<PulseOutcome::Completed>()->actual.secondsValue(), 0.1, 1e-9);  // clock readings are doubles
}

TEST_F(SafeGuideOutputTest, AHangingOffCallThatFailsAtLastReleasesAllLinesAgain) {
    driver->holdNext(Kind::release, N);
    auto pulse = startPulse(N, ms(1000));
    advance(ms(1250));
    EXPECT_EQ(**pulse, failed(GuideOutputError::watchdogFired(N, {N})));
    ScriptedLineDriver::finish(driver->pending().at(0), tessarune::testing::plainError("timeout"));
    poll();
    EXPECT_EQ(driver->callsOf(Kind::release).size(), 9u);
    EXPECT_EQ(generation(), 2u) << "one from the watchdog, one from the failed release";
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_TRUE(output->unreleasedLines().empty());
}

TEST_F(SafeGuideOutputTest, AReleaseDuringAHangingOffCallLeavesTheWatchdogToFailThePulseAtTheDeadline) {
    // As on a camera's serial queue: once the off call hangs, every later call waits behind it. A
    // release of all lines (a stop) comes between the off call and the deadline.
    driver->script = [](const Call& call) { return ScriptedLineDriver::Reply{nullptr, call.kind == Kind::release}; };
    auto pulse = startPulse(N, ms(1000));
    advance(ms(1000));
    ASSERT_EQ(driver->pending().size(), 1u);
    advance(ms(100));
    auto stop = start(output->releaseAll());
    poll();
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(N)}))
        << "the release takes the off call's answer instead of asking again";
    advance(ms(149));
    EXPECT_FALSE(pulse->has_value());
    EXPECT_FALSE(stop->has_value());
    advance(ms(1));

    // At the deadline the off call has not returned: the pulse fails, the stop's release reports
    // north as not released, and the lines are released once more behind the hung call.
    ASSERT_TRUE(pulse->has_value());
    ASSERT_TRUE((*pulse)->is<PulseOutcome::Failed>());
    EXPECT_EQ(description((*pulse)->as<PulseOutcome::Failed>()->error),
              "ST-4 line N stayed active too long; ST-4 line N may still be active.");
    ASSERT_TRUE(stop->has_value());
    EXPECT_EQ((*stop)->results, (std::map<GuideDirection, bool>{{N, false}, {S, true}, {E, true}, {W, true}}));
    EXPECT_EQ(output->unreleasedLines(), std::set{N});

    while (!driver->pending().empty()) {
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
    }
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_TRUE(output->unreleasedLines().empty());
    driver->script = nullptr;
    auto next = startPulse(S, ms(100));
    advance(ms(100));
    EXPECT_TRUE((*next)->is<PulseOutcome::Completed>()) << "the output is idle again";
}

TEST_F(SafeGuideOutputTest, AReleaseTakesThePulsesOwnOffCallAndTellsWhatReturnedCallsConfirmed) {
    // Every release takes a while, one after the other; the release comes right after the off call.
    driver->script = [](const Call& call) { return ScriptedLineDriver::Reply{nullptr, call.kind == Kind::release}; };
    auto pulse = startPulse(E, ms(500));
    advance(ms(500));
    auto report = start(output->releaseAll());
    poll();
    const auto confirmed = [&](std::map<GuideDirection, bool> expected) {
        EXPECT_EQ(output->releaseProgress().results, expected);
    };
    confirmed({{N, false}, {S, false}, {E, false}, {W, false}});
    std::vector<std::map<GuideDirection, bool>> progress;
    while (!driver->pending().empty()) {
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
        progress.push_back(output->releaseProgress().results);
    }
    // East, the line that was on, is asked once; then the others.
    EXPECT_EQ(driver->callsOf(Kind::release), (std::vector<Call>{release(E), release(N), release(S), release(W)}));
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[0], (std::map<GuideDirection, bool>{{N, false}, {S, false}, {E, true}, {W, false}}));
    EXPECT_EQ(progress[2], (std::map<GuideDirection, bool>{{N, true}, {S, true}, {E, true}, {W, false}}));
    ASSERT_TRUE(report->has_value());
    EXPECT_TRUE((*report)->allReleased());
    EXPECT_EQ(**pulse, aborted);
    // A line switched on again is no longer confirmed off.
    driver->script = nullptr;
    auto next = startPulse(S, ms(100));
    poll();
    EXPECT_EQ(output->releaseProgress().results.at(S), false);
    advance(ms(100));
}

TEST_F(SafeGuideOutputTest, AReleaseBeforeThePulsesLineOnCallEndsThePulseWithTheLineOff) {
    struct Case {
        const char* name;
        Kind held;  // the call the pulse waits for when the release comes
        std::optional<GuideDirection> line;
    };
    for (const Case& c : {Case{"while asking whether the port is there", Kind::isConnected, std::nullopt},
                          Case{"while another line that may be on is released", Kind::release, N}}) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<ScriptedLineDriver>();
        output = makeOutput(ms(1500));
        if (c.line) {
            // North may still be on: its release of all lines failed.
            auto first = startPulse(N, ms(300));
            advance(ms(100));
            driver->failNext(Kind::release, N, tessarune::testing::plainError("no answer"));
            run(output->releaseAll());
            advance(ms(200));
            ASSERT_EQ(**first, aborted);
        }
        driver->holdNext(c.held, c.line);
        auto pulse = startPulse(E, ms(300));
        poll();
        ASSERT_EQ(driver->pending().size(), 1u);
        auto report = start(output->releaseAll());
        poll();
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
        ASSERT_TRUE(pulse->has_value());
        EXPECT_EQ(**pulse, aborted);
        EXPECT_EQ(driver->callsOf(Kind::activate).size(), c.line ? 1u : 0u) << "east never came on";
        EXPECT_TRUE(driver->linesOn().empty());
        EXPECT_TRUE(report->has_value());
    }
}

TEST_F(SafeGuideOutputTest, NoLineComesOnWhileAReleaseRunsOrWaitsItsTurn) {
    // A release (as a connection's) hangs on its first line; a second waits behind it.
    driver->holdNext(Kind::release, N);
    auto first = start(output->releaseAll());
    poll();
    auto pulse = startPulse(E, ms(200));
    poll();
    auto second = start(output->releaseAll());  // arrived after the pulse began: the pulse is off
    poll();
    auto third = startPulse(S, ms(200));
    poll();
    EXPECT_EQ(**third, busy);
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    EXPECT_EQ(**pulse, aborted);
    EXPECT_TRUE(driver->callsOf(Kind::activate).empty());
    EXPECT_TRUE(first->has_value() && second->has_value());

    // A pulse that began after the release came waits for it, then goes ahead.
    driver->holdNext(Kind::release, N);
    auto fourth = start(output->releaseAll());
    poll();
    auto fifth = startPulse(W, ms(200));
    poll();
    EXPECT_TRUE(driver->callsOf(Kind::activate).empty()) << "no line comes on inside the release";
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    ASSERT_TRUE(fourth->has_value());
    EXPECT_TRUE((*fourth)->allReleased());
    EXPECT_EQ(driver->callsOf(Kind::activate), (std::vector<Call>{activate(W)}));
    advance(ms(200));
    EXPECT_TRUE((*fifth)->is<PulseOutcome::Completed>());
    EXPECT_TRUE(driver->linesOn().empty());
}

TEST_F(SafeGuideOutputTest, AnOnCallUnansweredAtTheDeadlineFailsThePulseThenAndTheLineGoesOffOnceItReturns) {
    driver->holdNext(Kind::activate, E);
    auto pulse = startPulse(E, ms(500));  // the deadline is 750 ms after the call began
    advance(ms(749));
    EXPECT_FALSE(pulse->has_value());
    advance(ms(1));
    ASSERT_TRUE(pulse->has_value()) << "a hung line-on call fails the pulse at its deadline";
    ASSERT_TRUE((*pulse)->is<PulseOutcome::Failed>());
    EXPECT_EQ(description((*pulse)->as<PulseOutcome::Failed>()->error),
              "Guide output error: the guide port did not answer when switching ST-4 line E on; ST-4 line E may "
              "still be active. Check the ST-4 cable and camera USB connection.");
    EXPECT_EQ(output->unreleasedLines(), std::set{E});
    auto report = run(output->releaseAll());
    EXPECT_FALSE(report.results.at(E)) << "a release cannot show the line off while it may still come on";

    // While the call hangs no other line comes on.
    auto refused = run(output->pulse(pulseOf(N, ms(100)), {}));
    ASSERT_TRUE(refused.is<PulseOutcome::Failed>());
    EXPECT_EQ(refused, hardwareFailure("the guide port did not answer when switching ST-4 line E on"));
    EXPECT_EQ(driver->callsOf(Kind::activate).size(), 1u);

    // The call returns at last and the line comes on: it goes off at once.
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_TRUE(output->unreleasedLines().empty());
    auto next = startPulse(N, ms(100));
    advance(ms(100));
    EXPECT_TRUE((*next)->is<PulseOutcome::Completed>());
    EXPECT_EQ(driver->maxSimultaneous(), 1u);
}

TEST_F(SafeGuideOutputTest, ACallGivenUpOnByASerialDriverFailsThePulseAtItsDeadlineAndTheLateReleaseIsReported) {
    // As a camera's serial queue runs them: a call starts only once the one before has returned,
    // so a hung call keeps every release waiting behind it.
    struct Case {
        const char* name;
        Kind held;
        PulseOutcome outcome;
        std::vector<Call> releases;  // once the held call has returned, in the order the driver ran them
    };
    const auto check = [&](const Case& c) {
        driver = std::make_shared<ScriptedLineDriver>();
        driver->serial = true;
        output = makeOutput(ms(1500));
        std::vector<ReleaseReport> late;
        output->observeLateReleases([&late](ReleaseReport report) { late.push_back(std::move(report)); });
        driver->holdNext(c.held, E);
        auto pulse = startPulse(E, ms(500));  // the deadline is 750 ms after the line-on call began
        advance(ms(749));
        EXPECT_FALSE(pulse->has_value());
        advance(ms(1));
        ASSERT_TRUE(pulse->has_value()) << "the pulse waits for no release queued behind the call";
        EXPECT_EQ(**pulse, c.outcome);
        EXPECT_EQ(output->unreleasedLines(), std::set{E});
        // While the call hangs, a pulse is refused at once, without queueing behind the call.
        if (c.held == Kind::activate) {
            EXPECT_EQ(run(output->pulse(pulseOf(N, ms(100)), {})),
                      hardwareFailure("the guide port did not answer when switching ST-4 line E on"));
        }
        EXPECT_TRUE(late.empty());

        // The call returns: the releases queued behind it run, then the late release, whose report
        // reaches the observer.
        const std::size_t before = driver->callsOf(Kind::release).size();
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
        const auto releases = driver->callsOf(Kind::release);
        EXPECT_EQ(std::vector<Call>(releases.begin() + static_cast<std::ptrdiff_t>(before), releases.end()),
                  c.releases);
        EXPECT_TRUE(driver->linesOn().empty());
        EXPECT_TRUE(output->unreleasedLines().empty());
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].results, (std::map<GuideDirection, bool>{{N, true}, {S, true}, {E, true}, {W, true}}));
        EXPECT_EQ(driver->maxSimultaneous(), 1u);

        auto next = startPulse(N, ms(100));
        advance(ms(100));
        EXPECT_TRUE((*next)->is<PulseOutcome::Completed>()) << "the output is idle again";
    };
    for (const Case& c : {Case{"line-on call", Kind::activate, noAnswerOn(E),
                               // The release begun at the deadline, then the late one: east may have
                               // come on after the first.
                               {release(E), release(N), release(S), release(W), release(E)}},
                          Case{"line-off call", Kind::release, failed(GuideOutputError::watchdogFired(E, {E})),
                               // The watchdog's release (the pulse's own off call ran before it); east
                               // is known off by then, so the late release calls nothing.
                               {release(E), release(N), release(S), release(W)}}}) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

TEST_F(SafeGuideOutputTest, EveryWaitOfAPulseForAReleaseEndsWithinTheBound) {
    // Each case brings a pulse to a wait for a release whose line-off call then hangs; the pulse
    // fails once the wait has lasted 2 s, naming the lines that may still be on, and the release
    // runs on to its end.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<std::optional<PulseOutcome>>()> startWaiting;
        PulseOutcome outcome;
    };
    const Case cases[] = {
        {"the line-on call fails, then the release of its line hangs",
         [&] {
             driver->failNext(Kind::activate, E, tessarune::testing::plainError("relay stuck"));
             driver->holdNext(Kind::release, E);
             auto pulse = startPulse(E, ms(500));
             poll();
             return pulse;
         },
         hardwareFailure("could not activate line E: relay stuck; ST-4 line E may still be active")},
        {"the line-off call fails, then the release of all lines hangs on that line",
         [&] {
             driver->failNext(Kind::release, E, tessarune::testing::plainError("no answer"));
             driver->holdNext(Kind::release, E);
             auto pulse = startPulse(E, ms(500));
             advance(ms(500));
             return pulse;
         },
         hardwareFailure("could not release line E: no answer; ST-4 line E may still be active")},
        {"a release of all lines comes during the line-on call, then the line's own release hangs",
         [&] {
             driver->holdNext(Kind::activate, E);
             auto pulse = startPulse(E, ms(500));
             poll();
             run(output->releaseAll());
             driver->holdNext(Kind::release, E);
             ScriptedLineDriver::finish(driver->pending().at(0));
             poll();
             return pulse;
         },
         hardwareFailure("could not release line E: the guide port did not answer; ST-4 line E may still be active")},
        {"a release of all lines that the pulse waits for hangs",
         [&] {
             driver->holdNext(Kind::release, N);
             start(output->releaseAll());
             poll();
             auto pulse = startPulse(E, ms(500));
             poll();
             return pulse;
         },
         hardwareFailure("could not release line N: the guide port did not answer")},
        {"another line that may be on does not answer its release",
         [&] {
             auto first = startPulse(N, ms(300));
             advance(ms(100));
             driver->failNext(Kind::release, N, tessarune::testing::plainError("no answer"));
             run(output->releaseAll());
             advance(ms(200));
             EXPECT_EQ(**first, aborted);
             driver->holdNext(Kind::release, N);
             auto pulse = startPulse(E, ms(500));
             poll();
             return pulse;
         },
         hardwareFailure("could not release line N: the guide port did not answer; ST-4 line N may still be active")},
    };
    const auto check = [&](const Case& c) {
        driver = std::make_shared<ScriptedLineDriver>();
        output = makeOutput(ms(1500));
        auto pulse = c.startWaiting();
        ASSERT_EQ(driver->pending().size(), 1u);
        advance(ms(1999));
        EXPECT_FALSE(pulse->has_value());
        advance(ms(1));
        ASSERT_TRUE(pulse->has_value()) << "the wait outlived its bound";
        EXPECT_EQ(**pulse, c.outcome);
        ASSERT_EQ(driver->pending().size(), 1u) << "the call has not returned";

        // The release ends at last; the output is idle again.
        ScriptedLineDriver::finish(driver->pending().at(0));
        poll();
        EXPECT_TRUE(driver->linesOn().empty());
        EXPECT_TRUE(output->unreleasedLines().empty());
        auto next = startPulse(W, ms(100));
        advance(ms(100));
        EXPECT_TRUE((*next)->is<PulseOutcome::Completed>());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

TEST_F(SafeGuideOutputTest, NoLineOnCallStartsInsideAReleaseOfAllLines) {
    // A release of all lines arrives at each point of the pulse's way from its last wait (the port's
    // answer) to its line-on call: either it comes first and the pulse switches nothing on, or it
    // finds the call already started and switches the line off after it.
    bool handlersLeft = true;
    for (int handlers = 0; handlersLeft; ++handlers) {
        SCOPED_TRACE(handlers);
        driver = std::make_shared<ScriptedLineDriver>();
        output = makeOutput(ms(1500));
        driver->holdNext(Kind::isConnected, std::nullopt);
        auto pulse = startPulse(E, ms(200));
        poll();
        ScriptedLineDriver::finish(driver->pending().at(0));
        for (int i = 0; i < handlers && handlersLeft; ++i) handlersLeft = io.poll_one() > 0;
        auto report = start(output->releaseAll());
        poll();
        advance(ms(200));
        ASSERT_TRUE(pulse->has_value() && report->has_value());
        EXPECT_EQ(**pulse, aborted);

        const auto& calls = driver->calls();
        const auto on = std::find(calls.begin(), calls.end(), activate(E));
        const auto firstRelease =
            std::find_if(calls.begin(), calls.end(), [](const Call& call) { return call.kind == Kind::release; });
        EXPECT_TRUE(on == calls.end() || on < firstRelease) << "the line-on call started inside the release";
        EXPECT_TRUE(driver->linesOn().empty());
    }
}

// ---- Lines whose release failed

TEST_F(SafeGuideOutputTest, ALineThatMayStillBeOnIsReleasedBeforeAnotherComesOn) {
    // A release of all lines during the pulse fails for its line: that line stays on.
    auto first = startPulse(N, ms(500));
    advance(ms(100));
    driver->failNext(Kind::release, N, tessarune::testing::plainError("no answer"));
    EXPECT_FALSE(run(output->releaseAll()).allReleased());
    advance(ms(400));
    EXPECT_EQ(**first, aborted);
    EXPECT_EQ(driver->linesOn(), std::set{N});

    // While it cannot be released, no other line comes on.
    driver->failNext(Kind::release, N, tessarune::testing::plainError("still no answer"));
    EXPECT_EQ(run(output->pulse(pulseOf(E, ms(200)), {})), hardwareFailure("could not release line N: still no answer"));
    EXPECT_TRUE(driver->callsOf(Kind::activate).size() == 1u);

    // Once it is released, the pulse goes ahead.
    auto third = startPulse(E, ms(200));
    advance(ms(200));
    ASSERT_TRUE((*third)->is<PulseOutcome::Completed>());
    EXPECT_NEAR((*third)->as<PulseOutcome::Completed>()->actual.secondsValue(), 0.2, 1e-9);
    EXPECT_EQ(driver->maxSimultaneous(), 1u);
    EXPECT_TRUE(driver->linesOn().empty());
}

TEST_F(SafeGuideOutputTest, ALineStillBeingReleasedKeepsAnotherLineOffUntilTheReleaseEnds) {
    // A release of all lines hangs on the pulse's line; the pulse ends aborted meanwhile.
    auto first = startPulse(N, ms(500));
    advance(ms(100));
    driver->holdNext(Kind::release, N);
    auto report = start(output->releaseAll());
    advance(ms(400));
    EXPECT_EQ(**first, aborted);
    EXPECT_EQ(driver->linesOn(), std::set{N});

    // The next pulse, on another line, waits for that release to end before west comes on.
    auto second = startPulse(W, ms(200));
    poll();
    EXPECT_EQ(driver->callsOf(Kind::activate).size(), 1u) << "west must wait while north may be on";
    ScriptedLineDriver::finish(driver->pending().at(0));  // the hung release ends at last
    poll();
    EXPECT_TRUE((*report)->allReleased());
    EXPECT_TRUE(driver->linesOn() == std::set{W});
    advance(ms(200));
    ASSERT_TRUE((*second)->is<PulseOutcome::Completed>());
    EXPECT_NEAR((*second)->as<PulseOutcome::Completed>()->actual.secondsValue(), 0.2, 1e-9);  // clock readings are doubles
    EXPECT_EQ(driver->maxSimultaneous(), 1u);
    EXPECT_TRUE(driver->linesOn().empty());
}

TEST_F(SafeGuideOutputTest, APulseCancelledWhileAnotherLineIsReleasedSwitchesNothingOn) {
    // North may still be on after a failed release of all lines.
    auto first = startPulse(N, ms(500));
    advance(ms(100));
    driver->failNext(Kind::release, N, tessarune::testing::plainError("no answer"));
    run(output->releaseAll());
    advance(ms(400));
    EXPECT_EQ(**first, aborted);

    // The next pulse waits for north's release and is cancelled meanwhile.
    std::stop_source cancel;
    driver->holdNext(Kind::release, N);
    auto second = startPulse(W, ms(200), cancel.get_token());
    poll();
    cancel.request_stop();
    ScriptedLineDriver::finish(driver->pending().at(0));
    poll();
    EXPECT_EQ(**second, aborted);
    EXPECT_EQ(driver->callsOf(Kind::activate).size(), 1u) << "west never came on";
    EXPECT_TRUE(driver->linesOn().empty());
    EXPECT_EQ(run(output->activeDirection()), std::nullopt);
    EXPECT_EQ(run(output->setMaxPulse(ms(1000))), std::nullopt) << "the output is idle again";
}

// ---- Executors

TEST_F(SafeGuideOutputTest, CallersResumeOnTheirOwnExecutor) {
    auto callerStrand = asio::make_strand(io.get_executor());
    auto resumedOnCaller = std::make_shared<int>(0);
    asio::co_spawn(
        callerStrand,
        [out = output, callerStrand, resumedOnCaller]() -> asio::awaitable<void> {
            co_await out->pulse(pulseOf(N, ms(100)), {});
            if (callerStrand.running_in_this_thread()) ++*resumedOnCaller;
            co_await out->releaseAll();
            if (callerStrand.running_in_this_thread()) ++*resumedOnCaller;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    advance(ms(100));
    EXPECT_EQ(*resumedOnCaller, 2);
}

}  // namespace
