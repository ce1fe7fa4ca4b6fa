/*
 * Checks the detection value types against fixed expectations: failure codes with their raw
 * strings and user messages, clamping and acceptance of a lunar detection's confidence, sky
 * classification at its boundaries, and the raw-value round trips of the focus and brightness
 * types. Most suites build their inputs from the shared disk and the detection helper, so a change
 * to either constructor shows up in several tests at once. Raw strings are matched exactly, case
 * included, and anything outside the known names parses to nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/BrightnessMeasurement.hpp"
#include "core/FocusMeasurement.hpp"
#include "core/LunarDetection.hpp"
#include "core/SkyCondition.hpp"

using namespace tessarune;

namespace {

// One fixed disk serves as both the detected disk and the rejected partial, so the equality checks
// compare against one known value.
const LunarDisk someDisk{{320.5, 240.25}, 180.0, 270.0, 140, 0.4, 0.01};

// Holds every field except the result and the raw confidence constant, so acceptance and equality
// depend only on those two; the confidence passed in is the unclamped input that the tests check.
LunarDetection detection(DetectionResult result, double confidence) {
    return LunarDetection(3, Timestamp{MonotonicTime{1.0}, Date{2.0}}, std::move(result), confidence,
                          Duration::milliseconds(12), false, std::nullopt, SkyCondition::night, std::nullopt);
}

}  // namespace

TEST(DetectionFailure, MessagesAndRawValues) {
    struct Case {
        DetectionFailure failure;
        const char* raw;
        const char* text;
    };
    // The rows are listed in the same order as allDetectionFailures, and the loop checks that
    // order as well as the raw string, the parse back and the exact message for each failure.
    const Case cases[] = {
        {DetectionFailure::noCandidate, "noCandidate", "No lunar disk found in the image."},
        {DetectionFailure::radiusOutOfRange, "radiusOutOfRange",
         "A bright object was found, but its size does not match the Moon. Check the guide scope aperture and focal "
         "ratio in Settings."},
        {DetectionFailure::insufficientLimb, "insufficientLimb",
         "Too little of the lunar limb is visible for a reliable center."},
        {DetectionFailure::poorFit, "poorFit", "The lunar edge does not fit a circle well (seeing, clouds or focus)."},
        {DetectionFailure::saturated, "saturated", "The Moon is saturated. Reduce exposure or gain."},
        {DetectionFailure::multipleCandidatesAmbiguous, "multipleCandidatesAmbiguous",
         "Several Moon-sized objects were found."},
        {DetectionFailure::touchesFrameEdge, "touchesFrameEdge", "The Moon is partly outside the frame."},
        {DetectionFailure::belowConfidence, "belowConfidence", "Detection confidence is below the configured threshold."},
        {DetectionFailure::lowContrast, "lowContrast",
         "The Moon is too faint against the sky. Try a red or infrared-pass filter, shorter exposure or lower gain."},
        {DetectionFailure::unevenSky, "unevenSky",
         "The sky brightness varies too much across the frame (e.g. near the Sun or horizon)."},
    };
    // Stops the test before the index loop if a failure is added to the enum without a row here,
    // or a row is added without a failure.
    ASSERT_EQ(std::size(cases), allDetectionFailures.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allDetectionFailures[i], c.failure);  // declaration order
        EXPECT_EQ(rawValue(c.failure), c.raw);
        EXPECT_EQ(detectionFailureFromRaw(c.raw), c.failure);
        EXPECT_EQ(message(c.failure), c.text);
    }
    // Parsing is case-sensitive, so a capitalised raw string yields no failure.
    EXPECT_EQ(detectionFailureFromRaw("NoCandidate"), std::nullopt);
}

// The expected values show the clamp: above 1 and +∞ give 1, below 0 and −∞ give 0, and NaN gives
// 0, so NaN never reaches the stored confidence.
TEST(LunarDetection, ConfidenceIsCappedThenFloored) {
    const auto d = DetectionResult::detected(someDisk);
    EXPECT_EQ(detection(d, 1.7).confidence, 1.0);
    EXPECT_EQ(detection(d, -0.2).confidence, 0.0);
    EXPECT_EQ(detection(d, 0.42).confidence, 0.42);
    EXPECT_EQ(detection(d, std::numeric_limits<double>::infinity()).confidence, 1.0);
    EXPECT_EQ(detection(d, -std::numeric_limits<double>::infinity()).confidence, 0.0);
    EXPECT_EQ(detection(d, std::nan("")).confidence, 0.0);
}

TEST(LunarDetection, AcceptanceNeedsADiskAtTheThreshold) {
    EXPECT_TRUE(detection(DetectionResult::detected(someDisk), 0.6).isAccepted(0.6));
    EXPECT_FALSE(detection(DetectionResult::detected(someDisk), 0.5999).isAccepted(0.6));
    EXPECT_FALSE(detection(DetectionResult::rejected(DetectionFailure::poorFit, someDisk), 1.0).isAccepted(0.6));
    EXPECT_FALSE(detection(DetectionResult::rejected(DetectionFailure::poorFit), 1.0).isAccepted(0.0));
}

// disk() returns only a detected disk, so a rejection's partial is reached through the Rejected
// alternative instead; the partial still takes part in equality.
TEST(LunarDetection, DiskAndFailureAccessors) {
    auto detected = detection(DetectionResult::detected(someDisk), 0.9);
    EXPECT_EQ(detected.disk(), someDisk);
    EXPECT_EQ(detected.failure(), std::nullopt);

    auto rejected = detection(DetectionResult::rejected(DetectionFailure::radiusOutOfRange, someDisk), 0.9);
    EXPECT_EQ(rejected.disk(), std::nullopt);
    EXPECT_EQ(rejected.failure(), DetectionFailure::radiusOutOfRange);
    ASSERT_TRUE(rejected.result.is<DetectionResult::Rejected>());
    EXPECT_EQ(rejected.result.as<DetectionResult::Rejected>()->partial, someDisk);

    EXPECT_NE(DetectionResult::rejected(DetectionFailure::poorFit, someDisk),
              DetectionResult::rejected(DetectionFailure::poorFit));
}

// With a Moon level the value is sky / moon: below 0.08 is night, 0.08 through 0.25 is twilight,
// above that is daylight, and a NaN ratio counts as daylight. With no usable Moon level (absent,
// zero, negative or NaN) the value is the sky level itself: night below 0.05, otherwise twilight,
// never daylight.
TEST(SkyCondition, ClassificationAtItsBounds) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        double sky;
        std::optional<double> moon;
        SkyCondition condition;
        double value;  // NaN: expect NaN
    };
    const Case cases[] = {
        {"just below 0.08", 0.039, 0.5, SkyCondition::night, 0.039 / 0.5},
        {"exactly 0.08", 0.04, 0.5, SkyCondition::twilight, 0.08},
        {"exactly 0.25", 0.125, 0.5, SkyCondition::twilight, 0.25},
        {"above 0.25", 0.13, 0.5, SkyCondition::daylight, 0.26},
        {"ratio not a number", nan, 0.5, SkyCondition::daylight, nan},
        {"no Moon, dark", 0.04, std::nullopt, SkyCondition::night, 0.04},
        {"no Moon, at 0.05", 0.05, std::nullopt, SkyCondition::twilight, 0.05},
        {"no Moon, bright sky is never daylight", 0.9, std::nullopt, SkyCondition::twilight, 0.9},
        {"Moon level 0", 0.9, 0.0, SkyCondition::twilight, 0.9},
        {"negative Moon level", 0.01, -0.5, SkyCondition::night, 0.01},
        {"Moon level NaN", 0.01, nan, SkyCondition::night, 0.01},
        {"no Moon, sky NaN", nan, std::nullopt, SkyCondition::twilight, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = classifySky(c.sky, c.moon);
        EXPECT_EQ(r.condition, c.condition);
        // NaN never compares equal, so a NaN expectation is checked with isnan instead.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(r.value));
        else
            EXPECT_EQ(r.value, c.value);
    }
    // Confirms that the daylight value is the plain quotient sky / moon.
    EXPECT_EQ(classifySky(0.13, 0.5).value, 0.13 / 0.5);
}

// Index i of allSkyConditions lines up with both arrays, so names and titles are checked in
// declaration order; only night counts as not bright.
TEST(SkyCondition, NamesTitlesAndBrightness) {
    const char* raws[] = {"night", "twilight", "daylight"};
    const char* titles[] = {"Night", "Twilight", "Daylight"};
    for (std::size_t i = 0; i < allSkyConditions.size(); ++i) {
        EXPECT_EQ(rawValue(allSkyConditions[i]), raws[i]);
        EXPECT_EQ(title(allSkyConditions[i]), titles[i]);
        EXPECT_EQ(skyConditionFromRaw(raws[i]), allSkyConditions[i]);
    }
    EXPECT_FALSE(isBright(SkyCondition::night));
    EXPECT_TRUE(isBright(SkyCondition::twilight));
    EXPECT_TRUE(isBright(SkyCondition::daylight));
}

// failed(7) keeps the profile count it is given, reports tooLittleLimb and has no width; measured
// has no failure. The accepted count shows that minimumProfiles is 20.
TEST(FocusMeasurement, MeasuredAndFailedForms) {
    auto failed = FocusMeasurement::failed(7);
    EXPECT_EQ(failed.edgeWidth, std::nullopt);
    EXPECT_EQ(failed.acceptedProfiles, 7);
    EXPECT_EQ(failed.failure, FocusFailure::tooLittleLimb);

    auto ok = FocusMeasurement::measured(2.5, FocusMeasurement::minimumProfiles);
    EXPECT_EQ(ok.edgeWidth, 2.5);
    EXPECT_EQ(ok.acceptedProfiles, 20);
    EXPECT_EQ(ok.failure, std::nullopt);

    EXPECT_EQ(message(FocusFailure::tooLittleLimb), "Too little of the lit limb for a focus value.");
    EXPECT_EQ(rawValue(FocusFailure::tooLittleLimb), "tooLittleLimb");
    EXPECT_EQ(focusFailureFromRaw("tooLittleLimb"), FocusFailure::tooLittleLimb);
}

// Source parsing rejects names other than the two raw values. Equality covers the source field, so
// two measurements with equal numbers differ when only the source differs.
TEST(BrightnessMeasurement, SourceRawValues) {
    EXPECT_EQ(rawValue(BrightnessMeasurement::Source::moon), "moon");
    EXPECT_EQ(rawValue(BrightnessMeasurement::Source::frame), "frame");
    EXPECT_EQ(brightnessSourceFromRaw("moon"), BrightnessMeasurement::Source::moon);
    EXPECT_EQ(brightnessSourceFromRaw("disk"), std::nullopt);
    BrightnessMeasurement a{BrightnessMeasurement::Source::moon, 0.5, 0.01};
    auto b = a;
    EXPECT_EQ(a, b);
    b.source = BrightnessMeasurement::Source::frame;
    EXPECT_NE(a, b);
}
