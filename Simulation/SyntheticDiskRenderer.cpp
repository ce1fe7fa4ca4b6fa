/*
 * Renders a LunarScene into a row-major float image, then turns that image into noisy 8- or 16-bit
 * samples. drawScene fills the background first. drawSky (only for a positive sky level),
 * drawDisk, drawSources and drawOccluders then add to, or multiply into, the same pixel vector
 * through Image views. blur runs last over a window around the disk, so everything drawn inside
 * that window is smoothed too. quantise fills a 4096-entry Gaussian table from SeededGenerator,
 * and quantiseInto uses an xorshift state to pick one table entry per pixel. illuminatedCentroid
 * uses the disk's terminator geometry without drawing anything.
 */
#include "Simulation/SyntheticDiskRenderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "core/SeededGenerator.hpp"

namespace tessarune::SyntheticDiskRenderer {

namespace {

// An inclusive range of pixel indices; empty when lo > hi.
struct Span {
    // The defaults lo = 0 and hi = -1 make a default-constructed Span empty, which is what every
    // early return of clampedSpan relies on.
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    bool empty() const { return lo > hi; }
};

// max(0, trunc(lo)) … min(count − 1, trunc(hi)), clamped in double before the conversion so
// that NaN, infinite or huge bounds can never produce an index outside the image.
Span clampedSpan(double lo, double hi, std::int64_t count) {
    if (std::isnan(lo) || std::isnan(hi) || count <= 0) return {};
    // Example: lo = -3.7, hi = 12.9, count = 10 gives trunc values -3 and 12, clamped to the span
    // 0…9.
    double l = std::max(std::trunc(lo), 0.0);
    double h = std::min(std::trunc(hi), static_cast<double>(count - 1));
    // Also catches inverted bounds and infinities: lo = +inf leaves l infinite, and hi = -inf
    // leaves h at -inf, so both give an empty span.
    if (!(l <= h)) return {};
    return {static_cast<std::int64_t>(l), static_cast<std::int64_t>(h)};
}

// Clamps to 0…1; NaN gives 0.
double unitClamp(double v) {
    // Written as !(v > 0) so that NaN takes this branch along with zero and negative values.
    if (!(v > 0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

// A non-owning view: copies passed by value all write into the same vector. at does no bounds
// check, so callers keep x and y inside Spans or loop limits.
struct Image {
    std::vector<float>& pixels;
    std::int64_t width;
    std::int64_t height;
    float& at(std::int64_t x, std::int64_t y) { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

void drawSky(Image image, const LunarScene& scene) {
    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    const double w = static_cast<double>(W);
    // Centre of the pixel grid: for W = 100, cx = 49.5, so column 99 gives 49.5·dx/100 + 1 in
    // columnTerm.
    const double cx = static_cast<double>(W - 1) / 2.0;
    const double cy = static_cast<double>(H - 1) / 2.0;
    const double level = scene.skyLevel;

    // The column part of the slope, (x − cx)·gx/W + 1, is the same double in every row.
    std::vector<double> columnTerm(static_cast<std::size_t>(W));
    for (std::int64_t x = 0; x < W; ++x) {
        columnTerm[static_cast<std::size_t>(x)] = (static_cast<double>(x) - cx) * scene.skyGradient.dx / w + 1.0;
    }

    const bool hasGlow = scene.skyGlow.has_value();
    // When there is no glow, the default Glow only feeds values that the non-glow loop never
    // reads.
    LunarScene::Glow glow = hasGlow ? *scene.skyGlow : LunarScene::Glow{};
    const double glowRadiusSquared = glow.radius * glow.radius;
    const double glowPeak = glow.strength * level;
    std::vector<double> glowColumn;
    if (hasGlow) {
        glowColumn.resize(static_cast<std::size_t>(W));
        for (std::int64_t x = 0; x < W; ++x) {
            double d = static_cast<double>(x) - glow.center.x;
            glowColumn[static_cast<std::size_t>(x)] = d * d;
        }
    }

    for (std::int64_t y = 0; y < H; ++y) {
        const double rowTerm = (static_cast<double>(y) - cy) * scene.skyGradient.dy / w;
        float* row = &image.at(0, y);
        if (hasGlow) {
            const double gy = static_cast<double>(y) - glow.center.y;
            const double glowRow = gy * gy;
            for (std::int64_t x = 0; x < W; ++x) {
                double s = (columnTerm[static_cast<std::size_t>(x)] + rowTerm) * level;
                // The glow is a Gaussian in squared pixel distance, exp(-d²/radius²), scaled by
                // strength times skyLevel.
                s = s + std::exp(-(glowColumn[static_cast<std::size_t>(x)] + glowRow) / glowRadiusSquared) * glowPeak;
                // Negative sums are dropped rather than added, so a steep gradient never darkens
                // the background.
                double add = s > 0 ? s : 0.0;
                row[x] = row[x] + static_cast<float>(add);
            }
        } else {
            for (std::int64_t x = 0; x < W; ++x) {
                double s = (columnTerm[static_cast<std::size_t>(x)] + rowTerm) * level;
                double add = s > 0 ? s : 0.0;
                row[x] = row[x] + static_cast<float>(add);
            }
        }
    }
}

void drawDisk(Image image, const LunarScene& scene) {
    const ImagePoint c = scene.center;
    const double r = scene.radius;
    // The 3-pixel margin covers the half-pixel limb ramp. The Span clamp keeps off-image or NaN
    // centres from producing indices.
    Span xs = clampedSpan(c.x - r - 3.0, c.x + r + 3.0, image.width);
    Span ys = clampedSpan(c.y - r - 3.0, c.y + r + 3.0, image.height);
    if (xs.empty() || ys.empty()) return;

    const double f = scene.illuminatedFraction;
    // A NaN fraction is drawn as a fully lit disk.
    const bool fullyLit = f >= 0.999 || std::isnan(f);
    const double theta = scene.sunAngleDegrees * pi / 180.0;
    const double cosTheta = std::cos(theta);
    const double sinTheta = std::sin(theta);
    const double rSquared = r * r;
    // Maps the fraction 0…1 to -1…1. At f = 0.5 the chord term vanishes and the terminator passes
    // through the centre.
    const double chordFactor = 2.0 * f - 1.0;
    const double peak = scene.peak;
    const double transmission = scene.transmission;
    const double texture = scene.textureAmplitude;
    const double terminator = scene.terminatorWidth;

    std::vector<double> columnSine(static_cast<std::size_t>(xs.hi - xs.lo + 1));
    for (std::int64_t x = xs.lo; x <= xs.hi; ++x) {
        // The texture depends on x alone in this factor, so it is computed once per column instead
        // of once per pixel.
        columnSine[static_cast<std::size_t>(x - xs.lo)] = std::sin(0.043 * static_cast<double>(x) + 1.3);
    }

    for (std::int64_t y = ys.lo; y <= ys.hi; ++y) {
        const double dy = static_cast<double>(y) - c.y;
        const double rowFactor = std::cos(0.057 * static_cast<double>(y) - 0.4);
        float* row = &image.at(0, y);
        for (std::int64_t x = xs.lo; x <= xs.hi; ++x) {
            const double dx = static_cast<double>(x) - c.x;
            // Anti-aliased limb coverage. For r = 10, a distance of 9.5 gives 1, a distance of 10
            // gives 0.5, and a distance of 10.5 gives 0 and is skipped.
            double a = r - std::sqrt(dx * dx + dy * dy) + 0.5;
            if (!(a > 0)) continue;
            if (a >= 1.0) a = 1.0;
            double light = 1.0;
            if (!fullyLit) {
                // p runs along the sun direction and q across it, both measured from the disk
                // centre.
                double p = cosTheta * dx + sinTheta * dy;
                double q = dy * cosTheta - dx * sinTheta;
                // Lit where p ≥ -sqrt(r² - q²)·chordFactor, ramping across terminatorWidth pixels
                // with 0.5 on the boundary. At f = 1 the boundary sits on the far limb, so the
                // whole disk is lit.
                light = unitClamp((std::sqrt(std::max(rSquared - q * q, 0.0)) * chordFactor + p) / terminator + 0.5);
            }
            // columnSine·0.5·rowFactor lies in -0.5…0.5, so the factor stays between 1 -
            // textureAmplitude and 1.
            double textureFactor = 1.0 - (columnSine[static_cast<std::size_t>(x - xs.lo)] * 0.5 * rowFactor + 0.5) * texture;
            double add = light * a * peak * textureFactor * transmission;
            row[x] = row[x] + static_cast<float>(add);
        }
    }
}

void drawSources(Image image, const LunarScene& scene) {
    for (const auto& source : scene.extraSources) {
        const ImagePoint p = source.position;
        const double rho = source.radius;
        // Every pixel in the box is visited, but pixels beyond radius + 0.5 get a coverage of 0
        // and add nothing.
        Span xs = clampedSpan(p.x - rho - 2.0, p.x + rho + 2.0, image.width);
        Span ys = clampedSpan(p.y - rho - 2.0, p.y + rho + 2.0, image.height);
        if (xs.empty() || ys.empty()) continue;
        for (std::int64_t y = ys.lo; y <= ys.hi; ++y) {
            const double dy = static_cast<double>(y) - p.y;
            for (std::int64_t x = xs.lo; x <= xs.hi; ++x) {
                const double dx = static_cast<double>(x) - p.x;
                // Same half-pixel limb ramp as the disk, clamped to 0…1.
                double coverage = unitClamp(rho - std::sqrt(dx * dx + dy * dy) + 0.5);
                float& pixel = image.at(x, y);
                pixel = pixel + static_cast<float>(coverage * source.brightness);
            }
        }
    }
}

void drawOccluders(Image image, const LunarScene& scene) {
    for (const auto& occluder : scene.occluders) {
        const ImagePoint o = occluder.center;
        const double length = occluder.length;
        // Each occluder is the union (max) of two capsules. The fuselage lies along u, with
        // half-length length/2 and radius length/16. The wings lie along v, with half-span
        // 0.4·length and radius length/20.
        const double phi = occluder.angleDegrees * pi / 180.0;
        const double sinPhi = std::sin(phi);
        const double cosPhi = std::cos(phi);
        const double halfLength = 0.5 * length;
        const double fuselageRadius = 0.0625 * length;
        const double wingHalfSpan = 0.4 * length;
        const double wingRadius = length / 20.0;
        const double margin = halfLength + 2.0;
        const double b = occluder.brightness;
        Span xs = clampedSpan(o.x - margin, o.x + margin, image.width);
        Span ys = clampedSpan(o.y - margin, o.y + margin, image.height);
        if (xs.empty() || ys.empty()) continue;
        for (std::int64_t y = ys.lo; y <= ys.hi; ++y) {
            const double dy = static_cast<double>(y) - o.y;
            for (std::int64_t x = xs.lo; x <= xs.hi; ++x) {
                const double dx = static_cast<double>(x) - o.x;
                // u is the coordinate along the axis rotated by angleDegrees, and v is the
                // coordinate across it.
                double u = dy * sinPhi + dx * cosPhi;
                double v = dy * cosPhi - dx * sinPhi;
                // The distance past the segment's end along its axis; together with v this gives
                // the distance to a capsule.
                double alongBeyond = std::max(std::fabs(u) - halfLength, 0.0);
                double fuselage = unitClamp(fuselageRadius - std::sqrt(v * v + alongBeyond * alongBeyond) + 0.5);
                double acrossBeyond = std::max(std::fabs(v) - wingHalfSpan, 0.0);
                double wings = unitClamp(wingRadius - std::sqrt(u * u + acrossBeyond * acrossBeyond) + 0.5);
                double coverage = std::max(fuselage, wings);
                // Pixels outside both shapes are left unchanged, including in the multiplicative
                // branch.
                if (!(coverage > 0)) continue;
                float& pixel = image.at(x, y);
                if (b < 0) {
                    // Negative brightness darkens by scaling, capped at full opacity. Example: b =
                    // -0.5 at coverage 1 halves the pixel, and b ≤ -1 sets it to zero.
                    pixel = static_cast<float>(1.0 - coverage * std::min(-b, 1.0)) * pixel;
                } else {
                    pixel = pixel + static_cast<float>(coverage * b);
                }
            }
        }
    }
}

void blur(Image image, const LunarScene& scene) {
    const double sigma = scene.blurSigma;
    if (!(sigma > 0)) return;
    // Example: sigma = 1.2 gives ceil(3.6) = 4, so k = 4 and there are 9 taps. Large sigmas stop
    // at 512.
    const double kernelRadius = std::min(std::ceil(3.0 * sigma), static_cast<double>(maxBlurKernelRadius));
    const std::int64_t k = static_cast<std::int64_t>(kernelRadius);
    const std::size_t taps = static_cast<std::size_t>(2 * k + 1);

    std::vector<float> weights(taps);
    // Equals 2σ², the denominator of the Gaussian exponent.
    const double denominator = (sigma + sigma) * sigma;
    float sum = 0.0f;
    for (std::int64_t d = -k; d <= k; ++d) {
        double dd = static_cast<double>(d);
        float w = static_cast<float>(std::exp(-(dd * dd) / denominator));
        weights[static_cast<std::size_t>(d + k)] = w;
        sum = sum + w;
    }
    // Normalised so that the float weights sum to about 1 and a flat region keeps its level.
    for (auto& w : weights) w = w / sum;

    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    // The window reaches 2k + 4 pixels beyond the radius in each direction, so the blur covers the
    // disk and some sky around it.
    const double reach = static_cast<double>(2 * k + 4) + scene.radius;
    Span xs = clampedSpan(scene.center.x - reach, scene.center.x + reach, W);
    Span ys = clampedSpan(scene.center.y - reach, scene.center.y + reach, H);
    if (xs.empty() || ys.empty()) return;

    // The temporary holds k extra rows on each side (clamped to the image), so the vertical pass
    // reads horizontally blurred rows beyond the window.
    const std::int64_t top = std::max<std::int64_t>(0, ys.lo - k);
    const std::int64_t bottom = std::min<std::int64_t>(H - 1, ys.hi + k);
    const std::size_t columns = static_cast<std::size_t>(xs.hi - xs.lo + 1);
    const std::size_t rows = static_cast<std::size_t>(bottom - top + 1);
    std::vector<float> temporary(rows * columns, 0.0f);

    // Horizontal pass from the unblurred image. Each row is first copied with its edge pixels
    // repeated, so that the sum for every column runs over d = −k … k in the same order.
    std::vector<float> padded(columns + taps - 1);
    std::vector<float> accumulator(columns);
    for (std::int64_t y = top; y <= bottom; ++y) {
        for (std::size_t i = 0; i < padded.size(); ++i) {
            std::int64_t x = xs.lo - k + static_cast<std::int64_t>(i);
            // Columns outside the image repeat the edge pixel.
            x = std::min(std::max(x, std::int64_t{0}), W - 1);
            padded[i] = image.at(x, y);
        }
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        for (std::size_t t = 0; t < taps; ++t) {
            const float w = weights[t];
            const float* source = padded.data() + t;
            for (std::size_t i = 0; i < columns; ++i) accumulator[i] = accumulator[i] + w * source[i];
        }
        // Horizontal results go only to the temporary, so the image stays unblurred until every
        // row of the first pass has been read.
        std::copy(accumulator.begin(), accumulator.end(), temporary.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y - top) * columns));
    }

    // Vertical pass back into the window, rows clamped to those of the temporary.
    for (std::int64_t y = ys.lo; y <= ys.hi; ++y) {
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        for (std::int64_t d = -k; d <= k; ++d) {
            const float w = weights[static_cast<std::size_t>(d + k)];
            // Clamping only binds at the image's top and bottom edges, where the edge row is
            // repeated.
            const std::int64_t sourceRow = std::min(std::max(y + d, top), bottom);
            const float* source = temporary.data() + static_cast<std::size_t>(sourceRow - top) * columns;
            for (std::size_t i = 0; i < columns; ++i) accumulator[i] = accumulator[i] + w * source[i];
        }
        // Writing back in place is possible because this pass reads only the temporary.
        std::copy(accumulator.begin(), accumulator.end(), &image.at(xs.lo, y));
    }
}

// (a > b) ? a : b and (a < b) ? a : b, so a NaN in `a` gives `b`. Written with the SSE
// instructions that compute exactly this, so the per-pixel clamps need no branch.
inline float greaterOr(float a, float b) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
#else
    return a > b ? a : b;
#endif
}
// The correctly rounded single-precision square root (what std::sqrt gives), without the check
// for a negative argument that the library call carries for errno.
inline float squareRoot(float v) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v)));
#else
    return std::sqrt(v);
#endif
}
inline float lessOr(float a, float b) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b)));
#else
    return a < b ? a : b;
#endif
}

// round(n) with halves away from zero, then clamped to 0…fullScale, NaN giving 0: the same
// result as std::round followed by the clamp, without a library call or a branch per pixel.
// Clamping first to 0…fullScale + 1 changes nothing (rounding is monotonic and every value
// below 0.5 ends at 0); inside that range the integer part is exact and so is the fraction.
inline std::int32_t roundAndClamp(float n, float fullScale) {
    // Examples with fullScale 255: 254.5 gives 255, 300 clamps to 256 and then to 255, and -3 or
    // NaN give 0.
    float c = lessOr(greaterOr(n, 0.0f), fullScale + 1.0f);
    // c lies in 0…fullScale + 1, so the truncating conversion is exact and in range.
    std::int32_t whole = static_cast<std::int32_t>(c);
    float fraction = c - static_cast<float>(whole);
    whole += static_cast<std::int32_t>(fraction >= 0.5f);
    const std::int32_t top = static_cast<std::int32_t>(fullScale);
    return std::min(whole, top);
}

template <class Sample, bool ShotNoise>
void quantiseInto(const std::vector<float>& image, std::vector<Sample>& samples, const std::array<float, 4096>& table,
                  std::uint32_t z, float sigmaSquared, float fullScale) {
    // Branch-free per pixel, so the arithmetic runs in the shadow of the serial xorshift chain.
    const std::size_t count = image.size();
    const float* values = image.data();
    Sample* out = samples.data();
    for (std::size_t i = 0; i < count; ++i) {
        // Xorshift steps on a 32-bit state. A nonzero state stays nonzero, and the low 12 bits
        // pick one of the 4096 table entries.
        z ^= z << 13;
        z ^= z >> 17;
        z ^= z << 5;
        const float noise = table[z & 0xfffu];
        const float v = values[i];
        float level;
        if constexpr (ShotNoise) {
            const float signal = greaterOr(v, 0.0f);  // NaN counts as 0 here
            // Shot-noise mode: the table holds unit Gaussians, and the per-pixel deviation is
            // sqrt(signal·0.0004 + noiseSigma²), in units of full scale.
            level = (squareRoot(signal * 0.0004f + sigmaSquared) * noise + v) * fullScale;
        } else {
            // Without shot noise the table entries are already scaled by noiseSigma.
            level = (v + noise) * fullScale;
        }
        out[i] = static_cast<Sample>(roundAndClamp(level, fullScale));
    }
}

template <class Sample>
std::vector<Sample> quantise(const std::vector<float>& image, const LunarScene& scene, std::uint64_t seed, float fullScale) {
    SeededGenerator generator(seed);
    const bool shot = scene.shotNoise;
    std::array<float, 4096> table;
    for (auto& entry : table) {
        // The table is drawn before the xorshift seed, and this order of generator calls fixes the
        // samples for a given seed.
        double g = generator.nextGaussian();
        entry = shot ? static_cast<float>(g) : static_cast<float>(g * scene.noiseSigma);
    }
    // Setting the low bit keeps the state nonzero, since an all-zero xorshift state would stay
    // zero for every pixel.
    const std::uint32_t z = static_cast<std::uint32_t>(generator.next()) | 1u;
    const float sigmaSquared = static_cast<float>(scene.noiseSigma * scene.noiseSigma);

    std::vector<Sample> samples(image.size());
    if (shot) {
        quantiseInto<Sample, true>(image, samples, table, z, sigmaSquared, fullScale);
    } else {
        quantiseInto<Sample, false>(image, samples, table, z, sigmaSquared, fullScale);
    }
    return samples;
}

}  // namespace

std::vector<float> drawScene(const LunarScene& scene, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return {};
    std::int64_t count = 0;
    // A size whose pixel count does not fit cannot be allocated; refuse it like any allocation
    // that is too large, rather than let the count wrap to a small buffer.
    if (__builtin_mul_overflow(width, height, &count)) throw std::length_error("image size out of range");
    // Every pixel starts at the background level, and all later steps add to it or scale it.
    std::vector<float> pixels(static_cast<std::size_t>(count), static_cast<float>(scene.background));
    Image image{pixels, width, height};
    // For a sky level of 0 or less, the sky is skipped entirely rather than drawn as a clipped
    // gradient.
    if (scene.skyLevel > 0) drawSky(image, scene);
    drawDisk(image, scene);
    drawSources(image, scene);
    drawOccluders(image, scene);
    blur(image, scene);
    return pixels;
}

std::vector<std::uint8_t> quantiseEight(const std::vector<float>& image, const LunarScene& scene, std::uint64_t seed) {
    return quantise<std::uint8_t>(image, scene, seed, 255.0f);
}

std::vector<std::uint16_t> quantiseSixteen(const std::vector<float>& image, const LunarScene& scene, std::uint64_t seed) {
    return quantise<std::uint16_t>(image, scene, seed, 65535.0f);
}

PixelBuffer render(const LunarScene& scene, std::int64_t width, std::int64_t height, BitDepth depth, std::uint64_t seed) {
    std::vector<float> image = drawScene(scene, width, height);
    // Any depth other than eight is rendered as sixteen-bit samples.
    if (depth == BitDepth::eight) return PixelBuffer::eight(quantiseEight(image, scene, seed));
    return PixelBuffer::sixteen(quantiseSixteen(image, scene, seed));
}

FrameResult frame(const LunarScene& scene, std::int64_t width, std::int64_t height, BitDepth depth,
                  std::uint64_t sequence, Timestamp exposureStart, Duration exposure, std::int64_t gain,
                  FrameOrigin origin) {
    // Check what Frame::make checks before spending a render on a frame that cannot be built.
    if (!(exposure > Duration::zero()) || width < 1 || height < 1) {
        // Passes an empty buffer so that Frame::make reports the failure without a render.
        return Frame::make(sequence, exposureStart, exposure, gain, width, height, PixelBuffer(), std::move(origin), 1,
                           std::nullopt);
    }
    PixelBuffer pixels = render(scene, width, height, depth, frameSeed(sequence));
    return Frame::make(sequence, exposureStart, exposure, gain, width, height, std::move(pixels), std::move(origin), 1,
                       std::nullopt);
}

ImagePoint illuminatedCentroid(const LunarScene& scene, std::int64_t samplesPerAxis) {
    const double r = scene.radius;
    if (!(r > 0) || samplesPerAxis < 1) return scene.center;
    // Example: r = 10 with 4 samples gives a step of 5, so u and v take the values -10, -5, 0, 5
    // and 10, and corner points outside the disk are skipped.
    const double step = (r + r) / static_cast<double>(samplesPerAxis);
    // Catches a step that overflows to infinity for a huge radius or underflows to zero.
    if (!(step > 0) || !std::isfinite(step)) return scene.center;
    const double f = scene.illuminatedFraction;
    const double theta = scene.sunAngleDegrees * pi / 180.0;
    const double cosTheta = std::cos(theta);
    const double sinTheta = std::sin(theta);
    const double rSquared = r * r;
    double sumU = 0.0;
    double sumV = 0.0;
    std::int64_t count = 0;
    for (double v = -r; v <= r; v += step) {
        for (double u = -r; u <= r; u += step) {
            if (!(u * u + v * v <= rSquared)) continue;
            double across = cosTheta * v - sinTheta * u;
            // Same boundary as drawDisk's terminator midpoint, but as a hard threshold: the
            // terminator width does not enter.
            double lit = std::sqrt(std::max(rSquared - across * across, 0.0)) * (2.0 * f - 1.0) + (cosTheta * u + sinTheta * v);
            if (lit >= 0) {
                sumU += u;
                sumV += v;
                count += 1;
            }
            if (u + step == u) break;  // a step too small to advance would never end the row
        }
        if (v + step == v) break;
    }
    // When no sample is lit, the centre is returned rather than dividing by zero.
    if (count == 0) return scene.center;
    // The mean lit offset, measured relative to the centre, is added back to the scene centre.
    return ImagePoint{scene.center.x + sumU / static_cast<double>(count), scene.center.y + sumV / static_cast<double>(count)};
}

}  // namespace tessarune::SyntheticDiskRenderer
