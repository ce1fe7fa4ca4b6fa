/*
 * Small value types for 2-D image geometry: pixel-coordinate vectors and points, whole-pixel
 * rectangles, and a 2×2 column matrix that solves for coefficients and reports how badly
 * conditioned it is. Angles go in and come out in degrees.
 */
#include "core/Geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Format.hpp"

namespace tessarune {

double ImageVector::length() const { return std::sqrt(dx * dx + dy * dy); }

double ImageVector::angleDegrees() const { return std::atan2(dy, dx) * 180.0 / pi; }

double ImageVector::angleDegrees(ImageVector to) const {
    double p = to.length() * length();
    // Written as !(p > 0) so that a zero-length or NaN vector returns 0 instead of dividing.
    if (!(p > 0)) return 0.0;
    double c = dot(to) / p;
    // Rounding can push the cosine just past ±1, where acos would return NaN, so it is clamped
    // first.
    c = std::min(c, 1.0);
    c = std::max(c, -1.0);
    return std::acos(c) * 180.0 / pi;
}

ImageVector ImageVector::rotated(double degrees) const {
    double theta = degrees * pi / 180.0;
    double c = std::cos(theta);
    double s = std::sin(theta);
    // Standard rotation matrix: positive degrees turn +x toward +y, so (1, 0) rotated by 90 gives
    // about (0, 1).
    return {dx * c - dy * s, dx * s + dy * c};
}

std::string ImageVector::description() const { return "[" + formatFixed(dx, 2) + ", " + formatFixed(dy, 2) + "]"; }

double ImagePoint::distance(ImagePoint to) const {
    double ddx = to.x - x;
    double ddy = to.y - y;
    return std::sqrt(ddx * ddx + ddy * ddy);
}

std::string ImagePoint::description() const { return "(" + formatFixed(x, 2) + ", " + formatFixed(y, 2) + ")"; }

bool ImageRect::contains(ImagePoint p) const {
    return p.x >= static_cast<double>(x) - 0.5 && p.y >= static_cast<double>(y) - 0.5 &&
           p.x <= static_cast<double>(x + width) - 0.5 && p.y <= static_cast<double>(y + height) - 0.5;
}

ImagePoint ImageRect::center() const {
    // This is the midpoint between the first and last pixel centres: x = 0 with width = 4 gives
    // 1.5.
    return {static_cast<double>(x) + static_cast<double>(width - 1) / 2.0,
            static_cast<double>(y) + static_cast<double>(height - 1) / 2.0};
}

double Matrix2::determinant() const { return column0.dx * column1.dy - column0.dy * column1.dx; }

std::optional<ImageVector> Matrix2::solve(ImageVector v) const {
    double a = column0.dx, b = column0.dy, c = column1.dx, d = column1.dy;
    double det = a * d - b * c;
    // Cramer's rule with columns (a, b) and (c, d); the negated test also rejects a NaN
    // determinant.
    if (!(std::fabs(det) > 1e-12)) return std::nullopt;
    return ImageVector{(d * v.dx - c * v.dy) / det, (a * v.dy - b * v.dx) / det};
}

double Matrix2::conditionNumber() const {
    double a = column0.dx, b = column0.dy, c = column1.dx, d = column1.dy;
    // f is σmax² + σmin² and det² is σmax²·σmin², so the squared singular values are (f ± √(f² −
    // 4·det²))/2. The max(…, 0) clamps absorb rounding. For the identity, f = 2 and s = 0, which
    // gives a ratio of 1.
    double f = ((a * a + c * c) + b * b) + d * d;
    double det = a * d - b * c;
    double s = std::sqrt(std::max(f * f - 4.0 * det * det, 0.0));
    double smin = std::sqrt(std::max((f - s) * 0.5, 0.0));
    double smax = std::sqrt((f + s) * 0.5);
    if (smin > 1e-12) return smax / smin;
    return std::numeric_limits<double>::infinity();
}

}  // namespace tessarune
