#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <optional>

#include "detection/LimbEdges.hpp"
#include "detection/LunarDetector.hpp"
#include "detection/SkyBackground.hpp"
#include "tests/detection/ReferencePipeline.hpp"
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
    const auto refit = LunarDetector::refitLitSide(some, points, r.largest, c, 200, 160);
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
    const auto refit = LunarDetector::refitLitSide(startInliers, points, region, start, 200, 200);
    EXPECT_NEAR(refit.circle.centerX, cx, 1e-6);
    EXPECT_NEAR(refit.circle.centerY, cy, 1e-6);
    EXPECT_NEAR(refit.circle.radius, r, 1e-6);
    for (const EdgePoint& p : refit.inliers) EXPECT_GT(p.x - cx, 0.05 * r - 1e-9);
    EXPECT_GT(refit.inliers.size(), 150u);

    // Too few lit points (fewer than a quarter of a large inlier set) leave the circle alone.
    std::vector<EdgePoint> many(1000, points[0]);
    const auto unchanged = LunarDetector::refitLitSide(many, points, region, start, 200, 200);
    EXPECT_EQ(unchanged.circle, start);
    EXPECT_EQ(unchanged.inliers, many);
}

namespace {

// The detector's stages up to the circle search, on the public operations, for one scene.
struct RefitInputs {
    int width = 0, height = 0;
    ImageOps::Component region;
    std::vector<EdgePoint> edges;
    CircleWithInliers found;
};

std::optional<RefitInputs> refitInputs(const SyntheticDisk& s, double rmin, double rmax) {
    const Frame frame = renderFrame(s);
    const FloatImage image = ImageOps::smooth(ImageOps::downsample(frame, 1));
    const FloatImage residual = SkyBackground::estimate(image).residual(image);
    const auto cc = ImageOps::connectedComponents(residual, ImageOps::otsuThreshold(residual.pixels));
    RefitInputs in;
    in.width = image.width;
    in.height = image.height;
    for (const auto& c : cc.components)
        if (c.area > in.region.area) in.region = c;
    in.edges = LunarDetector::limbEdgePoints(cc.labels, image.width, image.height, in.region.label,
                                             ImageOps::sobel(residual));
    SeededGenerator generator(frame.sequence());
    const auto found = fitCircleRANSAC(in.edges, LunarDetector::ransacIterations, generator, {rmin - 2, rmax + 2}, 1.0);
    if (!found) return std::nullopt;
    in.found = *found;
    return in;
}

double centreError(const Circle& c, const SyntheticDisk& s) { return std::hypot(c.centerX - s.centerX, c.centerY - s.centerY); }

}  // namespace

TEST(LitSideRefit, RegionCutByTheImageEdgeTakesItsLitSideFromTheClippedDisk) {
    // A gibbous Moon (phase angle φ: terminator at −cos φ) with a soft terminator, as a low Sun shades it.
    auto gibbous = [](double phaseDegrees, double sunAngle, double cx) {
        SyntheticDisk s;
        s.centerX = cx;
        s.centerY = 236.4;
        s.radius = 170;
        s.terminator = -std::cos(phaseDegrees * 3.141592653589793 / 180.0);
        s.terminatorWidth = 8;
        s.sunAngleDegrees = sunAngle;
        s.noiseSigma = 0.005;
        return s;
    };
    SyntheticDisk full;
    full.centerX = 40.3;
    full.centerY = 236.4;
    full.radius = 170;
    full.noiseSigma = 0.005;

    struct Case {
        const char* name;
        SyntheticDisk scene;
        bool touchesBorder;
        double maxError;             // of the refit centre
        bool unchanged;              // the refit keeps the search's circle and inliers
        bool literalOffByAPixel;     // the rule that looks from the circle's centre is > 1 px off
        bool sameAsLiteral;          // bit-identical to that rule
        double cutSide;              // > 0: every refit inlier lies at least 0.05 R toward −x
    };
    const Case cases[] = {
        {"full disk cut by the edge", full, true, 0.1, true, false, false, 0},
        {"gibbous, lit side along the edge", gibbous(15, 90, 30), true, 0.5, false, true, false, 0},
        {"gibbous, lit side along the other way", gibbous(18, 270, 45), true, 0.5, false, true, false, 0},
        {"the same gibbous away from the border", gibbous(15, 90, 320), false, 1.5, false, false, true, 0},
        {"lit limb cut off", gibbous(25, 180, 60), true, 0.5, false, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = refitInputs(c.scene, 140, 200);
        ASSERT_TRUE(in);
        ASSERT_EQ(in->region.touchesBorder, c.touchesBorder);
        const auto refit =
            LunarDetector::refitLitSide(in->found.inliers, in->edges, in->region, in->found.circle, in->width, in->height);
        EXPECT_LT(centreError(refit.circle, c.scene), c.maxError);
        if (c.unchanged) {
            EXPECT_EQ(refit.circle, in->found.circle);
            EXPECT_EQ(refit.inliers, in->found.inliers);
        }
        // The rule before the mend: the lit side seen from the circle's centre, whatever the region.
        ImageOps::Component uncut = in->region;
        uncut.touchesBorder = false;
        const auto literal =
            reference::refitLitSide(in->found.inliers, in->edges, uncut, in->found.circle, in->width, in->height);
        if (c.literalOffByAPixel) {
            EXPECT_GT(centreError(literal.circle, c.scene), 1.0);
        }
        if (c.sameAsLiteral) {
            EXPECT_EQ(refit, literal);
        }
        if (c.cutSide > 0) {
            ASSERT_FALSE(refit.inliers.empty());
            for (const EdgePoint& p : refit.inliers) EXPECT_LE(p.x - refit.circle.centerX, -0.05 * refit.circle.radius);
        }
        // The detector carries the same circle, accepted or not.
        GuidingConfiguration config;
        config.radiusMin = 140;
        config.radiusMax = 200;
        const auto detection = LunarDetector{false}.detect(renderFrame(c.scene), config);
        std::optional<LunarDisk> disk = detection.disk();
        if (const auto* rejected = detection.result.as<DetectionResult::Rejected>()) disk = rejected->partial;
        ASSERT_TRUE(disk);
        EXPECT_EQ(disk->center.x, refit.circle.centerX);
        EXPECT_EQ(disk->center.y, refit.circle.centerY);
    }
}

TEST(LitSideRefit, ClippedDiskCentroid) {
    // Inside the image: the pixel centres of a disk are symmetric about a whole-pixel centre.
    auto inside = limb::clippedDiskCentroid({50, 40, 10}, 100, 80);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->x, 50.0);
    EXPECT_EQ(inside->y, 40.0);
    // Cut at column 0: the mean of the pixel centres that remain, counted one by one.
    const Circle cut{3.5, 40.25, 10};
    const auto clipped = limb::clippedDiskCentroid(cut, 100, 80);
    const auto counted = reference::clippedDiskCentroid(cut, 100, 80);
    ASSERT_TRUE(clipped && counted);
    EXPECT_EQ(clipped->x, counted->first);
    EXPECT_EQ(clipped->y, counted->second);
    EXPECT_GT(clipped->x, 3.5 + 2.0);
    // Nothing of the disk in the image, or a circle that is no circle.
    EXPECT_FALSE(limb::clippedDiskCentroid({-20, 40, 10}, 100, 80));
    EXPECT_FALSE(limb::clippedDiskCentroid({50, 40, std::nan("")}, 100, 80));
    // A circle far larger than the image covers all of it.
    const auto huge = limb::clippedDiskCentroid({1e300, 40, 1e300}, 100, 80);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->x, 49.5);
    EXPECT_EQ(huge->y, 39.5);
}
