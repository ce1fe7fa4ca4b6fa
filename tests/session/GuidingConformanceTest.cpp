#include <gtest/gtest.h>

#include <cmath>

#include "GuidingFixtures.hpp"
#include "calibration/CalibrationProcedure.hpp"
#include "SessionEngineTestAccess.hpp"

// Pulse results of every origin, the ends of a calibration run, the guiding step's loss
// bookkeeping and the frames seen while holding position, each compared whole.

namespace tessarune::testing {
namespace {

using S = AppState;
using D = GuideDirection;

const ImagePoint targetPoint{500, 400};

// Guiding on `validCalibration()` towards (500, 400), with a controller and nothing in flight.
SessionEngine guidingEngine(GuidingConfiguration configuration = GuidingConfiguration{}) {
    SessionEngine engine{std::move(configuration)};
    Access::state(engine) = S::guiding();
    Access::camera(engine) = simulatedCamera();
    Access::guideOutputConnected(engine) = true;
    Access::cameraSettings(engine) = defaultSettings();
    Access::calibration(engine) = validCalibration();
    Access::target(engine) = GuidingTarget{targetPoint, TargetOrigin::manual, at(0).wall};
    Access::controller(engine).emplace(engine.configuration(), *engine.calibration(), *engine.target());
    return engine;
}

// A drift estimate of a Moon standing still at `origin`, whose rate uncertainty is `sigma`.
DriftEstimate steadyAt(ImagePoint origin, double sigma) {
    DriftEstimate e;
    e.origin = origin;
    e.originTime = MonotonicTime{0};
    e.span = Duration::seconds(100);
    e.sampleCount = 100;
    e.residualRMS = sigma * 100.0 / std::sqrt(12.0);
    return e;
}

// Holding position since `startedAt` from a Moon expected to stand at `expected`.
void holdFrom(SessionEngine& engine, double startedAt, ImagePoint expected, double sigma = 0.0) {
    SessionEngine::CoastingEpisode e = episode(startedAt, startedAt - 3);
    e.estimate = steadyAt(expected, sigma);
    Access::coasting(engine) = e;
    Access::detectionLossSince(engine) = MonotonicTime{startedAt - 3};
}

EngineEffects detect(SessionEngine& engine, const LunarDetection& d, double seconds) {
    return engine.handle(EngineInput::detection(d, frameInfo()), at(seconds));
}

// ---- Pulse results of holding position ----------------------------------------------------------

TEST(CoastingPulseResult, CompletedPulsesCountAndSendTheRestAbortedOnesEmptyTheQueue) {
    SessionEngine engine = guidingEngine();
    holdFrom(engine, 100, targetPoint);
    EngineEffects effects;
    SessionEngineTestAccess::issuePulse(engine, D::north, Duration::milliseconds(200), PulseOrigin::coasting, at(101), effects);
    Access::queuedPulses(engine) = {{D::east, Duration::milliseconds(40)}, {D::west, Duration::milliseconds(60)}};
    const GuidePulse first = *engine.pulseInFlight();

    const auto done = PulseOutcome::completed(Duration::milliseconds(190));
    effects = engine.handle(EngineInput::pulseFinished(first, done), at(101.2));
    EXPECT_EQ(effects, concat({{logged(SessionEvent::guidePulse(first, Duration::milliseconds(190), done))},
                               issuing(issued(2, D::east, Duration::milliseconds(40), PulseOrigin::coasting))}));
    EXPECT_EQ(engine.coasting()->pulseCount, 1);
    EXPECT_EQ(engine.coasting()->pulseTime, Duration::milliseconds(190));
    EXPECT_EQ(engine.queuedPulses(), (std::vector<PlannedPulse>{{D::west, Duration::milliseconds(60)}}));
    // The actual length moved the image, and the prediction follows it.
    EXPECT_EQ(engine.driftEstimator().correction(), validCalibration().displacement(D::north, Duration::milliseconds(190)));

    const GuidePulse second = *engine.pulseInFlight();
    effects = engine.handle(EngineInput::pulseFinished(second, PulseOutcome::aborted()), at(101.3));
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::guidePulse(second, std::nullopt, PulseOutcome::aborted()))}));
    EXPECT_TRUE(engine.queuedPulses().empty());
    EXPECT_EQ(engine.coasting()->pulseCount, 1);
    EXPECT_EQ(engine.coasting()->pulseTime, Duration::milliseconds(190));
}

TEST(CoastingPulseResult, AfterTheEpisodeEndedTheQueueIsDropped) {
    SessionEngine engine = guidingEngine();
    EngineEffects effects;
    SessionEngineTestAccess::issuePulse(engine, D::south, Duration::milliseconds(200), PulseOrigin::coasting, at(1), effects);
    Access::queuedPulses(engine) = {{D::east, Duration::milliseconds(40)}};
    const GuidePulse p = *engine.pulseInFlight();
    const auto done = PulseOutcome::completed(Duration::milliseconds(200));
    effects = engine.handle(EngineInput::pulseFinished(p, done), at(1.2));
    EXPECT_EQ(effects, (EngineEffects{logged(SessionEvent::guidePulse(p, Duration::milliseconds(200), done))}));
    EXPECT_TRUE(engine.queuedPulses().empty());
    // The pulse still moved the image.
    EXPECT_EQ(engine.driftEstimator().correction(), validCalibration().displacement(D::south, Duration::milliseconds(200)));
}

// ---- Frames while holding position ----------------------------------------------------------------

TEST(CoastingFrames, FramesThatCannotBeJudgedLeaveTheCountsAlone) {
    SessionEngine engine = guidingEngine();
    holdFrom(engine, 100, targetPoint);
    Access::coasting(engine)->inWindowCount = 1;
    std::uint64_t sequence = 1;

    // A pulse in flight: its result is late, the frame comes after its planned end and settle time.
    EngineEffects effects;
    SessionEngineTestAccess::issuePulse(engine, D::north, Duration::milliseconds(100), PulseOrigin::coasting, at(100.5), effects);
    const GuidePulse p = *engine.pulseInFlight();
    detect(engine, moonAt(sequence++, 101.0, targetPoint), 101.0);
    EXPECT_EQ(engine.coasting()->inWindowCount, 1);

    // Before the settle time after the pulse ended (it ends without moving anything).
    engine.handle(EngineInput::pulseFinished(p, PulseOutcome::aborted()), at(101.1));
    detect(engine, moonAt(sequence++, 101.3, targetPoint), 101.3);
    EXPECT_EQ(engine.coasting()->inWindowCount, 1);

    // A frame older than the staleness threshold when it is handled.
    detect(engine, moonAt(sequence++, 101.5, targetPoint), 104.6);
    EXPECT_EQ(engine.coasting()->inWindowCount, 1);

    // The next usable frame counts.
    detect(engine, moonAt(sequence++, 104.7, targetPoint), 104.7);
    EXPECT_EQ(engine.coasting()->inWindowCount, 2);
}

TEST(CoastingFrames, TheNearToleranceGrowsWithTheTimeHeld) {
    // Rate uncertainty 0.05 px/s: after 100 s of holding the tolerance is 30 + 2 × 0.05 × 100 = 40 px.
    struct Case {
        double startedAt;
        double offset;
        bool near;
    };
    for (const Case& c : {Case{100, 35, true}, Case{100, 45, false}, Case{199, 35, false}, Case{199, 29, true}}) {
        SCOPED_TRACE(std::to_string(c.startedAt) + " " + std::to_string(c.offset));
        SessionEngine engine = guidingEngine();
        holdFrom(engine, c.startedAt, targetPoint, 0.05);
        const ImagePoint seen{targetPoint.x + c.offset, targetPoint.y};
        detect(engine, moonAt(1, 200, seen), 200);
        const auto& episode = *engine.coasting();
        EXPECT_EQ(episode.inWindowCount, c.near ? 1 : 0);
        EXPECT_EQ(episode.farSince, c.near ? std::nullopt : std::optional<MonotonicTime>(MonotonicTime{200}));
        EXPECT_EQ(episode.farReference, c.near ? std::nullopt : std::optional<ImagePoint>(seen));
    }
}

TEST(CoastingFrames, NoPulsesWhileTheMoonMayBeComingBack) {
    // The prediction lies 10 px right of the target: a hidden frame sends a west pulse to hold it.
    const ImagePoint expected{510, 400};
    SessionEngine engine = guidingEngine();
    holdFrom(engine, 100, expected);
    const LunarDetection seen = moonAt(1, 101, expected);
    EXPECT_EQ(detect(engine, seen, 101), EngineEffects{detectionLog(seen)});
    EXPECT_EQ(engine.coasting()->inWindowCount, 1);

    const LunarDetection hidden = noMoon(2, 102);
    const auto effects = detect(engine, hidden, 102);
    EXPECT_EQ(engine.coasting()->inWindowCount, 0);
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[0], detectionLog(hidden));
    ASSERT_TRUE(engine.pulseInFlight().has_value());
    EXPECT_EQ(engine.pulseInFlight()->origin(), PulseOrigin::coasting);
    EXPECT_EQ(engine.pulseInFlight()->direction(), D::west);
    EXPECT_EQ(effects[2], EngineEffect::issuePulse(*engine.pulseInFlight()));
}

// ---- Detection loss in the guiding step -------------------------------------------------------------

// Only a hidden Moon may be held: the newest rejection decides, the loss keeps its start.
TEST(GuidingLoss, TheNewestRejectionDecidesWhetherPositionMayBeHeld) {
    SessionEngine engine = guidingEngine();
    detect(engine, moonAt(1, 10, targetPoint), 10);
    ASSERT_FALSE(engine.detectionLossSince().has_value());

    // Handled 4 s after it was taken: stale.
    detect(engine, moonAt(2, 7, targetPoint), 11);
    EXPECT_EQ(engine.detectionLossSince(), MonotonicTime{11});
    EXPECT_FALSE(engine.lossIsHiddenMoon());

    detect(engine, noMoon(3, 12), 12);
    EXPECT_EQ(engine.detectionLossSince(), MonotonicTime{11});
    EXPECT_TRUE(engine.lossIsHiddenMoon());

    detect(engine, moonAt(4, 9, targetPoint), 13);
    EXPECT_EQ(engine.detectionLossSince(), MonotonicTime{11});
    EXPECT_FALSE(engine.lossIsHiddenMoon());
    // Old enough to hold position, but the newest frame was stale: nothing is tried or reported.
    EXPECT_TRUE(engine.handle(EngineInput::tick(), at(14.5)).empty());
    EXPECT_FALSE(engine.coasting().has_value());
    EXPECT_FALSE(engine.coastingUnavailableReported());
}

// ---- The end of a calibration run ---------------------------------------------------------------------

// An aborted calibration pulse ends the run as cancelled: the samples measured so far are logged
// first, in their order, and the earlier calibration, already invalid, now reads as failed.
TEST(CalibrationEnd, AnAbortedPulseCancelsTheRunAfterLoggingItsSamples) {
    MountScript m;
    m.connectAndDetect(0);
    Calibration earlier = validCalibration();
    earlier.status = CalibrationStatus::invalid(CalibrationInvalidation::userRequested());
    Access::calibration(m.engine()) = earlier;
    EngineEffects effects = m.apply(StateEvent::startCalibration(), std::nullopt, 10);
    SessionEngineTestAccess::beginCalibration(m.engine(), *m.engine().calibrationGeometry(), at(10), effects);
    m.frame(10.5);
    m.frame(11.0);
    m.frame(11.5);
    double t = 11.5;
    for (int measured = 0; measured < 4; ++measured) {
        m.pulseDone(t + 1);
        m.frame(t + 1.5);
        t += 1.5;
    }
    const auto* procedure = dynamic_cast<const CalibrationProcedure*>(m.engine().calibrationProcedure());
    ASSERT_NE(procedure, nullptr);
    const std::vector<CalibrationSample> samples = procedure->samples();
    ASSERT_EQ(samples.size(), 4u);
    const GuidePulse running = *m.session.runningPulse();
    EXPECT_EQ(running.id(), 5u);

    const auto aborted = m.session.finishPulse(t + 0.5, PulseOutcome::aborted());
    const auto failure = CalibrationFailure::cancelled();
    EngineEffects expected{logged(SessionEvent::guidePulse(running, std::nullopt, PulseOutcome::aborted()))};
    for (const CalibrationSample& s : samples) expected.push_back(logged(SessionEvent::calibrationSample(s)));
    expected.push_back(logged(SessionEvent::calibrationFailed(failure)));
    expected.push_back(logged(SessionEvent::stateChanged(S::calibrating(), S::detecting(), "calibration failed")));
    expected.push_back(EngineEffect::releaseAll("detecting"));
    EXPECT_EQ(aborted, expected);
    EXPECT_EQ(m.engine().calibration()->status, CalibrationStatus::invalid(CalibrationInvalidation::failed(failure)));
    EXPECT_EQ(m.engine().calibrationProcedure(), nullptr);
    EXPECT_EQ(m.engine().messages().back(),
              message(m.engine().messages().back().id, Level::info,
                      "Calibration failed: " + message(failure) + " Guiding stays disabled.", t + 0.5));
}

// A provider that is not the calibration procedure and finishes on the first frame.
class FinishingProvider : public MountCalibrationProvider {
public:
    explicit FinishingProvider(Calibration result) : result_(std::move(result)) {}
    CalibrationProgress progress() const override { return CalibrationProgress{"finishing", std::nullopt, 0, 1}; }
    CalibrationStep start(Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    CalibrationStep handle(const LunarDetection&, Timestamp) override { return CalibrationStep::finished(result_); }
    CalibrationStep handle(const PulseOutcome&, Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    CalibrationStep tick(Timestamp) override { return CalibrationStep::waitForMeasurement(); }
    std::unique_ptr<MountCalibrationProvider> clone() const override {
        return std::make_unique<FinishingProvider>(*this);
    }

private:
    Calibration result_;
};

TEST(CalibrationEnd, SuccessReplacesTheCalibrationAndRoundsTheAngleLikePrintf) {
    struct Case {
        double angle;
        std::string shown;
    };
    for (const Case& c : {Case{90.5, "90"}, Case{91.5, "92"}, Case{89.5, "90"}}) {
        SCOPED_TRACE(c.shown);
        SessionEngine engine{GuidingConfiguration{}};
        Access::state(engine) = S::calibrating();
        Access::camera(engine) = simulatedCamera();
        Access::guideOutputConnected(engine) = true;
        Access::cameraSettings(engine) = defaultSettings();
        Access::calibration(engine) = validCalibration();
        Calibration result = validCalibration();
        result.createdAt = at(5);
        result.axisAngleDegrees = c.angle;
        Access::setCalibrationProcedure(engine, std::make_unique<FinishingProvider>(result));

        const LunarDetection d = moonAt(1, 5, targetPoint);
        EXPECT_EQ(detect(engine, d, 5),
                  (EngineEffects{detectionLog(d), logged(SessionEvent::calibrationCompleted(result)),
                                 logged(SessionEvent::stateChanged(S::calibrating(), S::detecting(),
                                                                   "calibration succeeded")),
                                 EngineEffect::releaseAll("detecting")}));
        EXPECT_EQ(engine.calibration(), result);
        EXPECT_EQ(engine.calibrationProcedure(), nullptr);
        EXPECT_EQ(engine.messages().back(),
                  message(engine.messages().back().id, Level::info,
                          "Calibration succeeded (axes " + c.shown + "\u00B0 apart).", 5));
    }
}

}  // namespace
}  // namespace tessarune::testing
