/*
 * Runs the lunar detection end to end on the binned, smoothed frame. estimateSky fits a quadratic
 * background, and its residual is thresholded into connected regions, from which the largest
 * region of plausible size becomes the Moon. The sky and contrast gates come next, then limb edge
 * points and a RANSAC circle seeded from the frame sequence. refitLitSide then refines that circle
 * on the lit half, calling clippedDiskCentroid when the region touches the border. Each gate that
 * fails ends the run with a DetectionFailure; a pass scales the circle back to full-resolution
 * pixels and scores it.
 */
#include "tests/detection/ReferencePipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "core/Geometry.hpp"
#include "detection/ImageOps.hpp"

namespace tessarune::reference {

namespace {

// The coefficient order matches the basis built in estimateSky: 1, u, v, u², uv, v².
double surface(const std::vector<double>& c, double u, double v) {
    return c[0] + c[1] * u + c[2] * v + c[3] * u * u + c[4] * u * v + c[5] * v * v;
}

// The argument is a copy, so sorting leaves the caller's residuals intact. For an even count this
// returns the upper of the two middle values, index n/2. Callers pass only non-empty lists.
double sortedMiddle(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

std::optional<std::pair<double, double>> clippedDiskCentroid(const Circle& c, int width, int height) {
    double n = 0.0, sx = 0.0, sy = 0.0;
    for (int y = 0; y < height; ++y) {
        // Only rows whose centres lie within [ceil(cy−r), floor(cy+r)] can hold pixels of the
        // disk.
        if (y < std::ceil(c.centerY - c.radius) || y > std::floor(c.centerY + c.radius)) continue;
        const double h2 = c.radius * c.radius - (y - c.centerY) * (y - c.centerY);
        // Rows at the extreme top or bottom can give a slightly negative value from rounding; they
        // are skipped.
        if (h2 < 0.0) continue;
        const double h = std::sqrt(h2);
        for (int x = 0; x < width; ++x) {
            // A pixel counts when its centre lies on the row's chord [cx−h, cx+h]. For example, a
            // unit circle at (0,0) on a 3×3 image keeps (0,0), (1,0) and (0,1), so the centroid is
            // (1/3, 1/3).
            if (x < std::ceil(c.centerX - h) || x > std::floor(c.centerX + h)) continue;
            n += 1.0;
            sx += x;
            sy += y;
        }
    }
    // No pixel centre fell inside the circle within the image.
    if (n == 0.0) return std::nullopt;
    return std::pair{sx / n, sy / n};
}

CircleWithInliers refitLitSide(const std::vector<EdgePoint>& inliers, const std::vector<EdgePoint>& points,
                               const ImageOps::Component& region, const Circle& circle, int width, int height) {
    // The lit-side fit needs a quarter of the inliers, but never fewer than 12: 48 inliers need 12
    // and 100 need 25.
    const std::size_t minimum = inliers.size() >= 48 ? inliers.size() / 4 : 12;
    const double div = region.area < 2 ? 1.0 : region.area;
    // The region's centroid, against which the lit-side direction is found.
    const double kx = region.sumX / div, ky = region.sumY / div;
    Circle c = circle;
    std::vector<EdgePoint> kept = inliers;
    for (int pass = 0; pass < 4; ++pass) {
        double rx = c.centerX, ry = c.centerY;
        if (region.touchesBorder)
            if (const auto star = clippedDiskCentroid(c, width, height)) std::tie(rx, ry) = *star;
        const double D = std::hypot(kx - rx, ky - ry);
        // A region centred within 0.15 px of the reference gives no lit-side direction, so
        // refining stops.
        if (D < 0.15) break;
        // u is a unit vector from the reference toward the region's centroid, taken as the lit
        // side for this pass.
        const double ux = (kx - rx) / D, uy = (ky - ry) / D;
        const Circle passStart = c;
        std::vector<EdgePoint> last;
        bool refined = false;
        for (int inner = 0; inner < 3; ++inner) {
            std::vector<EdgePoint> chosen;
            for (const EdgePoint& p : points) {
                const double dx = p.x - c.centerX, dy = p.y - c.centerY;
                const double d = std::sqrt(dx * dx + dy * dy);
                // A point is kept when it lies on the lit half, at least 0.05 r along u, within
                // 1.5 px of the radius, and its normal points within about 18° of the centre (cos
                // 18° ≈ 0.951).
                if (dx * ux + dy * uy >= 0.05 * c.radius && std::abs(d - c.radius) <= 1.5 && d > 0.0 &&
                    (-dx * p.nx - dy * p.ny) / d > 0.95)
                    chosen.push_back(p);
            }
            // Too few points after a refinement keeps that refinement; too few on the first try
            // abandons the whole refit with the pass's starting circle and points.
            if (chosen.size() < minimum) {
                if (refined) break;
                return {passStart, kept};
            }
            // The algebraic fit seeds the geometric refinement, or the current circle does if it
            // fails; each inner step reselects points around the newly moved circle.
            const Circle start = fitCircleAlgebraic(chosen).value_or(c);
            c = refineCircleGeometric(chosen, start.centerX, start.centerY, start.radius, 10);
            last = std::move(chosen);
            refined = true;
        }
        kept = std::move(last);
        // A pass that moves the centre by less than 0.01 px has converged.
        if (std::hypot(c.centerX - passStart.centerX, c.centerY - passStart.centerY) < 0.01) break;
    }
    return {c, kept};
}

SkyBackground estimateSky(const FloatImage& image) {
    SkyBackground model;
    model.width = image.width;
    model.height = image.height;
    const double w = image.width, h = image.height;
    struct S {
        double u, v, z;
    };
    std::vector<S> samples;
    // Samples sit every fourth pixel, starting at 2. Both u and v are divided by the width, so the
    // aspect ratio is kept and v spans less than u on a wide image.
    for (int y = 2; image.width >= 3 && y < image.height; y += 4)
        for (int x = 2; x < image.width; x += 4)
            samples.push_back({(x - w / 2.0) / w, (y - h / 2.0) / w, static_cast<double>(image.at(x, y))});
    const float t = ImageOps::otsuThreshold(image.pixels);
    std::vector<bool> mask(samples.size());
    std::size_t inMask = 0;
    // The first mask keeps the samples darker than the Otsu threshold, taken as sky.
    for (std::size_t i = 0; i < samples.size(); ++i) inMask += (mask[i] = samples[i].z < t);
    // Fewer than 12 dark samples leave too little sky, so every sample is fitted instead.
    if (inMask < 12) mask.assign(samples.size(), true);
    std::vector<double>& c = model.coefficients;
    double sigma = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<std::vector<double>> a(6, std::vector<double>(6, 0.0));
        std::vector<double> b(6, 0.0);
        std::size_t k = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!mask[i]) continue;
            const double phi[6] = {1.0, samples[i].u, samples[i].v, samples[i].u * samples[i].u,
                                   samples[i].u * samples[i].v, samples[i].v * samples[i].v};
            for (int r = 0; r < 6; ++r) {
                // Only the upper triangle of the normal matrix is summed; it is mirrored below
                // once the count is known.
                for (int col = r; col < 6; ++col) a[r][col] += phi[r] * phi[col];
                b[r] += samples[i].z * phi[r];
            }
            ++k;
        }
        // Twelve samples are required for the six coefficients. A failed solve keeps the
        // coefficients of the previous pass, or the model's initial ones.
        if (k >= 12) {
            for (int r = 0; r < 6; ++r)
                for (int col = 0; col < r; ++col) a[r][col] = a[col][r];
            // A small ridge, scaled by the sample count, is added to every term except the
            // constant one to keep flat data solvable.
            for (int d = 1; d < 6; ++d) a[d][d] += static_cast<double>(k) * 1e-9;
            if (auto s = SkyBackground::solveLinearSystem(a, b)) c = *s;
        }
        std::vector<double> all, masked;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            all.push_back(samples[i].z - surface(c, samples[i].u, samples[i].v));
            if (mask[i]) masked.push_back(all.back());
        }
        sigma = 0.0;
        if (!masked.empty()) {
            const double median = sortedMiddle(masked);
            for (double& r : masked) r = std::abs(r - median);
            // The median absolute deviation times 1.4826 estimates a Gaussian sigma from the
            // masked residuals.
            sigma = 1.4826 * sortedMiddle(masked);
        }
        // The last pass stops before re-masking, so the sigma reported belongs to the mask that
        // was fitted.
        if (pass == 2) break;
        // The clip is one-sided: only bright samples above 3σ are dropped, and dark ones always
        // stay. Earlier rejected samples can return, and the floor 1e-4 keeps a perfect fit from
        // clipping everything.
        for (std::size_t i = 0; i < samples.size(); ++i) mask[i] = all[i] < 3.0 * std::max(sigma, 1e-4);
    }
    model.noiseSigma = sigma;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0;
    std::size_t count = 0;
    for (int y = 0; y < image.height; y += 4)
        for (int x = 0; x < image.width; x += 4) {
            // Negative surface values count as zero in the range and mean, but not in the model
            // itself.
            const double v = std::max(0.0, model.value(x, y));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
            ++count;
        }
    model.minimum = lo;
    model.maximum = hi;
    // With no grid points, minimum and maximum stay at +∞ and −∞ and the mean is 0.
    model.mean = sum / static_cast<double>(std::max<std::size_t>(count, 1));
    return model;
}

LunarDetector::PipelineOutcome runPipeline(const Frame& frame, const GuidingConfiguration& cfg) {
    LunarDetector::PipelineOutcome out;
    const int b = LunarDetector::binningFactor(frame.width());
    // q is one quantisation step on the normalised scale of the frame's bit depth.
    const double q = frame.pixels().isEight() ? 1.0 / 255.0 : 1.0 / 65535.0;
    const FloatImage image = ImageOps::smooth(ImageOps::downsample(frame, b));
    const SkyBackground sky = estimateSky(image);
    const FloatImage residual = sky.residual(image);
    // Noise never drops below a quarter step, so the thresholds and SNR below stay finite on a
    // perfect fit.
    const double noise = std::max(sky.noiseSigma, q / 4.0);
    // The sky class is set before any early return, so every outcome carries it.
    out.skyCondition = classifySky(sky.mean, std::nullopt).condition;
    // The radius check is written negated so that NaN limits also end the run.
    if (image.width < 4 || image.height < 4 || !(cfg.radiusMin > 0 && cfg.radiusMin < cfg.radiusMax && std::isfinite(cfg.radiusMax)))
        return out;
    float peak = -std::numeric_limits<float>::infinity();
    for (float v : residual.pixels) peak = std::max(peak, v);
    // Without a residual peak above max(5·noise, 0.01) the run returns with no result set.
    if (!(peak > std::max(5.0 * noise, 0.01))) return out;

    const double rmin = cfg.radiusMin / b, rmax = cfg.radiusMax / b;
    auto shape = [&](const ImageOps::Component& c) {
        const double area = c.area;
        const double extent = std::max(c.maxX - c.minX + 1, c.maxY - c.minY + 1);
        // The area must lie between 10% of the smallest disk and 130% of the largest, and the
        // longer bounding-box side between 1.2 rmin and 2.4 rmax, all in binned pixels. For
        // rmin=10 that means an area of at least 31.4 and an extent of at least 12.
        return 0.1 * pi * rmin * rmin <= area && area <= 1.3 * pi * rmax * rmax && 1.2 * rmin <= extent &&
               extent <= 2.4 * rmax;
    };
    auto mean = [](const ImageOps::Component& c) { return c.sum / (c.area < 2 ? 1.0 : double(c.area)); };
    const float t = ImageOps::otsuThreshold(residual.pixels);
    const auto regions = ImageOps::connectedComponents(residual, t);
    std::vector<ImageOps::Component> cands;
    for (const auto& c : regions.components)
        if (shape(c) && mean(c) > t + std::max(3.0 * noise, 0.01)) cands.push_back(c);
    bool fallback = false;
    ImageOps::ComponentLabels used = regions;
    if (cands.empty()) {
        // The fallback labels at 4·noise, which finds faint disks; a run that finds any this way
        // is still rejected as low contrast below.
        used = ImageOps::connectedComponents(residual, static_cast<float>(4.0 * noise));
        for (const auto& c : used.components)
            if (shape(c) && mean(c) > std::max(3.0 * noise, 0.01)) cands.push_back(c);
        fallback = !cands.empty();
    }
    // The stable sort keeps the label order among equal areas, so the choice is repeatable.
    std::stable_sort(cands.begin(), cands.end(), [](auto& a, auto& c) { return a.area > c.area; });
    if (cands.empty()) {
        bool big = false;
        // Something bright larger than 2% of the smallest disk area suggests a disk of the wrong
        // size rather than none.
        for (const auto& c : regions.components) big = big || c.area > 0.02 * pi * rmin * rmin;
        out.result = DetectionResult::rejected(big ? DetectionFailure::radiusOutOfRange : DetectionFailure::noCandidate);
        return out;
    }
    // A runner-up at least half the size of the largest makes the choice ambiguous.
    if (cands.size() >= 2 && cands[1].area >= 0.5 * cands[0].area) {
        out.result = DetectionResult::rejected(DetectionFailure::multipleCandidatesAmbiguous);
        return out;
    }
    const auto region = cands[0];
    // The Moon level is the median of the smoothed image over the region, not of the residual.
    const double moon = LunarDetector::componentMedian(region.label, used.labels, image);
    const double div = region.area < 2 ? 1.0 : region.area;
    const double unevenness = sky.mean > 1e-6 ? (sky.maximum - sky.minimum) / sky.mean : 0.0;
    auto measure = [&](double x, double y) {
        const double s = std::max(0.0, sky.value(x, y));
        // The ratio's divisor is at least q, so a zero sky cannot divide by zero.
        return SkyMeasurement{s, moon, moon / std::max(s, q), (moon - s) / noise, noise, unevenness};
    };
    out.sky = measure(region.sumX / div, region.sumY / div);
    out.skyCondition = classifySky(out.sky->skyLevel, moon).condition;
    // A sky surface reaching the Moon level is always rejected; unevenness matters only away from
    // night.
    if (sky.maximum >= moon || (out.skyCondition != SkyCondition::night && unevenness > cfg.maxSkyUnevenness)) {
        out.result = DetectionResult::rejected(DetectionFailure::unevenSky);
        return out;
    }
    if (fallback || out.sky->contrastRatio < cfg.minContrastRatio || out.sky->limbSNR < cfg.minLimbSNR) {
        out.result = DetectionResult::rejected(DetectionFailure::lowContrast);
        return out;
    }
    std::size_t saturated = 0;
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        saturated += used.labels[i] == region.label && image.pixels[i] >= 0.98f;
    const double fraction = static_cast<double>(saturated) / region.area;
    out.saturationWarning = fraction > 0.02;
    const auto edges = LunarDetector::limbEdgePoints(used.labels, image.width, image.height, region.label,
                                                     ImageOps::sobel(residual));
    if (edges.size() < 12) {
        out.result = DetectionResult::rejected(DetectionFailure::insufficientLimb);
        return out;
    }
    SeededGenerator g(frame.sequence());
    // The radius window widens by 2 binned pixels on each side, and seeding from the sequence
    // makes the fit repeatable per frame.
    const auto found = fitCircleRANSAC(edges, 300, g, {rmin - 2, rmax + 2}, 1.0);
    if (!found) {
        // A different seed and a radius range of 3 up to the image size tell whether a circle
        // exists, but of the wrong radius.
        SeededGenerator g2(frame.sequence() + 1);
        const auto wide = fitCircleRANSAC(edges, 300, g2, {3, double(std::max(image.width, image.height))}, 1.0);
        DetectionFailure f = region.touchesBorder ? DetectionFailure::touchesFrameEdge : DetectionFailure::poorFit;
        // The radius is multiplied by b because the configured range is in full-resolution pixels.
        if (wide && !cfg.radiusRange().contains(wide->circle.radius * b)) f = DetectionFailure::radiusOutOfRange;
        out.result = DetectionResult::rejected(f);
        return out;
    }
    const auto refit = refitLitSide(found->inliers, edges, region, found->circle, image.width, image.height);
    const Circle& c = refit.circle;
    const double arc = limbArcDegrees(refit.inliers, c.centerX, c.centerY);
    const double rms = circleRMSResidual(refit.inliers, c.centerX, c.centerY, c.radius);
    // The sky is measured again at the fitted centre instead of the region centroid.
    out.sky = measure(c.centerX, c.centerY);
    // Binned pixel x covers full pixels x·b through x·b+b−1, whose centre is x·b+(b−1)/2; with
    // b=2, binned 10 maps to 20.5.
    const double half = (b - 1) / 2.0;
    const LunarDisk disk{{c.centerX * b + half, c.centerY * b + half}, c.radius * b, arc,
                         static_cast<std::int64_t>(refit.inliers.size()), rms * b, fraction};
    if (!cfg.radiusRange().contains(disk.radius)) {
        out.result = DetectionResult::rejected(DetectionFailure::radiusOutOfRange, disk);
        return out;
    }
    // An arc under 120° is blamed on the border when the region touches it.
    if (arc < 120.0) {
        out.result = DetectionResult::rejected(
            region.touchesBorder ? DetectionFailure::touchesFrameEdge : DetectionFailure::insufficientLimb, disk);
        return out;
    }
    const auto factors = LunarDetector::confidenceFactors(refit.inliers.size(), edges.size(), arc, rms, fraction);
    out.confidence = factors.product();
    // A rejected result still carries the disk, and the weakest factor names the failure.
    out.result = out.confidence < cfg.confidenceThreshold ? DetectionResult::rejected(factors.weakestFailure(), disk)
                                                          : DetectionResult::detected(disk);
    return out;
}

}  // namespace tessarune::reference
