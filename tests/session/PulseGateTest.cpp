/*
 * Tests how SessionEngine admits guide pulses and handles their results, and how a calibration run
 * ends. The gate tests place an engine straight into a chosen state with gateEngineIn. They call
 * issuePulse through SessionEngineTestAccess, then check the effects, the pulse identifiers,
 * lastPulseEnd and the user messages. The result tests feed pulseFinished inputs to handle() and
 * check the log effects, the queue, the recent-pulse history, the drift correction and the faults.
 * The last section drives a MountScript session into calibrating, then checks the effects when the
 * run ends by cancellation or by frames that stop.
 */
#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;
using D = GuideDirection;

// Sets the state directly, with no transitions. The guide output is marked connected, so only the
// state, the origin and the length decide a pulse; the no-port case turns it off afterwards.
SessionEngine gateEngineIn(const AppState& state, GuidingConfiguration configuration = guidingConfiguration()) {
    SessionEngine engine{std::move(configuration)};
    Access::state(engine) = state;
    Access::camera(engine) = simulatedCamera();
    Access::guideOutputConnected(engine) = true;
    Access::cameraSettings(engine) = defaultSettings();
    return engine;
}

// Builds the single warning a rejected pulse should log; for example "Guiding" gives "Guide
// command rejected in state Guiding.". It has no state change and no fault.
EngineEffect rejectedIn(const std::string& stateTitle) {
    return logged(SessionEvent::warning("pulseRejected", "Guide command rejected in state " + stateTitle + ".",
                                        std::nullopt));
}

// The table's rule: calibration pulses only in calibrating, guiding and coasting pulses only in
// guiding, and manual tests in detecting, connected and stopped but not in calibrating, guiding or
// error.
TEST(PulseGate, OriginsAreAllowedOnlyInTheirStates) {
    struct Case {
        AppState state;
        PulseOrigin origin;
        bool allowed;
    };
    const std::vector<Case> cases{
        {S::calibrating(), PulseOrigin::calibration, true},  {S::guiding(), PulseOrigin::calibration, false},
        {S::guiding(), PulseOrigin::guiding, true},          {S::guiding(), PulseOrigin::coasting, true},
        {S::ready(), PulseOrigin::guiding, false},           {S::detecting(), PulseOrigin::manualTest, true},
        {S::connected(), PulseOrigin::manualTest, true},     {S::stopped(StopReason::user()), PulseOrigin::manualTest, true},
        {S::calibrating(), PulseOrigin::manualTest, false},  {S::guiding(), PulseOrigin::manualTest, false},
        {S::error(AppError::cameraFailure("x")), PulseOrigin::manualTest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(title(c.state)) + " " + std::string(rawValue(c.origin)));
        SessionEngine engine = gateEngineIn(c.state);
        EngineEffects effects;
        // Each case issues the same 200 ms east pulse at 5 s, so only the state and the origin
        // differ.
        SessionEngineTestAccess::issuePulse(engine, D::east, Duration::milliseconds(200), c.origin, at(5), effects);
        if (c.allowed) {
            EXPECT_EQ(effects, issuing(issued(1, D::east, Duration::milliseconds(200), c.origin)));
            // An accepted pulse takes identifier 1, so the next one is 2.
            EXPECT_EQ(engine.nextPulseID(), 2u);
            // The planned end is the issue time plus the length: 5 + 0.2 = 5.2 s.
            EXPECT_EQ(engine.lastPulseEnd(), MonotonicTime{5.2});
        } else {
            EXPECT_EQ(effects, EngineEffects{rejectedIn(std::string(title(c.state)))});
            EXPECT_FALSE(engine.pulseInFlight().has_value());
            // A rejection uses up no identifier.
            EXPECT_EQ(engine.nextPulseID(), 1u);
        }
        // Neither an accepted nor a rejected pulse posts a user message; a rejection only logs.
        EXPECT_TRUE(engine.messages().empty());
    }
}

TEST(PulseGate, OnePulseAtATimeAndNoneWithoutAGuideOutput) {
    SessionEngine engine = gateEngineIn(S::guiding());
    EngineEffects effects;
    // This first pulse runs from 1 s to 1.2 s, so it is still in flight at 1.1 s.
    SessionEngineTestAccess::issuePulse(engine, D::north, Duration::milliseconds(200), PulseOrigin::guiding, at(1), effects);
    // The queue is seeded so the test can show that the rejection below leaves it alone.
    Access::queuedPulses(engine) = {{D::east, Duration::milliseconds(30)}};
    effects.clear();
    // A second pulse while one is in flight gets the same warning as a pulse in the wrong state.
    SessionEngineTestAccess::issuePulse(engine, D::south, Duration::milliseconds(200), PulseOrigin::guiding, at(1.1), effects);
    EXPECT_EQ(effects, EngineEffects{rejectedIn("Guiding")});
    EXPECT_EQ(engine.pulseInFlight()->id(), 1u);
    EXPECT_EQ(engine.queuedPulses().size(), 1u);

    // In the table, detecting with a manual test is allowed, so this rejection can only come from
    // the missing guide output.
    SessionEngine noPort = gateEngineIn(S::detecting());
    Access::guideOutputConnected(noPort) = false;
    effects.clear();
    SessionEngineTestAccess::issuePulse(noPort, D::north, Duration::milliseconds(200), PulseOrigin::manualTest, at(1), effects);
    EXPECT_EQ(effects, EngineEffects{rejectedIn("Detecting")});
}

// A bad length faults the engine into error instead of logging a rejection. The "1501" label
// assumes the configured limit is 1500 ms.
TEST(PulseGate, LengthsOutsideTheLimitFaultTheEngine) {
    const Duration limit = guidingConfiguration().maxPulseDuration;
    struct Case {
        Duration length;
        std::string ms;
    };
    for (const Case& c : {Case{Duration{}, "0"}, Case{Duration::milliseconds(-20), "-20"},
                          Case{limit + Duration::milliseconds(1), "1501"}}) {
        SCOPED_TRACE(c.ms);
        SessionEngine engine = gateEngineIn(S::guiding());
        EngineEffects effects;
        SessionEngineTestAccess::issuePulse(engine, D::west, c.length, PulseOrigin::guiding, at(2), effects);
        // The expected error text is built from the case's millisecond label, so each label must
        // match its length.
        const AppError error = AppError::internalInvariant("pulse of " + c.ms + " ms violates the configured limit");
        EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::stateChanged(S::guiding(), S::error(error),
                                                                            "internalInvariant")),
                                          EngineEffect::releaseAll("error")}));
        // The message identifier is copied from the actual message because it is not under test.
        // The message is error level, with time 2.
        EXPECT_EQ(engine.messages().back(), message(engine.messages().back().id, Level::error, message(error), 2));
        EXPECT_FALSE(engine.pulseInFlight().has_value());
        EXPECT_EQ(engine.nextPulseID(), 1u);
    }
    // A pulse of exactly the limit is accepted, so the bound is inclusive.
    SessionEngine engine = gateEngineIn(S::guiding());
    EngineEffects effects;
    SessionEngineTestAccess::issuePulse(engine, D::west, limit, PulseOrigin::guiding, at(2), effects);
    EXPECT_EQ(effects, issuing(issued(1, D::west, limit, PulseOrigin::guiding)));
}

TEST(PulseResult, LateResultsOnlyLogAndQueuedPulsesFollowCompletedOnes) {
    SessionEngine engine = gateEngineIn(S::guiding());
    // A valid calibration is stored so that a completed guiding pulse can move the drift
    // estimator's correction.
    Access::calibration(engine) = validCalibration();
    EngineEffects effects;
    SessionEngineTestAccess::issuePulse(engine, D::north, Duration::milliseconds(200), PulseOrigin::guiding, at(1), effects);
    Access::queuedPulses(engine) = {{D::east, Duration::milliseconds(40)}, {D::west, Duration::milliseconds(60)}};

    // A result for another identifier only adds its log event.
    const GuidePulse stray = issued(7, D::south, Duration::milliseconds(100), PulseOrigin::guiding);
    // Identifier 7 does not match the pulse in flight (identifier 1), so the result only logs: no
    // record is added and the pulse stays in flight.
    effects = engine.handle(EngineInput::pulseFinished(stray, PulseOutcome::completed(Duration::milliseconds(100))),
                            at(1.1));
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::guidePulse(stray, Duration::milliseconds(100),
                                                                      PulseOutcome::completed(Duration::milliseconds(100))))}));
    EXPECT_TRUE(engine.recentPulses().empty());

    const GuidePulse first = *engine.pulseInFlight();
    const auto done = PulseOutcome::completed(Duration::milliseconds(200));
    // Completing the pulse at 1.2 s logs it, records it and issues the head of the queue. The
    // queue is first in, first out, so east goes before west, with identifier 2.
    effects = engine.handle(EngineInput::pulseFinished(first, done), at(1.2));
    const GuidePulse second = issued(2, D::east, Duration::milliseconds(40), PulseOrigin::guiding);
    EXPECT_EQ(effects, concat({{logged(SessionEvent::guidePulse(first, Duration::milliseconds(200), done))},
                               issuing(second)}));
    EXPECT_EQ(engine.queuedPulses(), (std::vector<PlannedPulse>{{D::west, Duration::milliseconds(60)}}));
    // The record's time is when the result arrived (1.2 s), not when the pulse was issued (1 s).
    EXPECT_EQ(engine.recentPulses(), (std::vector<PulseRecord>{{MonotonicTime{1.2}, D::north,
                                                                Duration::milliseconds(200), PulseOrigin::guiding,
                                                                "completed"}}));
    // The completed guiding pulse moved the image by its calibrated displacement (north: 5 px/s up).
    EXPECT_EQ(engine.driftEstimator().correction(), (ImageVector{0, -1}));

    // An aborted one empties the queue.
    effects = engine.handle(EngineInput::pulseFinished(second, PulseOutcome::aborted()), at(1.3));
    // An aborted result logs no actual duration.
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::guidePulse(second, std::nullopt, PulseOutcome::aborted()))}));
    // Unlike a completed pulse, an abort drops the remaining queued pulses instead of issuing the
    // next one.
    EXPECT_TRUE(engine.queuedPulses().empty());
    EXPECT_EQ(engine.recentPulses().back().outcome, "aborted");
    // An aborted pulse is recorded with a zero duration.
    EXPECT_EQ(engine.recentPulses().back().duration, Duration{});
    // lastPulseEnd becomes the abort time, 1.3 s, in place of the planned end of 1.2 + 0.04 = 1.24
    // s.
    EXPECT_EQ(engine.lastPulseEnd(), MonotonicTime{1.3});
}

// Watchdog, hardware and disconnect errors become guideOutputFailure. Busy, notPermitted and
// pulseExceedsLimit become internalInvariant. Both kinds carry the error's description.
TEST(PulseResult, FailuresFaultTheEngineByKind) {
    struct Case {
        GuideOutputError error;
        bool outputFault;
    };
    for (const Case& c : {Case{GuideOutputError::watchdogFired(D::north), true},
                          Case{GuideOutputError::hardware("usb"), true}, Case{GuideOutputError::disconnected(), true},
                          Case{GuideOutputError::busy(), false}, Case{GuideOutputError::notPermitted("x"), false},
                          Case{GuideOutputError::pulseExceedsLimit(Duration::seconds(9), Duration::seconds(5)), false}}) {
        SCOPED_TRACE(description(c.error));
        SessionEngine engine = gateEngineIn(S::guiding());
        EngineEffects effects;
        SessionEngineTestAccess::issuePulse(engine, D::north, Duration::milliseconds(200), PulseOrigin::guiding, at(1), effects);
        // With a pulse queued, the expected effects below show that a failure issues no follow-up
        // pulse.
        Access::queuedPulses(engine) = {{D::east, Duration::milliseconds(40)}};
        const GuidePulse p = *engine.pulseInFlight();
        const auto outcome = PulseOutcome::failed(c.error);
        effects = engine.handle(EngineInput::pulseFinished(p, outcome), at(1.2));
        const AppError error = c.outputFault ? AppError::guideOutputFailure(description(c.error))
                                             : AppError::internalInvariant(description(c.error));
        // Order of effects: the pulse log, then the move to error, then the release of all
        // outputs.
        EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::guidePulse(p, std::nullopt, outcome)),
                                          logged(SessionEvent::stateChanged(
                                              S::guiding(), S::error(error),
                                              c.outputFault ? "guideOutputFailure" : "internalInvariant")),
                                          EngineEffect::releaseAll("error")}));
        EXPECT_EQ(engine.messages().back().text, message(error));
        EXPECT_EQ(engine.messages().back().level, Level::error);
        // A failed pulse is still recorded in the history, even though the engine faults.
        EXPECT_EQ(engine.recentPulses().back().outcome, "failed");
    }
}

TEST(PulseResult, TestPulseMessagesInWholeMilliseconds) {
    SessionEngine engine = gateEngineIn(S::detecting());
    EngineEffects effects;
    SessionEngineTestAccess::issuePulse(engine, D::north, Duration::milliseconds(500), PulseOrigin::manualTest, at(1), effects);
    // The actual duration is 499.6 ms, against a planned 500 ms.
    engine.handle(EngineInput::pulseFinished(*engine.pulseInFlight(),
                                             PulseOutcome::completed(Duration::microseconds(499600))),
                  at(1.5));
    // The message reads "500 ms" with the direction letter N, at the finish time of 1.5 s, and is
    // the session's first message.
    EXPECT_EQ(engine.messages(), (std::vector<UserMessage>{message(1, Level::info, "Test pulse N sent (500 ms).", 1.5)}));
    // Test pulses teach the drift estimator nothing.
    EXPECT_EQ(engine.driftEstimator().correction(), ImageVector{});

    // Identifiers carry on across pulses on the same engine, so this pulse is number 2.
    SessionEngineTestAccess::issuePulse(engine, D::west, Duration::milliseconds(500), PulseOrigin::manualTest, at(2), effects);
    EXPECT_EQ(engine.pulseInFlight()->id(), 2u);
    engine.handle(EngineInput::pulseFinished(*engine.pulseInFlight(), PulseOutcome::aborted()), at(2.1));
    // An aborted test pulse adds no message; the count stays at the one from the completed pulse.
    EXPECT_EQ(engine.messages().size(), 1u);
}

TEST(PulseResult, HistoryKeepsTheNewest600) {
    SessionEngine engine = gateEngineIn(S::detecting());
    // 601 test pulses, issued at 0, 1, … 600 s and each finished 0.5 s later.
    for (int i = 0; i < 601; ++i) {
        EngineEffects effects;
        SessionEngineTestAccess::issuePulse(engine, D::south, Duration::milliseconds(20), PulseOrigin::manualTest, at(i), effects);
        engine.handle(EngineInput::pulseFinished(*engine.pulseInFlight(),
                                                 PulseOutcome::completed(Duration::milliseconds(20))),
                      at(i + 0.5));
    }
    ASSERT_EQ(engine.recentPulses().size(), 600u);
    // The oldest record (finished at 0.5 s) was dropped, so the front is the second pulse, at 1.5
    // s.
    EXPECT_EQ(engine.recentPulses().front().time, MonotonicTime{1.5});
    // Identifiers 1 to 601 were used, so the next is 602.
    EXPECT_EQ(engine.nextPulseID(), 602u);
}

// ---- The end of a calibration run ---------------------------------------------------------------

TEST(CalibrationEnd, CancelledRunInvalidatesTheEarlierCalibrationQuietly) {
    MountScript m;
    m.connectAndDetect(0);
    // An earlier valid calibration is stored so the test can show the failed run marking it
    // invalid.
    Access::calibration(m.engine()) = validCalibration();
    EngineEffects effects = m.apply(StateEvent::startCalibration(), std::nullopt, 1);
    // startCalibration moves the session into calibrating; beginCalibration then starts the run
    // with the engine's current geometry.
    SessionEngineTestAccess::beginCalibration(m.engine(), *m.engine().calibrationGeometry(), at(1), effects);
    m.frame(1.5);
    m.frame(2.0);
    m.frame(2.5);  // asks for the first pulse
    ASSERT_TRUE(m.engine().pulseInFlight().has_value());

    effects.clear();
    // Cancelling with a pulse in flight logs the failure, returns to detecting, aborts the pulse
    // and releases the outputs, in that order. The stored calibration turns invalid, an info
    // message is posted and the procedure is cleared.
    SessionEngineTestAccess::finishCalibration(m.engine(), CalibrationFailure::cancelled(), at(3), effects);
    const auto failure = CalibrationFailure::cancelled();
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::calibrationFailed(failure)),
                                      logged(SessionEvent::stateChanged(S::calibrating(), S::detecting(),
                                                                        "calibration failed")),
                                      EngineEffect::abortPulse(), EngineEffect::releaseAll("detecting")}));
    EXPECT_EQ(m.engine().calibration()->status,
              CalibrationStatus::invalid(CalibrationInvalidation::failed(failure)));
    EXPECT_EQ(m.engine().messages().back(),
              message(m.engine().messages().back().id, Level::info,
                      "Calibration failed: " + message(failure) + " Guiding stays disabled.", 3));
    EXPECT_EQ(m.engine().calibrationProcedure(), nullptr);

    // The aborted pulse still comes back; outside calibrating it only closes the pulse.
    const GuidePulse p = *m.engine().pulseInFlight();
    // The aborted result now arrives in detecting. It is logged and closes the pulse, with no
    // further effect.
    effects = m.engine().handle(EngineInput::pulseFinished(p, PulseOutcome::aborted()), at(3.1));
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::guidePulse(p, std::nullopt, PulseOutcome::aborted()))}));
    EXPECT_FALSE(m.engine().pulseInFlight().has_value());

    // Finishing outside calibrating does nothing.
    effects.clear();
    // A second finish after the run has ended yields no effects.
    SessionEngineTestAccess::finishCalibration(m.engine(), CalibrationFailure::detectionLost(), at(4), effects);
    EXPECT_TRUE(effects.empty());
}

TEST(CalibrationEnd, FramesThatStopFailTheRunAsLost) {
    MountScript m;
    m.connectAndDetect(0);
    EngineEffects effects = m.apply(StateEvent::startCalibration(), std::nullopt, 1);
    SessionEngineTestAccess::beginCalibration(m.engine(), *m.engine().calibrationGeometry(), at(1), effects);
    m.frame(1.5);
    m.session.clearRecord();
    // Exactly 3 s since the last frame: the stall is told (and logged), the run goes on.
    EXPECT_EQ(m.session.tick(4.5), (EngineEffects{logged(SessionEvent::warning(
                                       "framesStalled", SessionEngine::framesStalledText, std::nullopt))}));
    // At 4.75 s, 3.25 s have passed with no frame, and the run fails as detectionLost. Unlike the
    // cancelled run, no abortPulse appears among the effects.
    const auto lost = m.session.tick(4.75);
    const auto failure = CalibrationFailure::detectionLost();
    EXPECT_EQ(lost, (EngineEffects{logged(SessionEvent::calibrationFailed(failure)),
                                   logged(SessionEvent::stateChanged(S::calibrating(), S::detecting(),
                                                                     "calibration failed")),
                                   EngineEffect::releaseAll("detecting")}));
    // A lost detection is reported at error level, where a cancellation is info.
    EXPECT_EQ(m.engine().messages().back().level, Level::error);
    // No calibration had been stored before the run, and the failed run stores none.
    EXPECT_FALSE(m.engine().calibration().has_value());
}

}  // namespace
}  // namespace tessarune::testing
