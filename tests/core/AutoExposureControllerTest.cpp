#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/AutoExposureController.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
using tessarune::testing::inf;

using tessarune::testing::ms;
using tessarune::testing::us;

BrightnessMeasurement measured(double level, double saturated = 0.0) {
    BrightnessMeasurement m;
    m.source = BrightnessMeasurement::Source::moon;
    m.level = level;
    m.saturatedFraction = saturated;
    return m;
}

AutoExposureSettings settings(bool exposureAuto, bool gainAuto) {
    AutoExposureSettings s;
    s.exposureAuto = exposureAuto;
    s.gainAuto = gainAuto;
    return s;  // maxExposure 100 ms, maxGain 300, target 0.8, tolerance 0.1
}

// A camera that accepts 32 µs … 10 s and gain 0 … 600.
CameraLimits camera() {
    CameraLimits l;
    l.exposure = {us(32), Duration::seconds(10)};
    l.gain = {0, 600};
    return l;
}

// One frame taken with the camera's current settings, nothing locked.
struct Step {
    AutoExposureController& c;
    AutoExposureSettings s;
    CameraLimits limits = camera();
    bool accepted = true;
    bool locked = false;

    AutoExposureDecision operator()(double level, Duration exposure, std::int64_t gain, double saturated = 0.0) {
        return c.decide(measured(level, saturated), exposure, gain, exposure, gain, accepted, locked, s, limits);
    }
};

AutoExposureDecision none(AutoExposureIdle r) { return AutoExposureNone{r}; }
AutoExposureDecision apply(Duration e, std::int64_t g, double level, double factor) {
    return AutoExposureApply{e, g, level, factor};
}
AutoExposureDecision limit(AutoExposureLimit l, double level) { return AutoExposureLimited{l, level}; }

}  // namespace

TEST(AutoExposureController, FreshControllerState) {
    AutoExposureController c;
    EXPECT_EQ(c.appliedExposure, std::nullopt);
    EXPECT_EQ(c.appliedGain, std::nullopt);
    EXPECT_EQ(c.settleFramesRemaining, 0);
    EXPECT_EQ(c.lastMeasurement, std::nullopt);
    EXPECT_EQ(c.stepLimit, 4.0);
    EXPECT_EQ(c.lastDirection, 0);
}

TEST(AutoExposureController, InactiveWithBothSwitchesOff) {
    AutoExposureController c;
    Step step{c, settings(false, false)};
    for (double level : {0.0, 0.4, 0.8, 1.0}) EXPECT_EQ(step(level, ms(10), 0, 0.5), none(AutoExposureIdle::inactive));
    EXPECT_EQ(c, AutoExposureController());
}

TEST(AutoExposureController, IgnoresOlderFramesThenSkipsOneSettleFrame) {
    AutoExposureController c;
    c.noteApplied(ms(50), 100);
    EXPECT_EQ(c.settleFramesRemaining, 1);
    Step step{c, settings(true, false)};

    // Taken before the change: the settle frame is not used up.
    EXPECT_EQ(c.decide(measured(0.4), ms(40), 100, ms(50), 100, true, false, step.s, step.limits),
              none(AutoExposureIdle::settling));
    EXPECT_EQ(c.decide(measured(0.4), ms(50), 90, ms(50), 100, true, false, step.s, step.limits),
              none(AutoExposureIdle::settling));
    EXPECT_EQ(c.settleFramesRemaining, 1);
    // The first frame with the new settings uses it up.
    EXPECT_EQ(step(0.4, ms(50), 100), none(AutoExposureIdle::settling));
    EXPECT_EQ(c.settleFramesRemaining, 0);
    EXPECT_EQ(c.lastMeasurement, std::nullopt);
    // The next one is evaluated.
    EXPECT_EQ(step(0.8, ms(50), 100), none(AutoExposureIdle::inBand));
    EXPECT_EQ(c.lastMeasurement, measured(0.8));
}

TEST(AutoExposureController, BandIsInclusiveAndResetsTheStep) {
    struct Case {
        double target, tolerance, level;
        bool inBand;
    };
    const Case cases[] = {
        {0.8, 0.1, 0.8, true},
        {0.8, 0.1, 0.88, true},
        {0.8, 0.1, 0.7, false},
        {0.8, 0.1, 0.9, false},
        // |0.72 − 0.8| is 0.08000000000000007 in doubles, just beyond 0.1 × 0.8 = 0.08000000000000002.
        {0.8, 0.1, 0.72, false},
        // Exactly representable bounds are inside.
        {0.5, 0.25, 0.375, true},
        {0.5, 0.25, 0.625, true},
        {0.5, 0.25, 0.3749999, false},
    };
    for (const auto& k : cases) {
        AutoExposureController c;
        c.stepLimit = 1.5;
        c.lastDirection = -1;
        Step step{c, settings(true, false)};
        step.s.targetBrightness = k.target;
        step.s.tolerance = k.tolerance;
        auto d = step(k.level, ms(10), 0);
        EXPECT_EQ(d == none(AutoExposureIdle::inBand), k.inBand) << k.level;
        if (k.inBand) {
            EXPECT_EQ(c.stepLimit, 4.0);
            EXPECT_EQ(c.lastDirection, 0);
        }
    }
}

TEST(AutoExposureController, SaturatedFrameIsNeverInBand) {
    AutoExposureController c;
    Step step{c, settings(true, false)};
    // At the target but saturated: darken by 1/s.
    EXPECT_EQ(step(0.8, ms(10), 0, 0.005), apply(us(2500), 0, 0.8, 0.25));
    AutoExposureController d;
    Step below{d, settings(true, false)};
    EXPECT_EQ(below(0.8, ms(10), 0, 0.0049), none(AutoExposureIdle::inBand));
}

TEST(AutoExposureController, ExposureStepsThenSameDirectionThenReversal) {
    AutoExposureController c;
    Step step{c, settings(true, false)};
    EXPECT_EQ(step(0.4, ms(10), 0), apply(ms(20), 0, 0.4, 2.0));
    EXPECT_EQ(c.stepLimit, 4.0);
    EXPECT_EQ(c.lastDirection, 1);

    // Still too dark: same direction, s = min(4^1.2, 4) = 4, f = 0.8 / 0.6.
    AutoExposureController same = c;
    Step again{same, step.s};
    EXPECT_EQ(again(0.6, ms(20), 0), apply(us(26667), 0, 0.6, 0.8 / 0.6));
    EXPECT_EQ(same.stepLimit, 4.0);

    // Too bright instead: reversal, s = 2, f = max(0.8, 0.5) = 0.8.
    EXPECT_EQ(step(1.0, ms(20), 0), apply(ms(16), 0, 1.0, 0.8));
    EXPECT_EQ(c.stepLimit, 2.0);
    EXPECT_EQ(c.lastDirection, -1);
}

TEST(AutoExposureController, RepeatedReversalsShrinkTheStepDownToTheMinimum) {
    AutoExposureController c;
    Step step{c, settings(true, false)};
    step.limits.exposure = {us(1), Duration::seconds(100)};
    step.s.maxExposure = Duration::seconds(50);
    const double expected[] = {4.0, 2.0, std::sqrt(2.0), std::pow(2.0, 0.25), std::pow(2.0, 0.125), 1.05, 1.05, 1.05};
    Duration exposure = ms(100);
    for (int i = 0; i < 8; ++i) {
        double level = i % 2 == 0 ? 0.1 : 1.0;  // far too dark, then too bright (not saturated)
        auto d = step(level, exposure, 0);
        ASSERT_TRUE(std::holds_alternative<AutoExposureApply>(d)) << i;
        const auto& a = std::get<AutoExposureApply>(d);
        EXPECT_DOUBLE_EQ(c.stepLimit, expected[i]) << i;
        EXPECT_DOUBLE_EQ(a.factor, i % 2 == 0 ? c.stepLimit : std::max(0.8, 1.0 / c.stepLimit)) << i;
        EXPECT_EQ(c.lastDirection, i % 2 == 0 ? 1 : -1);
        exposure = a.exposure;
    }
}

TEST(AutoExposureController, FactorRules) {
    // Saturated, fresh controller: f = 1/4.
    {
        AutoExposureController c;
        Step step{c, settings(true, false)};
        EXPECT_EQ(step(0.3, ms(10), 0, 0.01), apply(us(2500), 0, 0.3, 0.25));
        EXPECT_EQ(c.lastDirection, -1);
    }
    // Below the dark level: f = s whatever the target.
    for (double target : {0.3, 0.95}) {
        AutoExposureController c;
        Step step{c, settings(true, false)};
        step.s.targetBrightness = target;
        EXPECT_EQ(step(0.01, ms(10), 0), apply(ms(40), 0, 0.01, 4.0));
    }
    // Whole microseconds: 1 ms × 4/3 gives 1.333 ms.
    {
        AutoExposureController c;
        Step step{c, settings(true, false)};
        EXPECT_EQ(step(0.6, ms(1), 0), apply(us(1333), 0, 0.6, 0.8 / 0.6));
    }
}

TEST(AutoExposureController, BrighteningUsesExposureFirstThenGain) {
    // At the highest exposure with gain auto: gain rises by nearest(200·log10 2) = 60.
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        EXPECT_EQ(step(0.4, ms(100), 100), apply(ms(100), 160, 0.4, 2.0));
    }
    // Capped at the highest gain (settings' 300 below the camera's 600).
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        EXPECT_EQ(step(0.4, ms(100), 280), apply(ms(100), 300, 0.4, 2.0));
    }
    // Both auto: exposure takes what it can (80 → 100 ms), gain the remaining 1.6 (+41).
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        EXPECT_EQ(step(0.4, ms(80), 0), apply(ms(100), 41, 0.4, 2.0));
    }
    // The camera's maximum exposure is lower than the settings': it bounds the step.
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        step.limits.exposure = {us(32), ms(50)};
        EXPECT_EQ(step(0.4, ms(40), 0), apply(ms(50), 41, 0.4, 2.0));
    }
    // A remainder of at most 1.02 is not worth a gain step; 1.04 is (+3).
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        EXPECT_EQ(step(0.4, us(50500), 0), apply(ms(100), 0, 0.4, 2.0));
        AutoExposureController d;
        Step more{d, settings(true, true)};
        EXPECT_EQ(more(0.4, ms(52), 0), apply(ms(100), 3, 0.4, 2.0));
    }
    // Gain auto only: the exposure is left alone.
    {
        AutoExposureController c;
        Step step{c, settings(false, true)};
        EXPECT_EQ(step(0.4, ms(10), 0), apply(ms(10), 60, 0.4, 2.0));
    }
}

TEST(AutoExposureController, DarkeningUsesGainFirstThenExposure) {
    // f = 0.5 with both on: gain 300 → 240; the rest, 0.5 / 10^−0.3 ≈ 0.9976, is not worth an
    // exposure change.
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        step.s.targetBrightness = 0.4;
        EXPECT_EQ(step(0.8, ms(10), 300), apply(ms(10), 240, 0.8, 0.5));
        EXPECT_EQ(c.lastDirection, -1);
    }
    // Gain near its minimum: what the gain cannot take goes to the exposure.
    // Gain 20 → 0 leaves r = 0.5 / 10^−0.1, exposure 10 ms × r rounded to whole microseconds.
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        step.s.targetBrightness = 0.4;
        double r = 0.5 / std::pow(10.0, -0.1);
        auto expected = AutoExposureController::roundToMicroseconds(ms(10) * r);
        EXPECT_EQ(expected, us(6295));
        EXPECT_EQ(step(0.8, ms(10), 20), apply(expected, 0, 0.8, 0.5));
    }
    // Exposure auto only, floored at the camera's minimum exposure.
    {
        AutoExposureController c;
        Step step{c, settings(true, false)};
        EXPECT_EQ(step(0.5, us(100), 50, 0.2), apply(us(32), 50, 0.5, 0.25));
    }
}

TEST(AutoExposureController, ReportsTheLimitThatStopsIt) {
    struct Case {
        bool exposureAuto, gainAuto;
        double level, saturated;
        Duration exposure;
        std::int64_t gain;
        AutoExposureLimit expected;
    };
    const Case cases[] = {
        // Too dark at the highest exposure (settings' 100 ms).
        {true, false, 0.4, 0.0, ms(100), 0, AutoExposureLimit::maxExposure},
        // Beyond it (set by hand): still no further.
        {true, false, 0.4, 0.0, ms(500), 0, AutoExposureLimit::maxExposure},
        // Gain auto on and both at their highest.
        {true, true, 0.4, 0.0, ms(100), 300, AutoExposureLimit::maxGain},
        {false, true, 0.4, 0.0, ms(5), 300, AutoExposureLimit::maxGain},
        // Too bright with gain auto only at the camera's minimum gain.
        {false, true, 1.0, 0.0, ms(10), 0, AutoExposureLimit::minGain},
        // Too bright with exposure auto at the camera's minimum exposure.
        {true, false, 1.0, 0.3, us(32), 0, AutoExposureLimit::minExposure},
        {true, true, 1.0, 0.3, us(32), 0, AutoExposureLimit::minExposure},
    };
    for (const auto& k : cases) {
        AutoExposureController c;
        c.stepLimit = 2.0;
        c.lastDirection = 0;
        Step step{c, settings(k.exposureAuto, k.gainAuto)};
        EXPECT_EQ(step(k.level, k.exposure, k.gain, k.saturated), limit(k.expected, k.level))
            << rawValue(k.expected);
        EXPECT_EQ(c.stepLimit, 2.0);
        EXPECT_EQ(c.lastDirection, 0);
        EXPECT_EQ(c.lastMeasurement, measured(k.level, k.saturated));
    }
}

TEST(AutoExposureController, HoldsBrighteningWhileLockedWithoutAcceptedDetection) {
    AutoExposureController c;
    c.stepLimit = 2.0;
    c.lastDirection = -1;
    Step step{c, settings(true, false)};
    step.locked = true;
    step.accepted = false;
    EXPECT_EQ(step(0.4, ms(10), 0), none(AutoExposureIdle::holding));
    EXPECT_EQ(c.stepLimit, 2.0);
    EXPECT_EQ(c.lastDirection, -1);
    EXPECT_EQ(c.lastMeasurement, measured(0.4));

    // Darkening is never held back (same direction as the last step: s = 2^1.2, f = 0.8).
    EXPECT_EQ(step(1.0, ms(10), 0), apply(ms(8), 0, 1.0, 0.8));
    EXPECT_DOUBLE_EQ(c.stepLimit, std::pow(2.0, 1.2));

    // Unlocked, or with an accepted detection, brightening goes ahead.
    AutoExposureController d;
    Step unlocked{d, settings(true, false)};
    unlocked.accepted = false;
    EXPECT_EQ(unlocked(0.4, ms(10), 0), apply(ms(20), 0, 0.4, 2.0));
    AutoExposureController e;
    Step accepted{e, settings(true, false)};
    accepted.locked = true;
    EXPECT_EQ(accepted(0.4, ms(10), 0), apply(ms(20), 0, 0.4, 2.0));
}

// Brightness proportional to exposure: the decisions a session sees from connecting to in band.
TEST(AutoExposureController, SettlesIntoTheBandOverASequenceOfFrames) {
    AutoExposureController c;
    AutoExposureSettings s = settings(true, false);
    CameraLimits limits = camera();
    const double levelPerMs = 0.013;
    auto levelAt = [&](Duration e) { return e.secondsValue() * 1000.0 * levelPerMs; };

    Duration current = ms(10);
    c.noteApplied(current, 0);  // as on connecting a camera
    struct Shot {
        Duration takenWith;
        AutoExposureDecision expected;
    };
    std::vector<Shot> frames = {
        {ms(10), none(AutoExposureIdle::settling)},
        {ms(10), apply(ms(40), 0, levelAt(ms(10)), 4.0)},
        {ms(10), none(AutoExposureIdle::settling)},  // still the old exposure
        {ms(40), none(AutoExposureIdle::settling)},  // the settle frame
        {ms(40), apply(us(61538), 0, levelAt(ms(40)), 0.8 / levelAt(ms(40)))},
        {us(61538), none(AutoExposureIdle::settling)},
        {us(61538), none(AutoExposureIdle::inBand)},
        {us(61538), none(AutoExposureIdle::inBand)},
    };
    bool confirmPending = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The camera confirms the previous change before this frame arrives.
        if (confirmPending) {
            c.noteApplied(current, 0);
            confirmPending = false;
        }
        const Shot& f = frames[i];
        auto d = c.decide(measured(levelAt(f.takenWith)), f.takenWith, 0, current, 0, true, false, s, limits);
        EXPECT_EQ(d, f.expected) << "frame " << i;
        if (auto* a = std::get_if<AutoExposureApply>(&d)) {
            current = a->exposure;
            confirmPending = true;
        }
    }
    EXPECT_EQ(c.stepLimit, 4.0);
    EXPECT_EQ(c.lastDirection, 0);
}

TEST(AutoExposureController, UnusableMeasurementChangesNothing) {
    const std::pair<double, double> cases[] = {{notANumber, 0.0}, {inf, 0.0}, {-inf, 0.0}, {0.4, notANumber}, {0.4, inf}, {0.4, -inf}};
    for (auto [level, saturated] : cases) {
        for (int pending : {0, 1}) {
            AutoExposureController c;
            c.stepLimit = 2.0;
            c.lastDirection = 1;
            c.lastMeasurement = measured(0.5);
            if (pending) c.noteApplied(ms(10), 0);
            const AutoExposureController before = c;
            Step step{c, settings(true, true)};
            EXPECT_EQ(step(level, ms(10), 0, saturated), none(AutoExposureIdle::settling));
            EXPECT_EQ(c, before) << level << " " << saturated;
        }
    }
}

TEST(AutoExposureController, ExtremeSettingsNeverOverflow) {
    // A sub-microsecond exposure rounds to nothing: the remaining factor is infinite and the gain
    // goes to its highest instead of overflowing.
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        step.limits.exposure = {Duration::zero(), ms(100)};
        EXPECT_EQ(step(0.4, Duration::nanoseconds(200), 0), apply(Duration::zero(), 300, 0.4, 2.0));
    }
    // A zero exposure cannot be scaled; with gain at its highest that is the gain limit.
    {
        AutoExposureController c;
        Step step{c, settings(true, true)};
        step.limits.exposure = {Duration::zero(), ms(100)};
        EXPECT_EQ(step(0.4, Duration::zero(), 300), limit(AutoExposureLimit::maxGain, 0.4));
    }
    // Gains at the ends of the integer range.
    {
        AutoExposureController c;
        Step step{c, settings(false, true)};
        step.s.maxGain = std::numeric_limits<std::int64_t>::max();
        step.limits.gain = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
        auto up = step(0.4, ms(10), std::numeric_limits<std::int64_t>::max() - 10);
        EXPECT_EQ(up, apply(ms(10), std::numeric_limits<std::int64_t>::max(), 0.4, 2.0));
        AutoExposureController d;
        Step down{d, step.s, step.limits};
        auto low = down(1.0, ms(10), std::numeric_limits<std::int64_t>::min() + 10, 0.5);
        EXPECT_EQ(low, apply(ms(10), std::numeric_limits<std::int64_t>::min(), 1.0, 0.25));
    }
    // Whole-microsecond rounding of the longest durations saturates.
    EXPECT_EQ(AutoExposureController::roundToMicroseconds(Duration::max()),
              Duration::microseconds(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(AutoExposureController::roundToMicroseconds(Duration::nanoseconds(1500)), us(2));
    EXPECT_EQ(AutoExposureController::roundToMicroseconds(Duration::nanoseconds(-1500)), us(-2));
    EXPECT_EQ(AutoExposureController::roundToMicroseconds(Duration::nanoseconds(1499)), us(1));
}

TEST(AutoExposureLimit, RawValuesAndMessages) {
    AutoExposureSettings s;
    EXPECT_EQ(message(AutoExposureLimit::maxExposure, s),
              "Auto: the Moon is still too dark at the maximum Auto exposure (100 ms). Raise it or turn on Auto gain.");
    EXPECT_EQ(message(AutoExposureLimit::maxGain, s),
              "Auto: the Moon is still too dark at the maximum Auto gain (300). Raise it in the Auto settings.");
    EXPECT_EQ(message(AutoExposureLimit::minExposure, s),
              "Auto: the Moon is still too bright at the shortest exposure. Lower the gain or use a filter.");
    EXPECT_EQ(message(AutoExposureLimit::minGain, s),
              "Auto: the Moon is still too bright at the lowest gain. Shorten the exposure or turn on Auto exposure.");
    s.maxExposure = us(2500);
    s.maxGain = 450;
    EXPECT_EQ(message(AutoExposureLimit::maxExposure, s),
              "Auto: the Moon is still too dark at the maximum Auto exposure (3 ms). Raise it or turn on Auto gain.");
    EXPECT_EQ(message(AutoExposureLimit::maxGain, s),
              "Auto: the Moon is still too dark at the maximum Auto gain (450). Raise it in the Auto settings.");

    const std::pair<AutoExposureLimit, std::string_view> limits[] = {{AutoExposureLimit::maxExposure, "maxExposure"},
                                                                     {AutoExposureLimit::maxGain, "maxGain"},
                                                                     {AutoExposureLimit::minExposure, "minExposure"},
                                                                     {AutoExposureLimit::minGain, "minGain"}};
    for (auto [l, raw] : limits) {
        EXPECT_EQ(rawValue(l), raw);
        EXPECT_EQ(autoExposureLimitFromRaw(raw), l);
    }
    EXPECT_EQ(autoExposureLimitFromRaw("MaxGain"), std::nullopt);
    EXPECT_EQ(rawValue(AutoExposureIdle::inactive), "inactive");
    EXPECT_EQ(rawValue(AutoExposureIdle::settling), "settling");
    EXPECT_EQ(rawValue(AutoExposureIdle::holding), "holding");
    EXPECT_EQ(rawValue(AutoExposureIdle::inBand), "inBand");
}
