/*
 * Checks the drift estimator and the decision on whether coasting is possible. The estimator keeps
 * position samples at least half a second apart within a time window, subtracts the corrections
 * applied so far, and fits a least-squares straight line in each axis. The fit gives a rate, an
 * origin at the newest sample's time, a span and a residual RMS. The span and sample count then
 * decide whether enough history has built up, and the rate uncertainty derived from RMS and span
 * decides whether the drift is steady enough to coast on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/DriftEstimator.hpp"
#include "core/GuidingConfiguration.hpp"
#include "tests/core/CoreTestSupport.hpp"

using namespace tessarune;

namespace {

using tessarune::testing::at;

// Collects sample times as plain seconds so a test can compare the kept samples as one vector.
std::vector<double> times(const DriftEstimator& e) {
    std::vector<double> t;
    for (const auto& s : e.samples()) t.push_back(s.time);
    return t;
}

// Fixes the rate, origin and time of an estimate and varies only the three inputs that decide rate
// uncertainty and coasting.
DriftEstimate estimateWith(Duration span, std::int64_t count, double residualRMS) {
    return DriftEstimate{ImageVector{0.01, 0.0}, ImagePoint{100, 100}, at(1000), span, count, residualRMS};
}

}  // namespace

TEST(DriftEstimator, KeepsSamplesAtLeastHalfASecondApart) {
    DriftEstimator e(Duration::seconds(600));
    e.record({1, 1}, at(0));
    e.record({2, 2}, at(0.3));
    e.record({3, 3}, at(0.6));
    e.record({4, 4}, at(1.0999));
    e.record({5, 5}, at(1.1));
    e.record({6, 6}, at(0.5));  // earlier than the last: not recorded either
    EXPECT_EQ(times(e), (std::vector<double>{0, 0.6, 1.1}));
    EXPECT_EQ(e.samples()[1].position, (ImagePoint{3, 3}));
}

// Recording 1000 moves the window start to 400, so a sample exactly 600 s old stays while 300 and
// 399.5 go.
TEST(DriftEstimator, DropsSamplesOlderThanTheWindow) {
    DriftEstimator e(Duration::seconds(600));
    for (double t : {300.0, 399.5, 400.0, 700.0, 1000.0}) e.record({t, 0}, at(t));
    EXPECT_EQ(times(e), (std::vector<double>{400, 700, 1000}));
    EXPECT_EQ(e.window(), Duration::seconds(600));
}

// Positions are stored with the running correction subtracted: 105 − 5 = 100, and after adding
// (−1, 2) the total is (4, 2), so (105, 50) is stored as (101, 48). reset clears both the samples
// and the correction.
TEST(DriftEstimator, SamplesHaveTheCorrectionsTakenOut) {
    DriftEstimator e(Duration::seconds(600));
    EXPECT_EQ(e.addCorrection({5, 0}), (ImageVector{5, 0}));
    e.record({105, 50}, at(0));
    EXPECT_EQ(e.samples().back().position, (ImagePoint{100, 50}));
    EXPECT_EQ(e.addCorrection({-1, 2}), (ImageVector{4, 2}));
    e.record({105, 50}, at(1));
    EXPECT_EQ(e.samples().back().position, (ImagePoint{101, 48}));

    e.reset();
    EXPECT_TRUE(e.samples().empty());
    EXPECT_EQ(e.correction(), ImageVector::zero());
    EXPECT_EQ(e, DriftEstimator(Duration::seconds(600)));
}

// Three points on an exact line give rate 1, zero residual, an origin at the newest time t = 2,
// and a span of newest minus oldest.
TEST(DriftEstimator, FitsAStraightLine) {
    DriftEstimator e(Duration::seconds(600));
    for (int t = 0; t <= 2; ++t) e.record({double(t), 7}, at(t));
    auto fit = e.estimate();
    ASSERT_TRUE(fit);
    EXPECT_EQ(*fit, (DriftEstimate{ImageVector{1, 0}, ImagePoint{2, 7}, at(2), Duration::seconds(2), 3, 0.0}));
}

TEST(DriftEstimator, FitsScatteredSamplesByLeastSquares) {
    // x = 0, 2, 1, 3 and y = −x at t = 10…13: by hand, rate 0.8 and origin 2.7 (at t = 13) in x;
    // residuals ∓0.3, ±0.9 in each axis, so RMS = √(2·1.8 / 4) = √0.9.
    DriftEstimator e(Duration::seconds(600));
    const double xs[] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i) e.record({xs[i], -xs[i]}, at(10 + i));
    auto fit = e.estimate();
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->rate.dx, 0.8, 1e-12);
    EXPECT_NEAR(fit->rate.dy, -0.8, 1e-12);
    EXPECT_NEAR(fit->origin.x, 2.7, 1e-12);
    EXPECT_NEAR(fit->origin.y, -2.7, 1e-12);
    EXPECT_EQ(fit->originTime, at(13));
    EXPECT_EQ(fit->span, Duration::seconds(3));
    EXPECT_EQ(fit->sampleCount, 4);
    EXPECT_NEAR(fit->residualRMS, std::sqrt(0.9), 1e-12);
    // Rate uncertainty is residualRMS · √12 / span, here √0.9 · √12 / 3.
    EXPECT_NEAR(fit->rateUncertainty(), std::sqrt(0.9) * std::sqrt(12.0) / 3.0, 1e-12);

    // The line and the prediction (which adds our corrections back).
    auto p = fit->position(at(15));
    // position extrapolates from the origin: 2 s at 0.8 px/s adds 1.6.
    EXPECT_NEAR(p.x, 2.7 + 1.6, 1e-12);
    EXPECT_NEAR(p.y, -2.7 - 1.6, 1e-12);
    // predictedPosition adds the accumulated correction back onto the line, shifting it by (10,
    // −10).
    e.addCorrection({10, -10});
    auto q = e.predictedPosition(*fit, at(15));
    EXPECT_NEAR(q.x, p.x + 10, 1e-12);
    EXPECT_NEAR(q.y, p.y - 10, 1e-12);
}

// 2401 samples, one every 0.5 s from t = 50 to t = 1250, of which the 1201 within 600 s of the
// last remain; the exact line is recovered with its origin at t = 1250.
TEST(DriftEstimator, RecoversALongSteadyDrift) {
    DriftEstimator e(Duration::seconds(600));
    for (int i = 0; i <= 2400; ++i) {
        double t = 50 + 0.5 * i;
        e.record({320 + 0.02 * t, 240 - 0.01 * t}, at(t));
    }
    auto fit = e.estimate();
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->sampleCount, 1201);  // the last 600 s
    EXPECT_EQ(fit->span, Duration::seconds(600));
    EXPECT_NEAR(fit->rate.dx, 0.02, 1e-12);
    EXPECT_NEAR(fit->rate.dy, -0.01, 1e-12);
    EXPECT_NEAR(fit->origin.x, 320 + 0.02 * 1250, 1e-9);
    EXPECT_NEAR(fit->origin.y, 240 - 0.01 * 1250, 1e-9);
    EXPECT_LT(fit->residualRMS, 1e-9);
}

// A fit needs samples at two distinct times. estimate(at) uses only samples at or before that time
// and puts the origin at the last one included, so any time from 6 up to 7 gives the same
// two-sample fit.
TEST(DriftEstimator, NoFitWithoutTwoDistinctTimes) {
    DriftEstimator e(Duration::seconds(600));
    EXPECT_EQ(e.estimate(), std::nullopt);
    e.record({1, 1}, at(5));
    EXPECT_EQ(e.estimate(), std::nullopt);
    e.record({2, 2}, at(6));
    e.record({3, 3}, at(7));
    ASSERT_TRUE(e.estimate());

    // Up to a time: before every sample nothing; a sample at exactly that time is included.
    EXPECT_EQ(e.estimate(at(4.9)), std::nullopt);
    EXPECT_EQ(e.estimate(at(5)), std::nullopt);
    auto two = e.estimate(at(6));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->sampleCount, 2);
    EXPECT_EQ(two->originTime, at(6));
    EXPECT_EQ(e.estimate(at(6.5)), two);
    EXPECT_EQ(e.estimate(at(100))->sampleCount, 3);
}

// 0.5 · √12 / 120 ≈ 0.01443 px/s; a zero or negative span gives infinity.
TEST(DriftEstimate, RateUncertainty) {
    EXPECT_DOUBLE_EQ(estimateWith(Duration::seconds(120), 100, 0.5).rateUncertainty(), 0.5 * std::sqrt(12.0) / 120);
    EXPECT_NEAR(estimateWith(Duration::seconds(120), 100, 0.5).rateUncertainty(), 0.01443, 1e-5);
    EXPECT_EQ(estimateWith(Duration::zero(), 100, 0.5).rateUncertainty(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(estimateWith(Duration::seconds(-1), 100, 0.0).rateUncertainty(),
              std::numeric_limits<double>::infinity());
}

// With no fit, the whole minimum history is still to build; a 90 s span leaves 120 − 90 = 30 s.
// Fewer than 30 samples reports building with nothing left to wait, even on a long enough span,
// while exactly 120 s and 30 samples is enough.
TEST(CoastingUnavailable, ReasonFromTheFit) {
    const CoastingSettings defaults;  // minimumHistory 120 s, maxRateUncertainty 0.1
    using R = std::optional<CoastingUnavailable>;
    EXPECT_EQ(coastingUnavailableReason(std::nullopt, defaults), R(CoastingBuilding{Duration::seconds(120)}));
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(90), 200, 0.1), defaults),
              R(CoastingBuilding{Duration::seconds(30)}));
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(150), 25, 0.1), defaults),
              R(CoastingBuilding{Duration::zero()}));
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(120), 29, 0.1), defaults),
              R(CoastingBuilding{Duration::zero()}));
    // 5 px over 150 s: ≈ 0.1155 px/s is too uncertain; 4 px: ≈ 0.0924 is fine.
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(150), 300, 5.0), defaults),
              R(CoastingUnsteady{}));
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(150), 300, 4.0), defaults), std::nullopt);
    // Exactly enough history and samples.
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(120), 30, 0.0), defaults), std::nullopt);
    // A NaN uncertainty is not unsteady.
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(150), 300, std::nan("")), defaults),
              std::nullopt);

    // With a 200 s minimum, the short history is reported first as 50 s to go, even though 4 px
    // over 150 s (≈ 0.0924) is also above the 0.05 limit.
    CoastingSettings strict = defaults;
    strict.maxRateUncertainty = 0.05;
    strict.minimumHistory = Duration::seconds(200);
    EXPECT_EQ(coastingUnavailableReason(estimateWith(Duration::seconds(150), 300, 4.0), strict),
              R(CoastingBuilding{Duration::seconds(50)}));
}

// Each reason has a fixed code and message. The building message leaves out the remaining time,
// but that time still takes part in equality.
TEST(CoastingUnavailable, CodesAndMessages) {
    struct Case {
        CoastingUnavailable reason;
        std::string_view code, message;
    };
    const Case cases[] = {
        {CoastingDisabled{}, "disabled", "holding position is turned off in Settings."},
        {CoastingBuilding{Duration::seconds(30)}, "building", "not enough guiding yet to know the drift."},
        {CoastingUnsteady{}, "unsteady", "the drift was not steady enough to predict."},
        {CoastingTooFast{}, "tooFast", "the drift is too fast to cancel within the pulse limits."},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(code(k.reason), k.code);
        EXPECT_EQ(message(k.reason), k.message);
    }
    EXPECT_NE(CoastingUnavailable(CoastingBuilding{Duration::seconds(30)}),
              CoastingUnavailable(CoastingBuilding{Duration::seconds(31)}));
}
