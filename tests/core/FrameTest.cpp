/*
 * Tests Frame::make's validation and what a valid Frame reports, plus the value types around it:
 * PixelBuffer equality and sharing, BitDepth raw names and maxima, FrameOrigin kinds,
 * BayerLuminance block averaging, CameraLimits messages and field-wise equality of camera values.
 * Frame::make returns a FrameResult that holds either a Frame or a FrameValidationError. The table
 * tests pin which error wins when several checks fail at once. Most frames are built through
 * makeFrame, which fixes every argument except exposure, size and pixels, so a failure can only
 * come from those three. Death tests show that reading a sample past the buffer, or reading the
 * wrong side of a result, ends the process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/BayerLuminance.hpp"
#include "core/CameraDescriptor.hpp"
#include "core/CameraLimits.hpp"
#include "core/CameraSettings.hpp"
#include "core/Frame.hpp"

using namespace tessarune;

namespace {

// Fixed exposure start shared by every frame in this file, so checks on exposureStart compare
// against one known value.
const Timestamp t0{MonotonicTime{12.5}, Date{1.7e9}};

// Sequence 7, gain 120, binning 2 and no ROI are held constant, so each validation case varies
// only the inputs that Frame::make checks.
FrameResult makeFrame(Duration exposure, std::int64_t width, std::int64_t height, PixelBuffer pixels) {
    return Frame::make(7, t0, exposure, 120, width, height, std::move(pixels), FrameOrigin::simulated("Constant drift"),
                       2, std::nullopt);
}

// Every sample is 1 because the validation cases depend only on how many samples there are, not on
// their values.
PixelBuffer eightOf(std::size_t n) { return PixelBuffer::eight(std::vector<std::uint8_t>(n, 1)); }

}  // namespace

// Each case either fails more than one check or sits on a boundary, and the expected error fixes
// the order of the checks: a positive exposure first, then positive width and height whose product
// fits, then a sample count equal to width times height.
TEST(Frame, ValidationOrderFirstFailingCheckDecides) {
    const auto ms = Duration::milliseconds(10);
    struct Case {
        const char* name;
        Duration exposure;
        std::int64_t width, height;
        std::size_t samples;
        FrameValidationError expected;
    };
    // 2^32: big×big overflows 64 bits and is rejected as invalidDimensions, while big×2 fits and
    // goes on to the count check, which reports 2^33 expected against 1 given.
    const std::int64_t big = std::int64_t(1) << 32;
    const Case cases[] = {
        {"zero exposure beats a bad size", Duration::zero(), 0, 0, 0, FrameValidationError::nonPositiveExposure()},
        {"negative exposure", -ms, 4, 3, 12, FrameValidationError::nonPositiveExposure()},
        {"one attosecond below zero", Duration::attoseconds(-1), 1, 1, 1, FrameValidationError::nonPositiveExposure()},
        {"zero width with empty buffer", ms, 0, 3, 0, FrameValidationError::invalidDimensions()},
        {"zero height", ms, 3, 0, 0, FrameValidationError::invalidDimensions()},
        {"negative width", ms, -4, -3, 12, FrameValidationError::invalidDimensions()},
        {"size beyond the integer range", ms, big, big, 1, FrameValidationError::invalidDimensions()},
        {"largest size", ms, std::numeric_limits<std::int64_t>::max(), 2, 1, FrameValidationError::invalidDimensions()},
        {"one sample short", ms, 4, 3, 11, FrameValidationError::pixelCountMismatch(12, 11)},
        {"one sample over", ms, 4, 3, 13, FrameValidationError::pixelCountMismatch(12, 13)},
        {"large valid product", ms, big, 2, 1, FrameValidationError::pixelCountMismatch(std::uint64_t(big) * 2, 1)},
    };
    // All cases share one loop, so SCOPED_TRACE tags any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeFrame(c.exposure, c.width, c.height, eightOf(c.samples));
        ASSERT_FALSE(r.hasValue());
        EXPECT_EQ(r.error(), c.expected);
    }
}

// A valid frame must return each argument unchanged, including a negative gain and a
// one-attosecond exposure. It derives fullRect from its own width and height at origin zero,
// whatever the ROI.
TEST(Frame, ValidFrameKeepsEveryFieldAndSharesTheSamples) {
    // The samples are held through a shared pointer so that the test can later compare data
    // addresses with the frame's.
    auto samples = std::make_shared<const std::vector<std::uint16_t>>(std::vector<std::uint16_t>{0, 32768, 65535, 1});
    auto r = Frame::make(42, t0, Duration::attoseconds(1), -3, 2, 2, PixelBuffer::adoptSixteen(samples),
                         FrameOrigin::hardware("ASI 120MM"), 4, ImageRect{10, 20, 2, 2});
    ASSERT_TRUE(r);
    const Frame& f = *r;
    EXPECT_EQ(f.sequence(), 42u);
    EXPECT_EQ(f.exposureStart(), t0);
    EXPECT_EQ(f.exposureDuration(), Duration::attoseconds(1));
    EXPECT_EQ(f.gain(), -3);
    EXPECT_EQ(f.width(), 2);
    EXPECT_EQ(f.height(), 2);
    EXPECT_EQ(f.binning(), 4);
    EXPECT_EQ(f.roi(), (ImageRect{10, 20, 2, 2}));
    EXPECT_EQ(f.origin(), FrameOrigin::hardware("ASI 120MM"));
    EXPECT_EQ(f.bitDepth(), BitDepth::sixteen);
    EXPECT_EQ(f.fullRect(), (ImageRect{0, 0, 2, 2}));
    // No copy: the frame and its copies point at the caller's array.
    Frame copy = f;
    // Comparing data pointers, not contents, is what shows that the copy shares the caller's
    // array.
    EXPECT_EQ(copy.pixels().sixteenBitSamples().data(), samples->data());
    // Sixteen-bit samples are divided by 65535, so 0 gives 0.0, 32768 gives just over one half and
    // 65535 gives exactly 1.0.
    EXPECT_EQ(f.sample(0), 0.0);
    EXPECT_EQ(f.sample(1), 32768.0 / 65535.0);
    EXPECT_EQ(f.sample(2), 1.0);
}

// A 1×1 frame passes every check. With eight bits, 255 normalises to 1.0, and makeFrame's missing
// ROI comes back as nullopt.
TEST(Frame, OnePixelFrameIsValidAndEightBitSamplesAreNormalised) {
    auto r = makeFrame(Duration::milliseconds(1), 1, 1, PixelBuffer::eight({255}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bitDepth(), BitDepth::eight);
    EXPECT_EQ(r->sample(0), 1.0);
    EXPECT_EQ(r->roi(), std::nullopt);
}

// Index 2 is one past a two-sample buffer. The empty pattern accepts any death message.
TEST(FrameDeathTest, SampleOutsideTheBufferStopsTheProgram) {
    auto r = makeFrame(Duration::milliseconds(1), 2, 1, PixelBuffer::eight({1, 2}));
    ASSERT_TRUE(r);
    EXPECT_DEATH((void)r->sample(2), "");
}

// A result that holds an error must not give up a value, and one that holds a frame must not give
// up an error; both reads end the process.
TEST(ExpectedDeathTest, ReadingTheWrongSideStopsTheProgram) {
    auto bad = makeFrame(Duration::zero(), 1, 1, eightOf(1));
    EXPECT_DEATH((void)bad.value(), "");
    auto good = makeFrame(Duration::seconds(1), 1, 1, eightOf(1));
    EXPECT_DEATH((void)good.error(), "");
}

// Equality needs both the same depth and the same samples, so two empty buffers of different depth
// differ. A null adopted array counts as zero samples, and asking a sixteen-bit buffer for
// eight-bit samples gives an empty result rather than failing.
TEST(PixelBuffer, EqualityIsCaseAndSamples) {
    EXPECT_EQ(PixelBuffer::eight({1, 2, 3}), PixelBuffer::eight({1, 2, 3}));
    EXPECT_NE(PixelBuffer::eight({1, 2, 3}), PixelBuffer::eight({1, 2, 4}));
    EXPECT_NE(PixelBuffer::eight({1, 2}), PixelBuffer::sixteen({1, 2}));
    EXPECT_EQ(PixelBuffer::sixteen({}), PixelBuffer::sixteen({}));
    EXPECT_NE(PixelBuffer::eight({}), PixelBuffer::sixteen({}));
    EXPECT_EQ(PixelBuffer::adoptEight(nullptr).count(), 0u);
    EXPECT_EQ(PixelBuffer::sixteen({5, 6}).count(), 2u);
    EXPECT_EQ(PixelBuffer::sixteen({5, 6}).bitDepth(), BitDepth::sixteen);
    EXPECT_TRUE(PixelBuffer::sixteen({5, 6}).eightBitSamples().empty());
}

// Raw names are case-sensitive, so "Sixteen" does not parse. The maxima match the values that
// normalise to 1.0 in the frame tests above.
TEST(BitDepth, RawValuesAndMaxima) {
    EXPECT_EQ(rawValue(BitDepth::eight), "eight");
    EXPECT_EQ(rawValue(BitDepth::sixteen), "sixteen");
    EXPECT_EQ(bitDepthFromRaw("sixteen"), BitDepth::sixteen);
    EXPECT_EQ(bitDepthFromRaw("Sixteen"), std::nullopt);
    EXPECT_EQ(maxValue(BitDepth::eight), 255.0);
    EXPECT_EQ(maxValue(BitDepth::sixteen), 65535.0);
}

// Each kind has its own name and only hardware counts as hardware. Equality compares both kind and
// label, so the same label under two kinds differs, as do two hardware labels.
TEST(FrameOrigin, KindsAndEquality) {
    EXPECT_EQ(kindName(FrameOrigin::hardware("x")), "hardware");
    EXPECT_EQ(kindName(FrameOrigin::simulated("x")), "simulated");
    EXPECT_EQ(kindName(FrameOrigin::replay("x")), "replay");
    EXPECT_TRUE(isHardware(FrameOrigin::hardware("x")));
    EXPECT_FALSE(isHardware(FrameOrigin::simulated("x")));
    EXPECT_FALSE(isHardware(FrameOrigin::replay("x")));
    EXPECT_EQ(FrameOrigin::replay("2026-01-01"), FrameOrigin::replay("2026-01-01"));
    EXPECT_NE(FrameOrigin::replay("a"), FrameOrigin::simulated("a"));
    EXPECT_NE(FrameOrigin::hardware("a"), FrameOrigin::hardware("b"));
}

// Each output pixel is the mean of a 2×2 block computed as (sum + 2) >> 2, which rounds to the
// nearest integer. The block normally starts at the pixel; on the last row or column it reaches
// back toward the previous one, so edge pixels repeat an inner average.
TEST(BayerLuminance, AveragesTheBlockStartingAtEachPixel) {
    // 2×2: every pixel reuses the one block. (10 + 20 + 30 + 41 + 2) >> 2 = 25.
    EXPECT_EQ(BayerLuminance::luminance(PixelBuffer::eight({10, 20, 30, 41}), 2, 2), PixelBuffer::eight({25, 25, 25, 25}));

    // 3×3 (odd sizes): the last row and column use the block that ends at them.
    //  0  4  8
    // 12 16 20
    // 24 28 33
    auto odd = BayerLuminance::luminance(PixelBuffer::eight({0, 4, 8, 12, 16, 20, 24, 28, 33}), 3, 3);
    // (0,0): 0+4+12+16+2=34>>2=8   (1,0): 4+8+16+20+2=50>>2=12  (2,0): 8+4+20+16+2=50>>2=12
    // (0,1): 12+16+24+28+2=82>>2=20 (1,1): 16+20+28+33+2=99>>2=24 (2,1): 20+16+33+28+2=99>>2=24
    // (0,2): 24+28+12+16+2=82>>2=20 (1,2): 28+33+16+20+2=99>>2=24 (2,2): 33+28+20+16+2=99>>2=24
    EXPECT_EQ(odd, PixelBuffer::eight({8, 12, 12, 20, 24, 24, 20, 24, 24}));

    // 4×2 (even width): each 2×2 block's left column and the last column.
    auto even = BayerLuminance::luminance(PixelBuffer::sixteen({1, 2, 3, 4, 5, 6, 7, 8}), 4, 2);
    // (0,0): 1+2+5+6+2=16>>2=4 (1,0): 2+3+6+7+2=20>>2=5 (2,0): 3+4+7+8+2=24>>2=6 (3,0): 4+3+8+7+2=24>>2=6
    EXPECT_EQ(even, PixelBuffer::sixteen({4, 5, 6, 6, 4, 5, 6, 6}));
}

// Four samples of 65535 plus 2 far exceed 16 bits, so the sum must be held in a wider type for the
// average to come back as 65535. The 5×3 and 2×3 sizes also put the odd-edge blocks under the same
// check, and the eight-bit case checks 255 the same way.
TEST(BayerLuminance, SixteenBitSumsDoNotOverflow) {
    auto out = BayerLuminance::luminance(PixelBuffer::sixteen(std::vector<std::uint16_t>(15, 65535)), 5, 3);
    EXPECT_EQ(out, PixelBuffer::sixteen(std::vector<std::uint16_t>(15, 65535)));
    auto out8 = BayerLuminance::luminance(PixelBuffer::eight(std::vector<std::uint8_t>(6, 255)), 2, 3);
    EXPECT_EQ(out8, PixelBuffer::eight(std::vector<std::uint8_t>(6, 255)));
}

// Any input with a side below 2, a sample count that differs from width times height, a negative
// size, an overflowing product or zero size is passed straight through.
TEST(BayerLuminance, InputItCannotProcessComesBackUnchanged) {
    const std::int64_t huge = std::int64_t(1) << 40;
    struct Case {
        const char* name;
        std::int64_t width, height;
        std::size_t samples;
    };
    const Case cases[] = {
        {"1×5", 1, 5, 5},       {"5×1", 5, 1, 5},          {"count too small", 3, 3, 8},
        {"count too large", 2, 2, 5}, {"negative size", -2, -2, 4}, {"overflowing size", huge, huge, 4},
        {"zero size", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> s(c.samples);
        // Distinct values (0, 1000, 2000, …) make any recomputed output differ from the input in
        // the equality check.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 1000);
        auto in = PixelBuffer::sixteen(std::move(s));
        auto out = BayerLuminance::luminance(in, c.width, c.height);
        // Unchanged means the very same shared array, not even a copy.
        EXPECT_EQ(out.sixteenBitSamples().data(), in.sixteenBitSamples().data());
        EXPECT_EQ(out, in);
    }
}

// Exposure is checked before gain, and both bounds are inclusive. The message gives the value and
// the range, each written in milliseconds, or in microseconds below 1 ms, rounded to a whole
// number.
TEST(CameraLimits, ValidateChecksExposureFirstWithInclusiveBounds) {
    const CameraLimits limits{{Duration::microseconds(32), Duration::seconds(60)}, {0, 600}};
    // Depth, binning and ROI are fixed, so each expected message depends only on exposure and
    // gain.
    auto settings = [](Duration exposure, std::int64_t gain) {
        return CameraSettings{exposure, gain, BitDepth::sixteen, 1, std::nullopt};
    };
    struct Case {
        const char* name;
        CameraSettings settings;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"both at the lower bounds", settings(Duration::microseconds(32), 0), std::nullopt},
        {"both at the upper bounds", settings(Duration::seconds(60), 600), std::nullopt},
        // Below 1 ms a duration is written in microseconds ("µs" is U+00B5 and "s"); "…" is U+2026.
        {"exposure above", settings(Duration::seconds(61), 100),
         "Exposure 61000 ms is outside 32 \xC2\xB5s\xE2\x80\xA6" "60000 ms."},
        {"exposure just below", settings(Duration::microseconds(31), 100),
         "Exposure 31 \xC2\xB5s is outside 32 \xC2\xB5s\xE2\x80\xA6" "60000 ms."},
        {"5 typed in the microsecond range", settings(Duration::microseconds(5), 100),
         "Exposure 5 \xC2\xB5s is outside 32 \xC2\xB5s\xE2\x80\xA6" "60000 ms."},
        {"no exposure at all", settings(Duration::zero(), 100),
         "Exposure 0 \xC2\xB5s is outside 32 \xC2\xB5s\xE2\x80\xA6" "60000 ms."},
        {"both outside: exposure wins", settings(Duration::seconds(61), 601),
         "Exposure 61000 ms is outside 32 \xC2\xB5s\xE2\x80\xA6" "60000 ms."},
        {"gain above", settings(Duration::seconds(1), 601), "Gain 601 is outside 0\xE2\x80\xA6" "600."},
        {"gain below", settings(Duration::seconds(1), -1), "Gain -1 is outside 0\xE2\x80\xA6" "600."},
    };
    // SCOPED_TRACE names the failing case, since all of them run in this one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(limits.validate(c.settings), c.expected);
    }
    // Halves round away from zero: 1.5 ms → 2.
    const CameraLimits ms{{Duration::microseconds(1500), Duration::microseconds(2500)}, {0, 1}};
    // 3500 µs is 3.5 ms and prints as 4. The bounds of 1500 and 2500 µs print as 2 and 3.
    EXPECT_EQ(ms.validate(settings(Duration::microseconds(3500), 0)),
              "Exposure 4 ms is outside 2\xE2\x80\xA6" "3 ms.");
    // Microseconds round the same way; 999.5 µs and more reads as milliseconds.
    EXPECT_EQ(ms.validate(settings(Duration::nanoseconds(40500), 0)),
              "Exposure 41 \xC2\xB5s is outside 2\xE2\x80\xA6" "3 ms.");
    // 999500 ns is 999.5 µs, which rounds to 1000 µs, so it is written as 1 ms.
    EXPECT_EQ(ms.validate(settings(Duration::nanoseconds(999500), 0)),
              "Exposure 1 ms is outside 2\xE2\x80\xA6" "3 ms.");
    // The unit is chosen for each value separately: this range stays in microseconds while the 2
    // ms exposure is written in milliseconds.
    const CameraLimits us{{Duration::microseconds(10), Duration::microseconds(500)}, {0, 1}};
    EXPECT_EQ(us.validate(settings(Duration::milliseconds(2), 0)),
              "Exposure 2 ms is outside 10\xE2\x80\xA6" "500 \xC2\xB5s.");
}

// Equality on all three types compares every field, including the optional ROI, the floating-point
// pixel size and the gain bound nested inside CameraLimits.
TEST(CameraValues, EqualityTakesEveryField) {
    CameraSettings a{Duration::milliseconds(100), 50, BitDepth::eight, 2, std::nullopt};
    CameraSettings b = a;
    EXPECT_EQ(a, b);
    b.roi = ImageRect{0, 0, 100, 100};
    EXPECT_NE(a, b);
    b = a;
    b.bitDepth = BitDepth::sixteen;
    EXPECT_NE(a, b);

    CameraDescriptor d{"sim-1", "Simulator", 1280, 960, 3.75, true, true};
    CameraDescriptor e = d;
    EXPECT_EQ(d, e);
    e.pixelSizeMicrons = 3.76;
    EXPECT_NE(d, e);

    CameraLimits l{{Duration::seconds(1), Duration::seconds(2)}, {0, 10}};
    CameraLimits m = l;
    EXPECT_EQ(l, m);
    m.gain.upperBound = 11;
    EXPECT_NE(l, m);
}
