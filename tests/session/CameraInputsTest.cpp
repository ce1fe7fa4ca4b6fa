/*
 * Tests how the session engine reacts to inputs from the camera and from its own services:
 * connection results, camera loss, transient errors, applied or rejected settings, guide output
 * release reports, frame recording and session log status, and internal faults. Most tests use
 * engineWithCameraIn to build an engine directly in a chosen state, feed one EngineInput through
 * handle at a given time, and compare the returned effects, the posted user messages and the
 * resulting state. Others drive a ScriptedSession, which answers effects the way a coordinator
 * would and records each step. The expected effects are ordered lists, so the tests also fix the
 * order in which the engine logs events, changes state and asks for releases or frame stops.
 */
#include <gtest/gtest.h>

#include "EngineFixtures.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// Holds each state kind once, each with one concrete stop reason or error, so that a loop over it
// checks every state in turn.
std::vector<AppState> allInputStates() {
    return {S::disconnected(), S::connected(), S::previewing(), S::detecting(), S::calibrating(),
            S::ready(),        S::guiding(),   S::stopped(StopReason::user()), S::error(AppError::cameraFailure("x"))};
}

// Differs from simulatedCamera(), so a test can tell whether the engine took the descriptor of the
// camera that just connected.
CameraDescriptor hardwareCamera() { return CameraDescriptor{"asi-7", "ASI120MM", 1280, 960, 3.75, true, false}; }

// An engine in `state` with the default simulated camera open.
SessionEngine engineWithCameraIn(const AppState& state) {
    // Access writes the engine's fields directly and bypasses transitions, so none of the effects
    // of a real connection are produced here.
    SessionEngine engine{GuidingConfiguration{}};
    Access::state(engine) = state;
    // Only a disconnected engine is left without camera, guide output and settings;
    // CameraLost.InEveryState relies on this when it checks which states still hold a descriptor.
    if (!state.is<S::Disconnected>()) {
        Access::camera(engine) = simulatedCamera();
        Access::guideOutputConnected(engine) = true;
        Access::cameraSettings(engine) = defaultSettings();
    }
    return engine;
}

// Event order on a successful connection: the stored focus best is reset first, then the
// connection and the state change are logged, and a release of all guide lines with trigger
// "connected" comes last.
TEST(CameraConnected, SimulatedCameraWithoutGuideOutputInDisconnected) {
    ScriptedSession session;
    // A focus best of 2.5 is planted so that the reset event has a value to report.
    giveFocusBest(session.engine(), 2.5);
    session.cameraAnswer.hasGuideOutput = false;
    const EngineEffects effects = session.connectCamera(1);
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::focusBestReset("camera", 2.5)),
                                      logged(SessionEvent::cameraConnected("Simulated ASI", true, false)),
                                      logged(SessionEvent::stateChanged(S::disconnected(), S::connected(),
                                                                        "camera connected")),
                                      EngineEffect::releaseAll("connected")}));
    // The release is answered at once; without a guide output there is no report.
    ASSERT_EQ(session.steps().size(), 2u);
    // ScriptedSession answers the releaseAll effect at once as a second step; with no guide output
    // the report is nullopt, and only the log entry follows.
    EXPECT_EQ(session.steps()[1].input, EngineInput::guideOutputReleased("connected", std::nullopt));
    EXPECT_EQ(session.steps()[1].effects,
              EngineEffects{logged(SessionEvent::guideOutputReleased("connected", std::nullopt))});
    // The missing-port warning is posted before the connection notice, so it gets sequence number
    // 1 and the notice gets 2, both at time 1.
    EXPECT_EQ(session.engine().messages(),
              (std::vector<UserMessage>{
                  message(1, Level::warning, "This camera has no ST-4 port; calibration and guiding are unavailable.", 1),
                  message(2, Level::info, "Connected to Simulated ASI (simulation).", 1)}));

    const SessionEngine& engine = session.engine();
    EXPECT_EQ(engine.state(), S::connected());
    EXPECT_EQ(engine.camera(), simulatedCamera());
    EXPECT_FALSE(engine.guideOutputConnected());
    EXPECT_EQ(engine.cameraSettings(), defaultSettings());
    EXPECT_EQ(engine.cameraLimits(), defaultLimits());
    EXPECT_FALSE(engine.focusTracker().best().has_value());
    // Connecting replaces the automatic exposure controller with a fresh one that has only noted
    // the default exposure and gain.
    AutoExposureController fresh;
    fresh.noteApplied(defaultSettings().exposure, defaultSettings().gain);
    EXPECT_EQ(engine.autoController(), fresh);
}

// No focusBestReset appears here because no focus best was set, and the release is answered with a
// report in which every line was released.
TEST(CameraConnected, HardwareCameraWithGuideOutput) {
    ScriptedSession session;
    session.cameraAnswer.camera = hardwareCamera();
    session.cameraAnswer.supportsSettings = true;
    const EngineEffects effects = session.connectCamera(2);
    EXPECT_EQ(eventTypesOf(effects), (std::vector<std::string>{"cameraConnected", "stateChanged"}));
    EXPECT_EQ(effects.back(), EngineEffect::releaseAll("connected"));
    EXPECT_EQ(session.steps()[1].input, EngineInput::guideOutputReleased("connected", ScriptedSession::allReleased()));
    // A hardware camera is announced by its model name alone, without the "(simulation)" suffix.
    EXPECT_EQ(session.engine().messages(),
              std::vector<UserMessage>{message(1, Level::info, "Connected to ASI120MM.", 2)});
    EXPECT_TRUE(session.engine().guideOutputConnected());
}

// In any state but disconnected the connection is refused, yet the camera's facts, the fresh
// automatic exposure, the focus reset and the connection log all happen.
TEST(CameraConnected, RefusedOutsideDisconnectedButTheCameraIsTaken) {
    // Disconnected is skipped because it is the only state that accepts a connection.
    for (const AppState& state : allInputStates()) {
        if (state.is<S::Disconnected>()) continue;
        SCOPED_TRACE(title(state));
        SessionEngine engine = engineWithCameraIn(state);
        giveFocusBest(engine, 3.0);
        // A stale frame info and a pending automatic change are planted to show that a refused
        // connection still clears both.
        Access::frameInfo(engine) = FrameInfo{10, 10, Duration::milliseconds(5), 1, FrameOrigin::hardware("x"), 1, {}};
        Access::pendingAutoApply(engine) =
            SessionEngine::PendingAutoApply{defaultSettings(), 0.5, BrightnessMeasurement::Source::frame, 2};
        CameraSettings settings = defaultSettings();
        settings.gain = 42;
        // The input carries gain 42, no limits and false flags; the checks below find all of them
        // stored even though the transition is refused.
        const EngineEffects effects =
            engine.handle(EngineInput::cameraConnected(hardwareCamera(), false, settings, std::nullopt, false), at(3));
        // The refusal names the input and the lowercased state title, for example "...while
        // detecting.".
        const std::string refusal = "connectSucceeded: Action not allowed while " + lowercasedTitle(state) + ".";
        EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::focusBestReset("camera", 3.0)),
                                          logged(SessionEvent::cameraConnected("ASI120MM", false, false)),
                                          logged(SessionEvent::intentRejected(
                                              "connectSucceeded", state,
                                              "Action not allowed while " + lowercasedTitle(state) + "."))}));
        // Only the refusal reaches the user, as a warning; the connection itself is logged but not
        // announced.
        EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::warning, refusal, 3)});
        // The state stays as it was, yet the descriptor and settings of the new camera replace the
        // old ones.
        EXPECT_EQ(engine.state(), state);
        EXPECT_EQ(engine.camera(), hardwareCamera());
        EXPECT_FALSE(engine.guideOutputConnected());
        EXPECT_EQ(engine.cameraSettings(), settings);
        EXPECT_EQ(engine.cameraLimits(), std::nullopt);
        EXPECT_FALSE(engine.cameraSupportsSettings());
        EXPECT_FALSE(engine.frameInfo().has_value());
        EXPECT_FALSE(engine.pendingAutoApply().has_value());
        EXPECT_FALSE(engine.focusTracker().best().has_value());
    }
}

// Checks two states, one idle and one active, to show that a failed connection attempt never
// depends on the state: one error log with fixed cable advice and one error message with the
// failure text.
TEST(CameraConnectFailed, PostsAndLogsWithoutChangingState) {
    for (const AppState& state : {S::disconnected(), S::detecting()}) {
        SessionEngine engine = engineWithCameraIn(state);
        EXPECT_EQ(engine.handle(EngineInput::cameraConnectFailed("Camera busy."), at(4)),
                  EngineEffects{logged(SessionEvent::error("connectFailed", "Camera busy.",
                                                           "Check the USB cable and retry."))});
        EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::error, "Camera busy.", 4)});
        EXPECT_EQ(engine.state(), state);
    }
}

// The 2 s timeout appears in the text as "2 s"; the warning goes to both the log and the user, and
// the state is left alone.
TEST(CameraNotClosed, WarnsAndLogsWithoutChangingState) {
    const std::string text =
        "The camera did not finish closing within 2 s. It is left to close on its own; if it cannot be connected "
        "again, unplug and reconnect it.";
    SessionEngine engine = engineWithCameraIn(S::disconnected());
    EXPECT_EQ(engine.handle(EngineInput::cameraNotClosed(Duration::seconds(2)), at(4)),
              EngineEffects{logged(SessionEvent::warning("cameraNotClosed", text,
                                                         "Unplug and reconnect the camera if it cannot be connected."))});
    EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::warning, text, 4)});
    EXPECT_EQ(engine.state(), S::disconnected());
}

// In every state the loss is logged first; only states other than disconnected and error then go
// on to a transition.
TEST(CameraLost, InEveryState) {
    const std::string reason = "USB reset";
    const AppError fault = AppError::cameraDisconnected(reason);
    for (const AppState& state : allInputStates()) {
        SCOPED_TRACE(title(state));
        SessionEngine engine = engineWithCameraIn(state);
        const EngineEffects effects = engine.handle(EngineInput::cameraLost(reason), at(5));
        EngineEffects expected{logged(SessionEvent::cameraDisconnected(reason))};
        std::vector<UserMessage> messages;
        AppState after = state;
        // Disconnected and error are skipped here: the first has no camera to lose, and the second
        // already holds the error that is shown.
        if (!state.is<S::Disconnected>() && !state.is<S::Error>()) {
            after = S::error(fault);
            expected.push_back(logged(SessionEvent::stateChanged(state, after, "cameraDisconnected")));
            // The release trigger is "error", and frames are stopped after the release.
            expected.push_back(EngineEffect::releaseAll("error"));
            expected.push_back(EngineEffect::stopFrames());
            messages.push_back(message(1, Level::error, tessarune::message(fault), 5));
        }
        EXPECT_EQ(effects, expected);
        EXPECT_EQ(engine.messages(), messages);
        EXPECT_EQ(engine.state(), after);
        // The guide output counts as gone in every state, including those where no transition
        // happens.
        EXPECT_FALSE(engine.guideOutputConnected());
        // The descriptor and settings describe the last camera until the next connection.
        EXPECT_EQ(engine.camera().has_value(), !state.is<S::Disconnected>());
        EXPECT_EQ(engine.cameraSettings().has_value(), !state.is<S::Disconnected>());
    }
}

// A replay camera that cannot go on is no unplugged USB camera: the user reads what failed, the
// recorded file named in the reason, without the advice about the cable.
TEST(CameraLost, AReplayCameraFailsWithoutTheCableAdvice) {
    // The reason names a recorded file; the engine turns it into a camera failure instead of a
    // disconnection.
    const std::string reason = "the recorded frame 000003.fits could not be read: truncated FITS file";
    SessionEngine engine = engineWithCameraIn(S::detecting());
    // A replay descriptor replaces the simulated camera before the loss arrives.
    Access::camera(engine) =
        CameraDescriptor{"replay:2025-01-02T21-03-04Z_3fa9c1", "Replay 2025-01-02T21-03-04Z_3fa9c1", 0, 0, 4.0, true,
                         true};
    const AppError fault = AppError::cameraFailure(reason);
    // The stateChanged cause is "cameraFailure" here, where a lost USB camera gives
    // "cameraDisconnected".
    EXPECT_EQ(engine.handle(EngineInput::cameraLost(reason), at(5)),
              (EngineEffects{logged(SessionEvent::cameraDisconnected(reason)),
                             logged(SessionEvent::stateChanged(S::detecting(), S::error(fault), "cameraFailure")),
                             EngineEffect::releaseAll("error"), EngineEffect::stopFrames()}));
    EXPECT_EQ(engine.state(), S::error(fault));
    // The message wraps the reason as "Camera error (...)" and ends with "Reconnect the camera."
    // instead of advice about the cable.
    EXPECT_EQ(engine.messages(),
              (std::vector<UserMessage>{message(1, Level::error,
                                                "Camera error (the recorded frame 000003.fits could not be read: "
                                                "truncated FITS file). Reconnect the camera.",
                                                5)}));
}

// This is the busiest loss case: a valid calibration, a focus best, a pulse in flight and a
// coasting episode are all active at the same time.
TEST(CameraLost, WhileGuidingWithAValidCalibrationAndAPulseInFlight) {
    SessionEngine engine = engineWithCameraIn(S::guiding());
    Access::calibration(engine) = validCalibration();
    giveFocusBest(engine, 2.0);
    const GuidePulse running = pulse(4);
    Access::pulseInFlight(engine) = running;
    Access::coasting(engine) = episode(2, 1, 1, Duration::milliseconds(80));
    const AppError fault = AppError::cameraDisconnected("cable pulled");
    const CalibrationInvalidation reconnected = CalibrationInvalidation::cameraReconnected();

    // Order: disconnection, calibration invalidation, focus reset, state change, end of coasting,
    // then the pulse abort, the release and the frame stop.
    EXPECT_EQ(engine.handle(EngineInput::cameraLost("cable pulled"), at(7)),
              (EngineEffects{logged(SessionEvent::cameraDisconnected("cable pulled")),
                             logged(SessionEvent::calibrationInvalidated(reconnected)),
                             logged(SessionEvent::focusBestReset("camera", 2.0)),
                             logged(SessionEvent::stateChanged(S::guiding(), S::error(fault), "cameraDisconnected")),
                             logged(SessionEvent::coastingEnded("stopped", Duration::seconds(5), 1,
                                                                Duration::milliseconds(80), std::nullopt, std::nullopt)),
                             EngineEffect::abortPulse(), EngineEffect::releaseAll("error"),
                             EngineEffect::stopFrames()}));
    // The calibration's notice waits for the next connection.
    EXPECT_EQ(engine.messages(), (std::vector<UserMessage>{message(1, Level::error, tessarune::message(fault), 7)}));
    // The calibration is kept but marked invalid with the reconnection reason, and the descriptor
    // stays until the next connection.
    EXPECT_EQ(engine.state(), S::error(fault));
    EXPECT_EQ(engine.calibration()->status, CalibrationStatus::invalid(reconnected));
    EXPECT_EQ(engine.camera(), simulatedCamera());
    EXPECT_FALSE(engine.guideOutputConnected());
    // Coasting and the controller are both cleared by the transition to error.
    EXPECT_FALSE(engine.coasting().has_value());
    EXPECT_FALSE(engine.controller().has_value());

    // The pulse stays in flight until its (aborted) result comes back.
    EXPECT_EQ(engine.pulseInFlight(), running);
    // An aborted result for the running pulse is logged as a guide pulse, with nullopt as its
    // second value, and clears the in-flight pulse.
    EXPECT_EQ(engine.handle(EngineInput::pulseFinished(running, PulseOutcome::aborted()), at(7.1)),
              EngineEffects{logged(SessionEvent::guidePulse(running, std::nullopt, PulseOutcome::aborted()))});
    EXPECT_FALSE(engine.isPulseInFlight());
}

// With no active state left to leave, a loss still invalidates the calibration and resets the
// focus best, but posts no message and changes no state.
TEST(CameraLost, WhenAlreadyInactiveOnlyLogsAndInvalidates) {
    for (const AppState& state : {S::disconnected(), S::error(AppError::guideOutputFailure("x"))}) {
        SessionEngine engine = engineWithCameraIn(state);
        Access::calibration(engine) = validCalibration();
        giveFocusBest(engine, 2.0);
        // Without a transition there is no release and no frame stop; only the three log events
        // remain, in this order.
        EXPECT_EQ(eventTypesOf(engine.handle(EngineInput::cameraLost("gone"), at(1))),
                  (std::vector<std::string>{"cameraDisconnected", "calibrationInvalidated", "focusBestReset"}));
        EXPECT_EQ(engine.state(), state);
        EXPECT_TRUE(engine.messages().empty());
    }
}

// A transient error never reaches the user; it is logged as a warning with the note that
// acquisition continues, whatever the state.
TEST(CameraTransientError, OnlyLoggedInEveryState) {
    for (const AppState& state : allInputStates()) {
        SessionEngine engine = engineWithCameraIn(state);
        EXPECT_EQ(engine.handle(EngineInput::cameraTransientError("Frame dropped."), at(1)),
                  EngineEffects{logged(SessionEvent::warning("cameraTransient", "Frame dropped.",
                                                             "Acquisition continues."))});
        EXPECT_TRUE(engine.messages().empty());
        EXPECT_EQ(engine.state(), state);
    }
}

// Each settings value built with this helper differs from defaultSettings() only in the fields the
// lambda changes.
CameraSettings with(std::function<void(CameraSettings&)> change) {
    CameraSettings s = defaultSettings();
    change(s);
    return s;
}

// Exposure, gain and bit depth are not geometry, so the calibration and the focus best both
// survive and only settingsChanged is logged.
TEST(CameraSettingsApplied, ExposureGainAndDepthAreNoGeometryChange) {
    SessionEngine engine = engineWithCameraIn(S::ready());
    Access::calibration(engine) = validCalibration();
    giveFocusBest(engine, 2.0);
    const CameraSettings changed = with([](CameraSettings& s) {
        s.exposure = Duration::milliseconds(80);
        s.gain = 300;
        s.bitDepth = BitDepth::sixteen;
    });
    EXPECT_EQ(engine.handle(EngineInput::cameraSettingsApplied(changed), at(1)),
              EngineEffects{logged(SessionEvent::settingsChanged(changed))});
    EXPECT_TRUE(engine.hasValidCalibration());
    EXPECT_TRUE(engine.focusTracker().best().has_value());
    EXPECT_EQ(engine.cameraSettings(), changed);
    // The automatic exposure controller is told of the newly applied exposure of 80 ms and gain of
    // 300.
    EXPECT_EQ(engine.autoController().appliedExposure, Duration::milliseconds(80));
    EXPECT_EQ(engine.autoController().appliedGain, 300);
    EXPECT_TRUE(engine.messages().empty());
}

// A binning change is geometry: while guiding it invalidates the calibration and stops guiding
// with calibrationExpired.
TEST(CameraSettingsApplied, NewBinningWhileGuidingStopsGuiding) {
    SessionEngine engine = engineWithCameraIn(S::guiding());
    Access::calibration(engine) = validCalibration();
    giveFocusBest(engine, 2.0);
    const CameraSettings binned = with([](CameraSettings& s) { s.binning = 2; });
    const CalibrationInvalidation changed = CalibrationInvalidation::configurationChanged();
    const StopReason stop = StopReason::calibrationExpired(changed);
    // The focus reset for "geometry" is logged after the release, last of all the effects.
    EXPECT_EQ(engine.handle(EngineInput::cameraSettingsApplied(binned), at(2)),
              (EngineEffects{logged(SessionEvent::settingsChanged(binned)),
                             logged(SessionEvent::calibrationInvalidated(changed)),
                             logged(SessionEvent::stateChanged(S::guiding(), S::stopped(stop), "configurationChanged")),
                             EngineEffect::releaseAll("stopped"), logged(SessionEvent::focusBestReset("geometry", 2.0))}));
    // Two warnings follow: the invalidation first, then the stop reason.
    EXPECT_EQ(engine.messages(), (std::vector<UserMessage>{message(1, Level::warning, tessarune::message(changed), 2),
                                                           message(2, Level::warning, userMessage(stop), 2)}));
    EXPECT_EQ(engine.calibration()->status, CalibrationStatus::invalid(changed));
    EXPECT_FALSE(engine.focusTracker().best().has_value());
}

// Adding or removing a region of interest, or changing its first or last field by one unit, each
// count as a geometry change.
TEST(CameraSettingsApplied, RegionOfInterestChanges) {
    const std::vector<std::pair<std::optional<ImageRect>, std::optional<ImageRect>>> changes{
        {std::nullopt, ImageRect{0, 0, 100, 100}},
        {ImageRect{0, 0, 100, 100}, std::nullopt},
        {ImageRect{0, 0, 100, 100}, ImageRect{1, 0, 100, 100}},
        {ImageRect{0, 0, 100, 100}, ImageRect{0, 0, 100, 101}},
    };
    // Each case starts from a fresh detecting engine with a valid calibration and checks that the
    // calibration is invalid afterwards.
    for (const auto& [before, after] : changes) {
        SessionEngine engine = engineWithCameraIn(S::detecting());
        Access::cameraSettings(engine) = with([&](CameraSettings& s) { s.roi = before; });
        Access::calibration(engine) = validCalibration();
        engine.handle(EngineInput::cameraSettingsApplied(with([&](CameraSettings& s) { s.roi = after; })), at(1));
        EXPECT_FALSE(engine.hasValidCalibration());
    }
}

// With no stored calibration there is nothing to invalidate and no guiding to stop, so a geometry
// change while calibrating only logs the settings and resets the focus best.
TEST(CameraSettingsApplied, GeometryChangeWhileCalibratingWithoutStoredCalibration) {
    SessionEngine engine = engineWithCameraIn(S::calibrating());
    giveFocusBest(engine, 2.0);
    EXPECT_EQ(engine.handle(EngineInput::cameraSettingsApplied(with([](CameraSettings& s) { s.binning = 2; })), at(1)),
              (EngineEffects{logged(SessionEvent::settingsChanged(with([](CameraSettings& s) { s.binning = 2; }))),
                             logged(SessionEvent::focusBestReset("geometry", 2.0))}));
    EXPECT_EQ(engine.state(), S::calibrating());
}

// A default engine has no earlier settings to compare against, so binning 4 is taken as the first
// settings and the calibration stays valid.
TEST(CameraSettingsApplied, FirstSettingsAreNeverAGeometryChange) {
    SessionEngine engine{GuidingConfiguration{}};
    Access::calibration(engine) = validCalibration();
    giveFocusBest(engine, 2.0);
    const CameraSettings binned = with([](CameraSettings& s) { s.binning = 4; });
    EXPECT_EQ(engine.handle(EngineInput::cameraSettingsApplied(binned), at(1)),
              EngineEffects{logged(SessionEvent::settingsChanged(binned))});
    EXPECT_TRUE(engine.hasValidCalibration());
}

// Applied settings confirm a pending automatic change only when they equal it exactly.
TEST(CameraSettingsApplied, ConfirmedAutomaticChangeIsLoggedAsAnAdjustment) {
    SessionEngine engine = engineWithCameraIn(S::detecting());
    const CameraSettings automatic = with([](CameraSettings& s) { s.exposure = Duration::milliseconds(35); });
    const SessionEngine::PendingAutoApply pending{automatic, 0.41, BrightnessMeasurement::Source::moon, 1.75};

    // Settings other than the pending ones: an ordinary change, and the automatic one stays pending.
    Access::pendingAutoApply(engine) = pending;
    // These settings differ from the pending ones by 1 ms, which is enough to make them an
    // ordinary change.
    const CameraSettings other = with([](CameraSettings& s) { s.exposure = Duration::milliseconds(36); });
    EXPECT_EQ(engine.handle(EngineInput::cameraSettingsApplied(other), at(1)),
              EngineEffects{logged(SessionEvent::settingsChanged(other))});
    EXPECT_EQ(engine.pendingAutoApply(), pending);

    // Matching settings are logged as an automatic adjustment with the pending measurement values
    // (0.41, moon, 1.75), and the pending change is cleared.
    EXPECT_EQ(engine.handle(EngineInput::cameraSettingsApplied(automatic), at(2)),
              EngineEffects{logged(SessionEvent::autoExposureAdjusted(automatic, 0.41,
                                                                      BrightnessMeasurement::Source::moon, 1.75))});
    EXPECT_FALSE(engine.pendingAutoApply().has_value());
    // Each kind has its own coalescer.
    EXPECT_EQ(engine.settingsLog().lastEmitted, MonotonicTime{1});
    EXPECT_EQ(engine.autoLog().lastEmitted, MonotonicTime{2});
}

// A rejection drops any pending automatic change, so a later apply is not mistaken for its
// confirmation; the warning carries no advice.
TEST(CameraSettingsRejected, ClearsThePendingChangeAndWarns) {
    SessionEngine engine = engineWithCameraIn(S::previewing());
    Access::pendingAutoApply(engine) =
        SessionEngine::PendingAutoApply{defaultSettings(), 0.5, BrightnessMeasurement::Source::frame, 2};
    EXPECT_EQ(engine.handle(EngineInput::cameraSettingsRejected("Gain out of range."), at(1)),
              EngineEffects{logged(SessionEvent::warning("settingsRejected", "Gain out of range.", std::nullopt))});
    EXPECT_FALSE(engine.pendingAutoApply().has_value());
    EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::warning, "Gain out of range.", 1)});
}

// Three reports are tried: none at all, all lines released, and one line left on. Only the last
// posts a message, at error level.
TEST(GuideOutputReleased, WarnsOnlyWhenALineStayedOn) {
    ReleaseReport stuck = ScriptedSession::allReleased();
    stuck.results[GuideDirection::east] = false;
    const std::vector<std::pair<std::optional<ReleaseReport>, bool>> cases{
        {std::nullopt, false}, {ScriptedSession::allReleased(), false}, {stuck, true}};
    for (const auto& [report, warns] : cases) {
        SessionEngine engine = engineWithCameraIn(S::guiding());
        EXPECT_EQ(engine.handle(EngineInput::guideOutputReleased("stopped", report), at(1)),
                  EngineEffects{logged(SessionEvent::guideOutputReleased("stopped", report))});
        std::vector<UserMessage> expected;
        if (warns) {
            expected.push_back(message(
                1, Level::error,
                "Release of one or more ST-4 lines failed. Disconnect the ST-4 cable if the mount keeps moving.", 1));
        }
        EXPECT_EQ(engine.messages(), expected);
        // A failed release never changes the state; guiding continues.
        EXPECT_EQ(engine.state(), S::guiding());
    }
}

// The engine turns recording off itself, logs the change with the reason, and warns the user.
TEST(FrameRecordingStopped, TurnsRecordingOffWarnsAndLogs) {
    SessionEngine engine = engineWithCameraIn(S::detecting());
    Access::isRecordingFrames(engine) = true;
    EXPECT_EQ(engine.handle(EngineInput::frameRecordingStopped("Disk almost full."), at(1)),
              EngineEffects{logged(SessionEvent::frameRecordingChanged(false, "Disk almost full."))});
    EXPECT_FALSE(engine.isRecordingFrames());
    EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::warning, "Disk almost full.", 1)});
}

// What becomes of the session log is told once per change: when it cannot be written (why), when it
// is written again (the gap goes into the log), and when its file or folder went and it started again.
TEST(SessionLogChanged, TellsTheUserOnceAndLogsTheGap) {
    // Losing the log gives no effect at all; only the user message below reports it.
    SessionEngine engine = engineWithCameraIn(S::guiding());
    EXPECT_TRUE(engine.handle(EngineInput::sessionLogChanged(SessionLogStatus::cannotWrite("the disk is full")), at(1))
                    .empty());
    // 12500 ms is shown as "12.5 s"; zero lost events reads "no event was lost".
    EXPECT_EQ(engine.handle(EngineInput::sessionLogChanged(SessionLogStatus::writingAgain(Duration::milliseconds(12500), 0)),
                            at(13.5)),
              EngineEffects{logged(SessionEvent::warning(
                  "sessionLogGap", "The session log could not be written for 12.5 s; no event was lost.", std::nullopt))});
    // 90 s is shown with one decimal as "90.0 s", and the count of lost events is given.
    EXPECT_EQ(engine.handle(EngineInput::sessionLogChanged(SessionLogStatus::writingAgain(Duration::seconds(90), 340)),
                            at(200)),
              EngineEffects{logged(SessionEvent::warning(
                  "sessionLogGap", "The session log could not be written for 90.0 s; 340 ordinary events were lost.",
                  std::nullopt))});
    // The logger began the new file with its restart record: nothing more to log.
    EXPECT_TRUE(engine.handle(EngineInput::sessionLogChanged(SessionLogStatus::restarted(SessionLogGone::folder)),
                              at(300))
                    .empty());
    EXPECT_TRUE(
        engine.handle(EngineInput::sessionLogChanged(SessionLogStatus::restarted(SessionLogGone::log)), at(301)).empty());
    // Every status change gets exactly one message; the two restarts differ only in whether the
    // folder or the log file went.
    EXPECT_EQ(engine.messages(),
              (std::vector<UserMessage>{
                  message(1, Level::warning,
                          "The session log cannot be written (the disk is full). Guiding continues; events wait in "
                          "memory and are written once the log can be written again.",
                          1),
                  message(2, Level::info, "The session log is written again.", 13.5),
                  message(3, Level::info, "The session log is written again.", 200),
                  message(4, Level::warning,
                          "The session folder was moved or deleted while the session ran. A new session log was "
                          "started in its place; it holds the session from here on.",
                          300),
                  message(5, Level::warning,
                          "The session log was deleted or renamed while the session ran. A new session log was "
                          "started in its place; it holds the session from here on.",
                          301)}));
    EXPECT_EQ(engine.state(), S::guiding()) << "the session goes on";
}

// An internal error is always logged, but whether it leads to the error state depends on the state
// the engine is in.
TEST(InternalError, FaultsWhereTheMachineAllowsIt) {
    const SessionEvent errorLog = SessionEvent::error("internalInvariant", "bad", "Export the session log.");
    const AppError fault = AppError::internalInvariant("bad");

    SessionEngine idle = engineWithCameraIn(S::disconnected());
    // When disconnected, the fault is refused like an intent, under the name
    // "fault(internalInvariant: bad)", and the refusal is posted as a warning.
    const std::string refusal = "fault(internalInvariant: bad): Action not allowed while disconnected.";
    EXPECT_EQ(idle.handle(EngineInput::internalError("bad"), at(1)),
              (EngineEffects{logged(errorLog),
                             logged(SessionEvent::intentRejected("fault(internalInvariant: bad)", S::disconnected(),
                                                                 "Action not allowed while disconnected."))}));
    EXPECT_EQ(idle.messages(), std::vector<UserMessage>{message(1, Level::warning, refusal, 1)});

    SessionEngine busy = engineWithCameraIn(S::detecting());
    Access::pulseInFlight(busy) = pulse(1, PulseOrigin::manualTest);
    // When detecting, the engine moves to error, aborts the manual test pulse in flight and
    // releases the guide lines; unlike a camera loss, it asks for no frame stop.
    EXPECT_EQ(busy.handle(EngineInput::internalError("bad"), at(2)),
              (EngineEffects{logged(errorLog),
                             logged(SessionEvent::stateChanged(S::detecting(), S::error(fault), "internalInvariant")),
                             EngineEffect::abortPulse(), EngineEffect::releaseAll("error")}));
    EXPECT_EQ(busy.messages(), std::vector<UserMessage>{message(1, Level::error, tessarune::message(fault), 2)});

    // A second fault keeps the first error but releases again.
    const AppError first = AppError::guideOutputFailure("watchdog");
    SessionEngine faulted = engineWithCameraIn(S::error(first));
    // In error already, the first error is kept, but the release is asked for again.
    EXPECT_EQ(faulted.handle(EngineInput::internalError("bad"), at(3)),
              (EngineEffects{logged(errorLog), EngineEffect::releaseAll("error")}));
    EXPECT_EQ(faulted.state(), S::error(first));
}

// A short session as the coordinator would run it, read as a table of steps.
TEST(ScriptedSession, ConnectTroubleAndLoss) {
    // A short run: connection at 0, a transient error at 1, a gain change at 1.5, and the loss at
    // 2, with ticks in between.
    ScriptedSession session;
    session.connectCamera(0.0);
    session.feed(EngineInput::cameraTransientError("Frame timeout."), 1.0);
    session.feed(EngineInput::cameraSettingsApplied(with([](CameraSettings& s) { s.gain = 200; })), 1.5);
    session.tick(1.75);
    session.feed(EngineInput::cameraLost("USB reset"), 2.0);
    session.tick(2.25);
    SCOPED_TRACE(session.table());
    // Each releaseAll is followed by a guideOutputReleased event because the script answers
    // releases at once.
    EXPECT_EQ(session.eventTypes(),
              (std::vector<std::string>{"cameraConnected", "stateChanged", "guideOutputReleased",
                                        "warning:cameraTransient", "settingsChanged", "cameraDisconnected",
                                        "stateChanged", "guideOutputReleased"}));
    // Exactly two releases are asked for: one on connection and one on entering error.
    EXPECT_EQ(session.releaseTriggers(), (std::vector<std::string>{"connected", "error"}));
    // The frame stop in the loss's effects leaves the script's frames stopped.
    EXPECT_FALSE(session.framesRunning());
    EXPECT_EQ(session.engine().state(), S::error(AppError::cameraDisconnected("USB reset")));
    std::vector<std::string> texts;
    for (const UserMessage& m : session.engine().messages()) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Connected to Simulated ASI (simulation).",
                                               tessarune::message(AppError::cameraDisconnected("USB reset"))}));
}

}  // namespace
}  // namespace tessarune::testing
