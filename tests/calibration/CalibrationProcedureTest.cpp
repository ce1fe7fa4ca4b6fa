#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "calibration/CalibrationProcedure.hpp"
#include "tests/support/DetectionFixtures.hpp"

using namespace tessarune;
using tessarune::testing::detectedAt;
using tessarune::testing::rejectedAt;

namespace {

using D = GuideDirection;
using Phase = CalibrationProcedure::Phase;

const CalibrationGeometry geometry{"cam-1", 1, std::nullopt};

Timestamp at(double seconds) { return Timestamp{MonotonicTime{seconds}, Date{1'800'000'000.0 + seconds}}; }

CalibrationStep issue(D d, Duration length = Duration::seconds(1)) {
    return CalibrationStep::issuePulse(PlannedPulse{d, length});
}
const CalibrationStep waiting = CalibrationStep::waitForMeasurement();
CalibrationStep failed(CalibrationFailure f) { return CalibrationStep::finished(f); }

// A scripted mount: every requested pulse completes after its length and moves the Moon by the
// line's rate; a frame arrives every half second, exposed 50 ms before it is handed over.
struct ScriptedRun {
    explicit ScriptedRun(GuidingConfiguration config = {}) : procedure(config, geometry) {}

    CalibrationProcedure procedure;
    std::map<D, ImageVector> rates{{D::north, {0, -10}}, {D::south, {0, 10}}, {D::east, {10, 0}}, {D::west, {-10, 0}}};
    ImagePoint moon{400, 300};
    double t = 0.0;
    std::uint64_t sequence = 0;
    std::vector<PlannedPulse> issued;
    std::vector<CalibrationProgress> progressAtPulses;

    // Runs from start to the finished step (or gives up after many inputs).
    CalibrationStep run() {
        CalibrationStep step = procedure.start(at(t));
        for (int inputs = 0; inputs < 1000 && !step.is<CalibrationStep::Finished>(); ++inputs) {
            if (auto pulse = step.as<CalibrationStep::IssuePulse>()) {
                issued.push_back(pulse->pulse);
                progressAtPulses.push_back(procedure.progress());
                const double seconds = pulse->pulse.duration.secondsValue();
                t += seconds;
                auto it = rates.find(pulse->pulse.direction);
                if (it != rates.end()) moon = moon + it->second * seconds;
                step = procedure.handle(PulseOutcome::completed(pulse->pulse.duration), at(t));
                continue;
            }
            t += 0.5;
            step = procedure.handle(detectedAt(moon, t - 0.05, ++sequence), at(t));
        }
        return step;
    }
};

std::vector<D> directionsOf(const std::vector<PlannedPulse>& pulses) {
    std::vector<D> out;
    for (const auto& p : pulses) out.push_back(p.direction);
    return out;
}

}  // namespace

TEST(CalibrationProcedure, ScriptedRunGivesAValidCalibration) {
    ScriptedRun run;
    const auto step = run.run();
    const auto* finished = step.as<CalibrationStep::Finished>();
    ASSERT_NE(finished, nullptr);
    const auto* calibration = std::get_if<Calibration>(&finished->result);
    ASSERT_NE(calibration, nullptr);

    // 10 px per 1 s pulse: each leg ends after three pulses, at 30 px ≥ 25 px.
    EXPECT_EQ(directionsOf(run.issued), (std::vector<D>{D::north, D::north, D::north, D::south, D::south, D::south,
                                                        D::east, D::east, D::east, D::west, D::west, D::west}));
    EXPECT_EQ(calibration->axisMatrix, (Matrix2{{0, -10}, {10, 0}}));
    EXPECT_EQ(calibration->rate(D::west), (ImageVector{-10, 0}));
    EXPECT_EQ(calibration->axisAngleDegrees, 90.0);
    EXPECT_EQ(calibration->geometry, geometry);
    EXPECT_EQ(calibration->createdAt, at(run.t));
    EXPECT_EQ(calibration->samples, run.procedure.samples());
    ASSERT_EQ(run.procedure.samples().size(), 12u);

    // Samples chain: each starts where the last ended, with the delivered length and the frame.
    const auto& first = run.procedure.samples()[0];
    EXPECT_EQ(first, (CalibrationSample{D::north, Duration::seconds(1), {400, 300}, {400, 290}, 4}));
    for (std::size_t i = 1; i < run.procedure.samples().size(); ++i) {
        EXPECT_EQ(run.procedure.samples()[i].before, run.procedure.samples()[i - 1].after);
    }
    EXPECT_EQ(run.procedure.phase().value, Phase::Value(Phase::Finished{}));
    EXPECT_EQ(run.procedure.directionIndex(), 4);
    EXPECT_EQ(run.procedure.progress(), (CalibrationProgress{"Finished", std::nullopt, 0, 0.0}));

    // The progress before each pulse: the line, the pulses measured in the leg, the distance so far.
    EXPECT_EQ(run.progressAtPulses[0], (CalibrationProgress{"Pulsing", D::north, 0, 0.0}));
    EXPECT_EQ(run.progressAtPulses[2], (CalibrationProgress{"Pulsing", D::north, 2, 20.0}));
    EXPECT_EQ(run.progressAtPulses[3], (CalibrationProgress{"Pulsing", D::south, 0, 0.0}));
    // The second pulse of the east leg: one pulse measured, 10 px moved since the leg began.
    EXPECT_EQ(run.progressAtPulses[7], (CalibrationProgress{"Pulsing", D::east, 1, 10.0}));
}

TEST(CalibrationProcedure, SolverFailuresEndTheRun) {
    // The east line does nothing: its leg runs all five pulses, then the solver refuses.
    ScriptedRun run;
    run.rates.erase(D::east);
    const auto step = run.run();
    EXPECT_EQ(step, failed(CalibrationFailure::insufficientMovement(D::east)));
    EXPECT_EQ(directionsOf(run.issued),
              (std::vector<D>{D::north, D::north, D::north, D::south, D::south, D::south, D::east, D::east, D::east,
                              D::east, D::east, D::west, D::west, D::west}));
    EXPECT_TRUE(run.procedure.phase().is<Phase::Finished>());
    EXPECT_EQ(run.procedure.samples().size(), 14u);
}

TEST(CalibrationProcedure, OnePulsePerLeg) {
    GuidingConfiguration config;
    config.calibrationStepsPerDirection = 1;
    config.minCalibrationDisplacement = 5.0;
    ScriptedRun run(config);
    const auto step = run.run();
    ASSERT_TRUE(step.is<CalibrationStep::Finished>());
    EXPECT_TRUE(std::holds_alternative<Calibration>(step.as<CalibrationStep::Finished>()->result));
    EXPECT_EQ(directionsOf(run.issued), (std::vector<D>{D::north, D::south, D::east, D::west}));
    EXPECT_EQ(run.procedure.samples().size(), 4u);
}

TEST(CalibrationProcedure, BaselineIsTheMedianOfThreeSettledCentres) {
    CalibrationProcedure p({}, geometry);  // settle 300 ms
    EXPECT_EQ(p.progress(), (CalibrationProgress{"Idle", std::nullopt, 0, 0.0}));
    EXPECT_EQ(p.start(at(10.0)), waiting);
    EXPECT_EQ(p.progress(), (CalibrationProgress{"Measuring start position", std::nullopt, 0, 0.0}));

    // Exposed before start + settle: not collected (though the frame itself arrives later).
    EXPECT_EQ(p.handle(detectedAt({50, 50}, 10.29), at(10.4)), waiting);
    // Unusable frames never count.
    EXPECT_EQ(p.handle(rejectedAt(10.5, 1, ImagePoint{60, 60}), at(10.5)), waiting);
    EXPECT_EQ(p.handle(detectedAt({70, 70}, 10.5, 1, 0.5), at(10.5)), waiting);
    EXPECT_EQ(p.handle(detectedAt({10, 5}, 10.3), at(10.6)), waiting);  // exactly the settle time
    EXPECT_EQ(p.handle(detectedAt({12, 1}, 10.7), at(10.8)), waiting);
    ASSERT_EQ(p.phase().as<Phase::Baseline>()->collected, (std::vector<ImagePoint>{{10, 5}, {12, 1}}));
    // The third settled centre starts the north leg.
    EXPECT_EQ(p.handle(detectedAt({11, 9}, 10.9), at(11.0)), issue(D::north));
    EXPECT_EQ(p.legStart(), (ImagePoint{11, 5}));
    EXPECT_EQ(p.lastPosition(), (ImagePoint{11, 5}));
    EXPECT_TRUE(p.phase().is<Phase::AwaitingPulse>());
    EXPECT_EQ(p.lastUsableAt(), MonotonicTime{11.0});
}

TEST(CalibrationProcedure, MeasuresOnlyAfterTheSettleTime) {
    GuidingConfiguration config;
    config.calibrationPulse = Duration::milliseconds(800);
    CalibrationProcedure p(config, geometry);
    p.start(at(0));
    for (double t : {1.0, 1.5, 2.0}) p.handle(detectedAt({100, 100}, t), at(t));
    ASSERT_TRUE(p.phase().is<Phase::AwaitingPulse>());

    // Delivered 790 ms, reported at 3.0 s: frames must be exposed at 3.3 s or later.
    EXPECT_EQ(p.handle(detectedAt({100, 95}, 2.9), at(3.0)), waiting);  // ignored while awaiting
    EXPECT_EQ(p.handle(PulseOutcome::completed(Duration::milliseconds(790)), at(3.0)), waiting);
    EXPECT_EQ(p.phase().value, Phase::Value(Phase::Settling{MonotonicTime{3.0}, Duration::milliseconds(790)}));
    // A second completed outcome while settling is ignored.
    EXPECT_EQ(p.handle(PulseOutcome::completed(Duration::milliseconds(5)), at(3.1)), waiting);
    EXPECT_EQ(p.phase().value, Phase::Value(Phase::Settling{MonotonicTime{3.0}, Duration::milliseconds(790)}));

    EXPECT_EQ(p.handle(detectedAt({100, 93}, 3.25), at(3.4)), waiting);
    EXPECT_TRUE(p.samples().empty());
    EXPECT_EQ(p.handle(detectedAt({100, 92}, 3.5), at(3.6)), issue(D::north, Duration::milliseconds(800)));
    EXPECT_EQ(p.samples(), (std::vector{CalibrationSample{D::north, Duration::milliseconds(790), {100, 100},
                                                          {100, 92}, 1}}));
    EXPECT_EQ(p.progress(), (CalibrationProgress{"Pulsing", D::north, 1, 8.0}));
}

TEST(CalibrationProcedure, ALegEndsWhenTheTargetDisplacementIsReached) {
    GuidingConfiguration config;
    config.targetCalibrationDisplacement = 25.0;
    CalibrationProcedure p(config, geometry);
    p.start(at(0));
    for (double t : {1.0, 1.5, 2.0}) p.handle(detectedAt({100, 100}, t), at(t));
    double t = 2.0;
    auto pulseAndMeasure = [&](ImagePoint after) {
        t += 1.0;
        p.handle(PulseOutcome::completed(Duration::seconds(1)), at(t));
        t += 0.5;
        return p.handle(detectedAt(after, t), at(t));
    };
    EXPECT_EQ(pulseAndMeasure({100, 85}), issue(D::north));
    // (100, 100) to (115, 80): exactly 25 px. The next leg starts there.
    EXPECT_EQ(pulseAndMeasure({115, 80}), issue(D::south));
    EXPECT_EQ(p.directionIndex(), 1);
    EXPECT_EQ(p.stepInLeg(), 0);
    EXPECT_EQ(p.legStart(), (ImagePoint{115, 80}));
    EXPECT_EQ(p.progress(), (CalibrationProgress{"Pulsing", D::south, 0, 0.0}));
}

TEST(CalibrationProcedure, DetectionLoss) {
    // Tolerance 10 s, counted from the input time of the last usable detection.
    auto awaiting = [] {
        CalibrationProcedure p({}, geometry);
        p.start(at(0));
        for (double t : {1.0, 1.5, 2.0}) p.handle(detectedAt({100, 100}, t), at(t));
        return p;
    };
    {
        auto p = awaiting();  // last usable at 2.0, a pulse in flight
        EXPECT_EQ(p.tick(at(12.0)), waiting);  // exactly the tolerance
        EXPECT_EQ(p.handle(rejectedAt(12.0), at(12.0)), waiting);
        EXPECT_EQ(p.tick(at(12.001)), failed(CalibrationFailure::detectionLost()));
        EXPECT_TRUE(p.phase().is<Phase::Finished>());
        // The pulse outcome arriving after the failure changes nothing.
        EXPECT_EQ(p.handle(PulseOutcome::completed(Duration::seconds(1)), at(12.5)), waiting);
        EXPECT_TRUE(p.phase().is<Phase::Finished>());
        EXPECT_EQ(p.tick(at(100.0)), waiting);  // finished: never reported again
    }
    {
        auto p = awaiting();
        EXPECT_EQ(p.handle(rejectedAt(12.4), at(12.5)), failed(CalibrationFailure::detectionLost()));
    }
    {
        // A usable frame, even one ignored while a pulse is awaited, resets the clock.
        auto p = awaiting();
        EXPECT_EQ(p.handle(detectedAt({100, 100}, 11.0), at(11.0)), waiting);
        EXPECT_EQ(p.tick(at(20.0)), waiting);
        EXPECT_EQ(p.tick(at(21.5)), failed(CalibrationFailure::detectionLost()));
    }
    {
        // While measuring the start position, counted from the start.
        CalibrationProcedure p({}, geometry);
        p.start(at(5.0));
        EXPECT_EQ(p.tick(at(15.0)), waiting);
        EXPECT_EQ(p.handle(detectedAt({1, 1}, 15.0, 1, 0.1), at(15.5)), failed(CalibrationFailure::detectionLost()));
    }
    {
        // While settling.
        auto p = awaiting();
        p.handle(PulseOutcome::completed(Duration::seconds(1)), at(3.0));
        EXPECT_EQ(p.tick(at(12.5)), failed(CalibrationFailure::detectionLost()));
    }
    {
        // Not yet started: no loss is ever reported.
        CalibrationProcedure p({}, geometry);
        EXPECT_EQ(p.tick(at(1000.0)), waiting);
        EXPECT_EQ(p.handle(rejectedAt(1000.0), at(1000.0)), waiting);
        EXPECT_TRUE(p.phase().is<Phase::Idle>());
    }
}

TEST(CalibrationProcedure, PulseOutcomes) {
    auto awaiting = [] {
        CalibrationProcedure p({}, geometry);
        p.start(at(0));
        for (double t : {1.0, 1.5, 2.0}) p.handle(detectedAt({100, 100}, t), at(t));
        return p;
    };
    {
        auto p = awaiting();
        EXPECT_EQ(p.handle(PulseOutcome::failed(GuideOutputError::disconnected()), at(3.0)),
                  failed(CalibrationFailure::guideOutputError()));
        EXPECT_TRUE(p.phase().is<Phase::Finished>());
        EXPECT_EQ(p.progress(), (CalibrationProgress{"Finished", std::nullopt, 0, 0.0}));
    }
    {
        auto p = awaiting();
        EXPECT_EQ(p.handle(PulseOutcome::aborted(), at(3.0)), failed(CalibrationFailure::cancelled()));
    }
    {
        // Outside awaitingPulse an outcome is ignored, even a failure.
        CalibrationProcedure p({}, geometry);
        EXPECT_EQ(p.handle(PulseOutcome::failed(GuideOutputError::busy()), at(1.0)), waiting);
        p.start(at(1.0));
        EXPECT_EQ(p.handle(PulseOutcome::aborted(), at(1.5)), waiting);
        EXPECT_TRUE(p.phase().is<Phase::Baseline>());
    }
}

TEST(CalibrationProcedure, StartRestartsTheRun) {
    ScriptedRun run;
    run.run();
    ASSERT_TRUE(run.procedure.phase().is<Phase::Finished>());
    auto& p = run.procedure;
    EXPECT_EQ(p.start(at(100.0)), waiting);
    EXPECT_EQ(p.phase().value, Phase::Value(Phase::Baseline{MonotonicTime{100.0}, {}}));
    EXPECT_TRUE(p.samples().empty());
    EXPECT_EQ(p.directionIndex(), 0);
    EXPECT_EQ(p.stepInLeg(), 0);
    EXPECT_EQ(p.lastUsableAt(), MonotonicTime{100.0});
}

TEST(CalibrationProcedure, CloneIsAnIndependentCopy) {
    CalibrationProcedure p({}, geometry);
    p.start(at(0));
    p.handle(detectedAt({100, 100}, 1.0), at(1.0));
    std::unique_ptr<MountCalibrationProvider> copy = p.clone();
    auto* procedure = dynamic_cast<CalibrationProcedure*>(copy.get());
    ASSERT_NE(procedure, nullptr);
    EXPECT_EQ(*procedure, p);
    copy->handle(detectedAt({100, 100}, 1.5), at(1.5));
    EXPECT_NE(*procedure, p);
    EXPECT_EQ(p.phase().as<Phase::Baseline>()->collected.size(), 1u);
}
