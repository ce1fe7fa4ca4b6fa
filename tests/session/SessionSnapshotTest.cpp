/*
 * Tests SessionSnapshot::make and the focus and coasting status the engine reports. Each test
 * arranges engine fields through SessionEngineTestAccess and shared fixtures, then compares
 * against whole expected values. They check which snapshot fields are copied and which are
 * derived, and that history lists and preview pixels are shared rather than copied. They also
 * check when preview, tracking error and simulation hold, and how the focus and coasting status
 * read the tracker, the drift estimator and the coasting episode.
 */
#include <gtest/gtest.h>

#include "IntentFixtures.hpp"
#include "session/SessionSnapshot.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// Builds a fresh eight-bit preview of eight samples on each call, so one can be compared by value
// against another built separately.
PreviewImage preview() { return PreviewImage{4, 2, 2.0, PixelBuffer::eight({0, 10, 20, 30, 40, 50, 60, 70}), 7}; }

TEST(SessionSnapshot, CopiesTheEngineAndDerivesTheRest) {
    SessionEngine engine = readyEngine(S::ready());
    // This detection, against the ready engine's target, is what the expected tracking error below
    // is derived from.
    Access::lastDetection(engine) = detectedAt(10, 903.5, 498.25);
    Access::isRecordingFrames(engine) = true;
    Access::skyCondition(engine) = SkyCondition::twilight;
    // The first message posted to this engine, so it gets id 1 in the expected messages.
    SessionEngineTestAccess::postMessage(engine, UserMessage::Level::info, "hello", at(9));
    const PulseRecord first{MonotonicTime{8}, GuideDirection::east, Duration::milliseconds(120), PulseOrigin::guiding,
                            "completed"};
    const PulseRecord last{MonotonicTime{9}, GuideDirection::north, Duration{}, PulseOrigin::manualTest, "aborted"};
    Access::recentPulses(engine) = {first, last};
    Access::recentErrors(engine) = {ErrorSample{MonotonicTime{9}, {1.5, -2}}};

    // The snapshot time is 12.5 s, and derived ages are measured from it.
    const SessionSnapshot snapshot = SessionSnapshot::make(engine, at(12.5), preview());
    SessionSnapshot expected;
    expected.state = S::ready();
    expected.camera = simulatedCamera();
    expected.guideOutputConnected = true;
    expected.cameraSettings = defaultSettings();
    expected.cameraLimits = std::nullopt;
    expected.cameraSupportsSettings = true;
    expected.autoExposure = AutoExposureStatus{GuidingConfiguration{}.autoExposure, std::nullopt, std::nullopt};
    expected.frameInfo = fullFrame();
    expected.preview = preview();
    expected.detection = detectedAt(10, 903.5, 498.25);
    expected.target = targetAt(900, 500);
    // Detection minus target: 903.5 - 900 = 3.5 and 498.25 - 500 = -1.75.
    expected.trackingError = ImageVector{3.5, -1.75};
    // The calibration reads as 12.5 s old at time 12.5, with an axis angle of 90 degrees.
    expected.calibration = CalibrationSummary{true, std::nullopt, Duration::fromSeconds(12.5), validCalibration().rates,
                                              90.0, std::nullopt};
    // The last pulse is the last entry of the recent pulses, even though it was aborted.
    expected.lastPulse = last;
    expected.pulseInFlight = false;
    expected.recentErrors = {ErrorSample{MonotonicTime{9}, {1.5, -2}}};
    expected.recentPulses = {first, last};
    expected.messages = {message(1, Level::info, "hello", 9)};
    expected.isSimulation = true;
    expected.isRecordingFrames = true;
    // Taken from the engine at the same time, so the comparison does not depend on the wording of
    // every reason.
    expected.disabledReasons = engine.disabledReasons(at(12.5));
    expected.configuration = GuidingConfiguration{};
    expected.skyCondition = SkyCondition::twilight;
    expected.sunSafetyAcknowledged = false;
    expected.focus = FocusStatus{std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true, {}, std::nullopt};
    expected.coasting = CoastingStatus::inactive();
    EXPECT_EQ(snapshot, expected);
    // Twilight is not night and nothing was acknowledged, so the reminder is due.
    EXPECT_TRUE(snapshot.needsSunSafetyAcknowledgement());
    EXPECT_FALSE(snapshot.isEnabled(ControlKind::connect));
    EXPECT_TRUE(snapshot.isEnabled(ControlKind::startGuiding) == false);  // the bright sky holds it back
    EXPECT_EQ(snapshot.disabledReasons.at(ControlKind::startGuiding),
              "Start Guiding: acknowledge the Sun-safety reminder first (bright sky).");
}

// Histories far larger than a few entries: 600 errors and pulses and 30 messages.
TEST(SessionSnapshot, SnapshotsShareTheHistoriesAndKeepThemWhileTheEngineGoesOn) {
    SessionEngine engine = readyEngine(S::ready());
    std::vector<ErrorSample> errors;
    std::vector<PulseRecord> pulses;
    for (int i = 0; i < 600; ++i) {
        errors.push_back(ErrorSample{MonotonicTime{1.0 * i}, {0.1 * i, -0.1 * i}});
        pulses.push_back(PulseRecord{MonotonicTime{1.0 * i}, GuideDirection::east, Duration::milliseconds(i),
                                     PulseOrigin::guiding, "completed"});
    }
    Access::recentErrors(engine) = errors;
    Access::recentPulses(engine) = pulses;
    for (int i = 0; i < 30; ++i) {
        SessionEngineTestAccess::postMessage(engine, UserMessage::Level::info, "message " + std::to_string(i), at(i));
    }

    // A tick later, and a copy: the same lists, not copies of them.
    const SessionSnapshot first = SessionSnapshot::make(engine, at(600), std::nullopt);
    const SessionSnapshot tick = SessionSnapshot::make(engine, at(600.25), std::nullopt);
    const SessionSnapshot copy = first;
    // Equal element addresses show that the snapshots share one storage, both across make calls
    // and through a copy.
    for (const SessionSnapshot* other : {&tick, &copy}) {
        EXPECT_EQ(&other->recentErrors[0], &first.recentErrors[0]);
        EXPECT_EQ(&other->recentPulses[0], &first.recentPulses[0]);
        EXPECT_EQ(&other->messages[0], &first.messages[0]);
    }

    // The engine goes on (a new message, the oldest one drops out): what was published stays.
    SessionEngineTestAccess::postMessage(engine, UserMessage::Level::warning, "newest", at(601));
    // After the 31st message, this snapshot holds 30 with message 0 gone, while the earlier
    // snapshot still shows messages 0 to 29.
    const SessionSnapshot later = SessionSnapshot::make(engine, at(601), std::nullopt);
    ASSERT_EQ(first.messages.size(), 30u);
    EXPECT_EQ(first.messages.front().text, "message 0");
    EXPECT_EQ(first.messages.back().text, "message 29");
    ASSERT_EQ(later.messages.size(), 30u);
    EXPECT_EQ(later.messages.front().text, "message 1");
    EXPECT_EQ(later.messages.back().text, "newest");
    // The errors did not change, so the later snapshot still equals the earlier one there.
    EXPECT_EQ(later.recentErrors, first.recentErrors);
    EXPECT_NE(later.messages, first.messages);
    EXPECT_EQ(first, copy);
}

// A rejected detection gives no error. An accepted one at (910, 490) against target (900, 500)
// gives (10, -10). Without a target there is no error again.
TEST(SessionSnapshot, TrackingErrorOnlyWithAnAcceptedDetection) {
    SessionEngine engine = readyEngine(S::detecting());
    Access::lastDetection(engine) = rejectedAt(10);
    EXPECT_EQ(SessionSnapshot::make(engine, at(10), std::nullopt).trackingError, std::nullopt);
    Access::lastDetection(engine) = detectedAt(10, 910, 490);
    EXPECT_EQ(SessionSnapshot::make(engine, at(10), std::nullopt).trackingError, (ImageVector{10, -10}));
    Access::target(engine).reset();
    EXPECT_EQ(SessionSnapshot::make(engine, at(10), std::nullopt).trackingError, std::nullopt);
}

// Streaming states keep the preview; the states in the second loop drop it.
TEST(SessionSnapshot, PreviewOnlyWhileFramesStream) {
    for (const AppState& state : {S::stopped(StopReason::user()), S::previewing(), S::detecting(), S::calibrating(),
                                  S::ready(), S::guiding()}) {
        SCOPED_TRACE(title(state));
        EXPECT_EQ(SessionSnapshot::make(engineIn(state), at(1), preview()).preview, preview());
    }
    // The snapshot carries the coordinator's pixels themselves, not a copy of them.
    const std::optional<PreviewImage> latest = preview();
    const SessionSnapshot snapshot = SessionSnapshot::make(engineIn(S::guiding()), at(1), latest);
    ASSERT_TRUE(snapshot.preview.has_value());
    // The same data pointer shows that the snapshot holds the very pixel buffer passed in.
    EXPECT_EQ(snapshot.preview->pixels.eightBitSamples().data(), latest->pixels.eightBitSamples().data());
    for (const AppState& state : {S::disconnected(), S::connected(), S::error(AppError::cameraFailure("x"))}) {
        SCOPED_TRACE(title(state));
        EXPECT_EQ(SessionSnapshot::make(engineIn(state), at(1), preview()).preview, std::nullopt);
    }
}

// With no calibration the summary is default-constructed.
TEST(SessionSnapshot, CalibrationSummary) {
    SessionEngine engine = engineIn(S::detecting());
    EXPECT_EQ(SessionSnapshot::make(engine, at(5), std::nullopt).calibration, CalibrationSummary{});

    Calibration invalid = validCalibration();
    invalid.createdAt = at(2);
    invalid.axisAngleDegrees = 88.5;
    invalid.status = CalibrationStatus::invalid(CalibrationInvalidation::cameraReconnected());
    Access::calibration(engine) = invalid;
    // Created at 2 s and read at 5 s gives an age of 3 s; the invalidation reason and the 88.5
    // degree angle come through unchanged.
    EXPECT_EQ(SessionSnapshot::make(engine, at(5), std::nullopt).calibration,
              (CalibrationSummary{false, CalibrationInvalidation::cameraReconnected(), Duration::seconds(3),
                                  invalid.rates, 88.5, std::nullopt}));
}

// Simulation holds while the camera is simulated or the frames are not from hardware. Only
// hardware frames from a non-simulated camera, or no frame info with such a camera, read as real.
TEST(SessionSnapshot, SimulationFromTheCameraOrTheFrames) {
    SessionEngine engine = engineIn(S::previewing());
    EXPECT_TRUE(SessionSnapshot::make(engine, at(1), std::nullopt).isSimulation);
    Access::camera(engine)->isSimulated = false;
    EXPECT_TRUE(SessionSnapshot::make(engine, at(1), std::nullopt).isSimulation);  // simulated frames
    Access::frameInfo(engine)->origin = FrameOrigin::replay("2026-01-02");
    EXPECT_TRUE(SessionSnapshot::make(engine, at(1), std::nullopt).isSimulation);
    Access::frameInfo(engine)->origin = FrameOrigin::hardware("ASI120MM");
    EXPECT_FALSE(SessionSnapshot::make(engine, at(1), std::nullopt).isSimulation);
    Access::frameInfo(engine).reset();
    EXPECT_FALSE(SessionSnapshot::make(engine, at(1), std::nullopt).isSimulation);
}

// A default snapshot disables no control. The acknowledgement is needed exactly when the sky is
// not night and it was not acknowledged.
TEST(SessionSnapshot, ControlTests) {
    SessionSnapshot snapshot;
    for (ControlKind control : allControlKinds) EXPECT_TRUE(snapshot.isEnabled(control));
    for (SkyCondition sky : allSkyConditions) {
        for (bool acknowledged : {false, true}) {
            snapshot.skyCondition = sky;
            snapshot.sunSafetyAcknowledged = acknowledged;
            EXPECT_EQ(snapshot.needsSunSafetyAcknowledgement(), sky != SkyCondition::night && !acknowledged);
        }
    }
}

// Best 2.0 and current 2.1 differ by 5 percent. The computed percentage is expected to be above
// 5.0, yet it still counts as at best.
TEST(FocusStatus, WithinFivePercentOfTheBestCountsAsAtBest) {
    SessionEngine engine = engineIn(S::detecting());
    FocusTracker& tracker = Access::focusTracker(engine);
    tracker.record(2.0, MonotonicTime{1});
    for (int i = 0; i < 7; ++i) tracker.record(2.1, MonotonicTime{2.0 + i});
    LunarDetection d = detectedAt(9);
    d.focus = FocusMeasurement::measured(2.1, 40);
    Access::lastDetection(engine) = d;

    const FocusStatus status = engine.focusStatus();
    EXPECT_EQ(status.latest, FocusMeasurement::measured(2.1, 40));
    EXPECT_EQ(status.current, tracker.current());
    EXPECT_EQ(status.best, 2.0);
    ASSERT_TRUE(status.fromBestPercent.has_value());
    EXPECT_GT(*status.fromBestPercent, 5.0);
    EXPECT_TRUE(status.isAtBest);
    EXPECT_FALSE(status.isSettling);
    EXPECT_EQ(status.history, tracker.history());
    EXPECT_EQ(status.unavailableReason, std::nullopt);
}

// With one tracker sample and no detection, latest, current and the percentage stay empty; an
// engine built from a bare configuration gives the empty status.
TEST(FocusStatus, WithoutADetectionOnlyTheBestAndHistory) {
    SessionEngine engine = engineIn(S::detecting());
    Access::focusTracker(engine).record(3.0, MonotonicTime{1});
    const FocusStatus status = engine.focusStatus();
    EXPECT_EQ(status, (FocusStatus{std::nullopt, std::nullopt, 3.0, std::nullopt, false, true,
                                   Access::focusTracker(engine).history(), std::nullopt}));
    EXPECT_EQ(SessionEngine{GuidingConfiguration{}}.focusStatus(), FocusStatus::empty());
}

// Each kind of last detection yields its own reason: a failed focus measurement, a rejected
// detection's failure message, or none for an accepted disk.
TEST(FocusStatus, WhyThereIsNoFocusValue) {
    SessionEngine engine = engineIn(S::detecting());
    LunarDetection tooLittle = detectedAt(1);
    tooLittle.focus = FocusMeasurement::failed(5);
    Access::lastDetection(engine) = tooLittle;
    EXPECT_EQ(engine.focusStatus().unavailableReason, "Too little of the lit limb for a focus value.");

    Access::lastDetection(engine) = rejectedAt(1, DetectionFailure::touchesFrameEdge);
    EXPECT_EQ(engine.focusStatus().unavailableReason, std::string(message(DetectionFailure::touchesFrameEdge)));

    Access::lastDetection(engine) = detectedAt(1);  // a disk without a focus measurement
    EXPECT_EQ(engine.focusStatus().unavailableReason, std::nullopt);

    // Best 0: no percentage.
    Access::focusTracker(engine).record(0.0, MonotonicTime{1});
    // A best of 0 gives no percentage and does not count as at best.
    EXPECT_EQ(engine.focusStatus().fromBestPercent, std::nullopt);
    EXPECT_FALSE(engine.focusStatus().isAtBest);
}

// An episode is present, but outside guiding the status stays inactive.
TEST(CoastingStatus, InactiveOutsideGuiding) {
    for (const AppState& state : {S::detecting(), S::stopped(StopReason::coastingLimitReached()), S::calibrating()}) {
        SessionEngine engine = readyEngine(state);
        Access::coasting(engine) = episode(1, 0);
        EXPECT_EQ(engine.coastingStatus(at(5)), CoastingStatus::inactive());
    }
}

TEST(CoastingStatus, PhaseWhileGuidingWithoutAnEpisode) {
    GuidingConfiguration off;
    off.coasting.enabled = false;
    SessionEngine disabled = readyEngine(S::guiding(), off);
    // With coasting disabled the phase is off and every other part is empty.
    EXPECT_EQ(disabled.coastingStatus(at(5)), (CoastingStatus{CoastingStatus::Phase::off(), std::nullopt, std::nullopt,
                                                              std::nullopt, std::nullopt, std::nullopt}));

    // 20 samples 1 s apart drifting 0.5 px/s right: too little history yet.
    SessionEngine building = readyEngine(S::guiding());
    // The controller is built from the engine's own configuration, calibration and target.
    Access::controller(building).emplace(building.configuration(), *building.calibration(), *building.target());
    for (int i = 0; i < 20; ++i) {
        Access::driftEstimator(building).record(ImagePoint{900 + 0.5 * i, 500}, MonotonicTime{static_cast<double>(i)});
    }
    // There is a rate but no episode, so elapsed, remaining and expected position stay empty.
    const CoastingStatus status = building.coastingStatus(at(20));
    EXPECT_TRUE(status.phase.is<CoastingStatus::Phase::Building>());
    ASSERT_TRUE(status.driftRate.has_value());
    EXPECT_NEAR(status.driftRate->dx, 0.5, 1e-12);
    EXPECT_NEAR(status.driftRate->dy, 0.0, 1e-12);
    EXPECT_TRUE(status.rateUncertainty.has_value());
    EXPECT_EQ(status.elapsed, std::nullopt);
    EXPECT_EQ(status.remaining, std::nullopt);
    EXPECT_EQ(status.expectedPosition, std::nullopt);
}

TEST(CoastingStatus, DuringAnEpisode) {
    SessionEngine engine = readyEngine(S::guiding());
    SessionEngine::CoastingEpisode e = episode(100, 97, 2, Duration::milliseconds(300));
    e.estimate = DriftEstimate{{0.5, -0.25}, {900, 500}, MonotonicTime{95}, Duration::seconds(200), 300, 0.1};
    Access::coasting(engine) = e;
    Access::driftEstimator(engine).addCorrection({-3, 1});

    const CoastingStatus status = engine.coastingStatus(at(110));
    // Elapsed is 110 - 100 = 10 s and remaining is 590 s, 600 s in all. The expected position is
    // the estimate's anchor moved by the rate over 110 - 95 = 15 s, giving (900 + 7.5, 500 -
    // 3.75). Adding the correction (-3, 1) gives (904.5, 497.25).
    EXPECT_EQ(status, (CoastingStatus{CoastingStatus::Phase::coasting(), ImageVector{0.5, -0.25},
                                      e.estimate.rateUncertainty(), Duration::seconds(10), Duration::seconds(590),
                                      ImagePoint{904.5, 497.25}}));
    // Past the limit, before the tick ends the episode: nothing remains, never less.
    EXPECT_EQ(engine.coastingStatus(at(800)).remaining, Duration{});
}

}  // namespace
}  // namespace tessarune::testing
