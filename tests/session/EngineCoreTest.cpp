/*
 * Tests for the session engine's core. The state step is run over every state and event, with
 * StateMachine::transition as the oracle. An accepted move must yield a logged change, an optional
 * pulse abort and a release carrying a trigger; a refused one must yield a rejected-intent log and
 * a warning message. The file also covers the thirty-message buffer, the tick (coalesced settings
 * logs, frame-staleness and detection-loss stops, calibration ticking), derived values, start
 * values and copy independence. Each test sets engine internals directly through the test access,
 * then drives `applyStateEvent` or `handle` with times built by `at()`.
 */
#include <gtest/gtest.h>

#include <map>

#include "EngineFixtures.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;
using E = StateEvent;

// One shared error value, used both for the error state and for fault events. Expected states are
// compared by value, so they must be built from this same error.
const AppError cameraGone = AppError::cameraDisconnected("USB reset");

// One representative per state kind. Stopped and error carry one fixed payload each, so the table
// covers each kind once, not each payload.
std::vector<AppState> allEngineStates() {
    return {S::disconnected(), S::connected(), S::previewing(), S::detecting(), S::calibrating(),
            S::ready(),        S::guiding(),   S::stopped(StopReason::detectionLost()), S::error(cameraGone)};
}

// One of each event, 15 in all. Events with a payload use a single fixed one.
std::vector<StateEvent> allEngineEvents() {
    return {E::connectSucceeded(), E::disconnect(),       E::startPreview(),     E::stopPreview(),
            E::enableDetection(),  E::disableDetection(), E::becameReady(),      E::lostReady(),
            E::startCalibration(), E::calibrationEnded(), E::startGuiding(),     E::stopGuiding(StopReason::framesStale()),
            E::fault(AppError::internalInvariant("x")),   E::acknowledge(false), E::quit()};
}

// The trigger a release carries: "disconnect" when the move enters disconnected from elsewhere,
// otherwise the entered state's title in lower case.
std::string expectedTrigger(const AppState& from, const AppState& to) {
    // `at()` throws for a title missing from this map, such as Guiding or Ready. A releasing move
    // into such a state would therefore fail the test loudly rather than produce a guessed
    // trigger.
    static const std::map<std::string_view, std::string> byTitle{{"Disconnected", "disconnected"},
                                                                {"Connected", "connected"},
                                                                {"Detecting", "detecting"},
                                                                {"Stopped", "stopped"},
                                                                {"Error", "error"}};
    // Detecting with disconnect enters Disconnected and gives "disconnect". Disconnected with quit
    // stays put, so it falls through and gives "disconnected".
    if (to.is<S::Disconnected>() && !from.is<S::Disconnected>()) return "disconnect";
    return byTitle.at(title(to));
}

// Every state × event through the engine's state step, with and without a pulse in flight and
// with and without an intent labelling a refusal.
TEST(EngineStateStep, WholeTableThroughTheEngine) {
    // 9 states × 15 events × 2 flight flags is 270 runs, each on a fresh engine.
    for (const AppState& from : allEngineStates()) {
        for (const StateEvent& event : allEngineEvents()) {
            for (bool inFlight : {false, true}) {
                // The trace names the state, event and flight flag, so a failure inside the loop
                // shows which cell broke.
                SCOPED_TRACE(std::string(title(from)) + " × " + description(event) + (inFlight ? " in flight" : ""));
                SessionEngine engine{GuidingConfiguration{}};
                Access::state(engine) = from;
                // An intent is passed only in the in-flight runs, so those two conditions vary
                // together. The refusal label then comes from the intent rather than the event.
                if (inFlight) Access::pulseInFlight(engine) = pulse(7);
                EngineEffects effects;
                const UserIntent intent = UserIntent::startGuiding();
                // "why" is the explicit reason. The same reason must come back unchanged in the
                // state-changed log of any accepted move.
                const bool accepted = SessionEngineTestAccess::applyStateEvent(engine, event, "why", at(5), effects, inFlight ? &intent : nullptr);

                // The engine must accept exactly when the pure state machine produces a move, so
                // the two can never disagree about legality.
                const TransitionResult move = StateMachine::transition(from, event);
                ASSERT_EQ(accepted, move.hasValue());
                if (!accepted) {
                    // With an intent, the label is its "Start Guiding"; without one, it is the
                    // event's own description.
                    const std::string label = inFlight ? "Start Guiding" : description(event);
                    // The refusal text is built from the source state only. For example, from
                    // Connected it reads "Action not allowed while connected.".
                    const std::string why = "Action not allowed while " + lowercasedTitle(from) + ".";
                    EXPECT_EQ(effects, EngineEffects{logged(SessionEvent::intentRejected(label, from, why))});
                    EXPECT_EQ(engine.state(), from);
                    // A refusal also posts the first user message: id 1, warning, text "label:
                    // why", at time 5.
                    EXPECT_EQ(engine.messages(),
                              std::vector<UserMessage>{message(1, Level::warning, label + ": " + why, 5)});
                    continue;
                }
                EngineEffects expected;
                // A move that keeps the same state logs no change. Side effects, if any, are still
                // checked below.
                if (!(move->state == from)) {
                    expected.push_back(logged(SessionEvent::stateChanged(from, move->state, "why")));
                }
                // The abort comes before the release and appears only when a pulse was in flight.
                // A move without side effects emits neither.
                if (!move->sideEffects.empty()) {
                    if (inFlight) expected.push_back(EngineEffect::abortPulse());
                    expected.push_back(EngineEffect::releaseAll(expectedTrigger(from, move->state)));
                }
                EXPECT_EQ(effects, expected);
                EXPECT_EQ(engine.state(), move->state);
                // The aborted pulse's own result clears it.
                EXPECT_EQ(engine.isPulseInFlight(), inFlight);
            }
        }
    }
}

// For moves that release, checks the trigger the release carries, including the edge cases of
// `expectedTrigger`.
TEST(EngineStateStep, TriggersOfTheReleasingMoves) {
    struct Case {
        AppState from;
        StateEvent event;
        std::string trigger;
    };
    // Error with a fault stays in error but still releases, as "error". Acknowledge(true) enters
    // Connected; acknowledge(false) and quit from Guiding enter Disconnected as "disconnect". Quit
    // from Disconnected stays there, so the title rule gives "disconnected".
    const std::vector<Case> cases{
        {S::disconnected(), E::connectSucceeded(), "connected"},
        {S::detecting(), E::disconnect(), "disconnect"},
        {S::error(cameraGone), E::disconnect(), "disconnect"},
        {S::calibrating(), E::calibrationEnded(), "detecting"},
        {S::guiding(), E::stopGuiding(StopReason::user()), "stopped"},
        {S::ready(), E::fault(cameraGone), "error"},
        {S::error(cameraGone), E::fault(cameraGone), "error"},
        {S::error(cameraGone), E::acknowledge(true), "connected"},
        {S::error(cameraGone), E::acknowledge(false), "disconnect"},
        {S::guiding(), E::quit(), "disconnect"},
        {S::disconnected(), E::quit(), "disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(description(c.event));
        SessionEngine engine{GuidingConfiguration{}};
        Access::state(engine) = c.from;
        EngineEffects effects;
        // No reason and no intent are given here, so the default-reason path is exercised as well.
        ASSERT_TRUE(SessionEngineTestAccess::applyStateEvent(engine, c.event, std::nullopt, at(1), effects));
        ASSERT_FALSE(effects.empty());
        // The release is checked as the last effect, because it follows the state log and any
        // abort.
        EXPECT_EQ(effects.back(), EngineEffect::releaseAll(c.trigger));
    }
}

// When no reason is given, the logged reason is the new state's message.
TEST(EngineStateStep, ReasonDefaultsToTheNewStatesMessage) {
    SessionEngine engine{GuidingConfiguration{}};
    Access::state(engine) = S::ready();
    EngineEffects effects;
    SessionEngineTestAccess::applyStateEvent(engine, E::fault(cameraGone), std::nullopt, at(1), effects);
    // The error state's message is the camera error's message, so that text becomes the reason.
    EXPECT_EQ(effects.front(), logged(SessionEvent::stateChanged(S::ready(), S::error(cameraGone), message(cameraGone))));

    effects.clear();
    Access::state(engine) = S::previewing();
    SessionEngineTestAccess::applyStateEvent(engine, E::enableDetection(), std::nullopt, at(2), effects);
    // Detecting gives no message, so the reason stays empty. Previewing to detecting has no side
    // effects, so the log is the only effect.
    EXPECT_EQ(effects, EngineEffects{logged(SessionEvent::stateChanged(S::previewing(), S::detecting(), std::nullopt))});
}

// Runs for a user stop and for a stale-frames stop, which differ only in message level.
TEST(EngineStateStep, LeavingGuidingEndsTheRunAndTellsTheUser) {
    for (const StopReason& reason : {StopReason::user(), StopReason::framesStale()}) {
        SessionEngine engine{GuidingConfiguration{}};
        Access::state(engine) = S::guiding();
        Access::calibration(engine) = validCalibration();
        Access::target(engine) = GuidingTarget{{100, 100}, TargetOrigin::manual, Date{}};
        Access::controller(engine).emplace(GuidingConfiguration{}, validCalibration(), *engine.target());
        Access::queuedPulses(engine) = {PlannedPulse{GuideDirection::east, Duration::milliseconds(100)}};
        // Detection loss and a coasting episode are both set, so the stop has to clear them and
        // also close the episode.
        Access::detectionLossSince(engine) = MonotonicTime{3};
        Access::coasting(engine) = episode(4, 3, 2, Duration::milliseconds(300));
        EngineEffects effects;
        ASSERT_TRUE(SessionEngineTestAccess::applyStateEvent(engine, E::stopGuiding(reason), "r", at(10), effects));
        // The coasting-ended event comes between the state change and the release. Its 6 s equals
        // the stop time 10 less the episode's first argument 4. Its count 2 and 300 ms are the
        // episode's values passed through.
        EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::stateChanged(S::guiding(), S::stopped(reason), "r")),
                                          logged(SessionEvent::coastingEnded("stopped", Duration::seconds(6), 2,
                                                                             Duration::milliseconds(300), std::nullopt,
                                                                             std::nullopt)),
                                          EngineEffect::releaseAll("stopped")}));
        // Controller, queued pulses, detection loss and coasting are all per-run guiding state and
        // must be empty after the stop.
        EXPECT_FALSE(engine.controller().has_value());
        EXPECT_TRUE(engine.queuedPulses().empty());
        EXPECT_FALSE(engine.detectionLossSince().has_value());
        EXPECT_FALSE(engine.coasting().has_value());
        // A user stop is reported at info level; any other reason is reported as a warning.
        const Level level = reason.is<StopReason::User>() ? Level::info : Level::warning;
        EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, level, userMessage(reason), 10)});
        // What survives the stop.
        EXPECT_TRUE(engine.target().has_value());
        EXPECT_TRUE(engine.hasValidCalibration());
    }
}

// A provider that counts what it is asked, for the calibration parts of the tick.
class CountingProvider : public MountCalibrationProvider {
public:
    // Counts the calls to `tick`. `progress()` reports this count as the step, so tests can read
    // how often the engine ticked the provider.
    int ticks = 0;
    CalibrationProgress progress() const override { return CalibrationProgress{"ticks", std::nullopt, ticks, 0}; }
    CalibrationStep start(Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    CalibrationStep handle(const LunarDetection&, Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    CalibrationStep handle(const PulseOutcome&, Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    // Only `tick` advances the count. Starting and handling detections or pulse outcomes leave it
    // unchanged.
    CalibrationStep tick(Timestamp) override {
        ++ticks;
        return CalibrationStep::waitForMeasurement();
    }
    // Copies the count along with the provider. An engine copy then starts from the same step but
    // advances independently, as StartValues checks.
    std::unique_ptr<MountCalibrationProvider> clone() const override { return std::make_unique<CountingProvider>(*this); }
};

// Any move out of calibrating, here a fault, must drop the running provider together with its
// progress.
TEST(EngineStateStep, LeavingCalibratingDropsTheProvider) {
    SessionEngine engine{GuidingConfiguration{}};
    Access::state(engine) = S::calibrating();
    Access::setCalibrationProcedure(engine, std::make_unique<CountingProvider>());
    // A precondition: progress is present while a provider is installed, so its later absence
    // shows the drop.
    ASSERT_TRUE(engine.calibrationProgress().has_value());
    EngineEffects effects;
    SessionEngineTestAccess::applyStateEvent(engine, E::fault(cameraGone), std::nullopt, at(1), effects);
    EXPECT_EQ(engine.calibrationProcedure(), nullptr);
    EXPECT_FALSE(engine.calibrationProgress().has_value());
}

// Posting 31 messages drops the oldest. Ids keep counting across drops and are never reused.
TEST(EngineMessages, KeepsTheNewestThirty) {
    SessionEngine engine{GuidingConfiguration{}};
    for (int i = 1; i <= 31; ++i) SessionEngineTestAccess::postMessage(engine, Level::info, "m" + std::to_string(i), at(i));
    ASSERT_EQ(engine.messages().size(), 30u);
    EXPECT_EQ(engine.messages().front(), message(2, Level::info, "m2", 2));
    EXPECT_EQ(engine.messages().back(), message(31, Level::info, "m31", 31));
    // The 32nd post gets id 32 and pushes id 2 out, so the front becomes id 3 and the next id is
    // 33.
    SessionEngineTestAccess::postMessage(engine, Level::error, "next", at(40));
    EXPECT_EQ(engine.messages().back(), message(32, Level::error, "next", 40));
    EXPECT_EQ(engine.messages().front().id, 3u);
    EXPECT_EQ(engine.nextMessageID(), 33u);
}

// Builds the expected settings-changed log, differing from the defaults only in gain.
SessionEvent settingsEventWithGain(std::int64_t gain) {
    CameraSettings s = defaultSettings();
    s.gain = gain;
    return SessionEvent::settingsChanged(s);
}

// Settings applied at 0, 0.5 and 1.0 s, then ticks every 0.25 s: the first is logged at once and
// the newest of the burst by the first tick at or after 2 s; a fourth at 2.1 s waits until 4 s.
TEST(EngineTick, CoalescedSettingsAreLoggedByTheTick) {
    ScriptedSession session;
    session.connectCamera(0);
    // Feeds a camera-settings-applied input at time t and returns the effects that feed produced.
    const auto apply = [&](std::int64_t gain, double t) {
        CameraSettings s = defaultSettings();
        s.gain = gain;
        return session.feed(EngineInput::cameraSettingsApplied(s), t);
    };
    // The first settings change is logged at once, starting the 2 s interval.
    EXPECT_EQ(apply(1, 0.0), EngineEffects{logged(settingsEventWithGain(1))});
    EXPECT_TRUE(apply(2, 0.5).empty());
    EXPECT_TRUE(apply(3, 1.0).empty());
    // 1.75 s is still inside the 2 s interval since the log at 0, so the held change waits.
    EXPECT_TRUE(session.tick(1.75).empty());
    // At 2.0 the newest held value, gain 3, is logged. Gain 2 is replaced and never logged.
    EXPECT_EQ(session.tick(2.0), EngineEffects{logged(settingsEventWithGain(3))});
    // 2.1 is within 2 s of the log at 2.0, so gain 4 is held until the tick at 4.0.
    EXPECT_TRUE(apply(4, 2.1).empty());
    for (double t : {2.25, 2.5, 3.0, 3.75}) EXPECT_TRUE(session.tick(t).empty()) << t;
    EXPECT_EQ(session.tick(4.0), EngineEffects{logged(settingsEventWithGain(4))});
}

TEST(EngineTick, SettingsBeforeAutoExposureOnTheSameTick) {
    SessionEngine engine{GuidingConfiguration{}};
    Access::state(engine) = S::previewing();
    Access::cameraSettings(engine) = defaultSettings();
    CameraSettings automatic = defaultSettings();
    automatic.exposure = Duration::milliseconds(40);
    // The exposure ratio 0.3, the source and 2.0 must reappear unchanged in the auto-exposure log.
    const SessionEngine::PendingAutoApply pending{automatic, 0.3, BrightnessMeasurement::Source::moon, 2.0};
    // Both coalescers get an event at 0 and a held one at 1.
    Access::pendingAutoApply(engine) = pending;
    engine.handle(EngineInput::cameraSettingsApplied(automatic), at(0));
    engine.handle(EngineInput::cameraSettingsApplied(defaultSettings()), at(0));
    // The pending record is set again before the second automatic apply, so that apply is also
    // held as an auto adjustment.
    Access::pendingAutoApply(engine) = pending;
    engine.handle(EngineInput::cameraSettingsApplied(automatic), at(1));
    engine.handle(EngineInput::cameraSettingsApplied(defaultSettings()), at(1));
    // The single tick at 2 flushes both coalescers. The settings log comes before the
    // auto-exposure log, even though the automatic apply was handled first each time.
    EXPECT_EQ(engine.handle(EngineInput::tick(), at(2)),
              (EngineEffects{logged(SessionEvent::settingsChanged(defaultSettings())),
                             logged(SessionEvent::autoExposureAdjusted(automatic, 0.3,
                                                                       BrightnessMeasurement::Source::moon, 2.0))}));
}

// Builds a guiding engine with a simulated camera and a connected guide output. Its last frame
// result is at the given time, and staleness is measured from that time.
SessionEngine guidingEngineWithResultAt(double lastResult) {
    SessionEngine engine{GuidingConfiguration{}};
    Access::state(engine) = S::guiding();
    Access::camera(engine) = simulatedCamera();
    Access::guideOutputConnected(engine) = true;
    Access::lastResultAt(engine) = MonotonicTime{lastResult};
    return engine;
}

TEST(EngineTick, GuidingStopsOnlyWhenFramesAreStrictlyStale) {
    // The default staleness threshold is 3 s.
    SessionEngine engine = guidingEngineWithResultAt(10.0);
    // At 13.0 exactly 3 s have passed, which is not strictly over the threshold, so guiding
    // continues.
    EXPECT_TRUE(engine.handle(EngineInput::tick(), at(13.0)).empty());
    EXPECT_EQ(engine.state(), S::guiding());
    Access::pulseInFlight(engine) = pulse(3);
    // At 13.25 the 3.25 s gap stops guiding with "no frames". The in-flight pulse is aborted
    // before the release.
    EXPECT_EQ(engine.handle(EngineInput::tick(), at(13.25)),
              (EngineEffects{logged(SessionEvent::stateChanged(S::guiding(), S::stopped(StopReason::framesStale()),
                                                               "no frames")),
                             EngineEffect::abortPulse(), EngineEffect::releaseAll("stopped")}));
    EXPECT_EQ(engine.messages().back(), message(1, Level::warning, userMessage(StopReason::framesStale()), 13.25));
}

TEST(EngineTick, GuidingStopsWhenTheMoonStaysLostBeyondTheTolerance) {
    // Frames keep arriving (not stale), but the Moon has been lost since 20 s; tolerance 10 s.
    SessionEngine engine = guidingEngineWithResultAt(29.0);
    Access::detectionLossSince(engine) = MonotonicTime{20.0};
    EXPECT_TRUE(engine.handle(EngineInput::tick(), at(30.0)).empty());
    // The frame time moves to 30, so at 30.25 frames are fresh. The stop must then come from the
    // 10.25 s loss.
    Access::lastResultAt(engine) = MonotonicTime{30.0};
    EXPECT_EQ(engine.handle(EngineInput::tick(), at(30.25)),
              (EngineEffects{logged(SessionEvent::stateChanged(S::guiding(), S::stopped(StopReason::detectionLost()),
                                                               "detection lost")),
                             EngineEffect::releaseAll("stopped")}));
}

TEST(EngineTick, AnEpisodeOfHoldingPositionSuspendsTheLossTolerance) {
    SessionEngine engine = guidingEngineWithResultAt(59.0);
    Access::detectionLossSince(engine) = MonotonicTime{20.0};
    // With a coasting episode open, 40 s of loss at 60 is tolerated, and the last frame is only 1
    // s old.
    Access::coasting(engine) = episode(23.0, 20.0);
    EXPECT_TRUE(engine.handle(EngineInput::tick(), at(60.0)).empty());
    EXPECT_EQ(engine.state(), S::guiding());
    // Frames that stop altogether still stop guiding.
    EXPECT_EQ(eventTypesOf(engine.handle(EngineInput::tick(), at(62.5))),
              (std::vector<std::string>{"stateChanged", "coastingEnded"}));
    EXPECT_EQ(engine.state(), S::stopped(StopReason::framesStale()));
}

TEST(EngineTick, CalibratingTicksTheProviderUntilFramesAreStale) {
    SessionEngine engine{GuidingConfiguration{}};
    Access::state(engine) = S::calibrating();
    Access::setCalibrationProcedure(engine, std::make_unique<CountingProvider>());
    Access::lastResultAt(engine) = MonotonicTime{1.0};
    // The ticks at 2 and 4 come 1 s and 3 s after the last frame. Neither is strictly stale, so
    // the provider is ticked twice.
    engine.handle(EngineInput::tick(), at(2.0));
    engine.handle(EngineInput::tick(), at(4.0));
    EXPECT_EQ(engine.calibrationProgress()->step, 2);
    engine.handle(EngineInput::tick(), at(4.25));  // 3.25 s without a frame
    // The run fails as lost instead of being ticked, and the provider is dropped.
    EXPECT_FALSE(engine.calibrationProgress().has_value());
    // A stale run returns to detecting instead of stopping, and the provider is gone with it.
    EXPECT_EQ(engine.state(), S::detecting());
}

// 100 s without a frame still causes nothing in these states. With the coalescers empty, each tick
// yields no effects and leaves the state unchanged.
TEST(EngineTick, QuietStatesOnlyFlushTheCoalescers) {
    for (const AppState& state : {S::disconnected(), S::connected(), S::previewing(), S::error(cameraGone),
                                  S::detecting(), S::ready(), S::stopped(StopReason::user())}) {
        SCOPED_TRACE(title(state));
        SessionEngine engine{GuidingConfiguration{}};
        Access::state(engine) = state;
        Access::lastResultAt(engine) = MonotonicTime{0};
        if (state == S::ready()) {
            // What keeps it ready: a target and a valid calibration.
            Access::target(engine) = GuidingTarget{ImagePoint{10, 10}, TargetOrigin::manual, at(0).wall};
            Access::calibration(engine) = validCalibration();
        }
        EXPECT_TRUE(engine.handle(EngineInput::tick(), at(100)).empty());
        EXPECT_EQ(engine.state(), state);
    }
}

// Geometry needs a camera; without one it is empty. The detector configuration is then resolved
// with no scale and binning 1.
TEST(EngineDerivedValues, GeometryTrackingErrorAndStatus) {
    SessionEngine engine{GuidingConfiguration{}};
    EXPECT_EQ(engine.calibrationGeometry(), std::nullopt);
    EXPECT_EQ(engine.detectorConfiguration(), GuidingConfiguration{}.resolved(std::nullopt, 1));

    Access::camera(engine) = simulatedCamera();
    CameraSettings settings = defaultSettings();
    settings.binning = 2;
    settings.roi = ImageRect{0, 0, 800, 600};
    Access::cameraSettings(engine) = settings;
    // The geometry takes the camera's id and the settings' binning 2 and region.
    EXPECT_EQ(engine.calibrationGeometry(), (CalibrationGeometry{"sim-1", 2, ImageRect{0, 0, 800, 600}}));
    // The newest frame decides the binning; its region only when it has one.
    Access::frameInfo(engine) = FrameInfo{640, 480, Duration::milliseconds(10), 5, FrameOrigin::hardware("x"), 3, {}};
    EXPECT_EQ(engine.calibrationGeometry(), (CalibrationGeometry{"sim-1", 3, ImageRect{0, 0, 800, 600}}));
    EXPECT_EQ(engine.detectorConfiguration(), GuidingConfiguration{}.resolved(2.9, 3));

    EXPECT_EQ(engine.trackingError(), std::nullopt);
    Access::target(engine) = GuidingTarget{{100, 50}, TargetOrigin::manual, Date{}};
    const LunarDisk disk{{110, 45}, 150, 200, 100, 0.5, 0};
    Access::lastDetection(engine) = LunarDetection(1, at(1), DetectionResult::detected(disk), 0.9, Duration{}, false,
                                                   std::nullopt, SkyCondition::night, std::nullopt);
    // The tracking error is the disk centre minus the target: (110−100, 45−50) = (10, −5).
    EXPECT_EQ(engine.trackingError(), (ImageVector{10, -5}));
    // Below the confidence threshold there is no tracking error.
    Access::lastDetection(engine) = LunarDetection(1, at(1), DetectionResult::detected(disk), 0.5, Duration{}, false,
                                                   std::nullopt, SkyCondition::night, std::nullopt);
    // The same disk at confidence 0.5 instead of 0.9 yields no tracking error.
    EXPECT_EQ(engine.trackingError(), std::nullopt);

    // Validity follows the stored calibration's status: none, then valid, then invalid once the
    // status is changed.
    EXPECT_FALSE(engine.hasValidCalibration());
    Access::calibration(engine) = validCalibration();
    EXPECT_TRUE(engine.hasValidCalibration());
    Access::calibration(engine)->status = CalibrationStatus::invalid(CalibrationInvalidation::userRequested());
    EXPECT_FALSE(engine.hasValidCalibration());

    // A fresh engine reports the default auto-exposure settings with both optional parts empty.
    EXPECT_EQ(engine.autoExposureStatus(), (AutoExposureStatus{AutoExposureSettings{}, std::nullopt, std::nullopt}));
}

TEST(SessionEngine, StartValues) {
    GuidingConfiguration configuration;
    configuration.gain = 0.5;
    SessionEngine engine{configuration};
    EXPECT_EQ(engine.state(), S::disconnected());
    EXPECT_EQ(engine.configuration(), configuration);
    // A new engine has no camera, no guide output and no camera settings, yet reports that the
    // camera supports settings.
    EXPECT_FALSE(engine.camera() || engine.guideOutputConnected() || engine.cameraSettings());
    EXPECT_TRUE(engine.cameraSupportsSettings());
    EXPECT_EQ(engine.skyCondition(), SkyCondition::night);
    EXPECT_EQ(engine.nextPulseID(), 1u);
    EXPECT_EQ(engine.nextMessageID(), 1u);
    // The drift window is 600 s. Both coalescers use the 2 s interval the tick tests rely on.
    EXPECT_EQ(engine.driftEstimator().window(), Duration::seconds(600));
    EXPECT_EQ(engine.settingsLog().interval, Duration::seconds(2));
    EXPECT_EQ(engine.autoLog().interval, Duration::seconds(2));
    EXPECT_TRUE(engine.makeCalibration() != nullptr);
    // Copies of an engine are independent, the running provider included.
    Access::state(engine) = S::calibrating();
    Access::setCalibrationProcedure(engine, std::make_unique<CountingProvider>());
    // The copy is taken while calibrating with a provider, so the provider has to be copied too.
    SessionEngine copy = engine;
    // With the last frame at 0, the tick at 1 is 1 s later, not stale, so the copy's provider is
    // ticked once.
    Access::lastResultAt(copy) = MonotonicTime{0};
    copy.handle(EngineInput::tick(), at(1));
    // Only the copy advances to step 1; the original's provider stays at 0.
    EXPECT_EQ(copy.calibrationProgress()->step, 1);
    EXPECT_EQ(engine.calibrationProgress()->step, 0);
}

}  // namespace
}  // namespace tessarune::testing
