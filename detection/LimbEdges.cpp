#include "detection/LimbEdges.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessarune::limb {

namespace {

// kernels::sobelAt for columns [x0, x1) of one row, from the rows above (r0), at (r1) and below
// (r2); outputs start at column x0, gx and gy only when given.
void sobelRowPlain(const float* r0, const float* r1, const float* r2, int x0, int x1, float* gx, float* gy,
                   float* magnitude) {
    for (int x = x0; x < x1; ++x) {
        const kernels::SobelValue s = kernels::sobelAt(r0, r1, r2, x);
        if (gx) {
            gx[x - x0] = s.gx;
            gy[x - x0] = s.gy;
        }
        magnitude[x - x0] = s.magnitude;
    }
}

#if defined(__x86_64__)
// The same eight columns at a time: sobelAt's operations in its order, lane by lane (sqrtps is
// correctly rounded like sqrtss).
__attribute__((target("avx"))) void sobelRowWide(const float* r0, const float* r1, const float* r2, int x0, int x1,
                                                 float* gx, float* gy, float* magnitude) {
    const __m256 two = _mm256_set1_ps(2.0f), eighth = _mm256_set1_ps(0.125f);
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const __m256 a0 = _mm256_loadu_ps(r0 + x - 1), b0 = _mm256_loadu_ps(r0 + x), c0 = _mm256_loadu_ps(r0 + x + 1);
        const __m256 a1 = _mm256_loadu_ps(r1 + x - 1), c1 = _mm256_loadu_ps(r1 + x + 1);
        const __m256 a2 = _mm256_loadu_ps(r2 + x - 1), b2 = _mm256_loadu_ps(r2 + x), c2 = _mm256_loadu_ps(r2 + x + 1);
        // (r0 + 2·r1 + r2) at x + 1 minus the same at x − 1.
        const __m256 right = _mm256_add_ps(_mm256_add_ps(c0, _mm256_mul_ps(two, c1)), c2);
        const __m256 left = _mm256_add_ps(_mm256_add_ps(a0, _mm256_mul_ps(two, a1)), a2);
        const __m256 gxRaw = _mm256_sub_ps(right, left);
        // (r2[x − 1] + 2·r2[x] + r2[x + 1]) minus the same of r0.
        const __m256 below = _mm256_add_ps(_mm256_add_ps(a2, _mm256_mul_ps(two, b2)), c2);
        const __m256 above = _mm256_add_ps(_mm256_add_ps(a0, _mm256_mul_ps(two, b0)), c0);
        const __m256 gyRaw = _mm256_sub_ps(below, above);
        const __m256 squares = _mm256_add_ps(_mm256_mul_ps(gxRaw, gxRaw), _mm256_mul_ps(gyRaw, gyRaw));
        if (gx) {
            _mm256_storeu_ps(gx + (x - x0), _mm256_mul_ps(gxRaw, eighth));
            _mm256_storeu_ps(gy + (x - x0), _mm256_mul_ps(gyRaw, eighth));
        }
        _mm256_storeu_ps(magnitude + (x - x0), _mm256_mul_ps(_mm256_sqrt_ps(squares), eighth));
    }
    if (gx) sobelRowPlain(r0, r1, r2, x, x1, gx + (x - x0), gy + (x - x0), magnitude + (x - x0));
    else sobelRowPlain(r0, r1, r2, x, x1, nullptr, nullptr, magnitude + (x - x0));
}
#endif

using SobelRow = void (*)(const float*, const float*, const float*, int, int, float*, float*, float*);
SobelRow sobelRow() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx")) return &sobelRowWide;
#endif
    return &sobelRowPlain;
}

}  // namespace

void sobelBox(const float* image, int width, int height, Box box, float* gx, float* gy, float* magnitude) {
    static const SobelRow row = sobelRow();
    const int bw = box.maxX - box.minX + 1;
    const std::ptrdiff_t W = width;
    // Columns [x0, x1) have a whole 3 × 3 neighbourhood; the others of the box stay zero.
    const int x0 = std::max(box.minX, 1), x1 = std::min(box.maxX, width - 2) + 1;
    for (int y = box.minY; y <= box.maxY; ++y) {
        const std::size_t out = static_cast<std::size_t>(y - box.minY) * static_cast<std::size_t>(bw);
        float* const gxRow = gx ? gx + out : nullptr;
        float* const gyRow = gx ? gy + out : nullptr;
        float* const magnitudeRow = magnitude + out;
        auto zero = [&](int from, int to) {  // columns [from, to)
            for (int x = from; x < to; ++x) {
                if (gx) gxRow[x - box.minX] = gyRow[x - box.minX] = 0.0f;
                magnitudeRow[x - box.minX] = 0.0f;
            }
        };
        if (y < 1 || y > height - 2 || x0 >= x1) {
            zero(box.minX, box.maxX + 1);
            continue;
        }
        zero(box.minX, x0);
        zero(x1, box.maxX + 1);
        const float* r1 = image + y * W;
        const std::size_t first = static_cast<std::size_t>(x0 - box.minX);
        row(r1 - W, r1, r1 + W, x0, x1, gx ? gxRow + first : nullptr, gx ? gyRow + first : nullptr, magnitudeRow + first);
    }
}

std::vector<EdgePoint> edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box,
                                  const kernels::ImageWindow& gx, const kernels::ImageWindow& gy,
                                  const kernels::ImageWindow& magnitude) {
    EdgeScratch scratch;
    std::vector<EdgePoint> points;
    edgePoints(labels, width, height, label, box, gx, gy, magnitude, points, scratch);
    return points;
}

namespace {

// edgePoints with `components(x, y)` giving the gradient's two components at a boundary pixel.
// `prepare(boundary)` runs once the boundary pixels are known, before any magnitude is read.
template <typename Prepare, typename Components>
void edgePointsWith(const std::int32_t* labels, int width, int height, std::int32_t label, Box box, Prepare prepare,
                    Components components, const kernels::ImageWindow& magnitude, std::vector<EdgePoint>& points,
                    EdgeScratch& scratch) {
    points.clear();
    // Boundary pixels, away from the two outermost rows and columns where gradients are unreliable.
    std::vector<EdgeScratch::BoundaryPixel>& boundary = scratch.boundary;
    boundary.clear();
    const std::ptrdiff_t W = width;
    const int y0 = std::max(box.minY, 2), y1 = std::min(box.maxY, height - 3);
    const int x0 = std::max(box.minX, 2), x1 = std::min(box.maxX, width - 3);
    for (int y = y0; y <= y1; ++y) {
        const std::int32_t* row = labels + y * W;
        int x = x0;
#if defined(__SSE2__)
        // Four pixels at a time: a bit for each region pixel with a neighbour outside the region,
        // taken in column order.
        const __m128i mine = _mm_set1_epi32(label);
        auto same = [&](const std::int32_t* p) {
            return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mine);
        };
        for (; x + 3 <= x1; x += 4) {
            const __m128i inside = same(row + x);
            if (_mm_movemask_epi8(inside) == 0) continue;
            const __m128i enclosed =
                _mm_and_si128(_mm_and_si128(same(row + x - 1), same(row + x + 1)), _mm_and_si128(same(row + x - W), same(row + x + W)));
            unsigned bits = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(enclosed, inside))));
            for (; bits != 0; bits &= bits - 1) {
                const int bx = x + __builtin_ctz(bits);
                boundary.push_back({bx, y, 0.0f});
            }
        }
#endif
        for (; x <= x1; ++x) {
            if (row[x] != label) continue;
            if (row[x - 1] != label || row[x + 1] != label || row[x - W] != label || row[x + W] != label)
                boundary.push_back({x, y, 0.0f});
        }
    }
    if (boundary.empty()) return;
    prepare(boundary);
    for (EdgeScratch::BoundaryPixel& b : boundary) b.m = magnitude.at(b.x, b.y);

    std::vector<float>& magnitudes = scratch.magnitudes;
    magnitudes.resize(boundary.size());
    for (std::size_t i = 0; i < boundary.size(); ++i) magnitudes[i] = boundary[i].m;
    const std::size_t n = magnitudes.size();
    const std::size_t index = std::min(n - 1, static_cast<std::size_t>(0.9 * static_cast<double>(n)));
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(index), magnitudes.end());
    const float threshold = 0.4f * magnitudes[index];

    points.reserve(boundary.size());
    for (const EdgeScratch::BoundaryPixel& b : boundary) {
        if (!(b.m >= threshold && b.m > 0.0f)) continue;
        const auto [gx, gy] = components(b.x, b.y);
        const float nxf = gx / b.m;
        const float nyf = gy / b.m;
        const double nx = nxf, ny = nyf;
        const double x = b.x, y = b.y;
        const float minus = kernels::bilinear(magnitude, x - nx, y - ny);
        const float plus = kernels::bilinear(magnitude, x + nx, y + ny);
        const float g = minus - 2.0f * b.m + plus;
        float d = 0.0f;
        if (g < -1e-9f) d = std::clamp((minus - plus) * 0.5f / g, -1.0f, 1.0f);
        const double dd = d;
        points.push_back({x + dd * nx, y + dd * ny, nx, ny});
    }
}

}  // namespace

void edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box,
                const kernels::ImageWindow& gx, const kernels::ImageWindow& gy, const kernels::ImageWindow& magnitude,
                std::vector<EdgePoint>& points, EdgeScratch& scratch) {
    edgePointsWith(
        labels, width, height, label, box, [](const auto&) {},
        [&](int x, int y) { return std::pair{gx.at(x, y), gy.at(x, y)}; }, magnitude, points, scratch);
}

void edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box, const float* image,
                std::vector<EdgePoint>& points, EdgeScratch& scratch) {
    const std::ptrdiff_t W = width;
    // The magnitude window covers the box widened by two pixels (within the image), like the
    // gradient windows of the other forms, but only its pixels within two pixels (in x and in y)
    // of a boundary pixel are made: those are all that the extraction reads (the bilinear samples
    // lie less than two pixels from their boundary pixel along a unit normal).
    const int gx0 = std::max(box.minX - 2, 0), gx1 = std::min(box.maxX + 2, width - 1);
    const int gy0 = std::max(box.minY - 2, 0), gy1 = std::min(box.maxY + 2, height - 1);
    if (gx0 > gx1 || gy0 > gy1) {
        points.clear();
        return;
    }
    const int gw = gx1 - gx0 + 1, gh = gy1 - gy0 + 1;
    scratch.magnitude.resize(static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh));
    const kernels::ImageWindow magnitude{scratch.magnitude.data(), gx0, gy0, gw, width, height};
    auto prepare = [&](const std::vector<EdgeScratch::BoundaryPixel>& boundary) {
        // One bit per window pixel that is read, 64 to a word.
        const std::size_t words = (static_cast<std::size_t>(gw) + 63) / 64;
        std::vector<std::uint64_t>& needed = scratch.needed;
        needed.assign(words * static_cast<std::size_t>(gh), 0);
        for (const EdgeScratch::BoundaryPixel& b : boundary) {
            const std::size_t first = static_cast<std::size_t>(b.x - 2 - gx0);
            for (int y = b.y - 2; y <= b.y + 2; ++y) {
                std::uint64_t* row = needed.data() + static_cast<std::size_t>(y - gy0) * words;
                row[first / 64] |= std::uint64_t{0x1f} << (first % 64);
                if (first % 64 > 59) row[first / 64 + 1] |= std::uint64_t{0x1f} >> (64 - first % 64);
            }
        }
        // Blocks of eight columns with a bit set, joined into spans, made eight columns at a time.
        const int blocks = (gw + 7) / 8;
        for (int r = 0; r < gh; ++r) {
            const std::uint64_t* row = needed.data() + static_cast<std::size_t>(r) * words;
            auto blockNeeded = [&](int k) { return ((row[k / 8] >> (8 * (k % 8))) & 0xff) != 0; };
            for (int k = 0; k < blocks;) {
                if (!blockNeeded(k)) {
                    ++k;
                    continue;
                }
                int end = k + 1;
                while (end < blocks && blockNeeded(end)) ++end;
                const int c0 = gx0 + 8 * k, c1 = std::min(gx0 + 8 * end, gx1 + 1);
                sobelBox(image, width, height, Box{c0, c1 - 1, gy0 + r, gy0 + r}, nullptr, nullptr,
                         scratch.magnitude.data() + static_cast<std::size_t>(r) * gw + (c0 - gx0));
                k = end;
            }
        }
    };
    auto components = [&](int x, int y) {
        const float* r1 = image + y * W;
        const kernels::SobelValue s = kernels::sobelAt(r1 - W, r1, r1 + W, x);
        return std::pair{s.gx, s.gy};
    };
    edgePointsWith(labels, width, height, label, box, prepare, components, magnitude, points, scratch);
}

std::vector<EdgePoint> edgePoints(const std::vector<std::int32_t>& labels, int width, int height, std::int32_t label,
                                  const ImageOps::Gradients& gradients) {
    const std::size_t n = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
    auto fits = [&](const FloatImage& g) { return g.width == width && g.height == height && g.pixels.size() == n; };
    if (width <= 0 || height <= 0 || labels.size() != n || !fits(gradients.gx) || !fits(gradients.gy) ||
        !fits(gradients.magnitude))
        return {};
    auto window = [&](const FloatImage& image) { return kernels::ImageWindow{image.pixels.data(), 0, 0, width, width, height}; };
    return edgePoints(labels.data(), width, height, label, Box{0, width - 1, 0, height - 1}, window(gradients.gx),
                      window(gradients.gy), window(gradients.magnitude));
}

std::optional<Point> clippedDiskCentroid(const Circle& circle, int width, int height) {
    const double cx = circle.centerX, cy = circle.centerY, r = circle.radius;
    if (width <= 0 || height <= 0 || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r) || r < 0.0)
        return std::nullopt;
    // Row and column bounds are clamped to the image (as doubles) before they become integers.
    const double top = std::max(0.0, std::ceil(cy - r));
    const double bottom = std::min(static_cast<double>(height - 1), std::floor(cy + r));
    if (!(top <= bottom)) return std::nullopt;
    const double lastColumn = static_cast<double>(width - 1);
    double count = 0.0, sumX = 0.0, sumY = 0.0;
    for (int y = static_cast<int>(top); y <= static_cast<int>(bottom); ++y) {
        const double dy = static_cast<double>(y) - cy;
        const double h2 = r * r - dy * dy;
        if (!(h2 >= 0.0)) continue;
        const double h = std::sqrt(h2);
        const double left = std::max(0.0, std::ceil(cx - h));
        const double right = std::min(lastColumn, std::floor(cx + h));
        if (!(left <= right)) continue;
        // Whole numbers far below 2^53: every sum here is exact ((left + right)·n is even).
        const double n = right - left + 1.0;
        count += n;
        sumX += (left + right) * n / 2.0;
        sumY += static_cast<double>(y) * n;
    }
    if (count == 0.0) return std::nullopt;
    return Point{sumX / count, sumY / count};
}

CircleWithInliers refitLitSide(const std::vector<EdgePoint>& inliers, const std::vector<EdgePoint>& points,
                               const ImageOps::Component& component, const Circle& circle, int width, int height) {
    RefitScratch scratch;
    CircleWithInliers result;
    result.circle = refitLitSide(inliers, points, component, circle, width, height, result.inliers, scratch);
    return result;
}

Circle refitLitSide(const std::vector<EdgePoint>& inliers, const std::vector<EdgePoint>& points,
                    const ImageOps::Component& component, const Circle& circle, int width, int height,
                    std::vector<EdgePoint>& currentInliers, RefitScratch& scratch) {
    const std::size_t given = inliers.size();
    const std::size_t minimumSelection = given >= 48 ? given / 4 : 12;
    const double divisor = component.area < 2 ? 1.0 : static_cast<double>(component.area);
    const double kx = component.sumX / divisor, ky = component.sumY / divisor;

    Circle current = circle;
    currentInliers.assign(inliers.begin(), inliers.end());
    std::vector<EdgePoint>& selection = scratch.selection;
    std::vector<EdgePoint>& chosen = scratch.chosen;
    for (int pass = 0; pass < 4; ++pass) {
        // The lit side is where the region's centroid lies off the centroid that a fully lit disk
        // would have. For a disk inside the image that is the circle's centre; for a disk cut by
        // the image's edge the cut alone pulls the centroid away from the edge, so the reference
        // is the centroid of the disk clipped to the image.
        double refX = current.centerX, refY = current.centerY;
        if (component.touchesBorder) {
            if (const auto clipped = clippedDiskCentroid(current, width, height)) {
                refX = clipped->x;
                refY = clipped->y;
            }
        }
        const double ox = kx - refX, oy = ky - refY;
        const double offset = std::sqrt(ox * ox + oy * oy);
        // A region centred on its reference (a full Moon) has no lit side to prefer.
        if (offset < 0.15) break;
        const double ux = ox / offset, uy = oy / offset;
        const Circle passStart = current;
        selection.clear();
        bool refined = false;
        for (int inner = 0; inner < 3; ++inner) {
            chosen.clear();
            for (const EdgePoint& p : points) {
                // The half facing the lit side, measured from the circle's centre.
                const double dx = p.x - current.centerX, dy = p.y - current.centerY;
                if (!(dx * ux + dy * uy >= 0.05 * current.radius)) continue;
                const double d = std::sqrt(dx * dx + dy * dy);
                if (!(std::abs(d - current.radius) <= 1.5)) continue;
                if (!(d > 0.0)) continue;
                if (!((-dx * p.nx + -dy * p.ny) / d > 0.95)) continue;
                chosen.push_back(p);
            }
            if (chosen.size() < minimumSelection) {
                if (refined) break;
                return passStart;
            }
            const Circle start = fitCircleAlgebraic(chosen).value_or(current);
            current = refineCircleGeometric(chosen, start.centerX, start.centerY, start.radius, 10);
            std::swap(selection, chosen);
            refined = true;
        }
        std::swap(currentInliers, selection);
        const double mx = current.centerX - passStart.centerX, my = current.centerY - passStart.centerY;
        if (std::sqrt(mx * mx + my * my) < 0.01) break;
    }
    return current;
}

}  // namespace tessarune::limb
