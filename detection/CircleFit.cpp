/*
 * Fits a circle to edge points that carry a position and a normal. The RANSAC search draws three
 * points per trial, builds the circle through them and keeps the candidate with the most inliers,
 * where an inlier lies within a tolerance of the circle and its normal points toward the centre.
 * The winner is then refined: an algebraic fit and a geometric least-squares refinement on the
 * consensus set, then passes on the points whose normals point almost straight at the centre.
 * solve3x3 serves both fits, and isCircleInlier is the test the packed counter reproduces two
 * points at a time.
 */
#include "detection/CircleFit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessarune {

// The second test divides the dot product only by d, so with unit normals it is the cosine of the
// angle between the normal and the direction to the centre: 0.5 allows 60°, 0.95 about 18°.
bool isCircleInlier(const EdgePoint& p, const Circle& circle, double tolerance, double directionLimit) {
    const double dx = p.x - circle.centerX;
    const double dy = p.y - circle.centerY;
    const double d = std::sqrt(dx * dx + dy * dy);
    // Written negated so that NaN fails.
    if (!(std::abs(d - circle.radius) <= tolerance)) return false;
    // A point at the centre has no direction, and d is divided by next.
    if (!(d > 0.0)) return false;
    const double towardCenter = ((circle.centerX - p.x) * p.nx + (circle.centerY - p.y) * p.ny) / d;
    return towardCenter > directionLimit;
}

void circleInliers(const std::vector<EdgePoint>& points, const Circle& circle, double tolerance, double directionLimit,
                   std::vector<EdgePoint>& into) {
    // Cleared first, so a reused buffer holds only this circle's inliers.
    into.clear();
    for (const EdgePoint& p : points)
        if (isCircleInlier(p, circle, tolerance, directionLimit)) into.push_back(p);
}

std::vector<EdgePoint> circleInliers(const std::vector<EdgePoint>& points, const Circle& circle, double tolerance,
                                     double directionLimit) {
    std::vector<EdgePoint> inliers;
    circleInliers(points, circle, tolerance, directionLimit, inliers);
    return inliers;
}

// Gaussian elimination with partial pivoting on copies of the inputs. Gives nothing when a pivot
// is 1e-12 or smaller in magnitude, or NaN, i.e. for a singular or nearly singular system.
std::optional<std::array<double, 3>> solve3x3(std::array<std::array<double, 3>, 3> a, std::array<double, 3> b) {
    for (int i = 0; i < 3; ++i) {
        int p = i;
        for (int r = i + 1; r < 3; ++r)
            if (std::abs(a[r][i]) > std::abs(a[p][i])) p = r;
        if (!(std::abs(a[p][i]) > 1e-12)) return std::nullopt;
        std::swap(a[p], a[i]);
        std::swap(b[p], b[i]);
        for (int j = i + 1; j < 3; ++j) {
            const double f = a[j][i] / a[i][i];
            for (int k = i; k < 3; ++k) a[j][k] -= a[i][k] * f;
            b[j] -= f * b[i];
        }
    }
    std::array<double, 3> x{};
    // Back substitution on the upper-triangular system.
    for (int i = 2; i >= 0; --i) {
        double s = b[i];
        for (int k = i + 1; k < 3; ++k) s -= a[i][k] * x[k];
        x[i] = s / a[i][i];
    }
    return x;
}

// Least-squares fit of x² + y² + D·x + E·y + F = 0, with coordinates taken relative to the mean to
// keep the sums small; after that sdx and sdy are close to zero.
std::optional<Circle> fitCircleAlgebraic(const std::vector<EdgePoint>& points) {
    if (points.size() < 3) return std::nullopt;
    const double n = static_cast<double>(points.size());
    double sx = 0.0, sy = 0.0;
    for (const EdgePoint& p : points) {
        sx += p.x;
        sy += p.y;
    }
    const double mx = sx / n, my = sy / n;
    double sxx = 0.0, sxy = 0.0, syy = 0.0, sdx = 0.0, sdy = 0.0, ssx = 0.0, ssy = 0.0, ss = 0.0;
    for (const EdgePoint& p : points) {
        const double dx = p.x - mx, dy = p.y - my;
        const double s = dx * dx + dy * dy;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
        sdx += dx;
        sdy += dy;
        ssx += s * dx;
        ssy += s * dy;
        ss += s;
    }
    // Normal equations for minimising Σ(s + D·dx + E·dy + F)².
    auto solution = solve3x3({{{sxx, sxy, sdx}, {sxy, syy, sdy}, {sdx, sdy, n}}}, {-ssx, -ssy, -ss});
    if (!solution) return std::nullopt;
    // Centre offset (−D/2, −E/2) and r² = a² + b² − F: points on a circle of radius 5 about their
    // mean give D = E = 0, F = −25, r = 5. Degenerate sets give r² ≤ 0 or NaN and fail.
    const double a = -(*solution)[0] / 2.0;
    const double b = -(*solution)[1] / 2.0;
    const double r2 = a * a + b * b - (*solution)[2];
    if (!(r2 > 0.0)) return std::nullopt;
    return Circle{mx + a, my + b, std::sqrt(r2)};
}

// Gauss–Newton on the residuals d − r: each point's Jacobian row for (centreX, centreY, radius) is
// (−dx/d, −dy/d, −1), and each step solves JᵀJ·δ = −Jᵀe. Stops at a singular system (returning the
// estimate so far, the start when it is the first step) or once |δ| summed is below 1e-6.
Circle refineCircleGeometric(const std::vector<EdgePoint>& points, double centerX, double centerY, double radius,
                             int iterations) {
    Circle c{centerX, centerY, radius};
    for (int iteration = 0; iteration < iterations; ++iteration) {
        std::array<std::array<double, 3>, 3> jtj{};
        std::array<double, 3> jte{};
        for (const EdgePoint& p : points) {
            const double dx = p.x - c.centerX, dy = p.y - c.centerY;
            // The floor keeps a point at the centre from dividing by zero.
            const double d = std::max(std::sqrt(dx * dx + dy * dy), 1e-9);
            const double e = d - c.radius;
            const double j[3] = {-dx / d, -dy / d, -1.0};
            for (int r = 0; r < 3; ++r) {
                for (int k = 0; k < 3; ++k) jtj[r][k] += j[r] * j[k];
                jte[r] += j[r] * e;
            }
        }
        auto delta = solve3x3(jtj, {-jte[0], -jte[1], -jte[2]});
        if (!delta) break;
        c.centerX += (*delta)[0];
        c.centerY += (*delta)[1];
        c.radius += (*delta)[2];
        if (std::abs((*delta)[0]) + std::abs((*delta)[1]) + std::abs((*delta)[2]) < 1e-6) break;
    }
    return c;
}

// Without points the residual is infinite, so an empty set never looks like a good fit.
double circleRMSResidual(const std::vector<EdgePoint>& points, double centerX, double centerY, double radius) {
    if (points.empty()) return std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (const EdgePoint& p : points) {
        const double dx = p.x - centerX, dy = p.y - centerY;
        const double e = std::sqrt(dx * dx + dy * dy) - radius;
        sum += e * e;
    }
    return std::sqrt(sum / static_cast<double>(points.size()));
}

// Angular coverage around the centre in 72 bins of 5°: points at every degree from 0° to 89° fill
// bins 0…17 and give 90.
double limbArcDegrees(const std::vector<EdgePoint>& points, double centerX, double centerY) {
    bool bins[72] = {};
    for (const EdgePoint& p : points) {
        double angle = std::atan2(p.y - centerY, p.x - centerX) * (180.0 / 3.141592653589793);
        if (angle < 0.0) angle += 360.0;
        const double b = angle / 5.0;
        // NaN (a point at a non-finite position) lands in bin 0 rather than converting undefined.
        const int bin = b >= 71.0 ? 71 : (b > 0.0 ? static_cast<int>(b) : 0);
        bins[bin] = true;
    }
    int filled = 0;
    for (bool b : bins) filled += b;
    return 5.0 * filled;
}

namespace {

double distance(const EdgePoint& a, const EdgePoint& b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// The number of inliers (direction limit 0.5), or any number no larger than `toBeat` once the
// points left cannot lift the count above it (the search keeps a candidate only when its count
// is above the best so far). The point arrays hold positions and normals split by coordinate, so
// that the exact test runs on two points at a time: packed square roots and divisions round
// exactly as the scalar ones, and the comparisons treat NaN as the scalar test does (it fails).
std::size_t countInliers(const RansacScratch& s, std::size_t n, const Circle& circle, double tolerance,
                         std::size_t toBeat) {
    const double* xs = s.xs.data();
    const double* ys = s.ys.data();
    const double* nxs = s.nxs.data();
    const double* nys = s.nys.data();
    std::size_t count = 0;
    std::size_t i = 0;
    // How often the early stop is looked at: rare enough to cost nothing.
    constexpr std::size_t block = 32;
#if defined(__SSE2__)
    const __m128d cx = _mm_set1_pd(circle.centerX), cy = _mm_set1_pd(circle.centerY);
    const __m128d r = _mm_set1_pd(circle.radius), t = _mm_set1_pd(tolerance);
    const __m128d zero = _mm_setzero_pd(), half = _mm_set1_pd(0.5);
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    static constexpr unsigned char bits[4] = {0, 1, 1, 2};
    while (i + 2 <= n) {
        // Pairs run only up to the largest even count, in blocks of 32 points.
        const std::size_t stop = std::min(n & ~std::size_t{1}, i + block);
        for (; i < stop; i += 2) {
            const __m128d px = _mm_loadu_pd(xs + i), py = _mm_loadu_pd(ys + i);
            const __m128d dx = _mm_sub_pd(px, cx), dy = _mm_sub_pd(py, cy);
            const __m128d d = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)));
            // The sign bit is cleared for the absolute value; the ordered compares are false on
            // NaN, as the scalar test is.
            const __m128d near = _mm_cmple_pd(_mm_and_pd(_mm_sub_pd(d, r), absMask), t);
            const __m128d positive = _mm_cmpgt_pd(d, zero);
            const __m128d dot = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(cx, px), _mm_loadu_pd(nxs + i)),
                                           _mm_mul_pd(_mm_sub_pd(cy, py), _mm_loadu_pd(nys + i)));
            const __m128d toward = _mm_cmpgt_pd(_mm_div_pd(dot, d), half);
            // The movemask gives one bit per lane, and the table counts the set bits.
            count += bits[_mm_movemask_pd(_mm_and_pd(_mm_and_pd(near, positive), toward))];
        }
        // Even if every remaining point were an inlier the count could not exceed `toBeat`, so
        // counting stops.
        if (count + (n - i) <= toBeat) return count;
    }
#endif
    // Handles the odd last point, or every point when SSE2 is absent.
    for (; i < n; ++i) {
        const EdgePoint p{xs[i], ys[i], nxs[i], nys[i]};
        count += isCircleInlier(p, circle, tolerance, 0.5);
        if (i % block == 0 && count + (n - i - 1) <= toBeat) return count;
    }
    return count;
}

}  // namespace

// Returns false for fewer than three points, no iterations, no candidate in the radius window, or
// fewer than three inliers of the best candidate; `result` and `inliers` are written only on
// success. The scratch buffers are resized and reused, so a caller can keep them across calls.
bool fitCircleRANSAC(const std::vector<EdgePoint>& points, int iterations, SeededGenerator& generator,
                     RadiusWindow window, double tolerance, Circle& result, std::vector<EdgePoint>& inliers,
                     RansacScratch& scratch) {
    const std::size_t n = points.size();
    if (n < 3 || iterations <= 0) return false;
    // Triples with two points closer than a quarter of the smallest radius are skipped.
    const double minSeparation = window.low * 0.25;
    scratch.xs.resize(n);
    scratch.ys.resize(n);
    scratch.nxs.resize(n);
    scratch.nys.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        scratch.xs[p] = points[p].x;
        scratch.ys[p] = points[p].y;
        scratch.nxs[p] = points[p].nx;
        scratch.nys[p] = points[p].ny;
    }
    std::optional<Circle> best;
    std::size_t bestCount = 0;
    for (int trial = 0; trial < iterations; ++trial) {
        // Three draws per trial, always, so the sequence never depends on what is skipped.
        const std::size_t i = static_cast<std::size_t>(generator.next() % n);
        const std::size_t j = static_cast<std::size_t>(generator.next() % n);
        const std::size_t k = static_cast<std::size_t>(generator.next() % n);
        if (i == j || j == k || i == k) continue;
        const EdgePoint &a = points[i], &b = points[j], &c = points[k];
        if (!(distance(a, b) > minSeparation && distance(b, c) > minSeparation && distance(a, c) > minSeparation)) continue;
        // Zero for collinear points, which have no circumcircle; the next lines are the
        // circumcentre formula.
        const double d = 2.0 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
        if (!(std::abs(d) > 1e-9)) continue;
        const double sa = a.x * a.x + a.y * a.y;
        const double sb = b.x * b.x + b.y * b.y;
        const double sc = c.x * c.x + c.y * c.y;
        const double cx = (sa * (b.y - c.y) + sb * (c.y - a.y) + sc * (a.y - b.y)) / d;
        const double cy = (sa * (c.x - b.x) + sb * (a.x - c.x) + sc * (b.x - a.x)) / d;
        const double rx = a.x - cx, ry = a.y - cy;
        const double r = std::sqrt(rx * rx + ry * ry);
        // Candidates outside the radius window are dropped before counting.
        if (!(window.low <= r && r <= window.high)) continue;
        const Circle candidate{cx, cy, r};
        // The best count so far lets counting stop early; only a strictly larger count replaces
        // the best, so the first of tied candidates stays.
        const std::size_t count = countInliers(scratch, n, candidate, tolerance, bestCount);
        if (count > bestCount) {
            bestCount = count;
            best = candidate;
        }
    }
    if (!best) return false;

    std::vector<EdgePoint>& set = scratch.set;
    std::vector<EdgePoint>& next = scratch.next;
    circleInliers(points, *best, tolerance, 0.5, set);
    if (set.size() < 3) return false;
    // Refinement passes accept points up to 1.5 times the search tolerance.
    const double wide = 1.5 * tolerance;

    // Consensus refinement.
    Circle circle = *best;
    for (int pass = 0; pass < 2; ++pass) {
        // When the algebraic fit fails, the current circle is the starting point.
        const Circle start = fitCircleAlgebraic(set).value_or(circle);
        const Circle refined = refineCircleGeometric(set, start.centerX, start.centerY, start.radius, 10);
        circleInliers(points, refined, wide, 0.5, next);
        circle = refined;
        // If the wider test keeps fewer than three points, the refined circle stays but the
        // previous set is kept.
        if (next.size() < 3) break;
        std::swap(set, next);
    }

    circle = refineCircleGeometric(set, circle.centerX, circle.centerY, circle.radius, 10);
    const std::size_t m = set.size();
    // A quarter of the consensus set from 48 points up, else 12: 200 points need 50, 40 points
    // need 12.
    const std::size_t strictMinimum = m >= 48 ? m / 4 : 12;

    // Strict refinement on the points whose normals point almost exactly at the centre.
    for (int pass = 0; pass < 2; ++pass) {
        circleInliers(points, circle, wide, 0.95, next);
        // Too few near-radial points leave the circle as it is.
        if (next.size() < strictMinimum) break;
        circle = refineCircleGeometric(next, circle.centerX, circle.centerY, circle.radius, 10);
    }
    result = circle;
    // The reported inliers use the wide tolerance and the 0.5 direction limit.
    circleInliers(points, circle, wide, 0.5, inliers);
    return true;
}

// Allocates fresh scratch on every call.
std::optional<CircleWithInliers> fitCircleRANSAC(const std::vector<EdgePoint>& points, int iterations,
                                                 SeededGenerator& generator, RadiusWindow window, double tolerance) {
    RansacScratch scratch;
    CircleWithInliers found;
    if (!fitCircleRANSAC(points, iterations, generator, window, tolerance, found.circle, found.inliers, scratch))
        return std::nullopt;
    return found;
}

}  // namespace tessarune
