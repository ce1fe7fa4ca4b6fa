// The renderer against a literal, unoptimised transcription of its algorithm: every pixel of a
// small scene that uses every step must agree bit for bit, so the renderer's speed-ups
// (precomputed column terms, padded blur rows, branch-free quantisation) change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "Simulation/SyntheticDiskRenderer.hpp"
#include "core/SeededGenerator.hpp"

namespace tessarune {
namespace {

// NaN is the only value not equal to itself and maps to 0; every other value is clipped to [0, 1].
double clamp01(double v) { return v != v ? 0.0 : std::min(std::max(v, 0.0), 1.0); }

// Renders sc into W×H integer samples at full scale S, in fixed order: sky, disk, extra sources,
// occluders, blur, then noise and quantisation. Each static_cast<float> is a point where a double
// result is rounded to single precision before it is stored, so bit-for-bit agreement depends on
// each cast staying where it is.
std::vector<std::uint32_t> referenceRender(const LunarScene& sc, std::int64_t W, std::int64_t H, float S, std::uint64_t seed) {
    std::vector<float> buf(static_cast<std::size_t>(W * H), static_cast<float>(sc.background));
    auto px = [&](std::int64_t x, std::int64_t y) -> float& { return buf[static_cast<std::size_t>(y * W + x)]; };

    if (sc.skyLevel > 0) {
        for (std::int64_t y = 0; y < H; ++y) {
            for (std::int64_t x = 0; x < W; ++x) {
                double xd = static_cast<double>(x), yd = static_cast<double>(y), w = static_cast<double>(W);
                // Both gradient terms are divided by the width, and the level is exactly skyLevel
                // at the image centre. Example: W=240, x=239, dx=0.4 gives (239−119.5)·0.4/240 ≈
                // 0.199, so the right edge is lifted to about 1.2×skyLevel before dy is applied.
                double s = ((xd - (w - 1) / 2) * sc.skyGradient.dx / w + 1 + (yd - (static_cast<double>(H) - 1) / 2) * sc.skyGradient.dy / w) * sc.skyLevel;
                if (sc.skyGlow) {
                    const auto& g = *sc.skyGlow;
                    s = s + std::exp(-((xd - g.center.x) * (xd - g.center.x) + (yd - g.center.y) * (yd - g.center.y)) / (g.radius * g.radius)) *
                                (g.strength * sc.skyLevel);
                }
                // A negative sky total, from a steep gradient, is clipped to 0 before it is added.
                px(x, y) = px(x, y) + static_cast<float>(s > 0 ? s : 0.0);
            }
        }
    }

    const double cx = sc.center.x, cy = sc.center.y, r = sc.radius, f = sc.illuminatedFraction;
    const double th = sc.sunAngleDegrees * pi / 180;
    // The loop covers the disk's bounding box plus 3 pixels, clipped to the image. trunc rounds
    // toward zero, and max then lifts any negative start to 0.
    for (std::int64_t y = std::max<std::int64_t>(0, std::trunc(cy - r - 3)); y <= std::min<std::int64_t>(H - 1, std::trunc(cy + r + 3)); ++y) {
        double dy = static_cast<double>(y) - cy;
        double R = std::cos(0.057 * static_cast<double>(y) - 0.4);
        for (std::int64_t x = std::max<std::int64_t>(0, std::trunc(cx - r - 3)); x <= std::min<std::int64_t>(W - 1, std::trunc(cx + r + 3)); ++x) {
            double dx = static_cast<double>(x) - cx;
            // a is the antialiased coverage: 1 from half a pixel inside the rim, falling linearly
            // to 0 half a pixel outside. Example: r=40 at distance 40.2 gives a=0.3.
            double a = r - std::sqrt(dx * dx + dy * dy) + 0.5;
            if (!(a > 0)) continue;
            if (a >= 1) a = 1;
            double L = 1;
            // At 0.999 or more the whole disk counts as lit and the terminator is skipped. Below
            // that, p runs along the sun direction and q across it, and the terminator sits at p =
            // −√(r²−q²)(2f−1). Example: f=0.45 and q=0 put it at p=4, with L ramping from 0 to 1
            // across terminatorWidth around it.
            if (!(f >= 0.999)) {
                double p = std::cos(th) * dx + std::sin(th) * dy;
                double q = dy * std::cos(th) - dx * std::sin(th);
                L = clamp01((std::sqrt(std::max(r * r - q * q, 0.0)) * (2 * f - 1) + p) / sc.terminatorWidth + 0.5);
            }
            // R and the sine form a fixed separable ripple whose factor runs from 0 to 1, so X
            // stays between 1−textureAmplitude and 1 and the texture only ever dims.
            double X = 1 - (std::sin(0.043 * static_cast<double>(x) + 1.3) * 0.5 * R + 0.5) * sc.textureAmplitude;
            px(x, y) = px(x, y) + static_cast<float>(L * a * sc.peak * X * sc.transmission);
        }
    }

    for (const auto& src : sc.extraSources) {
        double sx = src.position.x, sy = src.position.y, rho = src.radius;
        for (std::int64_t y = std::max<std::int64_t>(0, std::trunc(sy - rho - 2)); y <= std::min<std::int64_t>(H - 1, std::trunc(sy + rho + 2)); ++y) {
            for (std::int64_t x = std::max<std::int64_t>(0, std::trunc(sx - rho - 2)); x <= std::min<std::int64_t>(W - 1, std::trunc(sx + rho + 2)); ++x) {
                // Each extra source uses the same half-pixel coverage ramp as the disk, over its
                // own box plus 2 pixels.
                double c = clamp01(rho - std::sqrt((x - sx) * (x - sx) + (y - sy) * (y - sy)) + 0.5);
                px(x, y) = px(x, y) + static_cast<float>(c * src.brightness);
            }
        }
    }

    for (const auto& o : sc.occluders) {
        // h is the half-length and m the box half-size. F is a bar along u with radius l/16 and
        // half-length h; G is a crossbar along v with radius l/20 and half-length 0.4l; max joins
        // the two. Example: l=45 gives a bar radius of about 2.8 and a crossbar half-length of 18.
        double l = o.length, phi = o.angleDegrees * pi / 180, h = 0.5 * l, m = h + 2, b = o.brightness;
        for (std::int64_t y = std::max<std::int64_t>(0, std::trunc(o.center.y - m)); y <= std::min<std::int64_t>(H - 1, std::trunc(o.center.y + m)); ++y) {
            for (std::int64_t x = std::max<std::int64_t>(0, std::trunc(o.center.x - m)); x <= std::min<std::int64_t>(W - 1, std::trunc(o.center.x + m)); ++x) {
                double dx = static_cast<double>(x) - o.center.x, dy = static_cast<double>(y) - o.center.y;
                double u = dy * std::sin(phi) + dx * std::cos(phi);
                double v = dy * std::cos(phi) - dx * std::sin(phi);
                double F = clamp01(0.0625 * l - std::sqrt(v * v + std::pow(std::max(std::fabs(u) - h, 0.0), 2)) + 0.5);
                double G = clamp01(l / 20 - std::sqrt(u * u + std::pow(std::max(std::fabs(v) - 0.4 * l, 0.0), 2)) + 0.5);
                double C = std::max(F, G);
                if (C > 0) {
                    // A negative brightness darkens by a factor instead of adding. At b=−0.9 and
                    // full coverage, 10% of the pixel remains; any b below −1 is limited to full
                    // black.
                    if (b < 0) {
                        px(x, y) = static_cast<float>(1 - C * std::min(-b, 1.0)) * px(x, y);
                    } else {
                        px(x, y) = px(x, y) + static_cast<float>(C * b);
                    }
                }
            }
        }
    }

    // Separable Gaussian with k=ceil(3σ). Example: σ=1.5 gives k=5 and 11 taps with weights
    // exp(−d²/2σ²). The weights are summed and normalised in float.
    if (sc.blurSigma > 0) {
        double sig = sc.blurSigma;
        std::int64_t k = static_cast<std::int64_t>(std::ceil(3 * sig));
        std::vector<float> w;
        float sum = 0;
        for (std::int64_t d = -k; d <= k; ++d) {
            w.push_back(static_cast<float>(std::exp(-static_cast<double>(d * d) / ((sig + sig) * sig))));
            sum = sum + w.back();
        }
        for (auto& v : w) v = v / sum;
        // The blur touches only a square of half-size 2k+4+r around the disk centre. The
        // horizontal pass also covers k rows above and below, so the vertical pass has input for
        // every row it reads.
        double M = static_cast<double>(2 * k + 4) + r;
        std::int64_t x0 = std::max<std::int64_t>(0, std::trunc(cx - M)), x1 = std::min<std::int64_t>(W - 1, std::trunc(cx + M));
        std::int64_t y0 = std::max<std::int64_t>(0, std::trunc(cy - M)), y1 = std::min<std::int64_t>(H - 1, std::trunc(cy + M));
        std::int64_t t0 = std::max<std::int64_t>(0, y0 - k), t1 = std::min(H - 1, y1 + k);
        std::map<std::pair<std::int64_t, std::int64_t>, float> tmp;
        for (std::int64_t y = t0; y <= t1; ++y) {
            for (std::int64_t x = x0; x <= x1; ++x) {
                float acc = 0;
                // The horizontal pass replicates the image's edge pixels, so it may read image
                // columns outside the window.
                for (std::int64_t d = -k; d <= k; ++d) acc = acc + w[static_cast<std::size_t>(d + k)] * px(std::min(std::max(x + d, std::int64_t{0}), W - 1), y);
                tmp[{x, y}] = acc;
            }
        }
        for (std::int64_t y = y0; y <= y1; ++y) {
            for (std::int64_t x = x0; x <= x1; ++x) {
                float acc = 0;
                // The vertical pass clamps to the rows of the horizontal pass (t0..t1), not to the
                // image, so every key it reads was written above.
                for (std::int64_t d = -k; d <= k; ++d) acc = acc + w[static_cast<std::size_t>(d + k)] * tmp[{x, std::min(std::max(y + d, t0), t1)}];
                px(x, y) = acc;
            }
        }
    }

    // The seeded generator fills a table of 4096 Gaussian draws. Without shot noise the table is
    // already scaled by noiseSigma; with it, the draws stay unit-sized and are scaled per pixel
    // below.
    SeededGenerator g(seed);
    std::vector<float> table;
    for (int i = 0; i < 4096; ++i) {
        double v = g.nextGaussian();
        table.push_back(sc.shotNoise ? static_cast<float>(v) : static_cast<float>(v * sc.noiseSigma));
    }
    // A xorshift32 state taken from the generator's next draw. Setting the low bit keeps it
    // non-zero, since from zero xorshift stays at zero.
    std::uint32_t z = static_cast<std::uint32_t>(g.next()) | 1u;
    float s2 = static_cast<float>(sc.noiseSigma * sc.noiseSigma);
    std::vector<std::uint32_t> out;
    for (float v : buf) {
        z ^= z << 13;
        z ^= z >> 17;
        z ^= z << 5;
        // The low 12 bits index the table's 4096 entries.
        float t = table[z & 0xfff];
        // With shot noise, the noise deviation grows with the clipped signal on top of a floor of
        // noiseSigma; without it, the table value is added as it stands. Either result is then
        // scaled by S.
        float n = sc.shotNoise ? (std::sqrt((v > 0 ? v : 0.0f) * 0.0004f + s2) * t + v) * S : (v + t) * S;
        // The value is rounded to the nearest integer, a NaN becomes 0, and the result is clamped
        // to [0, S] before conversion.
        float rr = std::round(n);
        rr = rr != rr ? 0.0f : std::min(std::max(rr, 0.0f), S);
        out.push_back(static_cast<std::uint32_t>(rr));
    }
    return out;
}

// Turns on every step within 240×180: a sky with gradient and glow, a partial phase, texture, one
// extra source, a darkening and a brightening occluder, shot noise, and blur.
LunarScene everyStep() {
    LunarScene s{{120.3, 85.7}, 40.0, 0.45, 20.0, 0.6, 0.0, 0.004, 8.0, 0.15, 0.6, {{{200.0, 30.0}, 3.0, 0.4}}};
    s.skyLevel = 0.3;
    s.skyGradient = {0.4, 0.25};
    s.skyGlow = LunarScene::Glow{{230.0, 10.0}, 0.3, 90.0};
    s.occluders = {{{110.0, 80.0}, 45.0, 24.78, -0.9}, {{150.0, 120.0}, 30.0, -120.0, 0.2}};
    s.shotNoise = true;
    s.blurSigma = 1.5;
    return s;
}

TEST(RendererReference, BitForBitOnEveryStep) {
    // Crescent takes the additive-noise path with a thin phase, a sun angle past 180°, no glow and
    // a narrower blur (k=2).
    LunarScene crescent = everyStep();
    crescent.shotNoise = false;
    crescent.noiseSigma = 0.02;
    crescent.illuminatedFraction = 0.2;
    crescent.sunAngleDegrees = 200.0;
    crescent.skyGlow.reset();
    crescent.blurSigma = 0.7;
    // Night at the edge turns the sky off and centres the disk at x=5.5, so the disk box and the
    // blur window are cut by the left image edge.
    LunarScene nightAtTheEdge = everyStep();
    nightAtTheEdge.skyLevel = 0.0;
    nightAtTheEdge.background = 0.03;
    nightAtTheEdge.illuminatedFraction = 0.8;
    nightAtTheEdge.center = {5.5, 170.2};
    nightAtTheEdge.blurSigma = 2.0;
    // Full takes the f≥0.999 branch, and a peak of 1.2 at full transmission drives samples past S
    // into the clamp.
    LunarScene full = everyStep();
    full.illuminatedFraction = 1.0;
    full.transmission = 1.0;
    full.peak = 1.2;  // clips

    struct Case {
        const char* name;
        LunarScene scene;
    };
    for (const auto& [name, scene] : {Case{"every step", everyStep()}, Case{"crescent", crescent},
                                      Case{"night at the edge", nightAtTheEdge}, Case{"full and clipping", full}}) {
        for (BitDepth depth : {BitDepth::eight, BitDepth::sixteen}) {
            const float S = depth == BitDepth::eight ? 255.0f : 65535.0f;
            auto expected = referenceRender(scene, 240, 180, S, 7936);
            PixelBuffer pixels = SyntheticDiskRenderer::render(scene, 240, 180, depth, 7936);
            ASSERT_EQ(pixels.count(), expected.size());
            std::size_t differences = 0;
            // Every differing sample is counted rather than stopping at the first, so a failure
            // shows how widespread the mismatch is.
            for (std::size_t i = 0; i < expected.size(); ++i) differences += pixels.rawSample(i) != expected[i] ? 1 : 0;
            EXPECT_EQ(differences, 0u) << name << " " << rawValue(depth);
        }
    }
}

}  // namespace
}  // namespace tessarune
