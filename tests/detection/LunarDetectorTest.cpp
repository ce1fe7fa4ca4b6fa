/*
 * Runs LunarDetector::detect end to end on synthetic scenes and hand-built frames, and checks the
 * outcomes. It covers each failure exit, with or without a partial disk, and the confidence
 * factors and which failure they name. It also checks centre accuracy across frame sizes and
 * binning, that each frame reproduces its own result, and that runPipeline matches
 * reference::runPipeline bit for bit. Focus must be measured only on eligible results, and
 * degenerate frames and radius ranges must not crash. Small helpers build a radius-only
 * configuration, pull the failure or the rejected partial disk out of a LunarDetection, and
 * compare two detections field by field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "detection/FocusMeter.hpp"
#include "detection/LunarDetector.hpp"
#include "tests/detection/ReferencePipeline.hpp"
#include "tests/support/SyntheticDisk.hpp"

using namespace tessarune;
using tessarune::testing::makeFrame;
using tessarune::testing::renderFrame;
using tessarune::testing::SyntheticDisk;

namespace {

// Only the radius bounds are set and every other configuration field keeps its default, so a test
// changes one rule at a time by editing the returned value.
GuidingConfiguration range(double rmin, double rmax) {
    GuidingConfiguration c;
    c.radiusMin = rmin;
    c.radiusMax = rmax;
    return c;
}

// Wraps the failure in an optional so EXPECT_EQ can compare it with a bare DetectionFailure; it is
// empty when a disk was accepted.
std::optional<DetectionFailure> failureOf(const LunarDetection& d) { return d.failure(); }

// Gives the disk carried by a Rejected result and nullopt for any other result, so tests can tell
// a rejection that kept its fitted disk from one that never fitted.
std::optional<LunarDisk> partialOf(const LunarDetection& d) {
    if (const auto* r = d.result.as<DetectionResult::Rejected>()) return r->partial;
    return std::nullopt;
}

// Everything but the processing time.
void expectSameDetection(const LunarDetection& a, const LunarDetection& b) {
    // Comparing field by field means a mismatch names the field that differs.
    EXPECT_EQ(a.frameSequence, b.frameSequence);
    EXPECT_EQ(a.frameTime, b.frameTime);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.saturationWarning, b.saturationWarning);
    EXPECT_EQ(a.sky, b.sky);
    EXPECT_EQ(a.skyCondition, b.skyCondition);
    EXPECT_EQ(a.focus, b.focus);
}

// The centre sits off the pixel grid (320.3, 240.7), so accuracy checks cannot pass by whole-pixel
// rounding. Radius 170 lies inside the 140…200 range most tests use.
SyntheticDisk fullMoon() {
    SyntheticDisk s;
    s.centerX = 320.3;
    s.centerY = 240.7;
    s.radius = 170.0;
    return s;
}

}  // namespace

// ---- Exits without a disk ---------------------------------------------------------------------

TEST(LunarDetectorExits, AllBlackFrameHasNoCandidateAndNoSky) {
    // Sequence 9 is passed in so the check on frameSequence shows it survives even the earliest
    // exit. A black frame must also give no sky model, no focus and a night sky.
    const auto d = LunarDetector{}.detect(makeFrame(64, 48, std::vector<std::uint8_t>(64 * 48, 0), 9), range(10, 20));
    EXPECT_EQ(failureOf(d), DetectionFailure::noCandidate);
    EXPECT_FALSE(partialOf(d));
    EXPECT_FALSE(d.sky);
    EXPECT_EQ(d.confidence, 0.0);
    EXPECT_FALSE(d.saturationWarning);
    EXPECT_EQ(d.skyCondition, SkyCondition::night);
    EXPECT_FALSE(d.focus);
    EXPECT_EQ(d.frameSequence, 9u);
}

TEST(LunarDetectorExits, BrightFrameWithoutMoonIsTwilightFromTheSkyAlone) {
    // A uniform level of 100 gives no candidate region, yet the sky condition still comes out as
    // twilight from the brightness alone.
    const auto d = LunarDetector{}.detect(makeFrame(64, 48, std::vector<std::uint8_t>(64 * 48, 100)), range(10, 20));
    EXPECT_EQ(failureOf(d), DetectionFailure::noCandidate);
    EXPECT_EQ(d.skyCondition, SkyCondition::twilight);
}

TEST(LunarDetectorExits, SmallBrightObjectIsNoCandidateAndLargerOneIsRadiusOutOfRange) {
    SyntheticDisk small = fullMoon();
    // Worked numbers: 0.02·π·140² ≈ 1232 px² against π·8² ≈ 201 px², so the object is dropped
    // before a sky model is built.
    small.radius = 8;  // area far below 0.02·π·rmin²
    auto d = LunarDetector{}.detect(renderFrame(small), range(140, 200));
    EXPECT_EQ(failureOf(d), DetectionFailure::noCandidate);
    EXPECT_FALSE(d.sky);

    // 60 px fails the extent rule of the range 140…200 but covers more than 0.02·π·140².
    SyntheticDisk bright = fullMoon();
    // π·60² ≈ 11310 px² clears the 1232 px² area rule, so this exit comes from the extent rule
    // instead.
    bright.radius = 60;
    d = LunarDetector{}.detect(renderFrame(bright), range(140, 200));
    EXPECT_EQ(failureOf(d), DetectionFailure::radiusOutOfRange);
    EXPECT_FALSE(partialOf(d));
    EXPECT_FALSE(d.sky);
}

TEST(LunarDetectorExits, MoonFarLargerThanTheRangeIsRadiusOutOfRangeWithoutDisk) {
    SyntheticDisk s = fullMoon();
    s.radius = 170;
    // A 170 px Moon against the range 20…40 is rejected before any fit, so no partial disk and
    // zero confidence.
    const auto d = LunarDetector{}.detect(renderFrame(s), range(20, 40));
    EXPECT_EQ(failureOf(d), DetectionFailure::radiusOutOfRange);
    EXPECT_FALSE(partialOf(d));
    EXPECT_FALSE(d.sky);
    EXPECT_EQ(d.confidence, 0.0);
}

TEST(LunarDetectorExits, TwoEqualMoonsAreAmbiguous) {
    SyntheticDisk s;
    s.width = 800;
    s.height = 400;
    s.centerX = 200;
    s.centerY = 200;
    s.radius = 150;
    // A second disk of the same radius gives two regions of equal area, which the detector refuses
    // to choose between.
    s.extraObjects.push_back({600, 200, 150, 0.7});
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    EXPECT_EQ(failureOf(d), DetectionFailure::multipleCandidatesAmbiguous);
    EXPECT_FALSE(d.sky);
    EXPECT_EQ(d.confidence, 0.0);
}

TEST(LunarDetectorExits, SecondObjectUnderHalfTheAreaIsIgnored) {
    SyntheticDisk s;
    s.width = 800;
    s.height = 400;
    s.centerX = 220.4;
    s.centerY = 200.2;
    s.radius = 170;
    s.extraObjects.push_back({640, 200, 110, 0.7});  // (110/170)² ≈ 0.42 of the area
    const auto d = LunarDetector{}.detect(renderFrame(s), range(100, 200));
    // rawValue streams the failure's name, so an unexpected exit shows which rule fired.
    ASSERT_TRUE(d.disk()) << (d.failure() ? rawValue(*d.failure()) : "");
    EXPECT_NEAR(d.disk()->center.x, 220.4, 0.1);
}

TEST(LunarDetectorExits, SkyBrighterThanTheMoonIsUnevenSky) {
    SyntheticDisk s = fullMoon();
    s.moonLevel = 0.3;
    s.skyLevel = 0.0;
    s.skyGradientX = 0.7 / 640;  // the sky model reaches above the Moon on the right
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    // ASSERT stops here because the remaining checks only make sense on this exit. A sky model
    // exists but no disk was fitted.
    ASSERT_EQ(failureOf(d), DetectionFailure::unevenSky);
    EXPECT_TRUE(d.sky);
    EXPECT_FALSE(partialOf(d));
    EXPECT_EQ(d.confidence, 0.0);
    EXPECT_FALSE(d.saturationWarning);
    EXPECT_FALSE(d.focus);
}

TEST(LunarDetectorExits, LowContrastAndLimbSignal) {
    GuidingConfiguration c = range(140, 200);
    // An unreachable limb SNR forces the lowContrast exit. The next check pins limbSNR to exactly
    // (moon − sky) / noiseSigma as reported in the sky model.
    c.minLimbSNR = 1e9;
    auto d = LunarDetector{}.detect(renderFrame(fullMoon()), c);
    EXPECT_EQ(failureOf(d), DetectionFailure::lowContrast);
    ASSERT_TRUE(d.sky);
    EXPECT_EQ(d.sky->limbSNR, (d.sky->moonLevel - d.sky->skyLevel) / d.sky->noiseSigma);
    EXPECT_EQ(d.confidence, 0.0);

    c = range(140, 200);
    // A contrast threshold of 10 forces the same exit through the contrast ratio, which stays
    // below 10 for these levels.
    c.minContrastRatio = 10.0;
    SyntheticDisk s = fullMoon();
    s.skyLevel = 0.1;
    s.moonLevel = 0.4;
    d = LunarDetector{}.detect(renderFrame(s), c);
    EXPECT_EQ(failureOf(d), DetectionFailure::lowContrast);
    EXPECT_LT(d.sky->contrastRatio, 10.0);
}

TEST(LunarDetectorExits, DiskSeparatedOnlyByTheFallbackIsLowContrast) {
    SyntheticDisk s = fullMoon();
    // In 16-bit samples the Moon is only 0.0015 above the sky. The checks below show contrast
    // ratio and limb SNR both pass, so lowContrast here comes from the disk being separated only
    // by the fallback.
    s.depth = BitDepth::sixteen;
    s.skyLevel = 0.01;
    s.moonLevel = 0.0115;
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    EXPECT_EQ(failureOf(d), DetectionFailure::lowContrast);
    ASSERT_TRUE(d.sky);
    EXPECT_GT(d.sky->contrastRatio, 1.25);  // not the reason
    EXPECT_GT(d.sky->limbSNR, 8.0);
}

TEST(LunarDetectorExits, RegionWithoutUsableBoundaryIsInsufficientLimbWithoutDisk) {
    // A bright bar in the first row: after smoothing it covers rows 0 and 1 only, where no edge
    // point is taken.
    std::vector<std::uint8_t> px(400 * 100, 5);
    // Columns 50…349 of row 0 are lit to 220 on a level-5 background.
    for (int x = 50; x < 350; ++x) px[x] = 220;
    const auto d = LunarDetector{}.detect(makeFrame(400, 100, px), range(30, 130));
    EXPECT_EQ(failureOf(d), DetectionFailure::insufficientLimb);
    EXPECT_FALSE(partialOf(d));
    EXPECT_TRUE(d.sky);
    EXPECT_EQ(d.confidence, 0.0);
}

TEST(LunarDetectorExits, DiskBelowTheRangeFoundOnlyByTheWideSearchCarriesNoDisk) {
    SyntheticDisk s = fullMoon();
    // A 100 px disk is below 140…200 and lies outside the widened search window. Even when a wider
    // search finds it, the result carries no disk.
    s.radius = 100;
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    EXPECT_EQ(failureOf(d), DetectionFailure::radiusOutOfRange);
    EXPECT_FALSE(partialOf(d));
    ASSERT_TRUE(d.sky);
    EXPECT_EQ(d.confidence, 0.0);
}

// ---- Exits with the fitted disk ---------------------------------------------------------------

TEST(LunarDetectorExits, FittedRadiusJustOutsideTheRangeCarriesTheDisk) {
    SyntheticDisk s = fullMoon();
    s.radius = 138.6;  // inside the search window (138…202), outside the range 140…200
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    // Unlike the exits above, the fitted disk is kept as the partial result, with its radius close
    // to the true 138.6.
    EXPECT_EQ(failureOf(d), DetectionFailure::radiusOutOfRange);
    ASSERT_TRUE(partialOf(d));
    EXPECT_NEAR(partialOf(d)->radius, 138.6, 0.1);
    EXPECT_EQ(d.confidence, 0.0);
    EXPECT_FALSE(d.focus);  // not a focus-eligible failure
}

TEST(LunarDetectorExits, MoonCutByTheFrameEdgeTouchesTheFrameEdge) {
    SyntheticDisk s = fullMoon();
    s.centerX = -0.6 * 170;  // about 106 degrees of limb inside the frame
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    // With the region on the border the exit is touchesFrameEdge, not insufficientLimb, even
    // though the arc is under 120 degrees.
    EXPECT_EQ(failureOf(d), DetectionFailure::touchesFrameEdge);
    ASSERT_TRUE(partialOf(d));
    EXPECT_LT(partialOf(d)->limbArcDegrees, 120.0);
    EXPECT_NEAR(partialOf(d)->center.x, s.centerX, 0.5);
    EXPECT_TRUE(d.sky);
    EXPECT_EQ(d.confidence, 0.0);
}

TEST(LunarDetectorExits, NarrowSegmentAwayFromTheEdgeIsInsufficientLimbWithDisk) {
    SyntheticDisk s = fullMoon();
    s.centerX = 200;
    s.litFrom = 0.6;  // a segment with about 106 degrees of limb
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    EXPECT_EQ(failureOf(d), DetectionFailure::insufficientLimb);
    ASSERT_TRUE(partialOf(d));
    EXPECT_LT(partialOf(d)->limbArcDegrees, 120.0);
    EXPECT_NEAR(partialOf(d)->radius, 170, 0.5);
    EXPECT_EQ(d.confidence, 0.0);
    ASSERT_TRUE(d.focus);  // an eligible rejection with a disk
    // The scene is rendered again for the comparison, so equality also requires renderFrame to
    // give the same frame for the same scene.
    EXPECT_EQ(*d.focus, FocusMeter::measure(renderFrame(s), *partialOf(d)));
}

TEST(LunarDetectorExits, BelowTheThresholdNamesTheWeakestFactorAndKeepsTheConfidence) {
    SyntheticDisk s = fullMoon();
    s.litFrom = 0.2;  // a segment with about 157 degrees of limb: arc factor < 1
    GuidingConfiguration c = range(140, 200);
    // A threshold of 0.99 is above what an arc factor below 1 allows. The failure then names the
    // weakest factor, which is the arc's, rather than a generic one.
    c.confidenceThreshold = 0.99;
    const Frame frame = renderFrame(s);
    const auto d = LunarDetector{}.detect(frame, c);
    ASSERT_TRUE(partialOf(d));
    const LunarDisk disk = *partialOf(d);
    // The factors are recomputed from the partial disk's own numbers, to confirm that the arc
    // factor is the one below 1.
    const auto f = LunarDetector::confidenceFactors(static_cast<std::size_t>(disk.inlierCount), 1, disk.limbArcDegrees,
                                                    disk.rmsResidual, disk.saturationFraction);
    EXPECT_LT(f.arc, 1.0);
    EXPECT_GT(d.confidence, 0.0);
    EXPECT_LT(d.confidence, 0.99);
    EXPECT_EQ(failureOf(d), DetectionFailure::insufficientLimb);
    ASSERT_TRUE(d.focus);
    EXPECT_EQ(*d.focus, FocusMeter::measure(frame, disk));
    // isAccepted is false even with a zero threshold, because the result itself is a rejection.
    EXPECT_FALSE(d.isAccepted(0.0));
}

TEST(LunarDetectorConfidence, FactorsAndTheirFailures) {
    // Worked values: 180 degrees of arc gives an arc factor of 1 and 150 gives 60/90. A saturation
    // fraction of 0.03 gives 0.991 and 2.0 gives 0.7. An rms residual of 2.5 drives the fit factor
    // to 0.
    auto f = LunarDetector::confidenceFactors(60, 100, 180, 0.5, 0.03);
    EXPECT_EQ(f.inliers, 1.0);
    EXPECT_EQ(f.arc, 1.0);
    EXPECT_EQ(f.fit, 1.0);
    EXPECT_DOUBLE_EQ(f.saturation, 0.991);
    EXPECT_EQ(f.weakestFailure(), DetectionFailure::saturated);
    f = LunarDetector::confidenceFactors(40, 100, 150, 2.5, 2.0);
    EXPECT_DOUBLE_EQ(f.inliers, 0.8);
    EXPECT_DOUBLE_EQ(f.arc, 60.0 / 90.0);
    EXPECT_EQ(f.fit, 0.0);
    EXPECT_DOUBLE_EQ(f.saturation, 0.7);
    EXPECT_EQ(f.weakestFailure(), DetectionFailure::poorFit);
    // Ties name the earlier factor.
    EXPECT_EQ((LunarDetector::ConfidenceFactors{0.5, 0.5, 0.5, 0.5}.weakestFailure()), DetectionFailure::poorFit);
    EXPECT_EQ((LunarDetector::ConfidenceFactors{1, 0.5, 0.6, 0.5}.weakestFailure()), DetectionFailure::insufficientLimb);
    EXPECT_EQ((LunarDetector::ConfidenceFactors{1, 1, 0.9, 0.9}.weakestFailure()), DetectionFailure::poorFit);
}

TEST(LunarDetectorConfidence, SaturatedPatchSetsTheWarningAndLowersTheConfidence) {
    SyntheticDisk s = fullMoon();
    // A hot spot of radius 170·√0.03 covers 3% of the disk's area, since (r′/170)² = 0.03.
    s.hotSpot = SyntheticDisk::Blob{330, 230, 170 * std::sqrt(0.03), 1.0};
    const auto d = LunarDetector{}.detect(renderFrame(s), range(140, 200));
    ASSERT_TRUE(d.disk());
    EXPECT_TRUE(d.saturationWarning);
    EXPECT_NEAR(d.disk()->saturationFraction, 0.03, 0.005);
    // Every other argument is set so its factor is 1, which isolates the saturation factor. The
    // detection's confidence must equal that factor exactly.
    const auto f = LunarDetector::confidenceFactors(1, 1, 360, 0, d.disk()->saturationFraction);
    EXPECT_EQ(d.confidence, f.saturation);
    EXPECT_NEAR(d.confidence, 0.991, 0.002);

    // Without the hot spot nothing saturates, so confidence is exactly 1.
    const auto clean = LunarDetector{}.detect(renderFrame(fullMoon()), range(140, 200));
    EXPECT_FALSE(clean.saturationWarning);
    EXPECT_EQ(clean.confidence, 1.0);
}

// ---- Accuracy, binning and the lit side ---------------------------------------------------------

TEST(LunarDetectorAccuracy, CleanFullAndHalfDisks) {
    struct Case {
        int width, height;
        double cx, cy, r, terminator, sunAngle;
    };
    // A terminator of −1 is a full disk and 0 is a half disk lit from sunAngle degrees. Widths of
    // 1280 are binned and 1279 is not.
    const Case cases[] = {
        {640, 480, 320.3, 240.7, 170, -1, 0},    {640, 480, 301.75, 222.2, 150, 0, 0},
        {640, 480, 333.1, 250.9, 160, 0, 135},   {1280, 960, 640.25, 480.5, 180, -1, 0},
        {1280, 960, 610.6, 470.35, 180, 0, 200}, {1279, 960, 639.4, 481.1, 180, 0, 90},
    };
    for (const Case& c : cases) {
        SyntheticDisk s;
        s.width = c.width;
        s.height = c.height;
        s.centerX = c.cx;
        s.centerY = c.cy;
        s.radius = c.r;
        s.terminator = c.terminator;
        s.sunAngleDegrees = c.sunAngle;
        // The false flag skips focus measurement, as the focus test shows; only the geometry is
        // checked.
        const auto d = LunarDetector{false}.detect(renderFrame(s), range(140, 200));
        ASSERT_TRUE(d.disk()) << c.width << " " << c.cx;
        // Centres must land within 0.05 px, both with binning and without.
        EXPECT_LT(std::hypot(d.disk()->center.x - c.cx, d.disk()->center.y - c.cy), 0.05) << c.width << " " << c.cx;
        EXPECT_NEAR(d.disk()->radius, c.r, 0.1);
        EXPECT_EQ(d.confidence, 1.0);
        EXPECT_EQ(d.skyCondition, SkyCondition::night);
    }
}

TEST(LunarDetectorAccuracy, BinningStartsAt1280Pixels) {
    EXPECT_EQ(LunarDetector::binningFactor(1279), 1);
    EXPECT_EQ(LunarDetector::binningFactor(1280), 2);
    // A disk whose centre falls on a block centre in the working image maps back exactly: working
    // centre (100, 50) is frame (200.5, 100.5) with b = 2.
    SyntheticDisk s;
    s.width = 1280;
    s.height = 400;
    // The existing comment's mapping is frame = 2·working + 0.5. Here working (250, 100) becomes
    // frame (500.5, 200.5).
    s.centerX = 200.5 + 300;
    s.centerY = 100.5 + 100;
    s.radius = 150;
    const auto d = LunarDetector{false}.detect(renderFrame(s), range(140, 200));
    ASSERT_TRUE(d.disk());
    EXPECT_NEAR(d.disk()->center.x, 500.5, 0.05);
    EXPECT_NEAR(d.disk()->center.y, 200.5, 0.05);
    // In the working image the region's edge points are half as many as in an unbinned frame.
    s.width = 1279;
    const auto unbinned = LunarDetector{false}.detect(renderFrame(s), range(140, 200));
    ASSERT_TRUE(unbinned.disk());
    // The unbinned fit must use more than 1.5 times as many inliers as the binned one.
    EXPECT_GT(unbinned.disk()->inlierCount, d.disk()->inlierCount * 3 / 2);
}

TEST(LunarDetectorAccuracy, CrescentIsFittedOnTheLitLimb) {
    SyntheticDisk s = fullMoon();
    // A crescent with noise. The fit must still find the centre within 0.3 px and use more than
    // 150 degrees of lit limb.
    s.terminator = 0.5;
    s.sunAngleDegrees = 30;
    s.noiseSigma = 0.01;
    const auto d = LunarDetector{false}.detect(renderFrame(s), range(140, 200));
    // The crescent may fall short of the confidence threshold, so a rejected partial disk counts
    // as well.
    const auto disk = d.disk() ? d.disk() : partialOf(d);
    ASSERT_TRUE(disk);
    EXPECT_LT(std::hypot(disk->center.x - s.centerX, disk->center.y - s.centerY), 0.3);
    EXPECT_NEAR(disk->radius, 170, 0.3);
    EXPECT_GT(disk->limbArcDegrees, 150.0);
}

// ---- Purity and identity with the straightforward pipeline ---------------------------------------

TEST(LunarDetectorPurity, SameFrameTwiceGivesTheSameDetection) {
    SyntheticDisk s = fullMoon();
    s.terminator = 0.2;
    s.noiseSigma = 0.02;
    s.sequence = 77;
    const Frame frame = renderFrame(s);
    const LunarDetector detector;
    // One const detector is called twice on the same frame, so detect must keep no state between
    // calls.
    expectSameDetection(detector.detect(frame, range(140, 200)), detector.detect(frame, range(140, 200)));
}

TEST(LunarDetectorPurity, SequenceNumberSeedsTheSearch) {
    // Different seeds may pick different samples, but every frame reproduces its own result.
    SyntheticDisk s = fullMoon();
    s.noiseSigma = 0.03;
    // ~0ULL covers the largest 64-bit sequence number as a seed.
    for (std::uint64_t seq : {0ULL, 1ULL, 12345ULL, ~0ULL}) {
        s.sequence = seq;
        const Frame frame = renderFrame(s);
        // runPipeline is called directly so the whole pipeline result can be compared with ==,
        // without the detection's timing.
        const auto a = LunarDetector::runPipeline(frame, range(140, 200));
        const auto b = LunarDetector::runPipeline(frame, range(140, 200));
        EXPECT_EQ(a, b);
        EXPECT_EQ(LunarDetector{}.detect(frame, range(140, 200)).frameSequence, seq);
    }
}

TEST(LunarDetectorPurity, FastPipelineMatchesTheReferenceBitForBit) {
    std::vector<std::pair<std::string, SyntheticDisk>> scenes;
    auto add = [&](std::string name, SyntheticDisk s) { scenes.emplace_back(std::move(name), s); };
    SyntheticDisk s = fullMoon();
    add("full", s);
    s.noiseSigma = 0.02;
    s.noiseSeed = 3;
    add("noisy", s);
    s = fullMoon();
    s.terminator = 0.0;
    s.sunAngleDegrees = 220;
    add("half", s);
    s.terminator = 0.6;
    s.edgeSigma = 2.0;
    add("blurred crescent", s);
    s = fullMoon();
    s.skyGradientX = 0.0004;
    s.skyGradientY = -0.0002;
    s.skyLevel = 0.2;
    add("gradient", s);
    s = fullMoon();
    s.centerX = 40;
    add("edge", s);
    s = fullMoon();
    s.hotSpot = SyntheticDisk::Blob{300, 250, 40, 1.0};
    add("saturated", s);
    s = fullMoon();
    s.depth = BitDepth::sixteen;
    s.width = 1280;
    s.height = 400;
    s.centerX = 700.2;
    s.centerY = 200.9;
    s.radius = 150;
    s.noiseSigma = 0.004;
    add("binned 16-bit", s);
    s.width = 1281;
    add("odd binned", s);
    s.depth = BitDepth::eight;
    s.width = 1282;
    s.height = 401;
    s.noiseSigma = 0.01;
    add("binned 8-bit", s);
    s = fullMoon();
    s.extraObjects.push_back({560, 420, 40, 0.5});
    add("second object", s);
    s = fullMoon();
    s.moonLevel = 0.0115;
    s.skyLevel = 0.01;
    s.depth = BitDepth::sixteen;
    add("fallback", s);
    s = fullMoon();
    s.radius = 100;
    add("wide search", s);
    // Gibbous disks cut by the frame edge: the lit side is seen from the clipped disk's centroid.
    s = fullMoon();
    s.centerX = 30;
    // 0.26 rad and 0.44 rad are about 15 and 25 degrees. These match the cut gibbous cases in the
    // limb-edge tests.
    s.terminator = -std::cos(0.26);
    s.terminatorWidth = 8;
    s.sunAngleDegrees = 90;
    s.noiseSigma = 0.005;
    add("cut gibbous, lit side along the edge", s);
    s.centerX = 60;
    s.sunAngleDegrees = 180;
    s.terminator = -std::cos(0.44);
    add("cut gibbous, lit limb outside", s);

    for (const auto& [name, scene] : scenes) {
        const Frame frame = renderFrame(scene);
        std::vector<GuidingConfiguration> configs{range(140, 200)};
        // The extra ranges send the full and wide-search scenes through the out-of-range and
        // wide-search exits as well.
        if (name == "full" || name == "wide search") configs.insert(configs.end(), {range(90, 110), range(20, 40)});
        for (const auto& c : configs) {
            const auto fast = LunarDetector::runPipeline(frame, c);
            const auto slow = reference::runPipeline(frame, c);
            // The scene name and radiusMin are streamed to identify which pairing diverged.
            EXPECT_EQ(fast, slow) << name << " " << c.radiusMin;
        }
    }
}

// Working images whose widths leave every kind of remainder after the vector loops (unbinned and
// binned, both sample depths), against the straightforward pipeline.
TEST(LunarDetectorPurity, OddWorkingImageWidthsMatchTheReference) {
    struct Case {
        int width;
        BitDepth depth;
    };
    // The widths cover both sample depths, with and without binning, and leave various remainders
    // after the vector loops.
    for (const Case c : {Case{641, BitDepth::eight}, Case{647, BitDepth::sixteen}, Case{1279, BitDepth::sixteen},
                         Case{1282, BitDepth::sixteen}, Case{1298, BitDepth::eight}, Case{1343, BitDepth::sixteen}}) {
        SyntheticDisk s = fullMoon();
        s.width = c.width;
        s.height = 300;
        s.depth = c.depth;
        s.centerX = c.width / 2.0 + 13.7;
        s.centerY = 151.2;
        // Radius and range are chosen together so that each width yields a disk inside its own
        // range.
        s.radius = c.width > 1000 ? 130.0 : 110.0;
        s.noiseSigma = 0.006;
        s.skyGradientX = 0.00005;
        const Frame frame = renderFrame(s);
        const GuidingConfiguration config = c.width > 1000 ? range(100, 160) : range(90, 130);
        EXPECT_EQ(LunarDetector::runPipeline(frame, config), reference::runPipeline(frame, config)) << c.width;
    }
}

TEST(LunarDetectorPurity, SkyModelMatchesTheSortingReference) {
    SyntheticDisk s = fullMoon();
    s.noiseSigma = 0.01;
    s.skyGradientX = 0.0003;
    const Frame frame = renderFrame(s);
    // A downsample factor of 1 means no binning. The smoothed image is what the sky estimate sees
    // inside the detector.
    const FloatImage image = ImageOps::smooth(ImageOps::downsample(frame, 1));
    EXPECT_EQ(SkyBackground::estimate(image), reference::estimateSky(image));
}

// ---- Focus on eligible results ------------------------------------------------------------------

TEST(LunarDetectorFocus, MeasuredExactlyOnEligibleResults) {
    const Frame frame = renderFrame(fullMoon());
    // The true flag turns focus measurement on, and focus must equal a direct FocusMeter::measure
    // on the same frame and disk.
    const auto measured = LunarDetector{true}.detect(frame, range(140, 200));
    ASSERT_TRUE(measured.disk());
    ASSERT_TRUE(measured.focus);
    EXPECT_EQ(*measured.focus, FocusMeter::measure(frame, *measured.disk()));
    EXPECT_FALSE(LunarDetector{false}.detect(frame, range(140, 200)).focus);

    // A poor fit with a disk (the threshold above any confidence a fit factor below 1 allows).
    SyntheticDisk blurred = fullMoon();
    blurred.edgeSigma = 3.0;
    blurred.noiseSigma = 0.05;
    GuidingConfiguration strict = range(140, 200);
    strict.confidenceThreshold = 1.0;
    const Frame poorFrame = renderFrame(blurred);
    const auto poor = LunarDetector{true}.detect(poorFrame, strict);
    // An if/else is used instead of ASSERT_EQ so that an unexpected exit reports what came out,
    // including an accepted detection.
    if (failureOf(poor) == DetectionFailure::poorFit) {
        ASSERT_TRUE(partialOf(poor));
        ASSERT_TRUE(poor.focus);
        EXPECT_EQ(*poor.focus, FocusMeter::measure(poorFrame, *partialOf(poor)));
    } else {
        ADD_FAILURE() << "expected a poor fit, got " << (failureOf(poor) ? rawValue(*failureOf(poor)) : "detected");
    }

    // With no disk there is nothing to measure, so focus stays empty even when measurement is
    // enabled.
    const auto none = LunarDetector{true}.detect(makeFrame(64, 48, std::vector<std::uint8_t>(64 * 48, 0)), range(10, 20));
    EXPECT_FALSE(none.focus);
}

// ---- Inputs the detector must survive -----------------------------------------------------------

TEST(LunarDetectorRobustness, TinyFramesAndOddRanges) {
    // The sizes include single rows and columns, and 1280-wide frames that are binned but have
    // only one or three rows.
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 3}, {1280, 1}, {1280, 3}, {1, 700}};
    for (auto [w, h] : sizes) {
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h, 200);
        // One black pixel keeps the frame from being perfectly uniform.
        px[0] = 0;
        const auto d = LunarDetector{}.detect(makeFrame(w, h, px), range(1, 2));
        EXPECT_TRUE(d.failure()) << w << "x" << h;
    }
    const Frame frame = renderFrame(fullMoon());
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The ranges include zero, reversed, negative, NaN, infinite, tiny and huge bounds.
    const std::pair<double, double> ranges[] = {{0, 0}, {200, 140}, {-5, 10}, {nan, 10}, {10, nan}, {1, inf}, {1e-9, 1e-8}, {1e300, 1e301}};
    for (auto [lo, hi] : ranges) {
        const auto d = LunarDetector{}.detect(frame, range(lo, hi));
        // Only requires that a definite outcome comes back, either a failure or a disk.
        EXPECT_TRUE(d.failure() || d.disk()) << lo << " " << hi;
    }
    // A barely valid window around tiny radii must not crash either.
    EXPECT_NO_FATAL_FAILURE(LunarDetector{}.detect(frame, range(0.5, 3)));
}
