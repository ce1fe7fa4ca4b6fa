/*
 * Drives a SessionEngine with one user intent at a time and checks the reply as a whole: the exact
 * ordered list of effects, the new state, the user messages and the engine fields that were
 * changed or cleared. Each test builds an engine with the fixtures, plants fields through Access,
 * then calls handleIntent at a time in seconds. Because EngineEffects are compared as lists, the
 * order of log events and commands is part of what is checked. ScriptedSession runs a longer
 * sequence of connect, preview and detection steps; clearRecord drops the effects gathered so far.
 * WaitingProvider is a calibration procedure that never moves on by itself, so only intents end a
 * run that uses it.
 */
#include <gtest/gtest.h>

#include "IntentFixtures.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// A calibration run that waits for its first measurement and records what it was made for.
class WaitingProvider : public MountCalibrationProvider {
public:
    // Holds the timestamp passed to start, so a test can check that the engine started the run at
    // the intent's time.
    std::optional<Timestamp> startedAt;
    // Progress is fixed, so the engine's reported calibration progress can be compared with it
    // directly.
    CalibrationProgress progress() const override { return CalibrationProgress{"waiting", std::nullopt, 0, 0}; }
    CalibrationStep start(Timestamp at) override {
        startedAt = at;
        // This and every callback below answer waitForMeasurement, so the run neither completes
        // nor fails unless an intent ends it.
        return CalibrationStep::waitForMeasurement();
    }
    CalibrationStep handle(const LunarDetection&, Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    CalibrationStep handle(const PulseOutcome&, Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    CalibrationStep tick(Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    // The copy includes startedAt.
    std::unique_ptr<MountCalibrationProvider> clone() const override { return std::make_unique<WaitingProvider>(*this); }
};

// Connecting only asks for the camera to be opened: the state and the messages do not change in
// the same step.
TEST(IntentSteps, ConnectOpensTheCameraAndNothingElse) {
    SessionEngine engine{GuidingConfiguration{}};
    EXPECT_EQ(handleIntent(engine, UserIntent::connect("sim-1"), 1), EngineEffects{EngineEffect::openCamera("sim-1")});
    EXPECT_EQ(engine.state(), S::disconnected());
    EXPECT_TRUE(engine.messages().empty());
}

TEST(IntentSteps, PreviewAndDetectionFollowTheStateMachine) {
    ScriptedSession session;
    session.connectCamera(1);
    // Drops the effects of connecting, so each expected list below starts with the intent under
    // test.
    session.clearRecord();
    // The state change is logged before startFrames is issued, and the list comparison holds that
    // order.
    EXPECT_EQ(session.intent(UserIntent::startPreview(), 2),
              (EngineEffects{logged(SessionEvent::stateChanged(S::connected(), S::previewing(), std::nullopt)),
                             EngineEffect::startFrames()}));
    EXPECT_EQ(session.intent(UserIntent::enableDetection(), 3),
              EngineEffects{logged(SessionEvent::stateChanged(S::previewing(), S::detecting(), std::nullopt))});
    EXPECT_EQ(session.intent(UserIntent::disableDetection(), 4),
              EngineEffects{logged(SessionEvent::stateChanged(S::detecting(), S::previewing(), std::nullopt))});
    // A planted detection shows that stopping the preview discards it.
    Access::lastDetection(session.engine()) = detectedAt(4);
    EXPECT_EQ(session.intent(UserIntent::stopPreview(), 5),
              (EngineEffects{logged(SessionEvent::stateChanged(S::previewing(), S::connected(), std::nullopt)),
                             EngineEffect::stopFrames()}));
    EXPECT_FALSE(session.engine().lastDetection().has_value());
    EXPECT_FALSE(session.framesRunning());
    // Enabling and disabling detection add no messages.
    EXPECT_EQ(session.engine().messages().size(), 1u);  // only "Connected to ..."
}

TEST(IntentSteps, DisconnectInvalidatesTheCalibrationAndForgetsTheCamera) {
    ScriptedSession session;
    session.connectCamera(1);
    session.intent(UserIntent::startPreview(), 2);
    session.intent(UserIntent::enableDetection(), 3);
    SessionEngine& engine = session.engine();
    Access::calibration(engine) = validCalibration();
    Access::lastDetection(engine) = detectedAt(3);
    Access::frameInfo(engine) = fullFrame();
    // Gives the focus tracker a best width of 2.25, so the reset event must carry that value.
    giveFocusBest(engine, 2.25);
    session.clearRecord();

    // Order: state change with reason "user", release of the guide outputs, stopFrames,
    // closeCamera, then the calibration invalidated as cameraReconnected and the focus best reset
    // with source "camera".
    const EngineEffects effects = session.intent(UserIntent::disconnect(), 4);
    const CalibrationInvalidation reconnected = CalibrationInvalidation::cameraReconnected();
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::stateChanged(S::detecting(), S::disconnected(), "user")),
                                      EngineEffect::releaseAll("disconnect"), EngineEffect::stopFrames(),
                                      EngineEffect::closeCamera(),
                                      logged(SessionEvent::calibrationInvalidated(reconnected)),
                                      logged(SessionEvent::focusBestReset("camera", 2.25))}));
    // Recalibrating is possible only with a camera again: the notice waits for the next connection.
    EXPECT_EQ(engine.messages().back(), message(1, Level::info, "Connected to Simulated ASI (simulation).", 1));
    EXPECT_EQ(engine.state(), S::disconnected());
    EXPECT_FALSE(engine.camera().has_value());
    EXPECT_FALSE(engine.guideOutputConnected());
    EXPECT_FALSE(engine.lastDetection().has_value());
    EXPECT_FALSE(engine.frameInfo().has_value());
    EXPECT_FALSE(engine.focusTracker().best().has_value());
    // The calibration is kept but marked invalid, not cleared.
    EXPECT_EQ(engine.calibration()->status, CalibrationStatus::invalid(reconnected));
    // The settings and limits describe the last camera until the next one connects.
    EXPECT_EQ(engine.cameraSettings(), defaultSettings());
    // The harness's camera was closed by the closeCamera effect.
    EXPECT_FALSE(session.cameraOpen());
}

// On a 1920 × 1080 frame, pixel centres run from 0 to 1919 and from 0 to 1079, so the centre is
// (1919 / 2, 1079 / 2) = (959.5, 539.5).
TEST(IntentSteps, TargetOnTheImageCentreOrAPoint) {
    SessionEngine engine = engineIn(S::previewing());
    EXPECT_EQ(handleIntent(engine, UserIntent::setTarget(TargetChoice::imageCenter()), 5),
              EngineEffects{logged(SessionEvent::targetChanged(GuidingTarget{{959.5, 539.5}, TargetOrigin::imageCenter,
                                                                             at(5).wall}))});
    EXPECT_EQ(engine.target(), (GuidingTarget{{959.5, 539.5}, TargetOrigin::imageCenter, at(5).wall}));

    // The frame reaches half a pixel beyond its edge pixels' centres.
    handleIntent(engine, UserIntent::setTarget(TargetChoice::manual({1919.5, -0.5})), 6);
    // The frame spans -0.5 to 1919.5 in x and -0.5 to 1079.5 in y, so a point exactly on that
    // border is accepted.
    EXPECT_EQ(engine.target(), (GuidingTarget{{1919.5, -0.5}, TargetOrigin::manual, at(6).wall}));
    // An accepted target adds no message.
    EXPECT_TRUE(engine.messages().empty());
}

TEST(IntentSteps, LunarTargetTakesTheLastAcceptedDetectionWhateverItsAge) {
    SessionEngine engine = engineIn(S::detecting());
    // The planted detection is exposed at 1 s but used at 100 s, 99 s later, and is still taken.
    Access::lastDetection(engine) = detectedAt(1, 812.25, 433.5);
    handleIntent(engine, UserIntent::setTarget(TargetChoice::currentLunarCenter()), 100);
    // The target is stamped with the intent's time (100), not with the detection's time (1).
    EXPECT_EQ(engine.target(), (GuidingTarget{{812.25, 433.5}, TargetOrigin::currentLunarCenter, at(100).wall}));
}

TEST(IntentSteps, ChangingOrResettingTheTargetStopsGuiding) {
    struct Case {
        UserIntent intent;
        std::optional<GuidingTarget> target;
        std::string reason;
    };
    const std::vector<Case> cases{
        {UserIntent::setTarget(TargetChoice::manual({100, 200})),
         GuidingTarget{{100, 200}, TargetOrigin::manual, at(20).wall}, "target changed"},
        {UserIntent::resetTarget(), std::nullopt, "target reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        SessionEngine engine = readyEngine(S::guiding());
        // A running controller is built from the current configuration, calibration and target, so
        // the test can check it is dropped.
        Access::controller(engine).emplace(engine.configuration(), *engine.calibration(), *engine.target());
        // A pulse in flight (id 9) is why abortPulse appears among the effects.
        Access::pulseInFlight(engine) = pulse(9);
        const EngineEffects effects = handleIntent(engine, c.intent, 20);
        const AppState stopped = S::stopped(StopReason::targetChanged());
        // Both intents stop with StopReason::targetChanged, but the reason logged with the state
        // change differs: "target changed" or "target reset".
        EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::targetChanged(c.target)),
                                          logged(SessionEvent::stateChanged(S::guiding(), stopped, c.reason)),
                                          EngineEffect::abortPulse(), EngineEffect::releaseAll("stopped")}));
        EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(
                                         1, Level::warning, userMessage(StopReason::targetChanged()), 20)});
        EXPECT_EQ(engine.state(), stopped);
        EXPECT_EQ(engine.target(), c.target);
        // The controller is gone, so the next start has to build a new one.
        EXPECT_FALSE(engine.controller().has_value());
    }
}

TEST(IntentSteps, CalibrationStartsThroughTheFactory) {
    std::optional<CalibrationGeometry> madeFor;
    // The factory receives the configuration and the geometry; capturing the geometry shows what
    // the run was made for.
    const auto factory = [&](const GuidingConfiguration&, const CalibrationGeometry& geometry) {
        madeFor = geometry;
        return std::make_unique<WaitingProvider>();
    };
    SessionEngine engine = readyEngine(S::detecting(), GuidingConfiguration{}, factory);
    // The ROI is changed so that the geometry has to be read from the current frame info.
    Access::frameInfo(engine)->roi = ImageRect{64, 32, 1024, 768};
    const EngineEffects effects = handleIntent(engine, UserIntent::startCalibration(), 11);
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::stateChanged(S::detecting(), S::calibrating(), std::nullopt)),
                                      logged(SessionEvent::calibrationStarted())}));
    // The geometry is the camera identifier, the binning (1) and the ROI.
    EXPECT_EQ(madeFor, (CalibrationGeometry{"sim-1", 1, ImageRect{64, 32, 1024, 768}}));
    EXPECT_EQ(engine.state(), S::calibrating());
    // The result clock restarts at the intent's time, 11.
    EXPECT_EQ(engine.lastResultAt(), MonotonicTime{11});
    ASSERT_NE(engine.calibrationProcedure(), nullptr);
    // startedAt equals at(11), so the engine called start with the intent's timestamp.
    EXPECT_EQ(dynamic_cast<const WaitingProvider*>(engine.calibrationProcedure())->startedAt, at(11));
    EXPECT_EQ(engine.calibrationProgress(), (CalibrationProgress{"waiting", std::nullopt, 0, 0}));
}

// In a bright sky calibration waits for the acknowledgement; acknowledging twice does nothing more.
TEST(IntentSteps, BrightSkyRequiresTheSunSafetyAcknowledgement) {
    const auto factory = [](const GuidingConfiguration&, const CalibrationGeometry&) {
        return std::make_unique<WaitingProvider>();
    };
    SessionEngine engine = readyEngine(S::detecting(), GuidingConfiguration{}, factory);
    // A daylight sky is what makes the Sun-safety acknowledgement necessary.
    Access::skyCondition(engine) = SkyCondition::daylight;
    const std::string reason = "acknowledge the Sun-safety reminder first (bright sky).";

    // A refused intent logs intentRejected with its title, the current state and the reason, and
    // adds a warning message "Calibrate: " + reason.
    EXPECT_EQ(handleIntent(engine, UserIntent::startCalibration(), 10),
              EngineEffects{logged(SessionEvent::intentRejected("Calibrate", S::detecting(), reason))});
    // While the refusal holds, the calibrate control shows the same text and the acknowledge
    // control stays enabled.
    EXPECT_EQ(engine.disabledReasons(at(10)).at(ControlKind::calibrate), "Calibrate: " + reason);
    EXPECT_FALSE(engine.disabledReasons(at(10)).contains(ControlKind::acknowledgeSunSafety));

    EXPECT_EQ(handleIntent(engine, UserIntent::acknowledgeSunSafety(), 10.5),
              EngineEffects{logged(SessionEvent::sunSafetyAcknowledged())});
    EXPECT_TRUE(engine.sunSafetyAcknowledged());
    // After acknowledging, the roles swap: the acknowledge control is disabled with its own reason
    // and calibrate is enabled.
    EXPECT_EQ(engine.disabledReasons(at(10.5)).at(ControlKind::acknowledgeSunSafety),
              "No Sun-safety acknowledgment is needed.");
    EXPECT_FALSE(engine.disabledReasons(at(10.5)).contains(ControlKind::calibrate));
    // A second acknowledgement returns no effects and adds no message; the check of messages below
    // still finds only two.
    EXPECT_TRUE(handleIntent(engine, UserIntent::acknowledgeSunSafety(), 10.6).empty());

    EXPECT_EQ(handleIntent(engine, UserIntent::startCalibration(), 11),
              (EngineEffects{logged(SessionEvent::stateChanged(S::detecting(), S::calibrating(), std::nullopt)),
                             logged(SessionEvent::calibrationStarted())}));
    // Message ids count up from 1 in the order the messages were added.
    EXPECT_EQ(engine.messages(),
              (std::vector<UserMessage>{message(1, Level::warning, "Calibrate: " + reason, 10),
                                        message(2, Level::info, "Sun-safety reminder acknowledged for this session.",
                                                10.5)}));
    // A sky back to night does not take the acknowledgement back.
    Access::skyCondition(engine) = SkyCondition::night;
    // The acknowledgement lasts for the session, whatever the sky does later.
    EXPECT_TRUE(engine.sunSafetyAcknowledged());
}

TEST(IntentSteps, GuidingResumesFromStoppedWithAFreshController) {
    GuidingConfiguration configuration;
    // The drift estimator must be rebuilt with this 300 s window.
    configuration.coasting.estimateWindow = Duration::seconds(300);
    SessionEngine engine = readyEngine(S::stopped(StopReason::detectionLost()), configuration);
    // Loss time, coasting episode and queued pulse are left over from the earlier run; starting
    // must clear each of them.
    Access::detectionLossSince(engine) = MonotonicTime{2};
    Access::coasting(engine) = episode(3, 2);
    Access::queuedPulses(engine) = {PlannedPulse{GuideDirection::east, Duration::milliseconds(100)}};

    const EngineEffects effects = handleIntent(engine, UserIntent::startGuiding(), 12);
    // Starting logs only the state change and issues no pulse.
    EXPECT_EQ(effects, EngineEffects{logged(SessionEvent::stateChanged(S::stopped(StopReason::detectionLost()),
                                                                       S::guiding(), std::nullopt))});
    EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::info, "Guiding started.", 12)});
    EXPECT_EQ(engine.state(), S::guiding());
    // The controller compares equal to one newly built from the configuration, calibration and
    // target.
    EXPECT_EQ(engine.controller(),
              GuidingController(configuration, validCalibration(), targetAt(900, 500)));
    EXPECT_EQ(engine.driftEstimator(), DriftEstimator(Duration::seconds(300)));
    EXPECT_FALSE(engine.coasting().has_value());
    EXPECT_FALSE(engine.detectionLossSince().has_value());
    EXPECT_FALSE(engine.lossIsHiddenMoon());
    EXPECT_FALSE(engine.coastingUnavailableReported());
    EXPECT_FALSE(engine.lastDriftLogAt().has_value());
    // The result clock restarts at the start time, 12.
    EXPECT_EQ(engine.lastResultAt(), MonotonicTime{12});
    EXPECT_TRUE(engine.queuedPulses().empty());
}

TEST(IntentSteps, StopGuidingByTheUser) {
    SessionEngine engine = readyEngine(S::guiding());
    const EngineEffects effects = handleIntent(engine, UserIntent::stopGuiding(), 30);
    const AppState stopped = S::stopped(StopReason::user());
    // With no pulse in flight there is no abortPulse, unlike the target-change case.
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::stateChanged(S::guiding(), stopped, "user")),
                                      EngineEffect::releaseAll("stopped")}));
    EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::info, "Guiding stopped by user.", 30)});
}

TEST(IntentSteps, OpticsMovedWhileGuiding) {
    SessionEngine engine = readyEngine(S::guiding());
    const CalibrationInvalidation moved = CalibrationInvalidation::userRequested();
    const AppState stopped = S::stopped(StopReason::calibrationExpired(moved));
    // The invalidation event comes first, then the stop, whose logged reason is "userRequested",
    // then the release.
    EXPECT_EQ(handleIntent(engine, UserIntent::markOpticsMoved(), 40),
              (EngineEffects{logged(SessionEvent::calibrationInvalidated(moved)),
                             logged(SessionEvent::stateChanged(S::guiding(), stopped, "userRequested")),
                             EngineEffect::releaseAll("stopped")}));
    // Both warnings carry the same time: the invalidation notice, then the stop notice prefixed
    // with "Guiding stopped: ".
    EXPECT_EQ(engine.messages(),
              (std::vector<UserMessage>{
                  message(1, Level::warning, "Camera or optics were moved. Recalibrate.", 40),
                  message(2, Level::warning, "Guiding stopped: Camera or optics were moved. Recalibrate.", 40)}));
    EXPECT_EQ(engine.calibration()->status, CalibrationStatus::invalid(moved));

    // Already invalid: nothing at all, not even a refusal.
    EXPECT_TRUE(handleIntent(engine, UserIntent::markOpticsMoved(), 41).empty());
    // The repeated intent added no message.
    EXPECT_EQ(engine.messages().size(), 2u);
    SessionEngine without = engineIn(S::detecting());
    // An engine with no calibration at all is also silent.
    EXPECT_TRUE(handleIntent(without, UserIntent::markOpticsMoved(), 41).empty());
    EXPECT_TRUE(without.messages().empty());
}

TEST(IntentSteps, AcknowledgeAnError) {
    // A lost camera is closed and forgotten.
    SessionEngine lost = engineIn(S::error(AppError::cameraDisconnected("USB reset")));
    Access::lastDetection(lost) = detectedAt(1);
    // A lost camera goes to disconnected with releaseAll("disconnect") and closeCamera; unlike a
    // user disconnect there is no stopFrames.
    EXPECT_EQ(handleIntent(lost, UserIntent::acknowledge(), 50),
              (EngineEffects{logged(SessionEvent::stateChanged(S::error(AppError::cameraDisconnected("USB reset")),
                                                               S::disconnected(), std::nullopt)),
                             EngineEffect::releaseAll("disconnect"), EngineEffect::closeCamera()}));
    EXPECT_EQ(lost.state(), S::disconnected());
    EXPECT_FALSE(lost.camera().has_value());
    EXPECT_FALSE(lost.lastDetection().has_value());
    EXPECT_FALSE(lost.frameInfo().has_value());

    // A failed guide output on a camera whose output is still there: back to connected.
    const AppState failed = S::error(AppError::guideOutputFailure("stuck"));
    SessionEngine kept = engineIn(failed);
    // The camera stays open; the outputs are released with the reason "connected".
    EXPECT_EQ(handleIntent(kept, UserIntent::acknowledge(), 51),
              (EngineEffects{logged(SessionEvent::stateChanged(failed, S::connected(), std::nullopt)),
                             EngineEffect::releaseAll("connected")}));
    EXPECT_EQ(kept.camera(), simulatedCamera());

    // A camera with an ST-4 port whose output is gone is not usable; one without a port is.
    SessionEngine noOutput = engineIn(failed);
    // With an ST-4 port and the output marked disconnected, acknowledging leads to disconnected.
    Access::guideOutputConnected(noOutput) = false;
    handleIntent(noOutput, UserIntent::acknowledge(), 52);
    EXPECT_EQ(noOutput.state(), S::disconnected());
    SessionEngine noPort = engineIn(failed);
    Access::guideOutputConnected(noPort) = false;
    // Without an ST-4 port, a missing output does not matter and the engine returns to connected.
    Access::camera(noPort)->hasST4 = false;
    handleIntent(noPort, UserIntent::acknowledge(), 52);
    EXPECT_EQ(noPort.state(), S::connected());
}

TEST(IntentSteps, AcknowledgeAStop) {
    SessionEngine engine = engineIn(S::stopped(StopReason::framesStale()));
    // engineIn gives no target or calibration, so acknowledging a stop ends in detecting; the
    // conformance test shows that with a target it goes on to ready.
    EXPECT_EQ(handleIntent(engine, UserIntent::acknowledge(), 60),
              EngineEffects{logged(SessionEvent::stateChanged(S::stopped(StopReason::framesStale()), S::detecting(),
                                                              std::nullopt))});
    EXPECT_EQ(engine.state(), S::detecting());
}

TEST(IntentSteps, CameraSettingsUnderAutoExposure) {
    GuidingConfiguration configuration;
    configuration.autoExposure.exposureAuto = true;
    SessionEngine engine = engineIn(S::previewing(), configuration);
    CameraSettings newGain = defaultSettings();
    newGain.gain = 250;
    // A gain change under automatic exposure is passed straight to the camera as applySettings.
    EXPECT_EQ(handleIntent(engine, UserIntent::applyCameraSettings(newGain), 1),
              EngineEffects{EngineEffect::applySettings(newGain)});
    // The engine waits for the camera's confirmation.
    EXPECT_EQ(engine.cameraSettings(), defaultSettings());

    // Without known settings the Auto guards have nothing to compare with.
    Access::cameraSettings(engine).reset();
    CameraSettings longer = defaultSettings();
    longer.exposure = Duration::milliseconds(45);
    // With no known settings, a 45 ms exposure is sent as it is.
    EXPECT_EQ(handleIntent(engine, UserIntent::applyCameraSettings(longer), 2),
              EngineEffects{EngineEffect::applySettings(longer)});
}

TEST(IntentSteps, AutoExposureSettingsAreSavedAndLogged) {
    SessionEngine engine = engineIn(S::previewing());
    Access::autoLimit(engine) = AutoExposureLimit::maxExposure;
    AutoExposureSettings on = engine.configuration().autoExposure;
    on.gainAuto = true;
    on.maxGain = 400;
    GuidingConfiguration expected = engine.configuration();
    expected.autoExposure = on;
    // Save comes before the log event; the save carries the whole configuration and is marked as
    // an autoExposure save.
    EXPECT_EQ(handleIntent(engine, UserIntent::setAutoExposure(on), 1),
              (EngineEffects{EngineEffect::saveConfiguration(expected, SettingsSave::autoExposure),
                             logged(SessionEvent::autoExposureChanged(on))}));
    EXPECT_EQ(engine.configuration(), expected);
    // Turning gain Auto on keeps the current maxExposure limit.
    EXPECT_EQ(engine.autoLimit(), AutoExposureLimit::maxExposure);

    AutoExposureSettings off = on;
    off.gainAuto = false;
    handleIntent(engine, UserIntent::setAutoExposure(off), 2);
    // The update with gain Auto off clears the limit and adds no message.
    EXPECT_EQ(engine.autoLimit(), std::nullopt);
    EXPECT_TRUE(engine.messages().empty());

    // Turning Auto off is allowed even for recorded frames.
    Access::cameraSupportsSettings(engine) = false;
    // Even when the camera does not support settings, the two effects (save and log) are produced.
    EXPECT_EQ(handleIntent(engine, UserIntent::setAutoExposure(off), 3).size(), 2u);
}

TEST(IntentSteps, FrameRecordingNeverRefuses) {
    SessionEngine engine{GuidingConfiguration{}};
    // A default engine is disconnected, and recording is still accepted, with the change logged
    // with source "user".
    EXPECT_EQ(handleIntent(engine, UserIntent::setFrameRecording(true), 1),
              (EngineEffects{EngineEffect::setFrameRecording(true),
                             logged(SessionEvent::frameRecordingChanged(true, "user"))}));
    EXPECT_TRUE(engine.isRecordingFrames());
}

TEST(IntentSteps, ConfigurationWhileGuidingKeepsTheSafetyLimits) {
    SessionEngine engine = readyEngine(S::guiding());
    Access::controller(engine).emplace(engine.configuration(), *engine.calibration(), *engine.target());
    const GuidingController running = *engine.controller();
    GuidingConfiguration softer = engine.configuration();
    softer.gain = 0.5;
    // A configuration update yields only the save effect: no log event and no message until the
    // save is confirmed.
    EXPECT_EQ(handleIntent(engine, UserIntent::updateConfiguration(softer), 1),
              EngineEffects{EngineEffect::saveConfiguration(softer, SettingsSave::settings)});
    EXPECT_EQ(engine.configuration(), softer);
    // The running controller keeps the configuration it was made with.
    EXPECT_EQ(engine.controller(), running);
}

// "Saved" is said only once the file is written; a failed save says why and keeps the settings
// for this session. The automatic-exposure popover's saves are quiet unless they fail.
TEST(IntentSteps, TheSaveMessageFollowsTheOutcome) {
    SessionEngine engine = engineIn(S::detecting());
    GuidingConfiguration softer = engine.configuration();
    softer.gain = 0.5;
    handleIntent(engine, UserIntent::updateConfiguration(softer), 1);
    EXPECT_TRUE(engine.messages().empty()) << "nothing is said before the file is written";

    // The confirmation itself returns no effects; its only result is the info message.
    EXPECT_TRUE(engine.handle(EngineInput::configurationSaved(SettingsSave::settings, std::nullopt), at(2)).empty());
    EXPECT_EQ(engine.messages(),
              std::vector<UserMessage>{message(
                  1, Level::info, "Settings saved. Guiding settings apply the next time guiding starts.", 2)});

    const std::string failure =
        "Settings could not be saved (the disk is full). They apply until Tessarune quits; the next launch uses the "
        "settings saved before.";
    // A failed save logs a warning with code "settingsNotSaved", the text and the advice, and the
    // same text becomes the message.
    EXPECT_EQ(engine.handle(EngineInput::configurationSaved(SettingsSave::settings, "the disk is full"), at(3)),
              EngineEffects{logged(SessionEvent::warning("settingsNotSaved", failure,
                                                         "Free disk space or check the storage folder, then save "
                                                         "the settings again."))});
    EXPECT_EQ(engine.messages().back(), message(2, Level::warning, failure, 3));
    EXPECT_EQ(engine.configuration(), softer) << "kept for this session";

    // A successful autoExposure save adds nothing, so the count stays at 2.
    EXPECT_TRUE(engine.handle(EngineInput::configurationSaved(SettingsSave::autoExposure, std::nullopt), at(4)).empty());
    EXPECT_EQ(engine.messages().size(), 2u);
    // A failed autoExposure save uses the same wording as a settings save.
    engine.handle(EngineInput::configurationSaved(SettingsSave::autoExposure, "the disk is read-only"), at(5));
    EXPECT_EQ(engine.messages().back().text,
              "Settings could not be saved (the disk is read-only). They apply until Tessarune quits; the next launch "
              "uses the settings saved before.");
    // The file left behind is missing or unusable: the next launch starts from the defaults.
    engine.handle(EngineInput::configurationSaved(SettingsSave::settings, "the disk is full", true), at(6));
    EXPECT_EQ(engine.messages().back().text,
              "Settings could not be saved (the disk is full). They apply until Tessarune quits; the next launch "
              "uses the default settings.");
}

TEST(IntentSteps, FocusBestReset) {
    SessionEngine engine = engineIn(S::detecting());
    // With no best value recorded, a reset does nothing at all.
    EXPECT_TRUE(handleIntent(engine, UserIntent::resetFocusBest(), 1).empty());
    giveFocusBest(engine, 1.75);
    EXPECT_EQ(handleIntent(engine, UserIntent::resetFocusBest(), 2),
              EngineEffects{logged(SessionEvent::focusBestReset("user", 1.75))});
    // The tracker is emptied completely, equal to a newly constructed one.
    EXPECT_EQ(engine.focusTracker(), FocusTracker());
}

TEST(IntentSteps, TestPulseOfTheConfiguredLength) {
    GuidingConfiguration configuration;
    configuration.manualTestPulse = Duration::milliseconds(250);
    SessionEngine engine = engineIn(S::detecting(), configuration);
    const EngineEffects effects = handleIntent(engine, UserIntent::manualPulse(GuideDirection::west), 3);
    ASSERT_EQ(effects.size(), 2u);
    // as<> gives null when the effect is of another kind; the ASSERT stops the test before the
    // dereference.
    const auto* issued = effects[1].as<EngineEffect::IssuePulse>();
    ASSERT_NE(issued, nullptr);
    // The first pulse this engine issues gets id 1.
    EXPECT_EQ(issued->pulse.id(), 1u);
    EXPECT_EQ(issued->pulse.direction(), GuideDirection::west);
    EXPECT_EQ(issued->pulse.requested(), Duration::milliseconds(250));
    EXPECT_EQ(issued->pulse.origin(), PulseOrigin::manualTest);
    // The pulse is logged before it is issued.
    EXPECT_EQ(effects[0], logged(SessionEvent::guidePulse(issued->pulse, std::nullopt, std::nullopt)));
    // The pulse stays in flight until it ends, which is why the east pulse below is refused.
    EXPECT_EQ(engine.pulseInFlight(), issued->pulse);
    // The next one waits for this one to end.
    EXPECT_EQ(handleIntent(engine, UserIntent::manualPulse(GuideDirection::east), 3.1),
              EngineEffects{logged(SessionEvent::intentRejected("Test Pulse E", S::detecting(),
                                                                "a pulse is already in progress."))});
}

// Cancelling, stopping and declaring the optics moved all end a running calibration as cancelled.
TEST(IntentSteps, EveryWayOfBreakingOffACalibration) {
    for (const UserIntent& intent : {UserIntent::cancelCalibration(), UserIntent::stopGuiding()}) {
        SCOPED_TRACE(title(intent));
        SessionEngine engine = readyEngine(S::calibrating());
        // This loop runs without a stored calibration; markOpticsMoved needs one to act on, as the
        // earlier optics test shows, so it is tested separately below.
        Access::calibration(engine).reset();
        Access::setCalibrationProcedure(engine, std::make_unique<WaitingProvider>());
        const EngineEffects effects = handleIntent(engine, intent, 20);
        // eventTypesOf lists only the logged events; the release of the guide outputs comes last.
        EXPECT_EQ(eventTypesOf(effects), (std::vector<std::string>{"calibrationFailed", "stateChanged"}));
        EXPECT_EQ(effects.back(), EngineEffect::releaseAll("detecting"));
        EXPECT_EQ(engine.state(), S::detecting());
        EXPECT_EQ(engine.calibrationProcedure(), nullptr);
        // The last message contains the text for a cancelled calibration.
        EXPECT_NE(engine.messages().back().text.find(message(CalibrationFailure::cancelled())), std::string::npos);
    }
    SessionEngine engine = readyEngine(S::calibrating());
    Access::setCalibrationProcedure(engine, std::make_unique<WaitingProvider>());
    // With a calibration present, the invalidation is logged first, and the run is then ended in
    // the same way.
    const EngineEffects effects = handleIntent(engine, UserIntent::markOpticsMoved(), 21);
    EXPECT_EQ(effects.front(), logged(SessionEvent::calibrationInvalidated(CalibrationInvalidation::userRequested())));
    EXPECT_EQ(engine.state(), S::detecting());
    EXPECT_EQ(engine.calibrationProcedure(), nullptr);
}

// A whole session through the harness: the sky turns bright over five frames, and calibrating
// waits for the Sun-safety acknowledgement.
TEST(IntentSession, BrightSkyThroughTheHarness) {
    ScriptedSession session;
    session.connectCamera(1);
    session.intent(UserIntent::startPreview(), 2);
    session.intent(UserIntent::enableDetection(), 3);
    for (int i = 0; i < 5; ++i) {
        // Frames get sequence numbers 1 to 5 and times 4 to 8 s, all flagged as daylight.
        LunarDetection d = detectedAt(4 + i, 900, 500, 0.9, static_cast<std::uint64_t>(i + 1));
        d.skyCondition = SkyCondition::daylight;
        session.feed(EngineInput::detection(d, fullFrame()), 4 + i);
    }
    // If five daylight frames did not switch the sky, the rest of the test would check nothing
    // useful, so it stops here.
    ASSERT_EQ(session.engine().skyCondition(), SkyCondition::daylight);
    session.clearRecord();

    const std::string reason = "acknowledge the Sun-safety reminder first (bright sky).";
    EXPECT_EQ(session.intent(UserIntent::startCalibration(), 8.5),
              EngineEffects{logged(SessionEvent::intentRejected("Calibrate", S::detecting(), reason))});
    // The id is read back from the message itself, because connecting added earlier messages.
    EXPECT_EQ(session.engine().messages().back(), message(session.engine().messages().back().id, Level::warning,
                                                          "Calibrate: " + reason, 8.5));
    EXPECT_EQ(session.intent(UserIntent::acknowledgeSunSafety(), 8.6),
              EngineEffects{logged(SessionEvent::sunSafetyAcknowledged())});
    const EngineEffects started = session.intent(UserIntent::startCalibration(), 8.7);
    // Only the first two effects are pinned down; anything after them is not checked.
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started[0], logged(SessionEvent::stateChanged(S::detecting(), S::calibrating(), std::nullopt)));
    EXPECT_EQ(started[1], logged(SessionEvent::calibrationStarted()));
    EXPECT_EQ(session.engine().state(), S::calibrating());
}

}  // namespace
}  // namespace tessarune::testing
