#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessarune {

inline constexpr double pi = 3.141592653589793;

struct ImageVector {
    double dx = 0.0;
    double dy = 0.0;

    static constexpr ImageVector zero() { return ImageVector{0.0, 0.0}; }

    double length() const;
    double dot(ImageVector o) const { return dx * o.dx + dy * o.dy; }
    // atan2(dy, dx)·180/π: −180…180, 0 along +x, 90 along +y.
    double angleDegrees() const;
    // Unsigned angle between two vectors, 0…180; 0 when either is zero or not a number.
    double angleDegrees(ImageVector to) const;
    ImageVector rotated(double degrees) const;
    // "[%.2f, %.2f]"
    std::string description() const;

    ImageVector operator+(ImageVector o) const { return {dx + o.dx, dy + o.dy}; }
    ImageVector operator-(ImageVector o) const { return {dx - o.dx, dy - o.dy}; }
    ImageVector operator-() const { return {-dx, -dy}; }
    ImageVector operator*(double k) const { return {dx * k, dy * k}; }
    friend ImageVector operator*(double k, ImageVector v) { return {k * v.dx, k * v.dy}; }
    bool operator==(const ImageVector&) const = default;
};

struct ImagePoint {
    double x = 0.0;
    double y = 0.0;

    double distance(ImagePoint to) const;
    // "(%.2f, %.2f)"
    std::string description() const;

    ImageVector operator-(ImagePoint o) const { return {x - o.x, y - o.y}; }
    ImagePoint operator+(ImageVector v) const { return {x + v.dx, y + v.dy}; }
    bool operator==(const ImagePoint&) const = default;
};

// A rectangle of whole pixels whose top-left pixel is (x, y).
struct ImageRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    // Half-pixel containment: x − 0.5 ≤ p.x ≤ x + width − 0.5 (and likewise in y); NaN is outside.
    bool contains(ImagePoint p) const;
    // (x + (width − 1)/2, y + (height − 1)/2)
    ImagePoint center() const;
    bool operator==(const ImageRect&) const = default;
};

// The 2×2 matrix with the two vectors as columns: (u, w) ↦ u·column0 + w·column1.
struct Matrix2 {
    ImageVector column0;
    ImageVector column1;

    double determinant() const;
    // (u, w) with u·column0 + w·column1 = v, or nothing unless |det| > 1e-12.
    std::optional<ImageVector> solve(ImageVector v) const;
    // σmax/σmin, or +∞ when σmin ≤ 1e-12 (or not a number).
    double conditionNumber() const;
    bool operator==(const Matrix2&) const = default;
};

}  // namespace tessarune
