#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "detection/LunarDetector.hpp"
#include "detection/SkyBackground.hpp"
#include "tests/support/SyntheticDisk.hpp"

using namespace tessarune;
using tessarune::testing::renderFrame;
using tessarune::testing::SyntheticDisk;

namespace {

struct Region {
    FloatImage residual;
    ImageOps::ComponentLabels components;
    ImageOps::Component largest;
};

Region regionOf(const SyntheticDisk& s) {
    const FloatImage image = ImageOps::smooth(ImageOps::downsample(renderFrame(s), 1));
    Region r{SkyBackground::estimate(image).residual(image), {}, {}};
    r.components = ImageOps::connectedComponents(r.residual, ImageOps::otsuThreshold(r.residual.pixels));
    for (const auto& c : r.components.components)
        if (c.area > r.largest.area) r.largest = c;
    return r;
}

}  // namespace

TEST(LimbEdgePoints, UniformDiskGivesInwardNormalsOnTheLimb) {
    SyntheticDisk s;
    s.width = 200;
    s.height = 160;
    s.centerX = 100.3;
    s.centerY = 80.6;
    s.radius = 50;
    Region r = regionOf(s);
    const auto points = LunarDetector::limbEdgePoints(r.components.labels, 200, 160, r.largest.label, ImageOps::sobel(r.residual));
    ASSERT_GT(points.size(), 200u);
    for (const EdgePoint& p : points) {
        const double dx = s.centerX - p.x, dy = s.centerY - p.y;
        const double d = std::hypot(dx, dy);
        EXPECT_GT((dx * p.nx + dy * p.ny) / d, 0.95);
        EXPECT_NEAR(std::hypot(p.nx, p.ny), 1.0, 1e-6);
        // The threshold region lies a little inside the true limb; the sub-pixel step pulls the
        // points onto the gradient peak.
        EXPECT_NEAR(d, s.radius, 0.6);
    }
    // Centred region: the lit-side refit leaves circle and inliers unchanged.
    const Circle c{s.centerX + 0.05, s.centerY, s.radius};
    const std::vector<EdgePoint> some(points.begin(), points.begin() + 20);
    const auto refit = LunarDetector::refitLitSide(some, points, r.largest, c);
    EXPECT_EQ(refit.circle, c);
    EXPECT_EQ(refit.inliers, some);
}

TEST(LimbEdgePoints, BorderRowsAndColumnsAreNeverUsed) {
    SyntheticDisk s;
    s.width = 200;
    s.height = 160;
    s.centerX = 10;
    s.centerY = 5;
    s.radius = 60;
    Region r = regionOf(s);
    ASSERT_TRUE(r.largest.touchesBorder);
    const auto points = LunarDetector::limbEdgePoints(r.components.labels, 200, 160, r.largest.label, ImageOps::sobel(r.residual));
    ASSERT_FALSE(points.empty());
    for (const EdgePoint& p : points) {
        // Sub-pixel steps move at most one pixel from a boundary pixel at 2…width−3.
        EXPECT_GE(p.x, 1.0);
        EXPECT_GE(p.y, 1.0);
    }
}

TEST(LimbEdgePoints, FlatMagnitudeKeepsThePixelCentre) {
    // A linear ramp has the same gradient magnitude everywhere: no peak across the boundary
    // (G = 0), so every edge point stays on its pixel centre; the normal points up the ramp.
    FloatImage img{12, 12, std::vector<float>(144, 0.0f)};
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) img.pixels[y * 12 + x] = 0.1f * static_cast<float>(x);
    auto cc = ImageOps::connectedComponents(img, 0.55f);
    ASSERT_EQ(cc.components.size(), 1u);
    const auto points = LunarDetector::limbEdgePoints(cc.labels, 12, 12, 1, ImageOps::sobel(img));
    ASSERT_EQ(points.size(), 8u);  // column 6, rows 2…9
    for (const EdgePoint& p : points) {
        EXPECT_EQ(p.x, 6.0);
        EXPECT_EQ(p.y, std::round(p.y));
        EXPECT_EQ(p.nx, 1.0);
        EXPECT_EQ(p.ny, 0.0);
    }
}

TEST(LitSideRefit, HalfMoonRestsOnTheLitLimb) {
    // Limb points of the right half (inward normals) and a straight terminator (normals to +x).
    const double cx = 100, cy = 100, r = 60;
    std::vector<EdgePoint> points;
    for (int i = -88; i <= 88; ++i) {
        const double a = i * 3.141592653589793 / 180.0;
        points.push_back({cx + r * std::cos(a), cy + r * std::sin(a), -std::cos(a), -std::sin(a)});
    }
    for (int y = -58; y <= 58; y += 2) points.push_back({cx, cy + y, 1.0, 0.0});
    ImageOps::Component region;
    region.area = 5000;
    region.sumX = (cx + 4.0 * r / (3.0 * 3.141592653589793)) * 5000;  // centroid of a half disk
    region.sumY = cy * 5000;
    // A RANSAC circle pulled toward the terminator.
    const Circle start{cx + 1.2, cy - 0.4, r - 1.0};
    const std::vector<EdgePoint> startInliers(points.begin(), points.begin() + 100);
    const auto refit = LunarDetector::refitLitSide(startInliers, points, region, start);
    EXPECT_NEAR(refit.circle.centerX, cx, 1e-6);
    EXPECT_NEAR(refit.circle.centerY, cy, 1e-6);
    EXPECT_NEAR(refit.circle.radius, r, 1e-6);
    for (const EdgePoint& p : refit.inliers) EXPECT_GT(p.x - cx, 0.05 * r - 1e-9);
    EXPECT_GT(refit.inliers.size(), 150u);

    // Too few lit points (fewer than a quarter of a large inlier set) leave the circle alone.
    std::vector<EdgePoint> many(1000, points[0]);
    const auto unchanged = LunarDetector::refitLitSide(many, points, region, start);
    EXPECT_EQ(unchanged.circle, start);
    EXPECT_EQ(unchanged.inliers, many);
}
