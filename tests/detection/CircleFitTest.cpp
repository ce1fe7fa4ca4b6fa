/*
 * Tests fitting circles to edge points that carry normals. This covers the RANSAC search with its
 * trial count, radius window and distance tolerance, and the inlier test on distance and normal
 * direction. It also covers the algebraic fit, iterative geometric refinement, RMS residual, arc
 * coverage and the 3x3 linear solver. The ring helper builds evenly spaced samples. The tests
 * check exact recovery, rejection cases and that RANSAC's draws from the seeded generator are
 * reproducible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "detection/CircleFit.hpp"

using namespace tessarune;

namespace {

// Points on a circle at the given angles (degrees) with normals toward (inward) or away from it.
std::vector<EdgePoint> ring(double cx, double cy, double r, int count, double fromDeg, double toDeg, bool inward = true) {
    std::vector<EdgePoint> pts;
    for (int i = 0; i < count; ++i) {
        // The step uses i/count, which never reaches 1, so a full 0 to 360 ring does not repeat
        // its first point.
        const double a = (fromDeg + (toDeg - fromDeg) * i / count) * 3.141592653589793 / 180.0;
        // Inward normals point at the centre: the point at angle 0, (cx+r, cy), gets normal (-1,
        // 0).
        const double s = inward ? -1.0 : 1.0;
        pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a), s * std::cos(a), s * std::sin(a)});
    }
    return pts;
}

}  // namespace

TEST(CircleFit, RansacFindsACleanCircle) {
    auto pts = ring(320, 240, 100, 360, 0, 360);
    SeededGenerator g(42);
    // Arguments are 300 trials, a radius window of 50 to 150, and a tolerance of 1.0.
    auto fit = fitCircleRANSAC(pts, 300, g, {50, 150}, 1.0);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->circle.centerX, 320, 1e-6);
    EXPECT_NEAR(fit->circle.centerY, 240, 1e-6);
    EXPECT_NEAR(fit->circle.radius, 100, 1e-6);
    EXPECT_EQ(fit->inliers.size(), pts.size());
    // Points all round the circle give a full 360-degree arc.
    EXPECT_EQ(limbArcDegrees(fit->inliers, fit->circle.centerX, fit->circle.centerY), 360.0);
}

TEST(CircleFit, RansacRejectsOutwardNormalsAndWrongWindows) {
    SeededGenerator g1(1), g2(1);
    // Outward normals fail the direction test, so no circle is accepted.
    EXPECT_FALSE(fitCircleRANSAC(ring(320, 240, 100, 200, 0, 360, false), 300, g1, {50, 150}, 1.0));
    // A radius of 30 lies outside the 50 to 150 window.
    EXPECT_FALSE(fitCircleRANSAC(ring(320, 240, 30, 200, 0, 360), 300, g2, {50, 150}, 1.0));
    SeededGenerator g3(1);
    std::vector<EdgePoint> line;
    for (int i = 0; i < 50; ++i) line.push_back({double(i) * 10, 5.0, 0.0, 1.0});
    // Collinear points give no finite circle even with a very wide window.
    EXPECT_FALSE(fitCircleRANSAC(line, 300, g3, {1, 1e6}, 1.0));
    SeededGenerator g4(1);
    EXPECT_FALSE(fitCircleRANSAC(ring(0, 0, 100, 2, 0, 360), 300, g4, {50, 150}, 1.0));
    // Zero trials cannot produce a fit, even from 20 good points.
    EXPECT_FALSE(fitCircleRANSAC(ring(0, 0, 100, 20, 0, 360), 0, g4, {50, 150}, 1.0));
}

TEST(CircleFit, RansacIsDeterministicAndConsumesThreeDrawsPerTrial) {
    auto pts = ring(200, 150, 80, 300, 10, 200);
    // Add clutter: a straight terminator and noise points.
    for (int i = 0; i < 80; ++i) pts.push_back({200.0, 70.0 + 2.0 * i, -1.0, 0.0});
    SeededGenerator a(99), b(99);
    auto fa = fitCircleRANSAC(pts, 300, a, {60, 100}, 1.0);
    auto fb = fitCircleRANSAC(pts, 300, b, {60, 100}, 1.0);
    ASSERT_TRUE(fa);
    EXPECT_EQ(*fa, *fb);
    // Equal seeds give equal fits and leave the generators in equal states.
    EXPECT_EQ(a, b);
    SeededGenerator c(99);
    for (int i = 0; i < 900; ++i) c.next();
    // 300 trials at three draws each account for 900 draws.
    EXPECT_EQ(a, c);
    // Even when every trial is skipped (window that nothing fits), the draws are consumed.
    SeededGenerator d(5), e(5);
    EXPECT_FALSE(fitCircleRANSAC(pts, 17, d, {1000, 2000}, 1.0));
    for (int i = 0; i < 51; ++i) e.next();
    // 17 trials consume 51 draws even though no candidate fits the 1000 to 2000 window.
    EXPECT_EQ(d, e);
    EXPECT_NEAR(fa->circle.radius, 80, 1e-3);
}

TEST(CircleFit, InlierBoundaries) {
    const Circle c{0, 0, 10};
    // The point is exactly 1 from the radius-10 circle, so the distance limit is inclusive.
    EXPECT_TRUE(isCircleInlier({11, 0, -1, 0}, c, 1.0, 0.5));     // exactly t away
    EXPECT_FALSE(isCircleInlier({11.0001, 0, -1, 0}, c, 1.0, 0.5));
    const double a = 60.0 * 3.141592653589793 / 180.0;
    // A normal exactly 60 degrees off the direction to the centre (cosine 0.5) is not an inlier.
    EXPECT_FALSE(isCircleInlier({10, 0, -0.5, 0.0}, c, 1.0, 0.5));
    // Just under 60 degrees off, the cosine exceeds 0.5 and the point counts.
    EXPECT_TRUE(isCircleInlier({10, 0, -std::cos(a - 0.01), std::sin(a - 0.01)}, c, 1.0, 0.5));
    // Within the distance limit (0.5 from the circle), but at the centre there is no direction to
    // compare, so it is rejected.
    EXPECT_FALSE(isCircleInlier({0, 0, 1, 0}, Circle{0, 0, 0.5}, 1.0, 0.5));  // at the centre
}

TEST(CircleFit, AlgebraicGeometricResidualArc) {
    // Two points cannot determine a circle.
    EXPECT_FALSE(fitCircleAlgebraic(ring(0, 0, 5, 2, 0, 360)));
    // Twelve points on a quarter arc are enough for an exact algebraic recovery.
    auto alg = fitCircleAlgebraic(ring(10, -4, 7, 12, 0, 90));
    ASSERT_TRUE(alg);
    EXPECT_NEAR(alg->centerX, 10, 1e-9);
    EXPECT_NEAR(alg->radius, 7, 1e-9);
    auto pts = ring(50, 60, 30, 100, 0, 360);
    // Starting from (52, 57, 28), ten iterations reach the true (50, 60, 30).
    Circle g = refineCircleGeometric(pts, 52, 57, 28, 10);
    EXPECT_NEAR(g.centerX, 50, 1e-9);
    EXPECT_NEAR(g.centerY, 60, 1e-9);
    EXPECT_NEAR(g.radius, 30, 1e-9);
    // With zero iterations or no points, refinement returns the start unchanged.
    EXPECT_EQ(refineCircleGeometric(pts, 1, 2, 3, 0), (Circle{1, 2, 3}));
    EXPECT_EQ(refineCircleGeometric({}, 1, 2, 3, 10), (Circle{1, 2, 3}));
    // With no points there is no residual to average, so the RMS is infinite.
    EXPECT_TRUE(std::isinf(circleRMSResidual({}, 0, 0, 1)));
    // Every point lies 11 from the centre against a radius of 10, so each residual is 1 and so is
    // the RMS.
    EXPECT_NEAR(circleRMSResidual(ring(0, 0, 11, 10, 0, 360), 0, 0, 10), 1.0, 1e-12);
    std::vector<EdgePoint> half;
    for (int d = 0; d <= 180; ++d) {
        const double a = d * 3.141592653589793 / 180.0;
        half.push_back({std::cos(a), std::sin(a), 0, 0});
    }
    EXPECT_EQ(limbArcDegrees(half, 0, 0), 185.0);
    EXPECT_EQ(limbArcDegrees({}, 0, 0), 0.0);
}

TEST(CircleFit, Solve3x3) {
    // Row one gives y = 3, row two gives 2x = 4 so x = 2, and row three gives 4z = 8 so z = 2.
    auto x = solve3x3({{{0, 1, 0}, {2, 0, 0}, {0, 0, 4}}}, {3, 4, 8});
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, (std::array<double, 3>{2, 3, 2}));
    // The second row is twice the first, so the matrix is singular and there is no solution.
    EXPECT_FALSE(solve3x3({{{1, 2, 3}, {2, 4, 6}, {1, 1, 1}}}, {1, 2, 3}));
}
