/*
 * Tests the guiding-calibration value types. A Calibration holds rates per ST-4 direction and
 * values derived from them: the axis matrix, its condition number and the angle between its
 * columns. Tests also cover displacements, failure and invalidation texts and codes, and which
 * invalidation a status keeps. The file also covers Uuid text round trips and tracking errors
 * against a GuidingTarget. workedExample builds one calibration whose derived numbers the first
 * test checks by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/Calibration.hpp"
#include "core/GuidingTarget.hpp"
#include "core/Uuid.hpp"

using namespace tessarune;

namespace {

// The derived fields are filled in order: the matrix from the rates, then the condition number and
// axis angle from the matrix. The fixed id, date, uncertainty and geometry take part only in
// equality checks.
Calibration workedExample() {
    // North moves the Moon up and slightly right, east to the right; south and west are
    // near-opposites of different sizes.
    std::map<GuideDirection, ImageVector> rates{{GuideDirection::north, {1, -4}},
                                                {GuideDirection::south, {-1, 4}},
                                                {GuideDirection::east, {3, 0}},
                                                {GuideDirection::west, {-3, 0}}};
    Calibration c;
    c.id = Uuid::random();
    c.createdAt = Timestamp{MonotonicTime{100.0}, Date{1.7e9}};
    c.rates = rates;
    c.axisMatrix = Calibration::axisMatrixFor(rates);
    c.conditionNumber = c.axisMatrix.conditionNumber();
    c.axisAngleDegrees = c.axisMatrix.column0.angleDegrees(c.axisMatrix.column1);
    c.rateUncertainty = {{GuideAxis::ns, 0.03}, {GuideAxis::ew, 0.05}};
    c.geometry = CalibrationGeometry{"sim-1", 2, std::nullopt};
    return c;
}

}  // namespace

TEST(Calibration, DerivedValuesOfAWorkedExample) {
    auto c = workedExample();
    EXPECT_EQ(c.axisMatrix.column0, (ImageVector{1, -4}));  // ((1,−4) − (−1,4))/2
    EXPECT_EQ(c.axisMatrix.column1, (ImageVector{3, 0}));   // ((3,0) − (−3,0))/2
    // Angle between (1,−4) and (3,0): acos(3/(√17·3)) = acos(1/√17) ≈ 75.96°.
    EXPECT_NEAR(c.axisAngleDegrees, 75.96375653207352, 1e-9);
    // Singular values of [[1,3],[−4,0]]: σ² = (26 ± √(26² − 4·144))/2 = 18 and 8, so √(18/8) = 1.5.
    EXPECT_NEAR(c.conditionNumber, 1.5, 1e-12);
    // A newly built calibration starts with a valid status.
    EXPECT_TRUE(c.status.isValid());

    // Pulses expected to move the Moon by rate × seconds.
    EXPECT_EQ(c.displacement(GuideDirection::east, Duration::milliseconds(500)), (ImageVector{1.5, 0}));
    // South rate (-1, 4) times 2 s gives (-2, 8).
    EXPECT_EQ(c.displacement(GuideDirection::south, Duration::seconds(2)), (ImageVector{-2, 8}));
    // Back through the matrix: a (0.5 s north, 0.5 s east) correction gives (2, −2).
    EXPECT_EQ(c.axisMatrix.solve(ImageVector{2, -2}), (ImageVector{0.5, 0.5}));
}

TEST(Calibration, RateLookupAndDisplacement) {
    Calibration c;
    c.rates = {{GuideDirection::north, {4, -2}}};
    EXPECT_EQ(c.rate(GuideDirection::north), (ImageVector{4, -2}));
    // A direction with no entry in rates reads as zero, and so does its displacement.
    EXPECT_EQ(c.rate(GuideDirection::west), ImageVector::zero());
    EXPECT_EQ(c.displacement(GuideDirection::west, Duration::seconds(2)), ImageVector::zero());
    EXPECT_EQ(c.displacement(GuideDirection::north, Duration::milliseconds(1500)), (ImageVector{6, -3}));
    EXPECT_EQ(c.displacement(GuideDirection::north, Duration::milliseconds(250)), (ImageVector{1, -0.5}));
    // A negative duration scales the rate negatively: -0.25 s times (4, -2) gives (-1, 0.5).
    EXPECT_EQ(c.displacement(GuideDirection::north, -Duration::milliseconds(250)), (ImageVector{-1, 0.5}));
    // Missing rates count as zero in the axis matrix as well.
    EXPECT_EQ(Calibration::axisMatrixFor(c.rates), (Matrix2{{2, -1}, {0, 0}}));
}

TEST(CalibrationSample, DisplacementIsAfterMinusBefore) {
    CalibrationSample s{GuideDirection::east, Duration::milliseconds(500), {10, 10}, {12.5, 7}, 17};
    // Trace: after minus before is (12.5 - 10, 7 - 10) = (2.5, -3); the other fields play no part.
    EXPECT_EQ(s.displacement(), (ImageVector{2.5, -3}));
}

TEST(CalibrationGeometry, EqualityTakesAllThreeFields) {
    const CalibrationGeometry a{"ASI-1", 2, std::nullopt};
    EXPECT_EQ(a, (CalibrationGeometry{"ASI-1", 2, std::nullopt}));
    EXPECT_NE(a, (CalibrationGeometry{"ASI-1", 2, ImageRect{0, 0, 100, 100}}));
    EXPECT_NE(a, (CalibrationGeometry{"ASI-1", 1, std::nullopt}));
    EXPECT_NE(a, (CalibrationGeometry{"ASI-2", 2, std::nullopt}));
    EXPECT_EQ((CalibrationGeometry{"x", 1, ImageRect{0, 0, 100, 100}}),
              (CalibrationGeometry{"x", 1, ImageRect{0, 0, 100, 100}}));
    // Regions differing in a single coordinate are enough to make geometries unequal.
    EXPECT_NE((CalibrationGeometry{"x", 1, ImageRect{0, 0, 100, 100}}),
              (CalibrationGeometry{"x", 1, ImageRect{0, 0, 100, 101}}));
}

TEST(CalibrationFailure, TextsAndCodes) {
    using F = CalibrationFailure;
    struct Case {
        CalibrationFailure failure;
        std::string code;
        std::string text;
    };
    // Each code is the case name. Texts name the ST-4 line by letter or the axis pair as N/S or
    // E/W, and 42.4 degrees is printed as 42.
    const Case cases[] = {
        {F::insufficientMovement(GuideDirection::west), "insufficientMovement",
         "Too little movement on ST-4 line W. Check the ST-4 cable and that the mount accepts guide pulses, or "
         "increase the calibration pulse."},
        {F::excessiveNoise(GuideDirection::east), "excessiveNoise",
         "Measurements for ST-4 line E were too noisy. Wait for steadier seeing or increase the calibration pulse."},
        {F::inconsistentAxis(GuideAxis::ew), "inconsistentAxis",
         "Opposite ST-4 lines on the E/W pair did not move the Moon in opposite directions consistently (backlash or "
         "mechanical slip)."},
        {F::inconsistentAxis(GuideAxis::ns), "inconsistentAxis",
         "Opposite ST-4 lines on the N/S pair did not move the Moon in opposite directions consistently (backlash or "
         "mechanical slip)."},
        // "°" is U+00B0, two bytes in UTF-8.
        {F::degenerateAxes(42.4), "degenerateAxes",
         "The two guide axes move the Moon in nearly the same direction (42\xC2\xB0 apart). Guiding cannot control "
         "both axes."},
        {F::degenerateAxes(130.5), "degenerateAxes",  // "%.0f": ties to even
         "The two guide axes move the Moon in nearly the same direction (130\xC2\xB0 apart). Guiding cannot control "
         "both axes."},
        {F::detectionLost(), "detectionLost", "The Moon was not reliably detected during calibration."},
        {F::guideOutputError(), "guideOutputError", "The guide output failed during calibration."},
        {F::cancelled(), "cancelled", "Calibration was cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message(c.failure), c.text);
        EXPECT_EQ(code(c.failure), c.code);
    }
}

TEST(CalibrationInvalidation, TextsAndCodes) {
    using I = CalibrationInvalidation;
    struct Case {
        CalibrationInvalidation invalidation;
        std::string code;
        std::string text;
    };
    // The divergence is a fraction printed as a whole percent: 0.5 gives 50% and 1.234 gives 123%.
    // A failed() invalidation prefixes the failure's code with "failed." and reuses its message.
    const Case cases[] = {
        {I::responseDivergence(0.5), "responseDivergence",
         "The mount no longer responds as calibrated (divergence 50%). Recalibrate."},
        {I::responseDivergence(1.234), "responseDivergence",
         "The mount no longer responds as calibrated (divergence 123%). Recalibrate."},
        {I::configurationChanged(), "configurationChanged",
         "Camera binning or region of interest changed. Recalibrate."},
        {I::cameraReconnected(), "cameraReconnected", "The camera was reconnected. Recalibrate."},
        {I::userRequested(), "userRequested", "Camera or optics were moved. Recalibrate."},
        {I::failed(CalibrationFailure::excessiveNoise(GuideDirection::north)), "failed.excessiveNoise",
         "Measurements for ST-4 line N were too noisy. Wait for steadier seeing or increase the calibration pulse."},
        {I::failed(CalibrationFailure::cancelled()), "failed.cancelled", "Calibration was cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message(c.invalidation), c.text);
        EXPECT_EQ(code(c.invalidation), c.code);
    }
}

TEST(CalibrationStatus, FirstInvalidationSticksUntilAFailedAttempt) {
    auto c = workedExample();
    EXPECT_EQ(c.status.invalidation(), std::nullopt);

    // invalidate returns true only when it changes the status.
    EXPECT_TRUE(c.invalidate(CalibrationInvalidation::configurationChanged()));
    EXPECT_FALSE(c.status.isValid());
    // Later reasons of the validity check, the camera or the user do not replace the first.
    EXPECT_FALSE(c.invalidate(CalibrationInvalidation::cameraReconnected()));
    EXPECT_FALSE(c.invalidate(CalibrationInvalidation::responseDivergence(0.7)));
    EXPECT_FALSE(c.invalidate(CalibrationInvalidation::userRequested()));
    EXPECT_EQ(c.status.invalidation(), CalibrationInvalidation::configurationChanged());

    // A failed later attempt writes over any earlier status.
    const auto failed = CalibrationInvalidation::failed(CalibrationFailure::detectionLost());
    // A failed attempt replaces the earlier configurationChanged reason, and a later failure
    // replaces it again.
    EXPECT_TRUE(c.invalidate(failed));
    EXPECT_EQ(c.status, CalibrationStatus::invalid(failed));
    const auto failedAgain = CalibrationInvalidation::failed(CalibrationFailure::cancelled());
    EXPECT_TRUE(c.invalidate(failedAgain));
    EXPECT_EQ(c.status.invalidation(), failedAgain);
}

TEST(CalibrationEnumerations, EqualityComparesCaseAndPayload) {
    using F = CalibrationFailure;
    using I = CalibrationInvalidation;
    EXPECT_EQ(F::degenerateAxes(42.4), F::degenerateAxes(42.4));
    EXPECT_NE(F::degenerateAxes(42.4), F::degenerateAxes(42.5));
    EXPECT_NE(F::excessiveNoise(GuideDirection::north), F::insufficientMovement(GuideDirection::north));
    EXPECT_NE(I::responseDivergence(0.5), I::responseDivergence(0.51));
    EXPECT_NE(I::failed(F::cancelled()), I::failed(F::detectionLost()));
    auto a = workedExample();
    // A copy compares equal. Changing only the id makes the two unequal, so equality includes the
    // id.
    auto b = a;
    EXPECT_EQ(a, b);
    b.id = Uuid::random();
    EXPECT_NE(a, b);
}

TEST(Uuid, RandomTextAndParse) {
    auto a = Uuid::random();
    auto b = Uuid::random();
    EXPECT_NE(a, b);
    const std::string text = a.uuidString();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the first character of the third group, which holds the version digit.
    EXPECT_EQ(text[14], '4');  // version 4
    EXPECT_EQ(Uuid::fromString(text), a);
    // Parsing accepts lowercase hex, and uuidString writes uppercase.
    EXPECT_EQ(Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->uuidString(),
              "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // One hex digit short (35 characters) or a wrong separator is rejected.
    EXPECT_EQ(Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5"), std::nullopt);
    EXPECT_EQ(Uuid::fromString("e621e1f8xc36c-495a-93fc-0c247a3e6e5f"), std::nullopt);
    EXPECT_EQ(Uuid::fromString(""), std::nullopt);
}

TEST(GuidingTarget, TrackingErrorIsMeasuredMinusTarget) {
    const GuidingTarget target{{100, 80}, TargetOrigin::manual, Date{1000}};
    const Timestamp t{MonotonicTime{5}, Date{1005}};
    auto e = TrackingError::between(target, 12, t, {103.5, 78});
    EXPECT_EQ(e.frameSequence, 12u);
    EXPECT_EQ(e.frameTime, t);
    // Trace: (103.5 - 100, 78 - 80) = (3.5, -2), whose length is sqrt(12.25 + 4) = sqrt(16.25).
    EXPECT_EQ(e.error, (ImageVector{3.5, -2}));
    EXPECT_EQ(e.magnitude(), std::sqrt(16.25));

    auto onTarget = TrackingError::between(target, 13, t, {100, 80});
    EXPECT_EQ(onTarget.error, ImageVector::zero());
    EXPECT_EQ(onTarget.magnitude(), 0.0);

    // Origin and date play no part in the error.
    auto other = TrackingError::between(GuidingTarget{{100, 80}, TargetOrigin::imageCenter, Date{0}}, 12, t, {103.5, 78});
    EXPECT_EQ(other, e);
}

TEST(GuidingTarget, EqualityAndRawValues) {
    const GuidingTarget a{{100, 80}, TargetOrigin::currentLunarCenter, Date{1000}};
    EXPECT_EQ(a, (GuidingTarget{{100, 80}, TargetOrigin::currentLunarCenter, Date{1000}}));
    EXPECT_NE(a, (GuidingTarget{{100, 80}, TargetOrigin::currentLunarCenter, Date{1001}}));
    EXPECT_NE(a, (GuidingTarget{{100, 80}, TargetOrigin::manual, Date{1000}}));

    // The order must match allTargetOrigins, since both are walked by the same index.
    const char* raws[] = {"currentLunarCenter", "imageCenter", "manual"};
    for (std::size_t i = 0; i < allTargetOrigins.size(); ++i) {
        EXPECT_EQ(rawValue(allTargetOrigins[i]), raws[i]);
        EXPECT_EQ(targetOriginFromRaw(raws[i]), allTargetOrigins[i]);
    }
    EXPECT_EQ(targetOriginFromRaw("center"), std::nullopt);

    const Timestamp t{MonotonicTime{5}, Date{1005}};
    TrackingError e{1, t, {1, 1}};
    // The same sequence and error with a different date in the frame time compare unequal.
    EXPECT_NE(e, (TrackingError{1, Timestamp{MonotonicTime{5}, Date{1006}}, {1, 1}}));
}
