/*
 * Checks the brightness and focus meters against synthetic frames. The brightness cases check the
 * reported level, the saturated fraction and whether the disk or the whole frame was sampled,
 * including disks off the frame and non-finite ones. The focus cases first call the helper rules
 * directly: the half window, the percentile, the starting step estimate, the step fit and the 4×4
 * solve. They then measure rendered disks whose limbs are blurred by a known sigma.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "detection/BrightnessMeter.hpp"
#include "detection/FocusMeter.hpp"
#include "tests/support/SyntheticDisk.hpp"

using namespace tessarune;
using tessarune::testing::makeFrame;
using tessarune::testing::makeFrame16;
using tessarune::testing::renderFrame;
using tessarune::testing::SyntheticDisk;

namespace {

// The remaining fields are, in order, a 360-degree arc, 100 inliers, an RMS of 0.1 and no
// saturated fraction, so tests vary only the position and size of the disk.
LunarDisk diskAt(double x, double y, double r) { return LunarDisk{ImagePoint{x, y}, r, 360, 100, 0.1, 0}; }

}  // namespace

// ---- Brightness ----------------------------------------------------------------------------------

TEST(BrightnessMeter, DiskLevelsAndSaturation) {
    // Each case fills the whole frame with one value; level and saturated are the expected level
    // and saturated fraction for it.
    struct Case {
        std::uint8_t value;
        double level;
        double saturated;
    };
    // The expected levels are bin centres (int(v/255·1024)+0.5)/1024: 128 gives int(514.0)=514, so
    // 514.5/1024, while 255 is expected in the top bin 1023. 250/255≈0.980 counts as saturated and
    // 249/255≈0.976 does not, so these two cases bracket the threshold.
    for (const Case& c : {Case{128, 514.5 / 1024, 0.0}, Case{255, 1023.5 / 1024, 1.0}, Case{250, (int(250 / 255.0 * 1024) + 0.5) / 1024, 1.0},
                          Case{249, (int(249 / 255.0 * 1024) + 0.5) / 1024, 0.0}}) {
        // A radius-8 disk at the centre of the 40×30 frame lies wholly inside, so the disk is the
        // source.
        auto m = BrightnessMeter::measure(makeFrame(40, 30, std::vector<std::uint8_t>(1200, c.value)), diskAt(20, 15, 8));
        EXPECT_EQ(m.source, BrightnessMeasurement::Source::moon);
        EXPECT_EQ(m.level, c.level) << int(c.value);
        EXPECT_EQ(m.saturatedFraction, c.saturated) << int(c.value);
    }
    // The 16-bit maximum lands in the same top bin and saturation as 255 does in 8 bits, even for
    // a radius-1 disk on a 4×4 frame.
    auto m16 = BrightnessMeter::measure(makeFrame16(4, 4, std::vector<std::uint16_t>(16, 65535)), diskAt(1.5, 1.5, 1));
    EXPECT_EQ(m16.level, 1023.5 / 1024);
    EXPECT_EQ(m16.saturatedFraction, 1.0);
}

TEST(BrightnessMeter, PercentileTargetRoundsUp) {
    // A 1×n row holds the disk samples: 9900 of 128 and 100 (then 101) of 230.
    auto frameOf = [](int high) {
        // The row is as wide as its sample count, and the disk below is centred on it with a
        // radius equal to that width, so every pixel is a disk sample.
        std::vector<std::uint8_t> px(9900, 128);
        px.insert(px.end(), static_cast<std::size_t>(high), 230);
        const int n = static_cast<int>(px.size());
        return std::pair{makeFrame(n, 1, px), n};
    };
    auto [f1, n1] = frameOf(100);
    // With 100 high samples out of 10000 the target rank still falls on a 128, giving its bin
    // centre 514.5/1024.
    EXPECT_EQ(BrightnessMeter::measure(f1, diskAt(n1 / 2.0, 0, n1)).level, 514.5 / 1024);
    auto [f2, n2] = frameOf(101);
    // With 10001 samples the rounded-up target moves onto the first 230: int(230/255·1024)=923, so
    // 923.5/1024.
    EXPECT_EQ(BrightnessMeter::measure(f2, diskAt(n2 / 2.0, 0, n2)).level, 923.5 / 1024);
}

TEST(BrightnessMeter, FramePassAndFallbacks) {
    // Without a disk every second sample counts: samples 0 and 2 of a 4×1 frame.
    auto m = BrightnessMeter::measure(makeFrame(4, 1, {255, 0, 255, 0}), std::nullopt);
    EXPECT_EQ(m.source, BrightnessMeasurement::Source::frame);
    // Only the sampled 255s count, so the fraction is 1.0; sampling every pixel would give 0.5.
    EXPECT_EQ(m.saturatedFraction, 1.0);
    // A disk wholly outside the frame falls back to the frame pass.
    m = BrightnessMeter::measure(makeFrame(4, 1, {10, 0, 10, 0}), diskAt(100, 100, 3));
    EXPECT_EQ(m.source, BrightnessMeasurement::Source::frame);
    EXPECT_EQ(m.saturatedFraction, 0.0);
    // Non-finite disks never index outside the frame.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // The disks cover a NaN centre, a NaN radius, an infinite radius, an infinite centre, and
    // finite values whose squares overflow.
    for (LunarDisk d : {diskAt(nan, 0, 1), diskAt(0, 0, nan), diskAt(0, 0, inf), diskAt(-inf, inf, 5), diskAt(1e300, -1e300, 1e300)})
        EXPECT_NO_FATAL_FAILURE(BrightnessMeter::measure(makeFrame(4, 2, std::vector<std::uint8_t>(8, 3)), d));
    // A huge disk covers the whole frame.
    m = BrightnessMeter::measure(makeFrame(4, 2, std::vector<std::uint8_t>(8, 128)), diskAt(0, 0, 1e9));
    // A radius of 1e9 from the corner covers every pixel, so the disk pass is used despite the
    // extreme size.
    EXPECT_EQ(m.source, BrightnessMeasurement::Source::moon);
}

// ---- Focus ---------------------------------------------------------------------------------------

TEST(FocusMeter, HalfWindowRule) {
    // The expected values fit a quarter of the radius, rounded and clamped to 16..64: 40/4=10
    // becomes 16, and 400/4=100 becomes 64.
    EXPECT_EQ(FocusMeter::halfWindow(40), 16);
    EXPECT_EQ(FocusMeter::halfWindow(200), 50);
    EXPECT_EQ(FocusMeter::halfWindow(400), 64);
    // 130/4=32.5 rounds up to 33.
    EXPECT_EQ(FocusMeter::halfWindow(130), 33);
    // A NaN radius falls back to the lower bound 16.
    EXPECT_EQ(FocusMeter::halfWindow(std::nan("")), 16);
}

TEST(FocusMeter, PercentileRule) {
    // An empty list has no percentile.
    EXPECT_FALSE(FocusMeter::percentile({}, 0.5));
    // The expectations fit the sorted index round(p·(n−1)): here 0.5·2=1 picks 2.
    EXPECT_EQ(FocusMeter::percentile({3, 1, 2}, 0.5), 2.0);
    EXPECT_EQ(FocusMeter::percentile({4, 1, 3, 2}, 0.5), 3.0);  // upper middle
    EXPECT_EQ(FocusMeter::percentile({5, 1, 4, 2, 3}, 0.9), 5.0);
    // 0.9·9=8.1 rounds to index 8, which holds the value 9, not 10.
    EXPECT_EQ(FocusMeter::percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9), 9.0);
}

TEST(FocusMeter, BlurredEdgeWidth) {
    SyntheticDisk s;
    s.depth = BitDepth::sixteen;
    s.centerX = 320.4;
    s.centerY = 240.2;
    s.radius = 150;
    s.skyLevel = 0.1;
    s.moonLevel = 0.7;  // level 0.8 on a sky of 0.1
    s.edgeSigma = 2.0;
    const auto m = FocusMeter::measure(renderFrame(s), diskAt(s.centerX, s.centerY, s.radius));
    ASSERT_TRUE(m.edgeWidth);
    EXPECT_GE(m.acceptedProfiles, 20);
    // σ√(2π)≈5.01 px for σ=2 is the step height divided by the peak slope of a Gaussian-blurred
    // step.
    EXPECT_NEAR(*m.edgeWidth, 2.0 * std::sqrt(2.0 * 3.141592653589793), 0.15);
    EXPECT_FALSE(m.failure);
}

TEST(FocusMeter, LimbTouchingTheFrameStillMeasures) {
    SyntheticDisk s;
    s.depth = BitDepth::sixteen;
    // With a centre at x=130 and a radius of 150, the limb reaches x=−20, so its left part lies
    // off the frame and some profiles are lost.
    s.centerX = 130;
    s.centerY = 240;
    s.radius = 150;
    s.edgeSigma = 1.5;
    const auto m = FocusMeter::measure(renderFrame(s), diskAt(s.centerX, s.centerY, s.radius));
    ASSERT_TRUE(m.edgeWidth);
    EXPECT_LT(m.acceptedProfiles, 180);
    EXPECT_GE(m.acceptedProfiles, 20);
}

TEST(FocusMeter, ShortLitLimbHasTooLittleLimb) {
    SyntheticDisk s;
    s.centerX = 320;
    s.centerY = 240;
    s.radius = 150;
    s.litFrom = 0.95;  // about 36 degrees of limb
    s.edgeSigma = 1.0;
    const auto m = FocusMeter::measure(renderFrame(s), diskAt(320, 240, 150));
    EXPECT_FALSE(m.edgeWidth);
    EXPECT_EQ(m.failure, FocusFailure::tooLittleLimb);
    // Fewer than 20 profiles are accepted here, the count the measuring tests reach at least.
    EXPECT_LT(m.acceptedProfiles, 20);
    // No disk at all in the frame: nothing passes the contrast gate.
    EXPECT_EQ(FocusMeter::measure(makeFrame(64, 64, std::vector<std::uint8_t>(4096, 9)), diskAt(32, 32, 20)),
              FocusMeasurement::failed(0));
    // A disk wholly outside: no profile at all.
    EXPECT_EQ(FocusMeter::measure(makeFrame(64, 64, std::vector<std::uint8_t>(4096, 9)), diskAt(500, 32, 20)),
              FocusMeasurement::failed(0));
}

TEST(FocusMeter, StartingEstimate) {
    const int h = 16;
    std::vector<double> offsets;
    // The offsets run from −h to +h in half-pixel steps, 4h+1=65 samples; negative offsets lie
    // inside the disk, where the profiles below put the bright level.
    for (int k = 0; k <= 4 * h; ++k) offsets.push_back(k * 0.5 - h);
    // A dark limb (inner median not above the outer one) has no estimate.
    std::vector<double> dark(offsets.size());
    // The inside is darker than the outside here, the reverse of a lit limb.
    for (std::size_t k = 0; k < offsets.size(); ++k) dark[k] = offsets[k] < 0 ? 0.1 : 0.5;
    EXPECT_FALSE(FocusMeter::initialStepFit(dark, offsets, h));
    // A sharp step at +1.25: sky 0.1, step 0.6, crossing between the samples at 1.0 and 1.5.
    std::vector<double> sharp(offsets.size());
    for (std::size_t k = 0; k < offsets.size(); ++k) sharp[k] = offsets[k] < 1.25 ? 0.7 : 0.1;
    const auto e = FocusMeter::initialStepFit(sharp, offsets, h);
    ASSERT_TRUE(e);
    EXPECT_DOUBLE_EQ(e->sky, 0.1);
    EXPECT_DOUBLE_EQ(e->step, 0.6);
    EXPECT_DOUBLE_EQ(e->s0, 1.25);
    // The starting sigma for this sharp step is exactly 0.3, and rms starts infinite rather than
    // at a measured residual.
    EXPECT_EQ(e->sigma, 0.3);
    EXPECT_TRUE(std::isinf(e->rms));
}

TEST(FocusMeter, EdgeFit) {
    const int h = 20;
    std::vector<double> offsets;
    for (int k = 0; k <= 4 * h; ++k) offsets.push_back(k * 0.5 - h);
    auto edge = [&](double sigma, double s0) {
        std::vector<double> v;
        // The model is sky 0.1 plus step 0.5 times half of erfc: the full step inside, falling
        // through s0 to the sky outside with blur σ.
        for (double s : offsets) v.push_back(0.1 + 0.5 * std::erfc((s - s0) / (sigma * std::sqrt(2.0))) / 2.0);
        return v;
    };
    const auto blurred = edge(2.0, 0.7);
    const auto start = FocusMeter::initialStepFit(blurred, offsets, h);
    ASSERT_TRUE(start);
    // The fit starts from the estimate and must recover σ=2 and s0=0.7 to 1e-3 with a near-zero
    // RMS.
    const auto fit = FocusMeter::fitStep(blurred, offsets, *start, h);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->sigma, 2.0, 1e-3);
    EXPECT_NEAR(fit->s0, 0.7, 1e-3);
    EXPECT_NEAR(fit->step, 0.5, 1e-4);
    EXPECT_LT(fit->rms, 1e-4);
    // The parameters are sky, step, s0, sigma and rms; an exact zero shows the model reproduces
    // this lambda's formula bit for bit.
    EXPECT_EQ(FocusMeter::stepModelSSE(blurred, offsets, {0.1, 0.5, 0.7, 2.0, 0}), 0.0);

    // Sharper than the floor: every trial's sigma is raised to 0.2, which is still a valid fit.
    const auto sharp = edge(0.02, 0.25);
    const auto sharpFit = FocusMeter::fitStep(sharp, offsets, *FocusMeter::initialStepFit(sharp, offsets, h), h);
    ASSERT_TRUE(sharpFit);
    EXPECT_EQ(sharpFit->sigma, 0.2);

    // A fit whose sigma reaches the window is refused.
    EXPECT_FALSE(FocusMeter::fitStep(blurred, offsets, *start, 1.5));
    // Flat data: a singular system ends the fit.
    std::vector<double> flat(offsets.size(), 0.3);
    // A zero step removes the dependence on s0 and sigma, so their columns of the normal system
    // vanish.
    EXPECT_FALSE(FocusMeter::fitStep(flat, offsets, {0.3, 0.0, 100.0, 0.3, 0}, h));
}

TEST(FocusMeter, Solve4x4) {
    // The zero on the diagonal at row 1 forces a row exchange. 2·x0=2, 3·x2=6, 4·x1=8 and 5·x3=10
    // give 1, 2, 2, 2.
    auto x = FocusMeter::solve4x4({{{2, 0, 0, 0}, {0, 0, 3, 0}, {0, 4, 0, 0}, {0, 0, 0, 5}}}, {2, 6, 8, 10});
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, (std::array<double, 4>{1, 2, 2, 2}));
    // The first two rows are equal, so the matrix is singular and no solution is returned.
    EXPECT_FALSE(FocusMeter::solve4x4({{{1, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, {1, 1, 1, 1}));
}
