/*
 * Tests SyntheticDiskRenderer, which turns a LunarScene into pixels. drawScene() yields the
 * floating-point image. render() quantises it, with seeded noise, into an 8- or 16-bit
 * PixelBuffer. frame() wraps that buffer with capture metadata, seeded by frameSeed(sequence).
 * illuminatedCentroid() estimates the centre of the lit part. Most tests use the small 64 × 48
 * night scene from nightScene() and check pixels against hand-derived values; the rest cover blur,
 * noise statistics, degenerate inputs and a full-size image whose hashes pin every output bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Simulation/SimulationScenario.hpp"
#include "core/PixelBuffer.hpp"
#include "Simulation/SyntheticDiskRenderer.hpp"

namespace tessarune {
namespace {

namespace R = SyntheticDiskRenderer;

// Default frame size for the helpers, the same as the smallSky scenario.
constexpr std::int64_t W = 64;
constexpr std::int64_t H = 48;

// The small night scene of the value tables: centre (32, 24), radius 10, peak 0.5, background
// 0.03, no noise, no texture, fully lit.
LunarScene nightScene() { return LunarScene{{32.0, 24.0}, 10.0, 1.0, 0.0, 0.5, 0.03, 0.0, 8.0, 0.0, 1.0, {}}; }

// Renders at 8 bits and copies the samples into a vector so that images compare by value. Width
// and height may be 0 or negative for the empty-image tests.
std::vector<std::uint8_t> eight(const LunarScene& scene, std::int64_t w = W, std::int64_t h = H, std::uint64_t seed = 1) {
    PixelBuffer pixels = R::render(scene, w, h, BitDepth::eight, seed);
    EXPECT_TRUE(pixels.isEight());
    auto samples = pixels.eightBitSamples();
    return {samples.begin(), samples.end()};
}
// Same as eight(), at 16 bits.
std::vector<std::uint16_t> sixteen(const LunarScene& scene, std::int64_t w = W, std::int64_t h = H, std::uint64_t seed = 1) {
    PixelBuffer pixels = R::render(scene, w, h, BitDepth::sixteen, seed);
    EXPECT_TRUE(pixels.isSixteen());
    auto samples = pixels.sixteenBitSamples();
    return {samples.begin(), samples.end()};
}

// Row-major lookup: pixel (x, y) is at index y·w + x, so w must be the width the image was
// rendered with.
template <class T>
T at(const std::vector<T>& pixels, std::int64_t x, std::int64_t y, std::int64_t w = W) {
    return pixels[static_cast<std::size_t>(y * w + x)];
}

TEST(SyntheticDiskRenderer, NightDiskValues) {
    LunarScene scene = nightScene();
    auto p8 = eight(scene);
    auto p16 = sixteen(scene);
    ASSERT_EQ(p8.size(), static_cast<std::size_t>(W * H));
    // The centre carries background + peak = 0.53. At 8 bits 0.53 × 255 = 135.15 rounds to 135; at
    // 16 bits 0.53 × 65535 = 34733.55 rounds to 34734.
    EXPECT_EQ(at(p8, 32, 24), 135);
    EXPECT_EQ(at(p16, 32, 24), 34734);
    // Centred exactly on the limb: half coverage.
    EXPECT_EQ(at(p8, 42, 24), 71);
    EXPECT_EQ(at(p16, 42, 24), 18350);
    // Everything farther than r + 0.5 gets nothing from the disk: the night background.
    for (std::int64_t y = 0; y < H; ++y) {
        for (std::int64_t x = 0; x < W; ++x) {
            // Pixels within r + 0.5 may be partly covered, so they are skipped. The background
            // 0.03 quantises to 8 (7.65) and 1966 (1966.05).
            if (std::hypot(x - 32.0, y - 24.0) < 10.5) continue;
            ASSERT_EQ(at(p8, x, y), 8) << x << "," << y;
            ASSERT_EQ(at(p16, x, y), 1966) << x << "," << y;
        }
    }
}

TEST(SyntheticDiskRenderer, HalfMoonTerminator) {
    LunarScene scene = nightScene();
    scene.illuminatedFraction = 0.5;
    scene.sunAngleDegrees = 0.0;
    auto p8 = eight(scene);
    // Across the terminator of width 8 the coverage rises linearly. At dx = −4, −2, 0, 2, 4 it is
    // 0, 0.25, 0.5, 0.75, 1, so 0.03 + 0.5·c quantises to 8, 40, 71, 103, 135.
    const int expected[] = {8, 40, 71, 103, 135};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(at(p8, 32 - 4 + 2 * i, 24), expected[i]) << "dx " << (-4 + 2 * i);
    // Lit toward +x, dark toward −x.
    EXPECT_EQ(at(p8, 38, 24), 135);
    EXPECT_EQ(at(p8, 26, 24), 8);

    // 0.999 and above, and NaN, draw a uniformly lit disk whatever the sun angle.
    for (double f : {1.0, 0.999, std::numeric_limits<double>::quiet_NaN()}) {
        LunarScene full = nightScene();
        full.illuminatedFraction = f;
        full.sunAngleDegrees = 123.0;
        EXPECT_EQ(eight(full), eight(nightScene())) << f;
    }
}

TEST(SyntheticDiskRenderer, OccludersDarkenOrBrighten) {
    // drawScene() gives unquantised floats, so exact float equality is possible. behind is the
    // pixel under the occluder centre, 0.53.
    const std::vector<float> plain = R::drawScene(nightScene(), W, H);
    const float behind = plain[static_cast<std::size_t>(24 * W + 32)];
    struct Case {
        double brightness;
        float expected;
    };
    const Case cases[] = {
        {-0.9, static_cast<float>(1.0 - 0.9) * behind},  // about a tenth remains
        {-2.0, 0.0f},                                    // from −1 down nothing remains
        {0.5, behind + 0.5f},                            // light added
    };
    for (const auto& c : cases) {
        LunarScene scene = nightScene();
        // An occluder of length 20 at angle 0, centred on the disk centre.
        scene.occluders = {LunarScene::Occluder{{32.0, 24.0}, 20.0, 0.0, c.brightness}};
        auto image = R::drawScene(scene, W, H);
        EXPECT_EQ(image[static_cast<std::size_t>(24 * W + 32)], c.expected) << c.brightness;
        // Far from the fuselage and the wings the image is untouched.
        EXPECT_EQ(image[static_cast<std::size_t>(10 * W + 20)], plain[static_cast<std::size_t>(10 * W + 20)]);
    }
    // 0.1 × 0.53 in float is 0.053.
    EXPECT_NEAR(cases[0].expected, 0.053f, 1e-6);
}

TEST(SyntheticDiskRenderer, TransmissionSourcesAndSky) {
    LunarScene scene = nightScene();
    // Transmission 0 removes the disk but not the background or the extra point sources.
    scene.transmission = 0.0;
    scene.extraSources = {LunarScene::PointSource{{10.0, 10.0}, 2.0, 0.5}};
    auto image = R::drawScene(scene, W, H);
    EXPECT_EQ(image[static_cast<std::size_t>(24 * W + 32)], 0.03f);  // the disk is gone
    EXPECT_EQ(image[static_cast<std::size_t>(10 * W + 10)], 0.03f + 0.5f);
    EXPECT_EQ(image[static_cast<std::size_t>(10 * W + 12)], 0.03f + static_cast<float>(0.5 * 0.5));  // on its rim

    // A strong gradient: 0.25·(1 + 1.8·(x − 959.5)/1920) from about 0.025 to 0.475.
    LunarScene sky = nightScene();
    // The disk is moved far off the image so only sky and background remain.
    sky.center = {-1000.0, -1000.0};
    sky.background = 0.0;
    sky.skyLevel = 0.25;
    sky.skyGradient = {1.8, 0.0};
    auto wide = R::drawScene(sky, 1920, 2);
    // Pixel 0 gives 0.25 × (1 − 0.8995) ≈ 0.025, and pixel 1919 gives about 0.475.
    EXPECT_NEAR(wide[0], 0.25 * (1 + 1.8 * (-959.5) / 1920), 1e-7);
    EXPECT_NEAR(wide[1919], 0.25 * (1 + 1.8 * 959.5 / 1920), 1e-7);
    // A glow adds strength × level at its centre.
    sky.skyGradient = {};
    sky.skyGlow = LunarScene::Glow{{5.0, 1.0}, 0.3, 900.0};
    auto glow = R::drawScene(sky, 16, 4);
    EXPECT_EQ(glow[static_cast<std::size_t>(1 * 16 + 5)], static_cast<float>(0.25 + 0.3 * 0.25));
    // A sky that the gradient drives below 0 adds nothing there.
    sky.skyGlow.reset();
    sky.skyGradient = {-10.0, 0.0};
    auto negative = R::drawScene(sky, 16, 1);
    EXPECT_EQ(negative[15], 0.0f);
}

TEST(SyntheticDiskRenderer, SeedsAndEmptyImages) {
    LunarScene noisy = nightScene();
    noisy.noiseSigma = 0.02;
    // The same seed gives the same noise, and a different seed must change at least one pixel.
    EXPECT_EQ(eight(noisy, W, H, 5), eight(noisy, W, H, 5));
    EXPECT_NE(eight(noisy, W, H, 5), eight(noisy, W, H, 6));
    // Without noise the seed does not matter.
    EXPECT_EQ(sixteen(nightScene(), W, H, 1), sixteen(nightScene(), W, H, 0xFFFFFFFFFFFFFFFFULL));
    // Zero or negative dimensions give an empty buffer rather than an error.
    EXPECT_TRUE(eight(nightScene(), 0, H).empty());
    EXPECT_TRUE(sixteen(nightScene(), W, 0).empty());
    EXPECT_TRUE(eight(nightScene(), -5, H).empty());
}

TEST(SyntheticDiskRenderer, ClippingAndRounding) {
    LunarScene scene = nightScene();
    // With the disk off the image, every pixel equals the background.
    scene.center = {-100.0, -100.0};
    // A value above 1 clips to full scale and one below 0 clips to 0. Exactly half a step
    // (0.5/255) rounds up to 1, and NaN becomes 0. p[5] is pixel (1, 1).
    for (auto [background, expected8] : {std::pair{2.0, 255}, std::pair{-1.0, 0}, std::pair{0.5 / 255.0, 1},
                                         std::pair{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        scene.background = background;
        auto p = eight(scene, 4, 4);
        EXPECT_EQ(p[5], expected8) << background;
    }
    scene.background = 2.0;
    EXPECT_EQ(sixteen(scene, 4, 4)[0], 65535);
}

// Quantisation rounds halves away from zero and then clips, exactly as std::round followed by
// the clamp would, also for values a hair beside a half. Point sources of radius 0 put an
// arbitrary value (half their brightness) into single pixels of a black image.
TEST(SyntheticDiskRenderer, QuantisationMatchesStdRound) {
    for (float fullScale : {255.0f, 65535.0f}) {
        std::vector<float> values = {0.0f, -0.0f, 0.49999997f / fullScale, -0.7f, 2.0f, 1.0f, 1e30f, -1e30f,
                                     std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
        for (int k : {0, 1, 2, 7, 100, 127, 254, 255, 256, 1000, 32767, 65534, 65535}) {
            // half is the float nearest the boundary between levels k and k + 1. The loops start 4
            // floats below it and record 9 consecutive floats, so the half and both sides of it
            // are tested.
            float half = (static_cast<float>(k) + 0.5f) / fullScale;
            float v = half;
            for (int i = 0; i < 4; ++i) v = std::nextafter(v, 0.0f);
            for (int i = 0; i < 9; ++i) {
                values.push_back(v);
                v = std::nextafter(v, 2.0f);
            }
        }
        // Each value gets its own 4-pixel cell, with its source at x = 4i + 1 on row 2, so sources
        // never overlap.
        const std::int64_t width = static_cast<std::int64_t>(values.size()) * 4;
        LunarScene scene = nightScene();
        scene.center = {-100.0, -100.0};
        scene.background = 0.0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            scene.extraSources.push_back({{4.0 * static_cast<double>(i) + 1.0, 2.0}, 0.0, 2.0 * static_cast<double>(values[i])});
        }
        std::vector<float> image = R::drawScene(scene, width, 5);
        // Any seed gives the same result here because the scene has no noise.
        PixelBuffer pixels = R::render(scene, width, 5, fullScale == 255.0f ? BitDepth::eight : BitDepth::sixteen, 3);
        for (std::size_t i = 0; i < image.size(); ++i) {
            float rounded = std::round(image[i] * fullScale);
            // The reference is std::round (halves away from zero), then NaN to 0, then a clamp to
            // [0, full scale]. Every pixel of the 5-row image is compared, black ones included.
            float expected = std::isnan(rounded) ? 0.0f : std::min(std::max(rounded, 0.0f), fullScale);
            ASSERT_EQ(pixels.rawSample(i), static_cast<std::uint32_t>(expected)) << "value " << image[i] << " scale " << fullScale;
        }
    }
}

// Population standard deviation, dividing by n, in two passes: the mean first, then the squared
// deviations.
double standardDeviation(const std::vector<std::uint16_t>& samples) {
    double mean = 0;
    for (auto s : samples) mean += s;
    mean /= static_cast<double>(samples.size());
    double sum = 0;
    for (auto s : samples) sum += (s - mean) * (s - mean);
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(SyntheticDiskRenderer, NoiseModels) {
    LunarScene flat = nightScene();
    flat.center = {-100.0, -100.0};
    flat.background = 0.5;
    flat.noiseSigma = 0.01;
    // With Gaussian noise only, σ is 0.01 of full scale: 0.01 × 65535 ≈ 655, checked to within 3
    // %.
    EXPECT_NEAR(standardDeviation(sixteen(flat, 200, 200, 3)), 655.0, 655.0 * 0.03);
    flat.shotNoise = true;  // sqrt(0.5 · 0.0004 + 0.0001) of full scale
    // 0.5 × 0.0004 + 0.0001 = 0.0003, whose square root 0.01732 × 65535 ≈ 1135.
    EXPECT_NEAR(standardDeviation(sixteen(flat, 200, 200, 3)), 1135.0, 1135.0 * 0.03);
    // On black, shot noise has just the signal-independent part.
    flat.background = 0.0;
    flat.noiseSigma = 0.0;
    // With noiseSigma and background both 0 there is no noise at all, so every sample is exactly
    // 0.
    auto black = sixteen(flat, 50, 50, 3);
    for (auto s : black) ASSERT_EQ(s, 0);
}

TEST(SyntheticDiskRenderer, BlurStaysInsideItsWindow) {
    LunarScene sharp = nightScene();
    sharp.center = {100.0, 100.0};
    LunarScene blurred = sharp;
    blurred.blurSigma = 1.0;  // kernel radius 3, window radius + 2·3 + 4 = r + 10
    auto a = R::drawScene(sharp, 240, 200);
    auto b = R::drawScene(blurred, 240, 200);
    int changedInside = 0;
    for (std::int64_t y = 0; y < 200; ++y) {
        for (std::int64_t x = 0; x < 240; ++x) {
            std::size_t i = static_cast<std::size_t>(y * 240 + x);
            // The window is a square of half-width r + 10 = 20 around (100, 100). Every pixel
            // outside it must be bit-identical to the sharp image.
            bool inside = std::abs(x - 100) <= 20 && std::abs(y - 100) <= 20;
            if (!inside) {
                ASSERT_EQ(a[i], b[i]) << x << "," << y;
            } else if (a[i] != b[i]) {
                ++changedInside;
            }
        }
    }
    // More than 50 pixels near the limb must change, which shows the blur ran.
    EXPECT_GT(changedInside, 50);
    // The limb is softened, the interior and the far sky keep their level.
    EXPECT_NEAR(b[100 * 240 + 100], 0.53f, 1e-6);
    EXPECT_LT(b[100 * 240 + 109], a[100 * 240 + 109]);
    EXPECT_GT(b[100 * 240 + 111], a[100 * 240 + 111]);
}

TEST(SyntheticDiskRenderer, BlurWeightsFollowTheKernel) {
    // A single bright pixel spreads into the separable kernel w(d)·w(e).
    LunarScene scene = nightScene();
    scene.background = 0.0;
    scene.radius = 0.0;  // a = 0.5 at the centre pixel only
    scene.peak = 1.0;
    scene.center = {20.0, 20.0};
    scene.blurSigma = 1.0;
    auto image = R::drawScene(scene, 41, 41);
    std::vector<float> w(7);
    float sum = 0.0f;
    // Reference kernel: exp(−d²/2) for σ = 1, truncated at ±3 and normalised to sum 1.
    for (int d = -3; d <= 3; ++d) {
        w[d + 3] = static_cast<float>(std::exp(-(d * d) / 2.0));
        sum = sum + w[d + 3];
    }
    for (auto& v : w) v = v / sum;
    // Pixel (20, 20) gets w(0)·0.5·w(0). Pixel (21, 22) is one step off in x and two in y, hence
    // w[4] and w[5]. Pixel (20, 24) is 4 away, beyond the kernel radius, so it is exactly 0.
    EXPECT_FLOAT_EQ(image[20 * 41 + 20], w[3] * 0.5f * w[3]);
    EXPECT_FLOAT_EQ(image[22 * 41 + 21], w[4] * 0.5f * w[5]);
    EXPECT_EQ(image[24 * 41 + 20], 0.0f);
}

TEST(SyntheticDiskRenderer, IlluminatedCentroid) {
    LunarScene full = nightScene();
    full.radius = 100.0;
    // A fully lit disk has its centroid at its centre, within half a pixel.
    ImagePoint c = R::illuminatedCentroid(full, 400);
    EXPECT_NEAR(c.x, 32.0, 0.5);
    EXPECT_NEAR(c.y, 24.0, 0.5);

    LunarScene half = full;
    half.illuminatedFraction = 0.5;
    half.sunAngleDegrees = 0.0;
    ImagePoint h = R::illuminatedCentroid(half, 400);
    // A half disk lit toward +x has its centroid 4r / (3π) ≈ 42.4 px from the centre along x.
    EXPECT_NEAR(h.x - 32.0, 4.0 * 100.0 / (3.0 * pi), 0.5);
    EXPECT_NEAR(h.y, 24.0, 0.5);

    // Toward +y for a sun angle of 90°.
    half.sunAngleDegrees = 90.0;
    // A sun angle of 90° turns the lit half toward +y: 24 + 42.4 ≈ 66, which is above 60.
    EXPECT_GT(R::illuminatedCentroid(half, 200).y, 60.0);

    // A negative, zero, NaN or infinite radius returns the centre unchanged, as does a count of 0
    // or below.
    for (double radius : {-1.0, 0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        half.radius = radius;
        EXPECT_EQ(R::illuminatedCentroid(half, 10), half.center) << radius;
    }
    half.radius = 10.0;
    EXPECT_EQ(R::illuminatedCentroid(half, 0), half.center);
    EXPECT_EQ(R::illuminatedCentroid(half, -3), half.center);
}

// Scenes that a caller should never pass still never make the renderer fail or touch memory
// outside its buffers (the sanitizer build checks the latter).
TEST(SyntheticDiskRenderer, HostileScenesStayInBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<LunarScene> scenes;
    // Five centres times seven radii give 35 scenes. Each has blur, a point source and two
    // occluders built from the same extreme values, one of them with a NaN angle.
    for (ImagePoint centre : {ImagePoint{nan, 5.0}, ImagePoint{inf, -inf}, ImagePoint{1e300, 1e300}, ImagePoint{-1e19, 3.0},
                              ImagePoint{63.9, 47.9}}) {
        for (double radius : {nan, inf, -inf, 1e300, -5.0, 0.0, 30.0}) {
            LunarScene s = nightScene();
            s.center = centre;
            s.radius = radius;
            s.blurSigma = 1.0;
            s.extraSources = {{centre, radius, 0.5}};
            s.occluders = {{centre, radius, 30.0, -0.5}, {centre, 40.0, nan, 0.5}};
            scenes.push_back(s);
        }
    }
    // A huge and then an infinite blur sigma.
    LunarScene hugeBlur = nightScene();
    hugeBlur.blurSigma = 1e300;
    scenes.push_back(hugeBlur);
    hugeBlur.blurSigma = inf;
    scenes.push_back(hugeBlur);
    // NaN peak, gradient, glow, noise and blur on a scene with a sky, tried once without and once
    // with shot noise.
    LunarScene nanEverything = nightScene();
    nanEverything.peak = nan;
    nanEverything.skyLevel = 0.5;
    nanEverything.skyGradient = {nan, inf};
    nanEverything.skyGlow = LunarScene::Glow{{nan, nan}, nan, 0.0};
    nanEverything.noiseSigma = nan;
    nanEverything.blurSigma = nan;
    scenes.push_back(nanEverything);
    nanEverything.shotNoise = true;
    scenes.push_back(nanEverything);

    // Only sizes are checked; the test passes as long as no call throws or crashes.
    for (const auto& scene : scenes) {
        auto p8 = eight(scene, 64, 48, 9);
        ASSERT_EQ(p8.size(), 64u * 48u);
        auto p16 = sixteen(scene, 3, 2, 9);
        ASSERT_EQ(p16.size(), 6u);
        (void)R::illuminatedCentroid(scene, 16);
    }
}

TEST(SyntheticDiskRenderer, FrameSeedsAndFields) {
    LunarScene scene = nightScene();
    scene.noiseSigma = 0.05;
    Timestamp start{MonotonicTime{12.5}, Date{1.7e9}};
    // The seed is sequence × 7919 + 17 with unsigned wrap-around: 0 → 17, 1 → 7936, and the
    // largest sequence wraps.
    for (auto [sequence, seed] : {std::pair<std::uint64_t, std::uint64_t>{0, 17}, {1, 7936},
                                  {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL * 7919u + 17u}}) {
        FrameResult frame = R::frame(scene, W, H, BitDepth::sixteen, sequence, start, Duration::milliseconds(5), 7,
                                     FrameOrigin::simulated("Test"));
        ASSERT_TRUE(frame);
        // frame() must carry exactly the pixels render() gives with that seed and pass the other
        // arguments through unchanged, with binning 1 and no region of interest.
        EXPECT_EQ(frame.value().pixels(), R::render(scene, W, H, BitDepth::sixteen, seed)) << sequence;
        EXPECT_EQ(frame.value().sequence(), sequence);
        EXPECT_EQ(frame.value().exposureStart(), start);
        EXPECT_EQ(frame.value().exposureDuration(), Duration::milliseconds(5));
        EXPECT_EQ(frame.value().gain(), 7);
        EXPECT_EQ(frame.value().width(), W);
        EXPECT_EQ(frame.value().height(), H);
        EXPECT_EQ(frame.value().origin(), FrameOrigin::simulated("Test"));
        EXPECT_EQ(frame.value().binning(), 1);
        EXPECT_FALSE(frame.value().roi());
    }
    EXPECT_EQ(R::frameSeed(0), 17u);
    EXPECT_EQ(R::frameSeed(1), 7936u);

    // A zero exposure and a zero width each come back from frame() as an error value, not an
    // exception.
    auto zeroExposure = R::frame(scene, W, H, BitDepth::eight, 1, start, Duration::zero(), 0, FrameOrigin::simulated("x"));
    ASSERT_FALSE(zeroExposure);
    EXPECT_EQ(zeroExposure.error(), FrameValidationError::nonPositiveExposure());
    auto noWidth = R::frame(scene, 0, H, BitDepth::eight, 1, start, Duration::milliseconds(5), 0, FrameOrigin::simulated("x"));
    ASSERT_FALSE(noWidth);
    EXPECT_EQ(noWidth.error(), FrameValidationError::invalidDimensions());
}

TEST(SyntheticDiskRenderer, EmptyBufferKeepsTheDepth) {
    // An empty buffer still reports the requested bit depth.
    EXPECT_TRUE(R::render(nightScene(), 0, 0, BitDepth::sixteen, 1).isSixteen());
    EXPECT_EQ(R::render(nightScene(), 0, 0, BitDepth::sixteen, 1).count(), 0u);
    EXPECT_TRUE(R::render(nightScene(), 5, 0, BitDepth::eight, 1).isEight());
}

// Hashes the low two bytes of every sample, low byte first, with FNV-1a. 8-bit samples contribute
// a zero high byte, so one function serves both depths.
std::uint64_t fnv1a(const PixelBuffer& pixels) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < pixels.count(); ++i) {
        std::uint32_t v = pixels.rawSample(i);
        for (int byte = 0; byte < 2; ++byte) {
            hash ^= (v >> (8 * byte)) & 0xffu;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

// A full-size scene that exercises every step: gradient and glow, a partial phase with texture
// and clouds, a point source, two aircraft, a blur and shot noise. Its hash pins every bit, so a
// silent change of the arithmetic (order, precision, rounding) shows up here.
TEST(SyntheticDiskRenderer, PinnedFullSizeHashes) {
    // Index 18 is the aircraft scenario, as NamesAndSummariesInOrder checks. A gradient, a glow
    // and a cloud window covering 11.5 s with transmission 0.6 are added.
    SimulationScenario scenario = SimulationScenario::builtIn()[18];  // "Daytime aircraft crossing"
    scenario.skyGradient = {0.4, 0.25};
    scenario.skyGlow = LunarScene::Glow{{1900.0, 40.0}, 0.3, 900.0};
    scenario.clouds = {{11.0, 12.0, 0.6}};
    // The Moon centre is off the integer grid and the brightness scale is 1.3, so fractional
    // positions and scaling both enter the hash.
    LunarScene scene = scenario.scene(11.5, {963.25, 541.75}, 1.3);
    scene.extraSources = {{{1200.0, 300.0}, 3.0, 0.4}};
    scene.occluders.push_back({{1000.0, 700.0}, 60.0, -120.0, 0.2});
    scene.blurSigma = 1.5;
    // One occluder comes from the scenario's crossing at 11.5 s, plus the one added above.
    ASSERT_EQ(scene.occluders.size(), 2u);

    const std::uint64_t hash8 = fnv1a(R::render(scene, 1920, 1080, BitDepth::eight, R::frameSeed(23)));
    const std::uint64_t hash16 = fnv1a(R::render(scene, 1920, 1080, BitDepth::sixteen, R::frameSeed(23)));
    // Any intended change to the rendering arithmetic must update these constants; the streamed
    // value shows the new one.
    EXPECT_EQ(hash8, 13374043280645860156ULL) << hash8;
    EXPECT_EQ(hash16, 3834008476438138145ULL) << hash16;
}

}  // namespace
}  // namespace tessarune
