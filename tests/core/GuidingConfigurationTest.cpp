/*
 * Tests GuidingConfiguration's defaults, derived values and its JSON form through nlohmann::json.
 * toJson writes every field under its own key and each duration as a two-element array of a signed
 * high word and an unsigned low word. fromJson reverses this, requires every key, ignores unknown
 * keys and accepts only the exact JSON kind of each field. On failure it throws
 * ConfigurationDecodingError, whose text names the dotted path. Further tests cover the
 * optics-based radius range, resolved(), exact round trips of arbitrary doubles, and the
 * saturation of huge durations as timer waits and in arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/GuidingConfiguration.hpp"
#include "tests/support/ConfigurationPrinting.hpp"

using namespace tessarune;
using nlohmann::json;

namespace {

// Gathers the keys of a JSON object in its iteration order; callers sort them so the comparison
// ignores order.
std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Takes its argument by value and returns it sorted, so the literal key lists can be passed in any
// order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Defaults, derived values, JSON form

TEST(GuidingConfiguration, DefaultsEncodeToTheDocumentedObject) {
    const json j = toJson(GuidingConfiguration());
    EXPECT_EQ(sorted(keysOf(j)),
              sorted({"version", "deadbandPixels", "gain", "minPulse", "maxPulseDuration", "correctionInterval",
                      "settleTime", "stalenessThreshold", "detectionLossTolerance", "maxPlausibleJump",
                      "confidenceThreshold", "moonSizeFromFocalLength", "guideAperture", "guideFocalRatio",
                      "radiusMin", "radiusMax", "minContrastRatio", "minLimbSNR", "maxSkyUnevenness", "autoExposure",
                      "coasting", "calibrationPulse", "calibrationStepsPerDirection", "minCalibrationDisplacement",
                      "targetCalibrationDisplacement", "divergenceThreshold", "divergenceWindow", "manualTestPulse",
                      "watchdogMargin", "cameraErrorTolerance", "retainedSessions", "frameRecordingEnabled",
                      "minFreeDiskSpaceBytes"}));
    // The 33 top-level keys include two nested objects, whose key sets are checked next.
    EXPECT_EQ(j.size(), 33u);
    EXPECT_EQ(sorted(keysOf(j["autoExposure"])),
              sorted({"exposureAuto", "gainAuto", "maxExposure", "maxGain", "targetBrightness", "tolerance"}));
    EXPECT_EQ(sorted(keysOf(j["coasting"])),
              sorted({"enabled", "limit", "entryDelay", "minimumHistory", "estimateWindow", "maxRateUncertainty",
                      "maxDuty", "reacquisitionFrames", "farConfirmation"}));

    // The documented words of every default duration, compared as text so that the kind
    // (unsigned low word) is checked as well.
    const std::vector<std::pair<json, std::string>> durations{
        {j["minPulse"], "[0,20000000000000000]"},
        {j["maxPulseDuration"], "[0,1500000000000000000]"},
        {j["correctionInterval"], "[0,1000000000000000000]"},
        {j["calibrationPulse"], "[0,1000000000000000000]"},
        {j["settleTime"], "[0,300000000000000000]"},
        {j["stalenessThreshold"], "[0,3000000000000000000]"},
        {j["coasting"]["entryDelay"], "[0,3000000000000000000]"},
        {j["detectionLossTolerance"], "[0,10000000000000000000]"},
        {j["coasting"]["farConfirmation"], "[0,10000000000000000000]"},
        {j["autoExposure"]["maxExposure"], "[0,100000000000000000]"},
        {j["manualTestPulse"], "[0,500000000000000000]"},
        {j["watchdogMargin"], "[0,250000000000000000]"},
        {j["coasting"]["limit"], "[32,9704189641294348288]"},
        {j["coasting"]["estimateWindow"], "[32,9704189641294348288]"},
        {j["coasting"]["minimumHistory"], "[6,9319535557742690304]"},
    };
    // Each duration is [high, low] in attoseconds. 1.5 s is 1.5×10^18 and 10 s is 10^19, both
    // below 2^64, so their high word is 0. The coasting limit and estimate window use the same
    // words as 600 s, and minimumHistory's words give 6×2^64 + 9319535557742690304 = 1.2×10^20,
    // which is 120 s.
    for (const auto& [value, text] : durations) EXPECT_EQ(value.dump(), text);

    // Scalars keep their JSON kinds: version and disk space are written as integers, and 2.0 keeps
    // its decimal point so that it decodes as a double.
    EXPECT_EQ(j["version"].dump(), "4");
    EXPECT_EQ(j["minFreeDiskSpaceBytes"].dump(), "2000000000");
    EXPECT_EQ(j["gain"].dump(), "0.7");
    EXPECT_EQ(j["deadbandPixels"].dump(), "2.0");
    EXPECT_EQ(j["moonSizeFromFocalLength"].dump(), "true");

    // Decoding must reverse encoding exactly, both from the json value itself and after a round
    // trip through text.
    EXPECT_EQ(GuidingConfiguration::fromJson(j), GuidingConfiguration());
    EXPECT_EQ(GuidingConfiguration::fromJson(json::parse(j.dump())), GuidingConfiguration());
}

// radiusRange never inverts: with radiusMax lowered to 120, below radiusMin, it collapses to [140,
// 140]. Auto exposure is inactive by default and becomes active once gain alone is automatic.
TEST(GuidingConfiguration, ConstantsAndDerivedValues) {
    EXPECT_EQ(GuidingConfiguration::currentVersion, 4);
    EXPECT_EQ(GuidingConfiguration::maxPulseCeiling, Duration::seconds(5));
    EXPECT_EQ(GuidingConfiguration::minMaxPulse, Duration::milliseconds(10));
    EXPECT_EQ(CoastingSettings::limitRange, (ClosedRange<Duration>{Duration::seconds(30), Duration::seconds(1800)}));
    GuidingConfiguration c;
    EXPECT_DOUBLE_EQ(c.guideFocalLength(), 150.0);
    EXPECT_EQ(c.radiusRange(), (ClosedRange<double>{140.0, 200.0}));
    c.radiusMax = 120;
    EXPECT_EQ(c.radiusRange(), (ClosedRange<double>{140.0, 140.0}));
    EXPECT_FALSE(AutoExposureSettings().isActive());
    AutoExposureSettings ae;
    ae.gainAuto = true;
    EXPECT_TRUE(ae.isActive());
}

// -1 attosecond is high -1 over an all-ones low word, max is the largest signed high word over all
// ones, and min is the smallest high word over zero. All of them must decode back unchanged.
TEST(GuidingConfiguration, LargeLowWordsAndNegativeDurationsSurviveTheJsonForm) {
    GuidingConfiguration c;
    c.detectionLossTolerance = Duration::seconds(10);
    c.coasting.limit = Duration::seconds(600);
    c.settleTime = Duration::attoseconds(-1);  // [-1, 2^64 − 1]
    c.watchdogMargin = Duration::max();
    c.minPulse = Duration::min();
    const json j = json::parse(toJson(c).dump());
    EXPECT_EQ(j["settleTime"].dump(), "[-1,18446744073709551615]");
    EXPECT_EQ(j["watchdogMargin"].dump(), "[9223372036854775807,18446744073709551615]");
    EXPECT_EQ(j["minPulse"].dump(), "[-9223372036854775808,0]");
    EXPECT_EQ(GuidingConfiguration::fromJson(j), c);
}

// Edge values and random finite bit patterns, 3000 in all, are written with dump(2) and parsed
// back. Comparing bit patterns instead of values makes -0.0 and the subnormals count; plain ==
// would treat -0.0 as equal to 0.0.
TEST(GuidingConfiguration, DoublesSurviveTheJsonFormExactly) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    std::vector<double> values{0.1, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -0.0, 1e22,
                               123456789012345678.0};
    while (values.size() < 3000) {
        // Reinterpreting random 64-bit words reaches every exponent. Non-finite values are skipped
        // because JSON numbers cannot express NaN or infinity.
        double v = std::bit_cast<double>(bits(random));
        if (std::isfinite(v)) values.push_back(v);
    }
    for (double v : values) {
        GuidingConfiguration c;
        c.gain = v;
        auto back = GuidingConfiguration::fromJson(json::parse(toJson(c).dump(2)));
        // On failure the encoded text shows how the value was written.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.gain), std::bit_cast<std::uint64_t>(v)) << toJson(c)["gain"].dump();
    }
}

// For 150 and 2.9 the range is about 194.64 to 283.11, and 2× binning halves both ends. Any zero,
// negative or NaN focal length or pixel size, or a binning of 0 or less, gives no range.
TEST(GuidingConfiguration, ExpectedRadiusRangeFromTheOptics) {
    auto range = GuidingConfiguration::expectedRadiusRange(150, 2.9, 1);
    ASSERT_TRUE(range);
    EXPECT_NEAR(range->lowerBound, 194.64, 0.01);
    EXPECT_NEAR(range->upperBound, 283.11, 0.01);
    auto binned = GuidingConfiguration::expectedRadiusRange(150, 2.9, 2);
    ASSERT_TRUE(binned);
    EXPECT_DOUBLE_EQ(binned->lowerBound, range->lowerBound / 2);
    EXPECT_DOUBLE_EQ(binned->upperBound, range->upperBound / 2);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double focalLength, pixelSize;
        std::int64_t binning;
    };
    for (auto c : {Case{150, 2.9, 0}, Case{150, 0, 1}, Case{0, 2.9, 1}, Case{-150, 2.9, 1}, Case{150, -2.9, 1},
                   Case{150, 2.9, -1}, Case{nan, 2.9, 1}, Case{150, nan, 1}}) {
        EXPECT_FALSE(GuidingConfiguration::expectedRadiusRange(c.focalLength, c.pixelSize, c.binning))
            << c.focalLength << " " << c.pixelSize << " " << c.binning;
    }
}

// resolved replaces only radiusMin and radiusMax, with the range for the configuration's own focal
// length of 150. It does so only when moonSizeFromFocalLength is set and the range exists, so a
// missing or zero pixel size, or zero binning, leaves the configuration as it was.
TEST(GuidingConfiguration, ResolvedUsesTheOpticsOnlyWhenAskedAndPossible) {
    const GuidingConfiguration defaults;
    EXPECT_EQ(defaults.resolved(std::nullopt, 1), defaults);
    EXPECT_EQ(defaults.resolved(0.0, 1), defaults);
    EXPECT_EQ(defaults.resolved(2.9, 0), defaults);

    auto optics = defaults.resolved(2.9, 1);
    auto expected = *GuidingConfiguration::expectedRadiusRange(150, 2.9, 1);
    EXPECT_EQ(optics.radiusMin, expected.lowerBound);
    EXPECT_EQ(optics.radiusMax, expected.upperBound);
    optics.radiusMin = defaults.radiusMin;
    optics.radiusMax = defaults.radiusMax;
    EXPECT_EQ(optics, defaults);  // nothing else changes

    GuidingConfiguration manual;
    manual.moonSizeFromFocalLength = false;
    EXPECT_EQ(manual.resolved(2.9, 1), manual);
}

// Unknown keys are ignored at any depth. A missing key and an explicit null both report "is
// missing", and the message gives the dotted path, so an empty coasting object fails on
// coasting.enabled. A wrong container kind and a non-integer in an integer field each get their
// own wording.
TEST(GuidingConfiguration, DecodingRequiresEveryKeyAndIgnoresUnknownOnes) {
    const json defaults = toJson(GuidingConfiguration());

    json extra = defaults;
    extra["somethingNew"] = {1, 2, 3};
    extra["coasting"]["alsoNew"] = "x";
    EXPECT_EQ(GuidingConfiguration::fromJson(extra), GuidingConfiguration());

    std::vector<std::pair<std::function<void(json&)>, std::string>> broken{
        {[](json& j) { j.erase("watchdogMargin"); }, "watchdogMargin is missing"},
        {[](json& j) { j["gain"] = nullptr; }, "gain is missing"},
        {[](json& j) { j["coasting"] = json::object(); }, "coasting.enabled is missing"},
        {[](json& j) { j["coasting"].erase("farConfirmation"); }, "coasting.farConfirmation is missing"},
        {[](json& j) { j["autoExposure"] = json::array(); }, "autoExposure is not a JSON object"},
        {[](json& j) { j["autoExposure"]["maxGain"] = 2.5; }, "autoExposure.maxGain is not a 64-bit integer"},
    };
    for (const auto& [mutate, message] : broken) {
        json j = defaults;
        mutate(j);
        try {
            GuidingConfiguration::fromJson(j);
            // Reaching this line means a broken document decoded without throwing.
            ADD_FAILURE() << "decoded: " << message;
        } catch (const ConfigurationDecodingError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // A top-level array is not an object, so decoding throws before any field is read.
    EXPECT_THROW(GuidingConfiguration::fromJson(json::array()), ConfigurationDecodingError);
}

// Each kind of field accepts exactly its own JSON kinds: nlohmann's lenient conversions
// (2.5 → 2, 2^64 − 1 → −1, true → 1) must never reach a field.
TEST(GuidingConfiguration, DecodingIsStrictAboutKinds) {
    struct Case {
        const char* key;
        const char* value;
        bool accepted;
    };
    // Integer fields take only JSON integers within int64, so 2^63, 2^64 − 1 and even 2.0 fail.
    // Double fields take any JSON number, including an unsigned 2^64 − 1, but not booleans or
    // strings. Booleans take only true and false. A duration needs exactly two integers: a high
    // word within int64 and a low word within 0 … 2^64 − 1.
    const std::vector<Case> cases{
        // Int
        {"retainedSessions", "7", true},
        {"retainedSessions", "-7", true},
        {"retainedSessions", "9223372036854775807", true},
        {"retainedSessions", "-9223372036854775808", true},
        {"retainedSessions", "9223372036854775808", false},
        {"retainedSessions", "18446744073709551615", false},
        {"retainedSessions", "2.5", false},
        {"retainedSessions", "2.0", false},
        {"retainedSessions", "1e1", false},
        {"retainedSessions", "true", false},
        {"retainedSessions", "\"7\"", false},
        {"retainedSessions", "[7]", false},
        // Double
        {"gain", "1", true},
        {"gain", "0.5", true},
        {"gain", "18446744073709551615", true},
        {"gain", "-3", true},
        {"gain", "false", false},
        {"gain", "\"0.5\"", false},
        {"gain", "{}", false},
        // Bool
        {"frameRecordingEnabled", "true", true},
        {"frameRecordingEnabled", "false", true},
        {"frameRecordingEnabled", "1", false},
        {"frameRecordingEnabled", "0", false},
        {"frameRecordingEnabled", "\"true\"", false},
        // Duration
        {"settleTime", "[0, 5]", true},
        {"settleTime", "[-1, 18446744073709551615]", true},
        {"settleTime", "[9223372036854775807, 0]", true},
        {"settleTime", "[-9223372036854775808, 0]", true},
        {"settleTime", "[9223372036854775808, 0]", false},
        {"settleTime", "[0, 18446744073709551616]", false},
        {"settleTime", "[0, -1]", false},
        {"settleTime", "[0, 1.5]", false},
        {"settleTime", "[0.0, 1]", false},
        {"settleTime", "[0]", false},
        {"settleTime", "[0, 1, 2]", false},
        {"settleTime", "[]", false},
        {"settleTime", "0.3", false},
        {"settleTime", "[true, 1]", false},
        {"settleTime", "{\"0\": 0, \"1\": 1}", false},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh defaults, so only the one key under test differs.
        json j = toJson(GuidingConfiguration());
        j[c.key] = json::parse(c.value);
        bool accepted = true;
        try {
            GuidingConfiguration::fromJson(j);
        } catch (const ConfigurationDecodingError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.key << " = " << c.value;
    }

    // The extremes accepted above must also decode to the right values, not merely avoid throwing:
    // [-1, 2^64 − 1] is -1 attosecond, and integer 1 becomes gain 1.0.
    json j = toJson(GuidingConfiguration());
    j["settleTime"] = json::parse("[-1, 18446744073709551615]");
    j["retainedSessions"] = json::parse("-9223372036854775808");
    j["gain"] = json::parse("1");
    auto c = GuidingConfiguration::fromJson(j);
    EXPECT_EQ(c.settleTime, Duration::attoseconds(-1));
    EXPECT_EQ(c.retainedSessions, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(c.gain, 1.0);
}

// A configured duration can be anything up to ±2^127 attoseconds; turning it into a timer wait
// must saturate rather than overflow.
TEST(GuidingConfiguration, HugeConfiguredDurationsSaturateAsTimerWaits) {
    GuidingConfiguration c;
    c.watchdogMargin = Duration::max();
    // A high word of half of int64 max is far beyond any chrono range, yet the configuration still
    // counts as valid.
    c.coasting.entryDelay = Duration::fromWords(std::numeric_limits<std::int64_t>::max() / 2, 12345);
    EXPECT_TRUE(c.isValid());
    // The third value saturates to max in the sum and then drops by 2 s, so it remains huge.
    for (Duration d : {c.watchdogMargin, c.coasting.entryDelay, c.maxPulseDuration + c.watchdogMargin - Duration::seconds(2)}) {
        // Each wait must be positive and at least fifty years in nanoseconds, which rules out a
        // count that wrapped negative or small.
        auto wait = d.toChronoWait();
        EXPECT_GT(wait.count(), 0);
        EXPECT_GE(wait.count(), std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 50)).count());
    }
    // The most negative duration becomes a zero wait, not a negative one.
    EXPECT_EQ(Duration::min().toChronoWait().count(), 0);
    // The sums a caller forms from configured spans saturate too.
    EXPECT_EQ(c.maxPulseDuration + c.watchdogMargin, Duration::max());
    EXPECT_EQ(Duration::min() - Duration::seconds(1), Duration::min());
    EXPECT_EQ(-Duration::min(), Duration::max());
    EXPECT_EQ(Duration::max() * std::int64_t{2}, Duration::max());
    EXPECT_EQ(Duration::max() * std::int64_t{-2}, Duration::min());
    EXPECT_EQ(Duration::min() / -1, Duration::max());
    EXPECT_EQ(Duration::seconds(3) + Duration::seconds(-5), Duration::seconds(-2));
}
