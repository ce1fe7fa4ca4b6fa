#include "detection/LimbEdges.hpp"

#include <algorithm>
#include <cmath>

namespace tessarune::limb {

namespace {

}  // namespace

std::vector<EdgePoint> edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box,
                                  const kernels::ImageWindow& gx, const kernels::ImageWindow& gy,
                                  const kernels::ImageWindow& magnitude) {
    EdgeScratch scratch;
    std::vector<EdgePoint> points;
    edgePoints(labels, width, height, label, box, gx, gy, magnitude, points, scratch);
    return points;
}

void edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box,
                const kernels::ImageWindow& gx, const kernels::ImageWindow& gy, const kernels::ImageWindow& magnitude,
                std::vector<EdgePoint>& points, EdgeScratch& scratch) {
    points.clear();
    // Boundary pixels, away from the two outermost rows and columns where gradients are unreliable.
    std::vector<EdgeScratch::BoundaryPixel>& boundary = scratch.boundary;
    boundary.clear();
    const std::ptrdiff_t W = width;
    const int y0 = std::max(box.minY, 2), y1 = std::min(box.maxY, height - 3);
    const int x0 = std::max(box.minX, 2), x1 = std::min(box.maxX, width - 3);
    for (int y = y0; y <= y1; ++y) {
        const std::int32_t* row = labels + y * W;
        for (int x = x0; x <= x1; ++x) {
            if (row[x] != label) continue;
            if (row[x - 1] != label || row[x + 1] != label || row[x - W] != label || row[x + W] != label)
                boundary.push_back({x, y, magnitude.at(x, y)});
        }
    }
    if (boundary.empty()) return;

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
        const float nxf = gx.at(b.x, b.y) / b.m;
        const float nyf = gy.at(b.x, b.y) / b.m;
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
