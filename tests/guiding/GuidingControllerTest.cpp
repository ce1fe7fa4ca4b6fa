#include <gtest/gtest.h>

#include <vector>

#include "calibration/CalibrationValidityMonitor.hpp"
#include "core/Format.hpp"
#include "guiding/GuidingController.hpp"
#include "tests/support/DetectionFixtures.hpp"

using namespace tessarune;
using tessarune::testing::detectedAt;
using tessarune::testing::rejectedAt;

namespace {

using D = GuideDirection;
using ms = std::chrono::milliseconds;

const ImagePoint targetPosition{400, 300};

// North moves the image up, east to the right, 10 px per second each.
Calibration squareCalibration() {
    Calibration c;
    c.rates = {{D::north, {0, -10}}, {D::south, {0, 10}}, {D::east, {10, 0}}, {D::west, {-10, 0}}};
    c.axisMatrix = Calibration::axisMatrixFor(c.rates);
    c.rateUncertainty = {{GuideAxis::ns, 0.0}, {GuideAxis::ew, 0.0}};
    c.geometry = CalibrationGeometry{"cam-1", 1, std::nullopt};
    return c;
}

Calibration withRates(std::map<GuideDirection, ImageVector> rates) {
    Calibration c = squareCalibration();
    c.rates = std::move(rates);
    c.axisMatrix = Calibration::axisMatrixFor(c.rates);
    return c;
}

GuidingController makeController(GuidingConfiguration config = {}, Calibration calibration = squareCalibration()) {
    return GuidingController(std::move(config), std::move(calibration),
                             GuidingTarget{targetPosition, TargetOrigin::manual, Date{0}});
}

PlannedPulse pulse(D d, std::int64_t milliseconds) { return PlannedPulse{d, Duration::milliseconds(milliseconds)}; }

// A detection whose error from the target is `error`, taken at `t`.
LunarDetection frameWithError(ImageVector error, double t, std::uint64_t seq = 1) {
    return detectedAt(targetPosition + error, t, seq);
}

std::vector<PlannedPulse> pulsesOf(const GuidingDecision& d) {
    auto p = d.action.as<GuidingAction::Pulses>();
    return p ? p->pulses : std::vector<PlannedPulse>{};
}

std::optional<SkipReason> skipOf(const GuidingDecision& d) {
    auto n = d.action.as<GuidingAction::None>();
    return n ? std::optional(n->reason) : std::nullopt;
}

MonotonicTime at(double s) { return MonotonicTime{s}; }

}  // namespace

namespace tessarune {
static void PrintTo(const PlannedPulse& p, std::ostream* os) {
    *os << rawValue(p.direction) << " " << p.duration.debugDescription();
}
static void PrintTo(const ImageVector& v, std::ostream* os) { *os << formatShortest(v.dx) << ", " << formatShortest(v.dy); }
static void PrintTo(const ImagePoint& p, std::ostream* os) { *os << formatShortest(p.x) << ", " << formatShortest(p.y); }
}  // namespace tessarune

TEST(GuidingController, StartsUndampedWithTheConfiguredMonitor) {
    GuidingConfiguration config;
    config.divergenceWindow = 7;
    config.divergenceThreshold = 0.4;
    const auto c = makeController(config);
    EXPECT_EQ(c.lastUsableCenter(), std::nullopt);
    EXPECT_EQ(c.lastCommandAt(), std::nullopt);
    EXPECT_EQ(c.pendingPrediction(), std::nullopt);
    EXPECT_TRUE(c.lastSign().empty());
    EXPECT_EQ(c.reversalCount(), (std::map<GuideAxis, int>{{GuideAxis::ns, 0}, {GuideAxis::ew, 0}}));
    EXPECT_EQ(c.oscillationFactor(), (std::map<GuideAxis, double>{{GuideAxis::ns, 1.0}, {GuideAxis::ew, 1.0}}));
    EXPECT_EQ(c.divergence(), DivergenceMonitor(7, 0.4, 2.0));
}

TEST(GuidingController, EffectiveGainsShrinkWithUncertainty) {
    struct Case {
        std::map<GuideAxis, double> uncertainty;
        double ns, ew;
    };
    const Case cases[] = {
        {{{GuideAxis::ns, 0.0}, {GuideAxis::ew, 0.0}}, 0.7, 0.7},
        {{{GuideAxis::ns, 0.2}, {GuideAxis::ew, 0.6}}, 0.8 * 0.7, 0.5 * 0.7},  // certainty floored at 0.5
        {{{GuideAxis::ew, 0.1}}, 0.7, 0.9 * 0.7},                            // no entry: certainty 1
    };
    for (const auto& c : cases) {
        Calibration cal = squareCalibration();
        cal.rateUncertainty = c.uncertainty;
        const auto gains = makeController({}, cal).effectiveGains();
        EXPECT_EQ(gains, (std::map<GuideAxis, double>{{GuideAxis::ns, c.ns}, {GuideAxis::ew, c.ew}}));
    }
}

TEST(GuidingController, PulseLengthsForWorkedErrors) {
    // Error e means the Moon sits at target + e; the pulses push it back by −e. With the square
    // calibration, s_ns = −e.dy/10 (north when positive) and s_ew = −e.dx/10 (east when positive),
    // times the gain 0.7, floored to whole milliseconds.
    struct Case {
        const char* name;
        ImageVector error;
        Calibration calibration;
        std::vector<PlannedPulse> expected;
    };
    Calibration uncertain = squareCalibration();
    uncertain.rateUncertainty = {{GuideAxis::ns, 0.2}, {GuideAxis::ew, 0.6}};
    const std::vector<Case> cases = {
        // 0.2 s × 0.7 is 0.13999999999999999 s: 139 ms. Multiplying 1000 × 0.2 first would
        // give 140 × 0.7 = 140 ms; the order of the multiplication is part of the result.
        {"(−2, 2): north and east 139 ms, not 140", {-2, 2}, squareCalibration(),
         {pulse(D::north, 139), pulse(D::east, 139)}},
        {"(5, 3): north 0.3 s and west 0.5 s", {5, 3}, squareCalibration(),
         {pulse(D::north, 210), pulse(D::west, 350)}},
        {"(0, −3): south only; a zero east-west part plans nothing", {0, -3}, squareCalibration(),
         {pulse(D::south, 210)}},
        {"(0, 40): 2.8 s wanted, capped at the 1.5 s maximum", {0, 40}, squareCalibration(),
         {pulse(D::north, 1500)}},
        {"(5, 3) with uncertainties 0.2 and 0.6: gains 0.56 and 0.35", {5, 3}, uncertain,
         {pulse(D::north, 167), pulse(D::west, 175)}},
        // Averaged axis (0, −7.5) px/s says 0.4 s; north's own 10 px/s needs 0.3 s, south's own
        // 5 px/s needs 0.6 s.
        {"unequal opposite lines: north re-solved with its own rate", {0, 3},
         withRates({{D::north, {0, -10}}, {D::south, {0, 5}}, {D::east, {10, 0}}, {D::west, {-10, 0}}}),
         {pulse(D::north, 210)}},
        {"unequal opposite lines: south re-solved with its own rate", {0, -3},
         withRates({{D::north, {0, -10}}, {D::south, {0, 5}}, {D::east, {10, 0}}, {D::west, {-10, 0}}}),
         {pulse(D::south, 420)}},
        // West drags the image down as well. The axes say north 0.1 s and west 1 s; the own rates
        // of north and west would need a negative north time, so the axis solution stays.
        // 0.1 × 0.7 = 0.069999999999999993: 69 ms (70 if 1000 × 0.1 came first).
        {"own rates rejected when they need a negative time", {10, 3},
         withRates({{D::north, {0, -10}}, {D::south, {0, 10}}, {D::east, {10, 0}}, {D::west, {-10, -4}}}),
         {pulse(D::north, 69), pulse(D::west, 700)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = makeController({}, c.calibration);
        const auto decision = controller.decide(frameWithError(c.error, 10.0, 5), std::nullopt, at(10.1));
        EXPECT_EQ(decision.frameSequence, 5u);
        EXPECT_EQ(decision.error, c.error);
        EXPECT_EQ(pulsesOf(decision), c.expected);
        EXPECT_EQ(controller.planPulses(c.error, controller.effectiveGains()), c.expected);
    }
}

TEST(GuidingController, PlanPulsesUsesTheConfiguredGainForAMissingAxis) {
    auto controller = makeController();
    // No entry for ew: the configured gain 0.7 applies; ns at 1.0 gives exactly 0.3 s.
    EXPECT_EQ(controller.planPulses({5, 3}, {{GuideAxis::ns, 1.0}}), (std::vector{pulse(D::north, 300), pulse(D::west, 350)}));
    EXPECT_TRUE(controller.planPulses({5, 3}, {{GuideAxis::ns, 0.0}, {GuideAxis::ew, 0.0}}).empty());
}

TEST(GuidingController, ShortPulsesAreFlooredAndDropped) {
    // 0.099609375 s at gain 1 is 99.6 ms: floored to 99 ms, never rounded up to 100 (as whole
    // milliseconds halves away from zero would).
    GuidingConfiguration config;
    config.gain = 1.0;
    config.deadbandPixels = 0.5;
    const ImageVector error{0, 0.99609375};
    {
        auto controller = makeController(config);
        const auto d = controller.decide(frameWithError(error, 10.0), std::nullopt, at(10.0));
        EXPECT_EQ(pulsesOf(d), std::vector{pulse(D::north, 99)});
    }
    {
        config.minPulse = Duration::milliseconds(100);
        auto controller = makeController(config);
        const auto d = controller.decide(frameWithError(error, 10.0), std::nullopt, at(10.0));
        EXPECT_EQ(skipOf(d), SkipReason::insideDeadband);
        EXPECT_EQ(d.error, error);
        EXPECT_EQ(controller.lastCommandAt(), std::nullopt);
        EXPECT_EQ(controller.pendingPrediction(), std::nullopt);
        // A minimum of exactly the planned length keeps the pulse.
        config.minPulse = Duration::milliseconds(99);
        auto exact = makeController(config);
        EXPECT_EQ(pulsesOf(exact.decide(frameWithError(error, 10.0), std::nullopt, at(10.0))),
                  std::vector{pulse(D::north, 99)});
    }
}

TEST(GuidingController, SkipReasonsInOrder) {
    GuidingConfiguration config;  // staleness 3 s, settle 300 ms, jump 30 px, deadband 2 px, interval 1 s
    const ImageVector far{0, 5};

    struct Case {
        const char* name;
        LunarDetection detection;
        std::optional<MonotonicTime> lastPulseEnd;
        MonotonicTime now;
        std::optional<SkipReason> expected;  // none: pulses
    };
    // Every case starts from a controller that last saw the Moon on target at t = 1 and last
    // commanded at t = 1.
    const std::vector<Case> cases = {
        {"rejected frame with a partial disk", rejectedAt(5.0, 1, targetPosition + far), std::nullopt, at(5.0),
         SkipReason::lowConfidence},
        {"detected but below the confidence threshold", detectedAt(targetPosition + far, 5.0, 1, 0.59),
         std::nullopt, at(5.0), SkipReason::lowConfidence},
        {"confidence exactly at the threshold", detectedAt(targetPosition + far, 5.0, 1, 0.6), std::nullopt, at(5.0),
         std::nullopt},
        {"older than the staleness threshold", frameWithError(far, 5.0), std::nullopt, at(8.001), SkipReason::stale},
        {"exactly the staleness threshold old", frameWithError(far, 5.0), std::nullopt, at(8.0), std::nullopt},
        {"stale beats settling", frameWithError(far, 5.0), at(5.0), at(8.5), SkipReason::stale},
        {"exposed while settling", frameWithError(far, 5.0), at(4.8), at(5.0), SkipReason::beforeSettle},
        {"exposed exactly at the end of settling", frameWithError(far, 5.0), at(4.7), at(5.0), std::nullopt},
        {"jump beyond the plausible", frameWithError({0, 30.5}, 5.0), std::nullopt, at(5.0),
         SkipReason::implausibleJump},
        {"jump exactly the plausible distance", frameWithError({18, 24}, 5.0), std::nullopt, at(5.0), std::nullopt},
        {"error exactly the deadband", frameWithError({0, 2}, 5.0), std::nullopt, at(5.0), SkipReason::insideDeadband},
        {"interval not elapsed", frameWithError(far, 1.5), std::nullopt, at(1.9), SkipReason::intervalNotElapsed},
        {"interval exactly elapsed", frameWithError(far, 1.5), std::nullopt, at(2.0), std::nullopt},
        {"inside deadband beats the interval", frameWithError({1, 1}, 1.5), std::nullopt, at(1.9),
         SkipReason::insideDeadband},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = makeController(config);
        // On target at t = 1 with an earlier command: gives the reference centre and the command time.
        controller.coastingPulses({0, 5}, at(1.0));
        ASSERT_EQ(skipOf(controller.decide(frameWithError({0, 0}, 1.0), std::nullopt, at(1.0))),
                  SkipReason::insideDeadband);
        const auto before = controller;
        const auto d = controller.decide(c.detection, c.lastPulseEnd, c.now);
        EXPECT_EQ(skipOf(d), c.expected);
        EXPECT_EQ(d.effectiveGain, before.effectiveGains());
        EXPECT_EQ(d.frameSequence, c.detection.frameSequence);
        if (c.expected == SkipReason::lowConfidence) {
            EXPECT_EQ(d.error, std::nullopt);
            EXPECT_EQ(controller, before);
        } else {
            EXPECT_EQ(d.error, c.detection.disk()->center - targetPosition);
        }
        if (c.expected == SkipReason::stale || c.expected == SkipReason::beforeSettle ||
            c.expected == SkipReason::implausibleJump) {
            EXPECT_EQ(controller, before);
        }
    }
}

TEST(GuidingController, AJumpIsJudgedAgainstTheLastTrustedCentre) {
    auto controller = makeController();
    controller.decide(frameWithError({0, 0}, 1.0), std::nullopt, at(1.0));
    EXPECT_EQ(skipOf(controller.decide(frameWithError({0, 40}, 2.0), std::nullopt, at(2.0))),
              SkipReason::implausibleJump);
    EXPECT_EQ(controller.lastUsableCenter(), targetPosition);
    // 40 px from the jumped frame but 1 px from the trusted centre.
    EXPECT_EQ(skipOf(controller.decide(frameWithError({0, 1}, 3.0), std::nullopt, at(3.0))),
              SkipReason::insideDeadband);
    EXPECT_EQ(skipOf(controller.decide(frameWithError({0, 32}, 4.0), std::nullopt, at(4.0))),
              SkipReason::implausibleJump);
    // Only reacquiring moves the reference past a jump.
    controller.reacquire(targetPosition + ImageVector{0, 40});
    EXPECT_EQ(controller.lastUsableCenter(), (targetPosition + ImageVector{0, 40}));
    EXPECT_EQ(pulsesOf(controller.decide(frameWithError({0, 40}, 5.0), std::nullopt, at(5.0))),
              std::vector{pulse(D::north, 1500)});
}

TEST(GuidingController, CommandRecordsTimeAndPrediction) {
    auto controller = makeController();
    const auto d = controller.decide(frameWithError({5, 3}, 10.0), std::nullopt, at(10.25));
    ASSERT_EQ(pulsesOf(d), (std::vector{pulse(D::north, 210), pulse(D::west, 350)}));
    EXPECT_EQ(controller.lastCommandAt(), at(10.25));
    // 0.21 s north (0, −2.1) plus 0.35 s west (−3.5, 0).
    const auto calibration = squareCalibration();
    const ImageVector predicted = ImageVector::zero() + calibration.displacement(D::north, Duration::milliseconds(210)) +
                                  calibration.displacement(D::west, Duration::milliseconds(350));
    EXPECT_EQ(controller.pendingPrediction(),
              (GuidingController::PendingPrediction{predicted, targetPosition + ImageVector{5, 3}}));
    EXPECT_EQ(controller.lastSign(), (std::map<GuideAxis, int>{{GuideAxis::ns, 1}, {GuideAxis::ew, -1}}));
}

TEST(GuidingController, DampingAfterThreeReversals) {
    auto controller = makeController();
    double t = 0.0;
    auto step = [&](ImageVector error) {
        t += 1.0;
        return controller.decide(frameWithError(error, t), std::nullopt, at(t));
    };
    const ImageVector north{0, 5}, south{0, -5}, east{-5, 0};
    auto nsGain = [](const GuidingDecision& d) { return d.effectiveGain.at(GuideAxis::ns); };

    EXPECT_EQ(pulsesOf(step(north)), std::vector{pulse(D::north, 350)});
    EXPECT_EQ(pulsesOf(step(south)), std::vector{pulse(D::south, 350)});  // reversal 1
    EXPECT_EQ(pulsesOf(step(east)), std::vector{pulse(D::east, 350)});    // ew only: ns count untouched
    EXPECT_EQ(controller.reversalCount().at(GuideAxis::ns), 1);
    step(north);  // reversal 2
    EXPECT_EQ(controller.reversalCount().at(GuideAxis::ns), 2);
    const auto fourth = step(south);  // reversal 3: damping
    EXPECT_EQ(nsGain(fourth), 0.7);   // the decision reports the gain it planned with
    EXPECT_EQ(pulsesOf(fourth), std::vector{pulse(D::south, 350)});
    EXPECT_EQ(controller.oscillationFactor().at(GuideAxis::ns), 0.5);
    EXPECT_EQ(controller.oscillationFactor().at(GuideAxis::ew), 1.0);
    EXPECT_EQ(controller.reversalCount().at(GuideAxis::ns), 0);

    const auto damped = step(north);  // reversal 1 again, planned at half the gain
    EXPECT_EQ(nsGain(damped), 0.7 * 0.5);
    EXPECT_EQ(pulsesOf(damped), std::vector{pulse(D::north, 175)});

    step(south);
    step(north);  // reversal 3 of the second round
    EXPECT_EQ(controller.oscillationFactor().at(GuideAxis::ns), 0.25);
    for (int i = 0; i < 3; ++i) step(i % 2 == 0 ? south : north);
    EXPECT_EQ(controller.oscillationFactor().at(GuideAxis::ns), 0.25);  // never below the floor
    EXPECT_EQ(controller.effectiveGains().at(GuideAxis::ns), 0.7 * 0.25);
    EXPECT_EQ(controller.effectiveGains().at(GuideAxis::ew), 0.7);

    // One more reversal counts; the same sign again resets the count.
    step(north);
    EXPECT_EQ(controller.reversalCount().at(GuideAxis::ns), 1);
    step(north);
    EXPECT_EQ(controller.reversalCount().at(GuideAxis::ns), 0);
}

TEST(GuidingController, DivergesAfterFiveUnresponsiveCorrections) {
    // The mount ignores every pulse: the Moon stays 5 px below the target. Each correction
    // predicts a 3.5 px move and observes none, a miss ratio of 1.
    auto controller = makeController();
    const Calibration calibration = squareCalibration();
    for (int frame = 1; frame <= 6; ++frame) {
        const double t = frame;
        const auto d = controller.decide(frameWithError({0, 5}, t, frame), at(t - 0.5), at(t));
        EXPECT_EQ(pulsesOf(d), std::vector{pulse(D::north, 350)});
        const bool expectDiverged = frame == 6;  // the sixth frame scores the fifth correction
        EXPECT_EQ(controller.divergence().isDiverged(), expectDiverged) << "frame " << frame;
        controller.recordPulseOutcome(PulseOutcome::completed(Duration::milliseconds(350)));
    }
    EXPECT_EQ(controller.divergence().ratios(), std::vector<double>(5, 1.0));
    const auto invalidation =
        CalibrationValidityMonitor::evaluate(calibration, calibration.geometry, &controller.divergence());
    ASSERT_EQ(invalidation, CalibrationInvalidation::responseDivergence(1.0));
    EXPECT_EQ(message(*invalidation), "The mount no longer responds as calibrated (divergence 100%). Recalibrate.");
}

TEST(GuidingController, PredictionScoring) {
    // A correction that lands where predicted scores 0; rejected frames leave the prediction in place.
    auto controller = makeController();
    controller.decide(frameWithError({0, 5}, 1.0), std::nullopt, at(1.0));  // predicts (0, −3.5)
    const ImagePoint before = targetPosition + ImageVector{0, 5};

    EXPECT_EQ(skipOf(controller.decide(frameWithError({0, 1.5}, 1.5), at(1.4), at(1.5))), SkipReason::beforeSettle);
    EXPECT_EQ(skipOf(controller.decide(frameWithError({0, 1.5}, 1.0), std::nullopt, at(4.5))), SkipReason::stale);
    EXPECT_EQ(skipOf(controller.decide(frameWithError({0, 50}, 2.0), std::nullopt, at(2.0))),
              SkipReason::implausibleJump);
    EXPECT_EQ(skipOf(controller.decide(rejectedAt(2.0), std::nullopt, at(2.0))), SkipReason::lowConfidence);
    EXPECT_TRUE(controller.pendingPrediction().has_value());
    EXPECT_TRUE(controller.divergence().ratios().empty());

    // Observed (0, −4) against the predicted (0, −3.5).
    controller.decide(frameWithError({0, 1}, 2.5), std::nullopt, at(2.5));
    ASSERT_EQ(controller.divergence().ratios().size(), 1u);
    EXPECT_EQ(controller.divergence().ratios()[0],
              ((targetPosition + ImageVector{0, 1}) - before - ImageVector{0, -3.5}).length() / 3.5);
    EXPECT_EQ(controller.pendingPrediction(), std::nullopt);  // inside the deadband: nothing new

    // A failed or aborted pulse means nothing is scored at the next frame; completed keeps it.
    for (auto outcome : {PulseOutcome::failed(GuideOutputError::busy()), PulseOutcome::aborted()}) {
        auto c = makeController();
        c.decide(frameWithError({0, 5}, 1.0), std::nullopt, at(1.0));
        c.recordPulseOutcome(outcome);
        EXPECT_EQ(c.pendingPrediction(), std::nullopt);
        c.decide(frameWithError({0, 1}, 2.5), std::nullopt, at(2.5));
        EXPECT_TRUE(c.divergence().ratios().empty());
    }
    auto completed = makeController();
    completed.decide(frameWithError({0, 5}, 1.0), std::nullopt, at(1.0));
    completed.recordPulseOutcome(PulseOutcome::completed(Duration::milliseconds(350)));
    EXPECT_TRUE(completed.pendingPrediction().has_value());

    // Predictions shorter than 2 px are never scored: 0.35 s at 5 px/s is 1.75 px.
    auto slow = makeController(
        {}, withRates({{D::north, {0, -5}}, {D::south, {0, 5}}, {D::east, {5, 0}}, {D::west, {-5, 0}}}));
    EXPECT_EQ(pulsesOf(slow.decide(frameWithError({0, 2.5}, 1.0), std::nullopt, at(1.0))),
              std::vector{pulse(D::north, 350)});
    slow.decide(frameWithError({0, 0}, 2.5), std::nullopt, at(2.5));
    EXPECT_TRUE(slow.divergence().ratios().empty());
}

TEST(GuidingController, HoldingPosition) {
    auto controller = makeController();
    const auto untouched = controller;
    EXPECT_TRUE(controller.coastingPulses({0, 2}, at(1.0)).empty());  // exactly the deadband
    EXPECT_EQ(controller, untouched);

    // A pending prediction from an ordinary correction is dropped by a holding plan.
    controller.decide(frameWithError({0, 5}, 1.0), std::nullopt, at(1.0));
    ASSERT_TRUE(controller.pendingPrediction().has_value());
    EXPECT_TRUE(controller.coastingPulses({5, 3}, at(1.5)).empty());  // interval not elapsed
    EXPECT_TRUE(controller.pendingPrediction().has_value());
    EXPECT_EQ(controller.coastingPulses({5, 3}, at(2.0)), (std::vector{pulse(D::north, 210), pulse(D::west, 350)}));
    EXPECT_EQ(controller.lastCommandAt(), at(2.0));
    EXPECT_EQ(controller.pendingPrediction(), std::nullopt);
    // Holding pulses take no part in the reversal counting.
    EXPECT_EQ(controller.lastSign(), (std::map<GuideAxis, int>{{GuideAxis::ns, 1}}));
    // An ordinary decision right after finds the interval running.
    EXPECT_EQ(skipOf(controller.decide(frameWithError({0, 5}, 2.5), std::nullopt, at(2.5))),
              SkipReason::intervalNotElapsed);
}

TEST(GuidingController, RequiredPulseSeconds) {
    auto controller = makeController();
    EXPECT_EQ(controller.requiredPulseSeconds({5, 3}), 0.3 + 0.5);
    EXPECT_EQ(controller.requiredPulseSeconds({0, 40}), 4.0);  // no gain, no cap
    auto skewed = makeController(
        {}, withRates({{D::north, {0, -10}}, {D::south, {0, 10}}, {D::east, {10, 0}}, {D::west, {-10, -4}}}));
    EXPECT_EQ(skewed.requiredPulseSeconds({10, 3}), 0.1 + 1.0);
}

TEST(GuidingController, SingularCalibrationPlansNothing) {
    // All four lines move the image along y: the axis matrix has no inverse.
    auto controller = makeController(
        {}, withRates({{D::north, {0, -10}}, {D::south, {0, 10}}, {D::east, {0, -10}}, {D::west, {0, 10}}}));
    EXPECT_EQ(controller.requiredPulseSeconds({5, 3}), std::nullopt);
    EXPECT_TRUE(controller.planPulses({5, 3}, controller.effectiveGains()).empty());
    EXPECT_TRUE(controller.coastingPulses({5, 3}, at(1.0)).empty());
    EXPECT_EQ(skipOf(controller.decide(frameWithError({5, 3}, 1.0), std::nullopt, at(1.0))),
              SkipReason::insideDeadband);
    EXPECT_EQ(controller.lastCommandAt(), std::nullopt);
}

TEST(GuidingController, DiscardingAPlanRestoresItsBookkeeping) {
    // The engine drops a plan made while a pulse is still in flight.
    auto controller = makeController();
    controller.decide(frameWithError({0, 0}, 1.0), std::nullopt, at(1.0));
    const auto before = controller;
    EXPECT_FALSE(controller.discardLastPlan());  // the last decision planned nothing

    const auto planned = controller.decide(frameWithError({0, 5}, 1.5), std::nullopt, at(1.5));
    ASSERT_FALSE(pulsesOf(planned).empty());
    EXPECT_TRUE(controller.discardLastPlan());
    EXPECT_EQ(controller.lastCommandAt(), std::nullopt);
    EXPECT_EQ(controller.pendingPrediction(), std::nullopt);
    EXPECT_EQ(controller.lastSign(), before.lastSign());
    // What the measurement taught stays: the new reference centre.
    EXPECT_EQ(controller.lastUsableCenter(), (targetPosition + ImageVector{0, 5}));
    EXPECT_FALSE(controller.discardLastPlan());  // only once

    // Not committed: the next frame may correct at once, without waiting for the interval.
    EXPECT_FALSE(pulsesOf(controller.decide(frameWithError({0, 5}, 1.6), std::nullopt, at(1.6))).empty());
}

TEST(GuidingController, DiscardLeavesAFrameWithNothingNewAsBefore) {
    // A frame at the reference centre with no prediction pending teaches nothing: discarding its
    // plan gives back the very same controller.
    auto controller = makeController();
    controller.reacquire(targetPosition + ImageVector{0, 5});
    const auto before = controller;
    ASSERT_FALSE(pulsesOf(controller.decide(frameWithError({0, 5}, 1.0), std::nullopt, at(1.0))).empty());
    EXPECT_NE(controller, before);
    EXPECT_TRUE(controller.discardLastPlan());
    EXPECT_EQ(controller, before);
}

TEST(GuidingController, DiscardUndoesReversalsAndDamping) {
    auto controller = makeController();
    double t = 0.0;
    auto step = [&](double dy) {
        t += 1.0;
        return controller.decide(frameWithError({0, dy}, t), std::nullopt, at(t));
    };
    step(5);
    step(-5);
    step(5);
    const auto beforeDamping = controller;
    step(-5);  // third reversal: damped
    EXPECT_EQ(controller.oscillationFactor().at(GuideAxis::ns), 0.5);
    EXPECT_TRUE(controller.discardLastPlan());
    EXPECT_EQ(controller.oscillationFactor(), beforeDamping.oscillationFactor());
    EXPECT_EQ(controller.reversalCount(), beforeDamping.reversalCount());
    EXPECT_EQ(controller.lastSign(), beforeDamping.lastSign());
    EXPECT_EQ(controller.lastCommandAt(), beforeDamping.lastCommandAt());
    // The previous correction was scored by that frame and stays scored.
    EXPECT_EQ(controller.divergence().ratios().size(), beforeDamping.divergence().ratios().size() + 1);
    EXPECT_EQ(controller.pendingPrediction(), std::nullopt);
}

TEST(GuidingController, DiscardIsOnlyForTheLastCall) {
    auto controller = makeController();
    controller.decide(frameWithError({0, 5}, 1.0), std::nullopt, at(1.0));
    controller.recordPulseOutcome(PulseOutcome::completed(Duration::milliseconds(350)));
    EXPECT_FALSE(controller.discardLastPlan());
    EXPECT_EQ(controller.lastCommandAt(), at(1.0));

    controller.decide(frameWithError({0, 5}, 2.0), std::nullopt, at(2.0));
    controller.reacquire(targetPosition);
    EXPECT_FALSE(controller.discardLastPlan());

    // A holding plan can be discarded too; it gives back the prediction it had dropped.
    auto holding = makeController();
    holding.decide(frameWithError({0, 5}, 1.0), std::nullopt, at(1.0));
    const auto pending = holding.pendingPrediction();
    ASSERT_FALSE(holding.coastingPulses({5, 3}, at(2.0)).empty());
    EXPECT_TRUE(holding.discardLastPlan());
    EXPECT_EQ(holding.pendingPrediction(), pending);
    EXPECT_EQ(holding.lastCommandAt(), at(1.0));
}
