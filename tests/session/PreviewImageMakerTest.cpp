/*
 * Tests `PreviewImageMaker`, which shrinks a frame to at most 960 preview columns and turns it
 * into 8-bit bytes. It samples the top-left pixel of each step × step block. Black is set at the
 * bin where the cumulative 256-bin histogram first reaches 1 % of the preview pixels, and white
 * just above the highest occupied bin. The fixed cases check worked bytes, the choice of step and
 * the sampling positions. `directPreview` recomputes the definition independently, and random
 * frames must match it byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/SeededGenerator.hpp"
#include "session/PreviewImageMaker.hpp"

namespace tessarune::testing {
namespace {

// The step is the smallest whole number that brings the width to 960 or below, for example 961 →
// 2, 1921 → 3 and 2881 → 4.
constexpr std::int64_t maxWidth = 960;

// Copies the samples into an 8- or 16-bit buffer according to `depth`. It dereferences
// `Frame::make`'s result, so callers must supply width × height samples. The sequence number 17 is
// what `frameSequence` is checked against.
Frame frameOf(std::int64_t width, std::int64_t height, BitDepth depth, const std::vector<std::uint32_t>& samples,
              std::uint64_t sequence = 17) {
    PixelBuffer pixels;
    if (depth == BitDepth::eight) pixels = PixelBuffer::eight({samples.begin(), samples.end()});
    else pixels = PixelBuffer::sixteen({samples.begin(), samples.end()});
    return *Frame::make(sequence, Timestamp{}, Duration::milliseconds(10), 0, width, height, std::move(pixels),
                        FrameOrigin::simulated("test"), 1, std::nullopt);
}

// A frame of one value with a few samples (linear index, value) set apart.
Frame uniformFrame(std::int64_t width, std::int64_t height, BitDepth depth, std::uint32_t value,
                   const std::vector<std::pair<std::size_t, std::uint32_t>>& others = {}) {
    // Every index in `others` must be below width × height, since it indexes this vector directly.
    std::vector<std::uint32_t> samples(static_cast<std::size_t>(width * height), value);
    for (auto [index, v] : others) samples[index] = v;
    return frameOf(width, height, depth, samples);
}

// Produces indices 0 … count−1, all set to `value`. The tests use this to put a known number of
// dark samples before the threshold.
std::vector<std::pair<std::size_t, std::uint32_t>> firstSamples(std::size_t count, std::uint32_t value) {
    std::vector<std::pair<std::size_t, std::uint32_t>> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(i, value);
    return out;
}

// The preview byte at a frame sample of step 1 (the preview pixel at the same linear index).
std::uint8_t previewByteAt(const PreviewImage& p, std::size_t index) { return p.pixels.eightBitSamples()[index]; }

TEST(PreviewImageMaker, StretchesFromTheOnePercentPointToTheHighestBin) {
    struct Case {
        std::string name;
        Frame frame;
        // (linear index, expected byte) for a step-1 frame
        std::vector<std::pair<std::size_t, std::uint8_t>> expected;
    };
    // Bytes truncate toward zero. In "one bright sample", 200 maps to (200−10)/(201−10)·255 =
    // 253.66, which is stored as 253. In the 16-bit bright case, 60000 maps to about 254.4, which
    // is stored as 254.
    const std::vector<Case> cases{
        // 9600 pixels, threshold 96: low bin 10, high bin 200, white 201/255.
        {"one bright sample", uniformFrame(960, 10, BitDepth::eight, 10, {{5000, 200}}), {{0, 0}, {5000, 253}}},
        // One level only: no stretch, 1000/65535·255 = 3.89.
        {"uniform 16-bit", uniformFrame(960, 10, BitDepth::sixteen, 1000), {{0, 3}, {9599, 3}}},
        {"uniform 8-bit keeps its values", uniformFrame(960, 10, BitDepth::eight, 77), {{0, 77}, {9599, 77}}},
        // Bins 3 and 233.
        {"16-bit with one bright sample", uniformFrame(960, 10, BitDepth::sixteen, 1000, {{42, 60000}}),
         {{0, 0}, {42, 254}}},
        // 95 zeros stay under the 1 % point: low bin 128 = high bin, no stretch.
        {"95 zeros", uniformFrame(960, 10, BitDepth::eight, 128, firstSamples(95, 0)), {{0, 0}, {95, 128}}},
        // 96 zeros reach it: black 0, white 129/255.
        {"96 zeros", uniformFrame(960, 10, BitDepth::eight, 128, firstSamples(96, 0)), {{0, 0}, {96, 253}}},
        // Samples under the 1 % point fall below black and become 0; low bin 100, high bin 200.
        {"below black", uniformFrame(960, 10, BitDepth::eight, 100, [] {
             auto o = firstSamples(50, 0);
             o.emplace_back(9000, 200);
             return o;
         }()),
         {{0, 0}, {50, 0}, {9000, 252}}},  // 0 below black, 100 at black, 200 near white
        // 81 preview pixels: threshold 0, so the low bin is 0 and a uniform 100 is stretched to
        // (100/255)/(101/255)·255.
        {"under 100 pixels", uniformFrame(9, 9, BitDepth::eight, 100), {{0, 252}, {80, 252}}},
        {"under 100 pixels at zero", uniformFrame(9, 9, BitDepth::eight, 0), {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PreviewImage p = PreviewImageMaker::make(c.frame, maxWidth);
        // Frames of width 960 or less keep step 1, so each expected index addresses the frame and
        // the preview alike.
        ASSERT_EQ(p.scale, 1.0);
        ASSERT_EQ(p.width, c.frame.width());
        ASSERT_EQ(p.height, c.frame.height());
        ASSERT_TRUE(p.pixels.isEight());
        ASSERT_EQ(p.pixels.count(), static_cast<std::size_t>(p.width * p.height));
        for (auto [index, byte] : c.expected) EXPECT_EQ(previewByteAt(p, index), byte) << "sample " << index;
    }
}

TEST(PreviewImageMaker, StepFromTheFrameWidth) {
    struct Case {
        std::int64_t width, step, previewWidth;
    };
    // The preview width is the frame width divided by the step, truncated: 1281/2 = 640 and 2881/4
    // = 720. The height is truncated the same way: 25/3 = 8.
    for (const Case c : {Case{960, 1, 960}, Case{961, 2, 480}, Case{1281, 2, 640}, Case{1920, 2, 960},
                         Case{1921, 3, 640}, Case{2880, 3, 960}, Case{2881, 4, 720}, Case{1, 1, 1}}) {
        SCOPED_TRACE(c.width);
        const PreviewImage p = PreviewImageMaker::make(uniformFrame(c.width, 25, BitDepth::eight, 9), maxWidth);
        EXPECT_EQ(p.scale, static_cast<double>(c.step));
        EXPECT_EQ(p.width, c.previewWidth);
        EXPECT_EQ(p.height, 25 / c.step);
        EXPECT_EQ(p.pixels.count(), static_cast<std::size_t>(p.width * p.height));
        EXPECT_EQ(p.frameSequence, 17u);
    }
}

TEST(PreviewImageMaker, FrameLowerThanOneStepHasNoPixels) {
    // A width of 2000 gives step 3 and 666 columns, but 1/3 truncates to 0 rows. The result is an
    // empty 8-bit buffer rather than an error.
    const PreviewImage p = PreviewImageMaker::make(uniformFrame(2000, 1, BitDepth::sixteen, 500), maxWidth);
    EXPECT_EQ(p.scale, 3.0);
    EXPECT_EQ(p.width, 666);
    EXPECT_EQ(p.height, 0);
    EXPECT_TRUE(p.pixels.isEight());
    EXPECT_EQ(p.pixels.count(), 0u);
}

TEST(PreviewImageMaker, SamplesTheTopLeftOfEachBlockOnly) {
    // 1281 × 4, step 2: preview pixel (j, i) is frame sample (2j, 2i). Every other sample, and the
    // last two columns, are 255 and must never show.
    const std::int64_t w = 1281, h = 4;
    // Odd rows and odd columns, along with columns 1279 and 1280, stay at 255. If any of them were
    // sampled, the high bin would become 255 and every expected byte would change.
    std::vector<std::uint32_t> samples(static_cast<std::size_t>(w * h), 255);
    for (std::int64_t y = 0; y < h; y += 2)
        for (std::int64_t x = 0; x + 2 < w; x += 2) samples[static_cast<std::size_t>(y * w + x)] = x % 7 == 0 ? 20 : 10;
    const PreviewImage p = PreviewImageMaker::make(frameOf(w, h, BitDepth::eight, samples), maxWidth);
    ASSERT_EQ(p.width, 640);
    ASSERT_EQ(p.height, 2);
    const auto px = p.pixels.eightBitSamples();
    // 1280 pixels, threshold 12: low bin 10, high bin 20, so 10 → 0 and 20 → 10/11·255.
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t j = 0; j < 640; ++j)
            ASSERT_EQ(px[static_cast<std::size_t>(i * 640 + j)], (2 * j) % 7 == 0 ? 231 : 0) << j << "," << i;
}

// The per-pixel definition, evaluated directly, against which the maker's output must match byte
// for byte on varied frames.
std::vector<std::uint8_t> directPreview(const Frame& frame, std::int64_t step) {
    // Truncating division drops partial blocks, and each preview pixel reads the frame sample at
    // (j·step, i·step).
    const std::int64_t w = frame.width() / step, h = frame.height() / step;
    const double full = maxValue(frame.bitDepth());
    std::vector<double> levels;
    std::vector<std::uint64_t> histogram(256);
    for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j) {
            const auto index = static_cast<std::size_t>(i * step * frame.width() + j * step);
            const double level = frame.pixels().rawSample(index) / full;
            levels.push_back(level);
            // `min` keeps the bin within 255, so a full-scale sample falls in the top bin.
            ++histogram[std::min(static_cast<int>(level * 255.0), 255)];
        }
    // With fewer than 100 levels the threshold is 0. The first pass then stops at bin 0 even when
    // it is empty, so black stays at 0.
    const std::uint64_t threshold = levels.size() / 100;
    int low = 0, high = 0;
    std::uint64_t running = 0;
    // Scans downward for the highest occupied bin, which sets white.
    for (int b = 255; b >= 0; --b)
        if (histogram[b] > 0) {
            high = b;
            break;
        }
    for (int b = 0; b < 256; ++b)
        if ((running += histogram[b]) >= threshold) {
            low = b;
            break;
        }
    // When low ≥ high there is no stretch: black 0 and white 1 map a level straight to level·255.
    double black = 0, white = 1;
    if (low < high) {
        black = low / 255.0;
        // White sits one bin above `high`, so samples in the top bin land just under 255 instead
        // of saturating.
        white = std::max((high + 1) / 255.0, black + 0.001);
    }
    std::vector<std::uint8_t> out;
    for (double level : levels) {
        double v = (level - black) / (white - black) * 255.0;
        // The negated test also turns NaN into 0, not only values below black.
        if (!(v >= 0)) v = 0;
        if (v > 255) v = 255;
        // The cast truncates, which matches the truncated bytes expected in the fixed cases.
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

TEST(PreviewImageMaker, MatchesTheDirectEvaluationOnVariedFrames) {
    struct Case {
        std::string name;
        std::int64_t width, height;
        BitDepth depth;
        std::uint32_t lowest, spread;  // samples uniform in lowest … lowest + spread − 1
    };
    // The widths 960, 1000/1280, 1921, 2881 and 4000 give steps 1, 2, 3, 4 and 5. The narrow
    // spreads force strong stretches.
    for (const Case& c : {Case{"16-bit full range", 1000, 60, BitDepth::sixteen, 0, 65536},
                          Case{"16-bit narrow, strong stretch", 1921, 40, BitDepth::sixteen, 900, 400},
                          Case{"16-bit very narrow", 4000, 30, BitDepth::sixteen, 30000, 40},
                          Case{"16-bit top of range", 2881, 20, BitDepth::sixteen, 65000, 536},
                          Case{"8-bit full range", 960, 50, BitDepth::eight, 0, 256},
                          Case{"8-bit narrow", 1280, 40, BitDepth::eight, 40, 9}}) {
        SCOPED_TRACE(c.name);
        // A fixed seed makes every run draw the same samples, so a mismatch can be reproduced.
        SeededGenerator random(99);
        std::vector<std::uint32_t> samples(static_cast<std::size_t>(c.width * c.height));
        for (auto& s : samples) s = c.lowest + static_cast<std::uint32_t>(random.next() % c.spread);
        const Frame frame = frameOf(c.width, c.height, c.depth, samples);
        const PreviewImage p = PreviewImageMaker::make(frame, maxWidth);
        // The maker's own scale is reused as the step, so this test checks sampling and stretch
        // only. The step rule is checked in `StepFromTheFrameWidth`.
        const auto expected = directPreview(frame, static_cast<std::int64_t>(p.scale));
        const auto actual = p.pixels.eightBitSamples();
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_TRUE(std::equal(actual.begin(), actual.end(), expected.begin()));
    }
}

}  // namespace
}  // namespace tessarune::testing
