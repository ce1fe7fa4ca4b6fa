/*
 * Renders a SyntheticDisk scene into per-pixel levels, then into a quantised Frame. renderLevels
 * walks the pixels in row-major order and adds up the sky, the Moon, the extra disks, the hot-spot
 * blend and seeded noise. It takes the Moon's share from Geometry, which rotates each point into
 * the Sun's frame (x' toward the lit side) to test the limb, the terminator and the straight cut.
 * renderFrame rounds and clamps those levels to the scene's bit depth. makeFrame and makeFrame16
 * wrap sample vectors through one shared builder that throws when Frame::make rejects them.
 */
#include "tests/support/SyntheticDisk.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/SeededGenerator.hpp"

namespace tessarune::testing {

namespace {

// Sub-samples per axis: 8 × 8 = 64 points per pixel, so coverage comes in steps of 1/64 (40 lit
// points give 0.625).
constexpr int superSamples = 8;

struct Geometry {
    const SyntheticDisk& s;
    double cosA, sinA;

    // Lit fraction at a point: inside the disk and on the lit side of the terminator.
    bool lit(double x, double y) const {
        const double dx = x - s.centerX, dy = y - s.centerY;
        if (dx * dx + dy * dy > s.radius * s.radius) return false;
        return litSide(x, y);
    }

    bool litSide(double x, double y) const {
        const double dx = x - s.centerX, dy = y - s.centerY;
        // Rotation by the Sun angle: x' runs toward the lit side and y' across it; at 0° x' = dx,
        // at 90° x' = dy.
        const double xp = dx * cosA + dy * sinA;
        const double yp = -dx * sinA + dy * cosA;
        if (xp < s.litFrom * s.radius) return false;
        // With a ramp, every point past the straight cut counts as lit here, and shade() supplies
        // the gradual terminator instead of a hard step.
        if (shaded()) return true;  // the terminator is the shading ramp's
        return xp >= s.terminator * std::sqrt(std::max(0.0, s.radius * s.radius - yp * yp));
    }

    bool shaded() const { return s.terminatorWidth > 0.0 && s.terminator > -1.0; }

    // Light of the shading ramp across the terminator at a pixel centre (1 without a ramp).
    double shade(double x, double y) const {
        if (!shaded()) return 1.0;
        const double dx = x - s.centerX, dy = y - s.centerY;
        const double xp = dx * cosA + dy * sinA;
        const double yp = -dx * sinA + dy * cosA;
        const double edge = s.terminator * std::sqrt(std::max(0.0, s.radius * s.radius - yp * yp));
        // A linear ramp centred on the edge: with terminator 0 and width 4, x' = 1 gives (1 − 0)/4
        // + 0.5 = 0.75, and any x' ≤ −2 gives 0.
        return std::clamp((xp - edge) / s.terminatorWidth + 0.5, 0.0, 1.0);
    }

    double coverage(double px, double py) const {
        // Anti-aliased area fraction; only pixels near an outline are super-sampled.
        const bool c0 = lit(px - 0.5, py - 0.5), c1 = lit(px + 0.5, py - 0.5), c2 = lit(px - 0.5, py + 0.5),
                   c3 = lit(px + 0.5, py + 0.5), cc = lit(px, py);
        const double dx = px - s.centerX, dy = py - s.centerY;
        const double d = std::sqrt(dx * dx + dy * dy);
        // Within 1.5 px of the limb, the five-point test could miss a curved edge passing between
        // samples, so these pixels are always super-sampled.
        const bool nearLimb = std::abs(d - s.radius) < 1.5;
        // Elsewhere, agreement of the four corners and the centre is taken as whole-pixel
        // coverage; a terminator crossing the pixel is caught only when it splits these five
        // points.
        if (!nearLimb && c0 == c1 && c1 == c2 && c2 == c3 && c3 == cc) return cc ? 1.0 : 0.0;
        int count = 0;
        for (int j = 0; j < superSamples; ++j)
            for (int i = 0; i < superSamples; ++i)
                count += lit(px - 0.5 + (i + 0.5) / superSamples, py - 0.5 + (j + 0.5) / superSamples);
        return static_cast<double>(count) / (superSamples * superSamples);
    }

    // A limb blurred by a Gaussian: the radial error-function profile, cut by the terminator.
    double blurredCoverage(double px, double py) const {
        const double dx = px - s.centerX, dy = py - s.centerY;
        const double d = std::sqrt(dx * dx + dy * dy);
        // At d = R this gives 0.5; one sigma outside the limb it gives about 0.16, and one sigma
        // inside about 0.84.
        const double radial = 0.5 * std::erfc((d - s.radius) / (s.edgeSigma * std::sqrt(2.0)));
        // Without this shortcut, points beyond the limb with |y'| > R would need x' ≥ 0 in
        // litSide, which would cut the blur tail off the dark half of a full Moon.
        if (s.terminator <= -1.0 && s.litFrom <= -1.0) return radial;
        return litSide(px, py) ? radial : 0.0;
    }
};

double blobCoverage(const SyntheticDisk::Blob& b, double px, double py) {
    int count = 0;
    const double dx = px - b.centerX, dy = py - b.centerY;
    const double d = std::sqrt(dx * dx + dy * dy);
    // Farther than one pixel from the rim, a pixel lies wholly inside or wholly outside, so the
    // 64-point count runs only in the band between.
    if (d < b.radius - 1.0) return 1.0;
    if (d > b.radius + 1.0) return 0.0;
    for (int j = 0; j < superSamples; ++j)
        for (int i = 0; i < superSamples; ++i) {
            const double x = px - 0.5 + (i + 0.5) / superSamples - b.centerX;
            const double y = py - 0.5 + (j + 0.5) / superSamples - b.centerY;
            count += x * x + y * y <= b.radius * b.radius;
        }
    return static_cast<double>(count) / (superSamples * superSamples);
}

}  // namespace

std::vector<double> renderLevels(const SyntheticDisk& s) {
    const double a = s.sunAngleDegrees * 3.141592653589793 / 180.0;
    Geometry g{s, std::cos(a), std::sin(a)};
    // One value per pixel, row-major: pixel (x, y) sits at y·width + x.
    std::vector<double> levels(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height));
    // Draws are taken in pixel order and only when noiseSigma > 0, so a seed reproduces the same
    // field only for the same size.
    SeededGenerator noise(s.noiseSeed);
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            double v = s.skyLevel + s.skyGradientX * x + s.skyGradientY * y;
            // The shading ramp multiplies both the blurred and the anti-aliased coverage.
            const double cover = (s.edgeSigma > 0.0 ? g.blurredCoverage(x, y) : g.coverage(x, y)) * g.shade(x, y);
            v += s.moonLevel * cover;
            for (const auto& b : s.extraObjects) v += b.level * blobCoverage(b, x, y);
            if (s.hotSpot) {
                const double h = blobCoverage(*s.hotSpot, x, y);
                // Blends toward full scale 1.0 by the hot spot's coverage: v = 0.72 with h = 0.5
                // gives 0.86.
                v = v * (1.0 - h) + 1.0 * h;
            }
            // Noise is added after the blend, so a saturated hot spot can go above 1 here;
            // renderFrame clamps it.
            if (s.noiseSigma > 0.0) v += s.noiseSigma * noise.nextGaussian();
            levels[static_cast<std::size_t>(y) * s.width + x] = v;
        }
    }
    return levels;
}

Frame renderFrame(const SyntheticDisk& s) {
    const std::vector<double> levels = renderLevels(s);
    const double full = maxValue(s.depth);
    // Scales the 0…1 level to the depth's full value, rounds to the nearest sample and clamps, so
    // negative noise gives 0 and levels above 1 give the maximum.
    auto quantise = [full](double v) { return std::clamp(std::round(v * full), 0.0, full); };
    // Every depth other than eight takes the 16-bit path.
    if (s.depth == BitDepth::eight) {
        std::vector<std::uint8_t> samples(levels.size());
        for (std::size_t i = 0; i < levels.size(); ++i) samples[i] = static_cast<std::uint8_t>(quantise(levels[i]));
        return makeFrame(s.width, s.height, std::move(samples), s.sequence);
    }
    std::vector<std::uint16_t> samples(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) samples[i] = static_cast<std::uint16_t>(quantise(levels[i]));
    return makeFrame16(s.width, s.height, std::move(samples), s.sequence);
}

namespace {

Frame build(int width, int height, PixelBuffer pixels, std::uint64_t sequence) {
    // The monotonic time is the sequence number itself, so frames with rising sequences get rising
    // times; the date and the 10 ms duration are fixed.
    auto frame = Frame::make(sequence, Timestamp{MonotonicTime{static_cast<double>(sequence)}, Date{1.0e9}},
                             Duration::milliseconds(10), 0, width, height, std::move(pixels),
                             FrameOrigin::simulated("test"), 1, std::nullopt);
    // Frame::make signals a rejected frame with an empty result, which is turned into
    // std::invalid_argument here rather than returned.
    if (!frame) throw std::invalid_argument("synthetic frame is not valid");
    return *frame;
}

}  // namespace

Frame makeFrame(int width, int height, std::vector<std::uint8_t> samples, std::uint64_t sequence) {
    return build(width, height, PixelBuffer::eight(std::move(samples)), sequence);
}

Frame makeFrame16(int width, int height, std::vector<std::uint16_t> samples, std::uint64_t sequence) {
    return build(width, height, PixelBuffer::sixteen(std::move(samples)), sequence);
}

}  // namespace tessarune::testing
