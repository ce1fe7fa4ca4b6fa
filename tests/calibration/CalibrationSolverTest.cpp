/*
 * Tests CalibrationSolver::solve by building scripted moves and turning them into chained samples.
 * Each move is one pulse on one line, with its length and the image displacement it caused. Tests
 * build a move list with repeat and concat, usually starting from squareLegs. They swap one line's
 * moves with replaceLine, then hand the list to solve, which chains it and solves with a fixed
 * geometry, timestamp and configuration. Tests check the exact fitted rates, matrix, angle,
 * condition number and uncertainties, then which failure is reported and in what order the rules
 * are tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibration/CalibrationSolver.hpp"

using namespace tessarune;

namespace {

using D = GuideDirection;

// Every solve gets this same timestamp, so createdAt can be compared for exact equality.
const Timestamp solvedAt{MonotonicTime{42.0}, Date{1'800'000'042.0}};
// Passed to every solve and expected back unchanged as the calibration's geometry.
const CalibrationGeometry solverGeometry{"cam-1", 2, ImageRect{0, 0, 800, 600}};

// One scripted pulse: the line it drives, its length, and the displacement d that it produced in
// the image.
struct Move {
    D line;
    Duration pulse;
    ImageVector d;
};

// Samples that chain each displacement onto the last position, as a procedure records them.
std::vector<CalibrationSample> chain(const std::vector<Move>& moves) {
    // Sequence numbers start at 10 and go up by one per sample. For two moves of (0, −10), the
    // samples are (0,0)→(0,−10) with seq 10 and (0,−10)→(0,−20) with seq 11.
    std::vector<CalibrationSample> out;
    ImagePoint p{0, 0};  // from the origin, so that after − before gives back each displacement exactly
    std::uint64_t seq = 10;
    for (const auto& m : moves) {
        ImagePoint next = p + m.d;
        out.push_back(CalibrationSample{m.line, m.pulse, p, next, seq++});
        p = next;
    }
    return out;
}

// A count of 0 gives an empty list, which replaceLine uses to delete a line.
std::vector<Move> repeat(D line, ImageVector d, int count, Duration pulse = Duration::seconds(1)) {
    return std::vector<Move>(count, Move{line, pulse, d});
}

std::vector<Move> concat(std::initializer_list<std::vector<Move>> parts) {
    std::vector<Move> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A clean, square calibration: north moves the image up, east to the right, 10 px/s each.
std::vector<Move> squareLegs() {
    // Three 10 px pulses per line, so each line moves a net 30 px.
    return concat({repeat(D::north, {0, -10}, 3), repeat(D::south, {0, 10}, 3), repeat(D::east, {10, 0}, 3),
                   repeat(D::west, {-10, 0}, 3)});
}

// Drops every move on the line and puts the replacement where that line's first move stood. If the
// line has no moves, the replacement is appended at the end.
std::vector<Move> replaceLine(std::vector<Move> moves, D line, const std::vector<Move>& with) {
    std::vector<Move> out;
    // The replacement is inserted once, even though the line being replaced usually has several
    // moves.
    bool inserted = false;
    for (const auto& m : moves) {
        if (m.line != line) {
            out.push_back(m);
        } else if (!inserted) {
            out.insert(out.end(), with.begin(), with.end());
            inserted = true;
        }
    }
    // Covers a line that is absent, as after an earlier replaceLine with an empty list.
    if (!inserted) out.insert(out.end(), with.begin(), with.end());
    return out;
}

// Configuration defaults to GuidingConfiguration{} unless a test overrides a threshold.
Expected<Calibration, CalibrationFailure> solve(const std::vector<Move>& moves,
                                                GuidingConfiguration config = GuidingConfiguration{}) {
    return CalibrationSolver::solve(chain(moves), solverGeometry, config, solvedAt);
}

// A success marks the test failed through EXPECT_FALSE. Returning cancelled() still gives the
// caller a failure to compare against.
CalibrationFailure failureOf(const Expected<Calibration, CalibrationFailure>& result) {
    EXPECT_FALSE(result.hasValue());
    if (result.hasValue()) return CalibrationFailure::cancelled();
    return result.error();
}

}  // namespace

TEST(CalibrationSolver, SquareResponseGivesExactMatrixAndFields) {
    const auto samples = chain(squareLegs());
    const auto result = CalibrationSolver::solve(samples, solverGeometry, GuidingConfiguration{}, solvedAt);
    ASSERT_TRUE(result.hasValue());
    const Calibration& c = *result;
    EXPECT_EQ(c.rate(D::north), (ImageVector{0, -10}));
    EXPECT_EQ(c.rate(D::south), (ImageVector{0, 10}));
    EXPECT_EQ(c.rate(D::east), (ImageVector{10, 0}));
    EXPECT_EQ(c.rate(D::west), (ImageVector{-10, 0}));
    // Each column is half the difference of opposite rates: ((0,−10) − (0,10)) / 2 = (0,−10) and
    // ((10,0) − (−10,0)) / 2 = (10,0).
    EXPECT_EQ(c.axisMatrix, (Matrix2{{0, -10}, {10, 0}}));
    // The columns are orthogonal and of equal length, so the singular values match and the ratio
    // is exactly 1.
    EXPECT_EQ(c.conditionNumber, 1.0);
    EXPECT_EQ(c.axisAngleDegrees, 90.0);
    // Two or more samples with zero residual: the fit is exact.
    EXPECT_EQ(c.rateUncertainty, (std::map<GuideAxis, double>{{GuideAxis::ns, 0.0}, {GuideAxis::ew, 0.0}}));
    EXPECT_EQ(c.samples, samples);
    EXPECT_EQ(c.geometry, solverGeometry);
    EXPECT_EQ(c.createdAt, solvedAt);
    EXPECT_TRUE(c.status.isValid());

    // Solving identical input twice must still give distinct ids, and neither may be the default
    // Uuid.
    const auto again = CalibrationSolver::solve(samples, solverGeometry, GuidingConfiguration{}, solvedAt);
    ASSERT_TRUE(again.hasValue());
    EXPECT_NE(c.id, again->id);
    EXPECT_NE(c.id, Uuid{});
}

TEST(CalibrationSolver, AveragesOppositeLinesAndWeighsPulseLengths) {
    // North: 0.5 s moving 3 px up, 1 s moving 6 px up and 2 s moving 12.5 px up (fit through the
    // origin: Σt·d / Σt² = −(1.5 + 6 + 25) / 5.25); south 4 px/s; east 4 px/s; west 6 px/s and a
    // little askew. Pulses of 1.5 s and 750 ms exercise the attosecond part.
    const auto moves = concat({
        {{D::north, Duration::milliseconds(500), {0, -3}},
         {D::north, Duration::seconds(1), {0, -6}},
         {D::north, Duration::seconds(2), {0, -12.5}}},
        repeat(D::south, {0, 6}, 2, Duration::milliseconds(1500)),
        repeat(D::east, {3, 0}, 4, Duration::milliseconds(750)),
        repeat(D::west, {-6, 0.5}, 2),
    });
    const auto result = solve(moves);
    ASSERT_TRUE(result.hasValue());
    const Calibration& c = *result;

    // The fit passes through the origin. Σt² = 0.25 + 1 + 4 = 5.25, and Σt·d = −32.5, so north is
    // about −6.19 px/s.
    const double north = (0.5 * -3.0 + 1.0 * -6.0 + 2.0 * -12.5) / 5.25;
    EXPECT_EQ(c.rate(D::north), (ImageVector{0, north}));
    // South 6 px in 1.5 s and east 3 px in 0.75 s both give exactly 4 px/s.
    EXPECT_EQ(c.rate(D::south), (ImageVector{0, 4}));
    EXPECT_EQ(c.rate(D::east), (ImageVector{4, 0}));
    EXPECT_EQ(c.rate(D::west), (ImageVector{-6, 0.5}));
    EXPECT_EQ(c.axisMatrix.column0, (ImageVector{0, (north - 4.0) / 2}));
    // ((4 − (−6)) / 2, (0 − 0.5) / 2) = (5, −0.25).
    EXPECT_EQ(c.axisMatrix.column1, (ImageVector{5, -0.25}));
    EXPECT_EQ(c.conditionNumber, c.axisMatrix.conditionNumber());
    // Column0 lies along y, and column1 leans atan(0.25 / 5) = atan(0.05) off the x axis, which
    // narrows the angle from 90°.
    EXPECT_NEAR(c.axisAngleDegrees, 90.0 - std::atan(0.05) * 180.0 / pi, 1e-9);

    // North's standard error relative to its speed; south, east and west fit exactly (0). The
    // axis takes its worse line.
    double sumR2 = 0.0;
    // Squared residuals of each north pulse against the fitted slope.
    for (auto [t, d] : {std::pair{0.5, -3.0}, {1.0, -6.0}, {2.0, -12.5}}) sumR2 += (d - north * t) * (d - north * t);
    // sqrt(sumR2 / (n − 1)) with n = 3 gives the residual spread. Dividing by sqrt(Σt²) turns it
    // into the slope's standard error, and dividing by |north| makes it relative.
    const double northUncertainty = std::sqrt(sumR2 / 2.0) / std::sqrt(5.25) / std::fabs(north);
    EXPECT_EQ(c.rateUncertainty.at(GuideAxis::ns), northUncertainty);
    EXPECT_EQ(c.rateUncertainty.at(GuideAxis::ew), 0.0);
}

TEST(CalibrationSolver, SingleSampleLinesHaveTheDefaultUncertainty) {
    // One pulse per line can succeed; its uncertainty cannot be computed.
    const auto moves = concat({repeat(D::north, {0, -10}, 1), repeat(D::south, {0, 10}, 1),
                               repeat(D::east, {10, 0}, 2), repeat(D::west, {-9, 0}, 1)});
    const auto result = solve(moves);
    ASSERT_TRUE(result.hasValue());
    // Both axes get 0.2. For ew, east has two exact samples, but west has only one, and the axis
    // takes its worse line.
    EXPECT_EQ(result->rateUncertainty.at(GuideAxis::ns), 0.2);
    EXPECT_EQ(result->rateUncertainty.at(GuideAxis::ew), 0.2);

    // Residuals of ±1 px around 11 px/s over two 1 s pulses: √(2/1) / √2 / 11.
    const auto uneven = replaceLine(squareLegs(), D::north, {{D::north, Duration::seconds(1), {0, -10}},
                                                             {D::north, Duration::seconds(1), {0, -12}}});
    const auto second = solve(uneven);
    ASSERT_TRUE(second.hasValue());
    // The fit is 11 px/s with residuals ±1, so sumR2 = 2 and n − 1 = 1. That gives √2 / √Σt² = √2
    // / √2, divided by 11, or 1/11.
    EXPECT_EQ(second->rateUncertainty.at(GuideAxis::ns), std::sqrt(2.0) / std::sqrt(2.0) / 11.0);
}

TEST(CalibrationSolver, MovementRules) {
    struct Case {
        const char* name;
        std::vector<Move> moves;
        double minimum;
        std::optional<CalibrationFailure> failure;
    };
    // Movement is judged on each line's net displacement, not per pulse. For example, 20 − 20 +
    // 7.9 = 7.9 px falls below 8. A zero-length pulse leaves Σt² = 0, so no slope can be fitted.
    const std::vector<Case> cases = {
        {"no east samples at all", replaceLine(squareLegs(), D::east, {}), 8.0,
         CalibrationFailure::insufficientMovement(D::east)},
        {"back and forth: each pulse far, the sum short",
         replaceLine(squareLegs(), D::south,
                     {{D::south, Duration::seconds(1), {0, 20}},
                      {D::south, Duration::seconds(1), {0, -20}},
                      {D::south, Duration::seconds(1), {0, 7.9}}}),
         8.0, CalibrationFailure::insufficientMovement(D::south)},
        {"exactly the minimum passes", replaceLine(squareLegs(), D::west, {{D::west, Duration::seconds(1), {-8, 0}}}),
         8.0, std::nullopt},
        {"just below the minimum fails",
         replaceLine(squareLegs(), D::west, {{D::west, Duration::seconds(1), {-7.999, 0}}}), 8.0,
         CalibrationFailure::insufficientMovement(D::west)},
        {"zero-length pulses cannot be fitted",
         replaceLine(squareLegs(), D::north, {{D::north, Duration::zero(), {0, -10}}}), 8.0,
         CalibrationFailure::insufficientMovement(D::north)},
    };
    for (const auto& c : cases) {
        // Tags any failed expectation inside the loop with the case name.
        SCOPED_TRACE(c.name);
        GuidingConfiguration config;
        config.minCalibrationDisplacement = c.minimum;
        const auto result = solve(c.moves, config);
        if (c.failure) {
            EXPECT_EQ(failureOf(result), *c.failure);
        } else {
            EXPECT_TRUE(result.hasValue());
        }
    }
}

TEST(CalibrationSolver, LinesAreExaminedInOrderWithMovementBeforeNoise) {
    // A noisy north leg fails first even though east has no samples at all.
    const auto noisyNorth = replaceLine(replaceLine(squareLegs(), D::east, {}), D::north,
                                        {{D::north, Duration::seconds(1), {0, -2}},
                                         {D::north, Duration::seconds(1), {0, -30}}});
    // North nets 32 px, so it passes the movement rule. Its fit is 16 px/s with residuals ±14,
    // over the limit of 8, so it fails on noise before the missing east line is reached.
    EXPECT_EQ(failureOf(solve(noisyNorth)), CalibrationFailure::excessiveNoise(D::north));

    // South both too short and noisy: movement is tested first.
    const auto shortNoisySouth = replaceLine(squareLegs(), D::south,
                                             {{D::south, Duration::seconds(1), {0, 30}},
                                              {D::south, Duration::seconds(1), {0, -25}}});
    // South nets only 5 px, so it fails on movement even though its ±27.5 px residuals would also
    // fail the noise rule.
    EXPECT_EQ(failureOf(solve(shortNoisySouth)), CalibrationFailure::insufficientMovement(D::south));
}

TEST(CalibrationSolver, NoiseLimitIsTheLargerOfFloorAndHalfTheMeanDisplacement) {
    // Two 1 s east pulses d1, d2: the fit is their mean, both residuals are |d1 − d2| / 2, and so
    // is the rms.
    struct Case {
        const char* name;
        ImageVector d1, d2;
        bool passes;
    };
    // a6 makes each east pulse exactly 6 px long while its ±2.9 y parts give residuals of 2.9.
    // Half the 6 px mean length sets a limit of 3.
    const double a6 = std::sqrt(36.0 - 2.9 * 2.9);
    const Case cases[] = {
        {"rms exactly at the 1.5 px floor passes", {1.0, 1.5}, {1.0, -1.5}, true},
        {"mean displacement 2 px, rms 1.6 px fails (limit 1.5)", {1.2, 1.6}, {1.2, -1.6}, false},
        {"mean displacement 6 px, rms 2.9 px passes (limit 3)", {a6, 2.9}, {a6, -2.9}, true},
        {"rms exactly at half the mean displacement passes", {12, 0}, {4, 0}, true},  // rms 4, limit 4
        {"rms a little above half the mean displacement fails", {12.5, 0}, {4, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuidingConfiguration config;
        // The minimum is lowered so these small pulses fail only on noise, never on movement.
        config.minCalibrationDisplacement = 1.0;
        const ImageVector mean = (c.d1 + c.d2) * 0.5;
        // West gets two pulses of −mean, so it fits exactly and agrees with east on speed and
        // direction.
        const auto moves =
            replaceLine(replaceLine(squareLegs(), D::west, repeat(D::west, -mean, 2)), D::east,
                        {{D::east, Duration::seconds(1), c.d1}, {D::east, Duration::seconds(1), c.d2}});
        const auto result = solve(moves, config);
        if (c.passes) {
            EXPECT_TRUE(result.hasValue());
        } else {
            EXPECT_EQ(failureOf(result), CalibrationFailure::excessiveNoise(D::east));
        }
    }
}

TEST(CalibrationSolver, OppositeLinesMustAgreeInDirectionAndSpeed) {
    auto withSouth = [](ImageVector rate) {
        return replaceLine(squareLegs(), D::south, repeat(D::south, rate, 3));
    };
    auto withWest = [](ImageVector rate) { return replaceLine(squareLegs(), D::west, repeat(D::west, rate, 3)); };
    auto turned = [](ImageVector v, double degrees) { return v.rotated(degrees); };
    struct Case {
        const char* name;
        std::vector<Move> moves;
        std::optional<CalibrationFailure> failure;
    };
    // Speed ratios of 0.5 and 2 pass while 2.1 fails. A 29° turn passes while 31° fails. A south
    // line moving the same way as north fails outright. West at 4.9 against east at 10 is a ratio
    // just past 2.
    const std::vector<Case> cases = {
        {"south 2.1 times as fast as north", withSouth({0, 21}), CalibrationFailure::inconsistentAxis(GuideAxis::ns)},
        {"south half as fast: ratio exactly 2", withSouth({0, 5}), std::nullopt},
        {"south twice as fast: ratio exactly 0.5", withSouth({0, 20}), std::nullopt},
        {"south 31 degrees off", withSouth(turned({0, 10}, 31)), CalibrationFailure::inconsistentAxis(GuideAxis::ns)},
        {"south 29 degrees off", withSouth(turned({0, 10}, 29)), std::nullopt},
        {"south the same way as north", withSouth({0, -10}), CalibrationFailure::inconsistentAxis(GuideAxis::ns)},
        {"west too slow", withWest({-4.9, 0}), CalibrationFailure::inconsistentAxis(GuideAxis::ew)},
        {"west 31 degrees off", withWest(turned({-10, 0}, -31)), CalibrationFailure::inconsistentAxis(GuideAxis::ew)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = solve(c.moves);
        if (c.failure) {
            EXPECT_EQ(failureOf(result), *c.failure);
        } else {
            EXPECT_TRUE(result.hasValue());
        }
    }
    // ns is judged before ew.
    const auto both = replaceLine(withSouth({0, 21}), D::west, repeat(D::west, {-30, 0}, 3));
    EXPECT_EQ(failureOf(solve(both)), CalibrationFailure::inconsistentAxis(GuideAxis::ns));
}

TEST(CalibrationSolver, AxesMustBeBetween60And120DegreesApart) {
    // North and south along x; east and west tilted so that the east-west column makes the angle.
    auto axesAt = [](ImageVector east) {
        // North and south lie along x, so column0 is (10, 0) and column1 is east, and east's
        // direction alone sets the angle between the axes.
        return concat({repeat(D::north, {10, 0}, 2), repeat(D::south, {-10, 0}, 2), repeat(D::east, east, 2),
                       repeat(D::west, -east, 2)});
    };
    const ImageVector at59{10 * std::cos(59 * pi / 180), 10 * std::sin(59 * pi / 180)};
    const auto narrow = failureOf(solve(axesAt(at59)));
    ASSERT_TRUE(narrow.is<CalibrationFailure::DegenerateAxes>());
    EXPECT_NEAR(narrow.as<CalibrationFailure::DegenerateAxes>()->angleDegrees, 59.0, 1e-9);
    EXPECT_EQ(message(narrow),
              "The two guide axes move the Moon in nearly the same direction (59\u00B0 apart). Guiding cannot "
              "control both axes.");

    // Rotating the 59° vector by a further 62° puts it at 121°.
    const auto wide = failureOf(solve(axesAt(at59.rotated(62))));  // 121 degrees
    ASSERT_TRUE(wide.is<CalibrationFailure::DegenerateAxes>());
    EXPECT_NEAR(wide.as<CalibrationFailure::DegenerateAxes>()->angleDegrees, 121.0, 1e-9);

    // The bounds themselves pass. Exactly 60 degrees computes as 60.000000000000007; exactly 120
    // as 120.00000000000001, so that column is tilted by the last bit to land on 119.99999999999999.
    for (ImageVector east : {ImageVector{5.0, 8.660254037844386}, ImageVector{-5.0, 8.660254037844389}}) {
        const auto result = solve(axesAt(east));
        ASSERT_TRUE(result.hasValue());
        EXPECT_NEAR(result->axisAngleDegrees, east.dx > 0 ? 60.0 : 120.0, 1e-12);
        EXPECT_EQ(result->axisMatrix, (Matrix2{{10, 0}, east}));
    }
}

// North and south give 8 px in 4 s, or 2 px/s. East and west give 8 px in 8 s, or 1 px/s.
TEST(CalibrationSolver, ConditionNumberOfUnequalAxes) {
    // Columns (2, 0) and (0, 1): singular values 2 and 1. Long pulses keep the movement above 8 px.
    const auto moves = concat({repeat(D::north, {8, 0}, 1, Duration::seconds(4)),
                               repeat(D::south, {-8, 0}, 1, Duration::seconds(4)),
                               repeat(D::east, {0, 8}, 1, Duration::seconds(8)),
                               repeat(D::west, {0, -8}, 1, Duration::seconds(8))});
    const auto result = solve(moves);
    ASSERT_TRUE(result.hasValue());
    EXPECT_EQ(result->axisMatrix, (Matrix2{{2, 0}, {0, 1}}));
    EXPECT_EQ(result->conditionNumber, 2.0);
}
