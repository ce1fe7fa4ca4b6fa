/*
 * Tests GuidingConfiguration::load against stored bytes using a table of rows, each pairing input
 * text with the change expected on top of the defaults and the kind of warning expected. Each row
 * is loaded and the whole resulting configuration is compared. The rows show that load merges
 * top-level keys over the defaults, always forces version to 4, and turns stored radii into
 * moonSizeFromFocalLength = false. On any read or validation failure the rows expect the defaults
 * and one warning. Further tests check exact warning texts, trace a two-word duration to its
 * attosecond count, load saved output back unchanged, and show that 2000 seeded random edits plus
 * very deep nesting make load return rather than throw.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/GuidingConfiguration.hpp"
#include "tests/support/ConfigurationPrinting.hpp"

using namespace tessarune;

namespace {

// Every unreadable warning begins with this text and ends with ")." with the reason in between,
// such as "coasting.limit is missing".
const std::string unreadableStart = "Stored settings could not be read and defaults are used (";
// Invalid warnings put the validation errors after this prefix, each as "field: message", joined
// by "; " in rule order.
const std::string invalidStart = "Stored settings were invalid and defaults are used: ";

// One row of the load table; name is streamed into every failure message so the failing row can be
// identified.
struct LoadCase {
    const char* name;
    std::string bytes;
    // A null change means the plain defaults are expected.
    std::function<void(GuidingConfiguration&)> expectedChange;  // applied to the defaults
    // unreadable covers bytes that do not parse or that hold a value of the wrong kind, including
    // a partial nested object; invalid covers data that parses but fails validate(), as with gain
    // 2.
    enum Warning { none, unreadable, invalid } warning;
};

// The rows show these rules: top-level objects and arrays are accepted, but an array changes
// nothing even when it holds a settings object. Other top-level values are unreadable, and unknown
// keys are skipped. Numbers must match the field's kind: 1 loads into the double gain, but 5.0 for
// an integer, 1 for a boolean and uint64 max for minFreeDiskSpaceBytes are refused. Durations are
// [high, low] word pairs, so 32 × 2^64 + 9704189641294348288 = 6×10^20 attoseconds, which is 600
// s.
std::vector<LoadCase> loadCases() {
    return {
        {"empty object", "{}", nullptr, LoadCase::none},
        {"array", "[1,2]", nullptr, LoadCase::none},
        {"empty array", "[]", nullptr, LoadCase::none},
        {"bare number", "5", nullptr, LoadCase::unreadable},
        {"bare string", "\"x\"", nullptr, LoadCase::unreadable},
        {"bare null", "null", nullptr, LoadCase::unreadable},
        {"not JSON", "version = 4", nullptr, LoadCase::unreadable},
        {"empty bytes", "", nullptr, LoadCase::unreadable},
        {"truncated", "{\"gain\": 0.5", nullptr, LoadCase::unreadable},
        {"trailing garbage", "{} x", nullptr, LoadCase::unreadable},
        {"invalid UTF-8", "{\"gain\xff\": 1}", nullptr, LoadCase::unreadable},
        {"only gain", R"({"gain": 0.5})", [](auto& c) { c.gain = 0.5; }, LoadCase::none},
        {"gain as integer", R"({"gain": 1})", [](auto& c) { c.gain = 1.0; }, LoadCase::none},
        {"gain 2", R"({"gain": 2})", nullptr, LoadCase::invalid},
        {"gain as text", R"({"gain": "0.5"})", nullptr, LoadCase::unreadable},
        {"gain null", R"({"gain": null})", nullptr, LoadCase::unreadable},
        {"integer as float", R"({"retainedSessions": 5.0})", nullptr, LoadCase::unreadable},
        {"integer truncation refused", R"({"retainedSessions": 2.5})", nullptr, LoadCase::unreadable},
        {"integer wrap refused", R"({"minFreeDiskSpaceBytes": 18446744073709551615})", nullptr, LoadCase::unreadable},
        {"boolean as number", R"({"frameRecordingEnabled": 1})", nullptr, LoadCase::unreadable},
        {"boolean", R"({"frameRecordingEnabled": true})", [](auto& c) { c.frameRecordingEnabled = true; },
         LoadCase::none},
        {"version forced", R"({"version": 2})", nullptr, LoadCase::none},
        {"version of the wrong kind forced", R"({"version": "two"})", nullptr, LoadCase::none},
        {"unknown keys ignored", R"({"futureSetting": {"a": [1, {"b": null}]}, "gain": 0.4})",
         [](auto& c) { c.gain = 0.4; }, LoadCase::none},
        {"coasting limit as words",
         R"({"coasting": {"enabled": true, "limit": [32, 9704189641294348288], "entryDelay": [0, 3000000000000000000],
             "minimumHistory": [6, 9319535557742690304], "estimateWindow": [32, 9704189641294348288],
             "maxRateUncertainty": 0.1, "maxDuty": 0.5, "reacquisitionFrames": 3,
             "farConfirmation": [0, 10000000000000000000]}})",
         nullptr, LoadCase::none},
        {"nested object replaced whole",
         R"({"coasting": {"enabled": false, "limit": [3, 4659767778871345152], "entryDelay": [0, 3000000000000000000],
             "minimumHistory": [6, 9319535557742690304], "estimateWindow": [32, 9704189641294348288],
             "maxRateUncertainty": 0.1, "maxDuty": 0.5, "reacquisitionFrames": 3,
             "farConfirmation": [0, 10000000000000000000]}})",
         [](auto& c) {
             // The coasting object replaces the default one whole. [3, 4659767778871345152] is 3 ×
             // 2^64 + 4659767778871345152 = 6×10^19 attoseconds, so only enabled and the limit
             // differ from the defaults.
             c.coasting.enabled = false;
             c.coasting.limit = Duration::seconds(60);
         },
         LoadCase::none},
        {"nested object not merged", R"({"coasting": {"enabled": true}})", nullptr, LoadCase::unreadable},
        {"nested object not an object", R"({"autoExposure": [1, 2]})", nullptr, LoadCase::unreadable},
        {"detection loss tolerance low word above 2^63", R"({"detectionLossTolerance": [0, 12000000000000000000]})",
         [](auto& c) { c.detectionLossTolerance = Duration::seconds(12); }, LoadCase::none},
        {"duration with one word", R"({"settleTime": [300000000000000000]})", nullptr, LoadCase::unreadable},
        {"duration as seconds", R"({"settleTime": 0.3})", nullptr, LoadCase::unreadable},
        // Radius migration.
        {"own radii migrate", R"({"radiusMin": 150, "radiusMax": 220})",
         [](auto& c) {
             // Both radii are stored, they differ from the defaults 140 and 200, and there is no
             // moonSizeFromFocalLength key, so the load keeps them and turns the optics-derived
             // size off.
             c.radiusMin = 150;
             c.radiusMax = 220;
             c.moonSizeFromFocalLength = false;
         },
         LoadCase::none},
        {"one radius differs", R"({"radiusMin": 140, "radiusMax": 210.5})",
         [](auto& c) {
             // radiusMin equals the default and stays, but a single differing radius is enough to
             // trigger the migration.
             c.radiusMax = 210.5;
             c.moonSizeFromFocalLength = false;
         },
         LoadCase::none},
        {"default radii stay on the optics", R"({"radiusMin": 140, "radiusMax": 200.0})", nullptr, LoadCase::none},
        {"optics setting present wins", R"({"radiusMin": 150, "radiusMax": 220, "moonSizeFromFocalLength": true})",
         [](auto& c) {
             // An explicit moonSizeFromFocalLength key is taken as stored and blocks the
             // migration, while the stored radii still load.
             c.radiusMin = 150;
             c.radiusMax = 220;
         },
         LoadCase::none},
        {"optics setting present and false",
         R"({"radiusMin": 140, "radiusMax": 200, "moonSizeFromFocalLength": false})",
         [](auto& c) { c.moonSizeFromFocalLength = false; }, LoadCase::none},
        {"only one radius stored", R"({"radiusMin": 150})", [](auto& c) { c.radiusMin = 150; }, LoadCase::none},
        {"radius not a number", R"({"radiusMin": 150, "radiusMax": "220"})", nullptr, LoadCase::unreadable},
        {"migrated radii still validated", R"({"radiusMin": 250, "radiusMax": 220})", nullptr, LoadCase::invalid},
        {"top-level array never migrates", R"([{"radiusMin": 150, "radiusMax": 220}])", nullptr, LoadCase::none},
    };
}

}  // namespace

// Each row builds its expected configuration from the defaults, loads its bytes, and checks the
// whole configuration plus the kind of warning.
TEST(ConfigurationLoading, MergesMigratesAndFallsBackToTheDefaults) {
    for (const auto& c : loadCases()) {
        GuidingConfiguration expected;
        if (c.expectedChange) c.expectedChange(expected);
        auto loaded = GuidingConfiguration::load(c.bytes);
        EXPECT_EQ(loaded.configuration, expected) << c.name;
        // version is 4 after every load, including rows that store 2 or a string.
        EXPECT_EQ(loaded.configuration.version, 4) << c.name;
        switch (c.warning) {
            case LoadCase::none: EXPECT_TRUE(loaded.warnings.empty()) << c.name; break;
            case LoadCase::unreadable:
                // ASSERT ends the test on a count mismatch, so the next line never indexes an
                // empty list; the remaining rows then go unrun.
                ASSERT_EQ(loaded.warnings.size(), 1u) << c.name;
                // rfind with start position 0 can only match at index 0, so this checks that the
                // warning begins with the prefix.
                EXPECT_EQ(loaded.warnings[0].rfind(unreadableStart, 0), 0u) << c.name << ": " << loaded.warnings[0];
                EXPECT_TRUE(loaded.warnings[0].ends_with(").")) << c.name << ": " << loaded.warnings[0];
                break;
            case LoadCase::invalid:
                ASSERT_EQ(loaded.warnings.size(), 1u) << c.name;
                EXPECT_EQ(loaded.warnings[0].rfind(invalidStart, 0), 0u) << c.name << ": " << loaded.warnings[0];
                break;
        }
    }
}

// The second call stores gain, minContrastRatio and retainedSessions but expects retainedSessions
// before minContrastRatio, which shows the errors follow rule order, not key order.
TEST(ConfigurationLoading, WarningTexts) {
    EXPECT_EQ(GuidingConfiguration::load(R"({"gain": 2})").warnings,
              std::vector<std::string>{"Stored settings were invalid and defaults are used: gain: must satisfy 0 < g ≤ 1.0"});
    EXPECT_EQ(GuidingConfiguration::load(R"({"gain": 2, "minContrastRatio": 11, "retainedSessions": 0})").warnings,
              std::vector<std::string>{"Stored settings were invalid and defaults are used: gain: must satisfy 0 < g ≤ "
                                       "1.0; retainedSessions: must be ≥ 1; minContrastRatio: must satisfy 1.0 < v ≤ 10"});
    // A partial nested object is reported by naming a missing key with its dotted path.
    EXPECT_EQ(GuidingConfiguration::load(R"({"coasting": {"enabled": true}})").warnings,
              std::vector<std::string>{unreadableStart + "coasting.limit is missing)."});
    EXPECT_EQ(GuidingConfiguration::load("5").warnings,
              std::vector<std::string>{unreadableStart + "the data is not a JSON object or array)."});
}

// Durations load from their two words without rounding, and a word wider than 64 bits fails the
// load.
TEST(ConfigurationLoading, SixHundredSecondsFromItsWordsExactly) {
    // Starting from the saved defaults keeps every other key valid, so the outcome rests only on
    // the edited durations.
    auto json = toJson(GuidingConfiguration());
    json["coasting"]["limit"] = nlohmann::json::parse("[32, 9704189641294348288]");
    // A low word of 9×10^20 does not fit in 64 bits, so the whole load falls back with one
    // warning.
    json["coasting"]["estimateWindow"] = nlohmann::json::parse("[0, 900000000000000000000]");  // too large a word
    auto failed = GuidingConfiguration::load(json.dump());
    ASSERT_EQ(failed.warnings.size(), 1u);

    // 48 × 2^64 + 14556284461941522432 = 9×10^20 attoseconds, which is 900 s.
    json["coasting"]["estimateWindow"] = nlohmann::json::parse("[48, 14556284461941522432]");  // 900 s
    auto loaded = GuidingConfiguration::load(json.dump());
    EXPECT_TRUE(loaded.warnings.empty());
    EXPECT_EQ(loaded.configuration.coasting.limit, Duration::seconds(600));
    // Casting 600 first computes the product in Duration::Int; in long long, 6×10^20 would not
    // fit.
    EXPECT_EQ(loaded.configuration.coasting.limit.attosecondCount(),
              static_cast<Duration::Int>(600) * 1'000'000'000'000'000'000LL);
    EXPECT_EQ(loaded.configuration.coasting.estimateWindow, Duration::seconds(900));
}

// Saving with toJson and loading again must give back every field, here set to extreme values.
TEST(ConfigurationLoading, SavedFormLoadsBackUnchanged) {
    GuidingConfiguration c;
    // Eighteen significant digits check that the saved number keeps full double precision.
    c.gain = 0.123456789012345678;
    c.settleTime = Duration::attoseconds(123456789);
    // The int64 maximum must survive, while the load table shows that uint64 max is refused.
    c.minFreeDiskSpaceBytes = std::numeric_limits<std::int64_t>::max();
    c.moonSizeFromFocalLength = false;
    c.radiusMin = 150;
    c.radiusMax = 220;
    // The largest possible low word under a high word of 5 checks that both words survive saving.
    c.coasting.farConfirmation = Duration::fromWords(5, 18446744073709551615ULL);
    // load replaces invalid data with the defaults, so the source must validate for the comparison
    // to mean anything.
    ASSERT_TRUE(c.isValid());
    // Indented output with whitespace must load the same as compact output.
    auto loaded = GuidingConfiguration::load(toJson(c).dump(2));
    EXPECT_TRUE(loaded.warnings.empty());
    EXPECT_EQ(loaded.configuration, c);
}

// Arbitrary bytes and mangled configurations never escape as exceptions or crash the loader.
TEST(ConfigurationLoading, NeverFailsOnArbitraryInput) {
    // The fixed seed makes the 2000 mangled inputs the same on every run.
    std::mt19937 random(42);
    const std::string valid = toJson(GuidingConfiguration()).dump();
    // JSON punctuation, digits, and letters of true, false and null, used to replace single bytes.
    const std::string alphabet = "{}[]\",:0123456789.-eE truefalsnl\\u";
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = valid;
        // Each input gets between 1 and 4 edits.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0: bytes[at] = alphabet[random() % alphabet.size()]; break;
                // erase clamps the count at the string end, so removing up to 8 bytes near the end
                // is fine.
                case 1: bytes.erase(at, 1 + random() % 8); break;
                // Any byte value 0 to 255 can be inserted, including bytes that are not valid
                // UTF-8.
                default: bytes.insert(at, 1, static_cast<char>(random() % 256)); break;
            }
            // Refilling an emptied string keeps the next random() % bytes.size() from dividing by
            // zero.
            if (bytes.empty()) bytes = "{";
        }
        auto loaded = GuidingConfiguration::load(bytes);
        // Either the edits leave a readable, valid configuration, or load falls back to the
        // defaults with one warning; in both cases the result must validate.
        EXPECT_LE(loaded.warnings.size(), 1u);
        if (!loaded.warnings.empty()) {
            EXPECT_EQ(loaded.configuration, GuidingConfiguration());
        }
        EXPECT_TRUE(loaded.configuration.isValid());
    }
    // Deep nesting in an unknown key and at the top level.
    const std::string deep(200000, '[');
    // 200000 unclosed brackets at the top level yield one unreadable warning.
    EXPECT_EQ(GuidingConfiguration::load(deep).warnings.size(), 1u);
    // 100000 balanced nested arrays under the unknown key "x" are skipped like any unknown value,
    // so no warning is expected.
    const std::string deepValue = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(GuidingConfiguration::load(deepValue).warnings.empty());
}
