#pragma once

#include <array>
#include <optional>
#include <vector>

#include "core/SeededGenerator.hpp"

namespace tessarune {

// One limb sample: position in pixels of the detection image and the unit normal of the edge,
// pointing from the dark side toward the bright side (toward the centre on a true limb).
struct EdgePoint {
    double x = 0.0;
    double y = 0.0;
    double nx = 0.0;
    double ny = 0.0;

    bool operator==(const EdgePoint&) const = default;
};

struct Circle {
    double centerX = 0.0;
    double centerY = 0.0;
    double radius = 0.0;

    bool operator==(const Circle&) const = default;
};

struct CircleWithInliers {
    Circle circle;
    std::vector<EdgePoint> inliers;

    bool operator==(const CircleWithInliers&) const = default;
};

struct RadiusWindow {
    double low = 0.0;
    double high = 0.0;
};

// p is an inlier of the circle when | |p − c| − r | <= tolerance, |c − p| > 0 and the normal
// points toward the centre: ((c − p) · n) / |c − p| > directionLimit.
bool isCircleInlier(const EdgePoint& p, const Circle& circle, double tolerance, double directionLimit);
std::vector<EdgePoint> circleInliers(const std::vector<EdgePoint>& points, const Circle& circle, double tolerance,
                                     double directionLimit);
// The same into a vector the caller keeps (its capacity is reused).
void circleInliers(const std::vector<EdgePoint>& points, const Circle& circle, double tolerance, double directionLimit,
                   std::vector<EdgePoint>& into);

// Three-point random search with consensus and strict refinement. Advances the generator by
// exactly 3 × iterations draws.
std::optional<CircleWithInliers> fitCircleRANSAC(const std::vector<EdgePoint>& points, int iterations,
                                                 SeededGenerator& generator, RadiusWindow radiusRange, double tolerance);

// The same search with every list in buffers the caller keeps between calls, so that a search
// allocates nothing once they have grown: false for no circle, else the circle and its inliers.
struct RansacScratch {
    std::vector<EdgePoint> set, next;
    std::vector<double> xs, ys, nxs, nys;
};
bool fitCircleRANSAC(const std::vector<EdgePoint>& points, int iterations, SeededGenerator& generator,
                     RadiusWindow radiusRange, double tolerance, Circle& circle, std::vector<EdgePoint>& inliers,
                     RansacScratch& scratch);

// Algebraic (Kåsa) fit about the centroid; nothing for fewer than 3 points or a degenerate set.
std::optional<Circle> fitCircleAlgebraic(const std::vector<EdgePoint>& points);

// Gauss-Newton on the point-to-circle distances; returns the last good circle.
Circle refineCircleGeometric(const std::vector<EdgePoint>& points, double centerX, double centerY, double radius,
                             int iterations);

// sqrt(mean squared distance to the circle); +infinity without points.
double circleRMSResidual(const std::vector<EdgePoint>& points, double centerX, double centerY, double radius);

// Angular coverage in 5-degree bins: 0…360.
double limbArcDegrees(const std::vector<EdgePoint>& points, double centerX, double centerY);

// 3 × 3 Gaussian elimination with partial pivoting; nothing when a pivot is at most 1e-12.
std::optional<std::array<double, 3>> solve3x3(std::array<std::array<double, 3>, 3> a, std::array<double, 3> b);

}  // namespace tessarune
