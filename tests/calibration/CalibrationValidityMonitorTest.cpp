/*
 * Checks how CalibrationValidityMonitor::evaluate turns a stored calibration, the geometry seen
 * now and an optional divergence monitor into at most one invalidation, and how a divergence
 * invalidation is worded. The case table fixes the precedence. A reason already stored on the
 * calibration outranks everything. A different camera outranks a binning change and a diverged
 * monitor. A binning or region change on the same camera gives a configuration change. A diverged
 * mean counts even when no geometry is known, and anything else leaves the calibration valid.
 */
#include <gtest/gtest.h>

#include "calibration/CalibrationValidityMonitor.hpp"

using namespace tessarune;

namespace {

using I = CalibrationInvalidation;

// The reference geometry, on camera "cam-1" with binning 2 and no region of interest; each case
// copies it and changes one field, so only that field can explain the result.
const CalibrationGeometry calibrated{"cam-1", 2, std::nullopt};

// A default-built Calibration carries no stored invalidation, as the cases expecting nullopt show;
// only the geometry is set.
Calibration calibrationOn(CalibrationGeometry geometry) {
    Calibration c;
    c.geometry = std::move(geometry);
    return c;
}

// A monitor of window 2 and threshold 0.5 that has scored the given misses of a 10 px prediction.
DivergenceMonitor monitorWith(std::initializer_list<double> misses) {
    // Every prediction is 10 px along x and every observation is offset only in y, so each miss
    // scores miss / 10; for example, 6 gives 0.6.
    DivergenceMonitor m(2, 0.5, 2.0);
    for (double miss : misses) m.record({10, 0}, {10, miss});
    return m;
}

}  // namespace

TEST(CalibrationValidityMonitor, FlagsEachInvalidationInOrder) {
    CalibrationGeometry rebinned = calibrated;
    rebinned.binning = 1;
    CalibrationGeometry cropped = calibrated;
    cropped.roi = ImageRect{0, 0, 100, 100};
    CalibrationGeometry otherCamera = calibrated;
    otherCamera.cameraID = "cam-2";
    Calibration invalid = calibrationOn(calibrated);
    invalid.status = CalibrationStatus::invalid(I::userRequested());

    const DivergenceMonitor diverged = monitorWith({6, 7});   // ratios 0.6, 0.7: mean 0.65
    const DivergenceMonitor calm = monitorWith({1, 2});       // mean 0.15
    const DivergenceMonitor warmingUp = monitorWith({9});     // one ratio: no mean yet
    // A mean equal to the threshold must not count, so divergence needs a mean strictly above 0.5.
    const DivergenceMonitor atThreshold = monitorWith({5, 5}); // mean exactly 0.5: not diverged

    // A null divergence pointer means evaluate gets no monitor at all, and an empty expected means
    // the calibration stays valid.
    struct Case {
        const char* name;
        Calibration calibration;
        std::optional<CalibrationGeometry> geometry;
        const DivergenceMonitor* divergence;
        std::optional<I> expected;
    };
    const Case cases[] = {
        {"equal geometry, no monitor", calibrationOn(calibrated), calibrated, nullptr, std::nullopt},
        {"no geometry, no monitor", calibrationOn(calibrated), std::nullopt, nullptr, std::nullopt},
        {"stored reason wins over a changed geometry", invalid, otherCamera, &diverged, I::userRequested()},
        {"binning changed on the same camera", calibrationOn(calibrated), rebinned, nullptr,
         I::configurationChanged()},
        {"region of interest set on the same camera", calibrationOn(calibrated), cropped, nullptr,
         I::configurationChanged()},
        {"another camera", calibrationOn(calibrated), otherCamera, &diverged, I::cameraReconnected()},
        {"another camera with other binning too", calibrationOn(calibrated),
         CalibrationGeometry{"cam-2", 1, std::nullopt}, nullptr, I::cameraReconnected()},
        {"diverged monitor", calibrationOn(calibrated), calibrated, &diverged,
         I::responseDivergence((0.6 + 0.7) / 2)},
        {"diverged monitor without a geometry", calibrationOn(calibrated), std::nullopt, &diverged,
         I::responseDivergence((0.6 + 0.7) / 2)},
        {"calm monitor", calibrationOn(calibrated), calibrated, &calm, std::nullopt},
        {"monitor still filling its window", calibrationOn(calibrated), calibrated, &warmingUp, std::nullopt},
        {"mean exactly at the threshold", calibrationOn(calibrated), calibrated, &atThreshold, std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing row, since all rows share one EXPECT_EQ.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CalibrationValidityMonitor::evaluate(c.calibration, c.geometry, c.divergence), c.expected);
    }
}

TEST(CalibrationValidityMonitor, DivergenceTextRoundsLikePrintf) {
    // Ratios 0.5 and 0.75 average to exactly 0.625: 62.5 % prints as "62" (ties go to even),
    // where rounding halves away from zero would give 63.
    const DivergenceMonitor tie = monitorWith({5, 7.5});
    const auto invalidation = CalibrationValidityMonitor::evaluate(calibrationOn(calibrated), calibrated, &tie);
    ASSERT_EQ(invalidation, I::responseDivergence(0.625));
    EXPECT_EQ(message(*invalidation), "The mount no longer responds as calibrated (divergence 62%). Recalibrate.");
    // The code stays the same whatever the percentage, unlike the message.
    EXPECT_EQ(code(*invalidation), "responseDivergence");

    // 0.75 and 1.0 give 87.5 %: the tie goes up to the even 88.
    const DivergenceMonitor up = monitorWith({7.5, 10});
    EXPECT_EQ(message(*CalibrationValidityMonitor::evaluate(calibrationOn(calibrated), calibrated, &up)),
              "The mount no longer responds as calibrated (divergence 88%). Recalibrate.");
}
