/*
 * Tests SimulationScenario: its default field values, the time rules that scene() applies (cloud
 * transmission, sky level and ramp, brightness scaling, aircraft crossings turned into occluders),
 * the list of twenty built-in scenarios, and the JSON encoding declared in SimulationJson.hpp. Two
 * helpers supply inputs. builtIn() looks up a built-in scenario by name, and plainScenario() gives
 * a default night scenario with the standard mount start and rates. Most tests build one scenario
 * and call scene(t, centre, scale) at chosen times. They then compare single LunarScene fields or
 * whole scenes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Simulation/SimulationJson.hpp"
#include "Simulation/SimulationScenario.hpp"

namespace tessarune {
namespace {

// Searches the shared built-in list by name. The returned reference stays valid because builtIn()
// hands out the same vector on every call. An unknown name throws, and gtest reports that as a
// failure of the calling test.
const SimulationScenario& builtIn(const std::string& name) {
    for (const auto& s : SimulationScenario::builtIn()) {
        if (s.name == name) return s;
    }
    throw std::runtime_error("no built-in scenario " + name);
}

// Only the name, the summary and the mount start and rates are set. Every other field keeps the
// default that the Defaults test pins, so tests built on this see a night sky with no clouds,
// crossings or faults.
SimulationScenario plainScenario() {
    SimulationScenario s;
    s.name = "Test";
    s.summary = "A test scenario.";
    s.mount.start = {960.0, 540.0};
    s.mount.rates = MountModel::defaultRates();
    return s;
}

TEST(SimulationScenario, Defaults) {
    SimulationScenario s = plainScenario();
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    EXPECT_EQ(s.frameInterval, Duration::milliseconds(500));
    EXPECT_EQ(s.radius, 170.0);
    EXPECT_EQ(s.illuminatedFraction, 1.0);
    EXPECT_EQ(s.sunAngleDegrees, 20.0);
    EXPECT_EQ(s.peak, 0.75);
    EXPECT_EQ(s.noiseSigma, 0.01);
    EXPECT_TRUE(s.clouds.empty());
    EXPECT_EQ(s.dropEveryNthFrame, 0);
    EXPECT_EQ(s.frameDelay, Duration::zero());
    // The four optional fields (disconnect, stall, guide failure and glow) all start empty.
    EXPECT_FALSE(s.disconnectAt || s.stallAt || s.guideFailureAfterPulses || s.skyGlow);
    EXPECT_EQ(s.skyLevel, 0.0);
    EXPECT_FALSE(s.shotNoise);
    EXPECT_EQ(s.skyRampPerSecond, 0.0);
    // For this scenario id() equals the name.
    EXPECT_EQ(s.id(), "Test");
}

TEST(SimulationScenario, TransmissionFirstWindowWinsEndsIncluded) {
    SimulationScenario s = plainScenario();
    // The windows overlap: t = 17 lies in both the first and the second window. The first listed
    // window decides, so the result is 0.5 rather than 0.02.
    s.clouds = {{10.0, 20.0, 0.5}, {15.0, 30.0, 0.02}, {40.0, 50.0, 0.3}};
    struct Case {
        double t;
        double expected;
    };
    // Both ends are inclusive: t = 20 still gives 0.5, t = 50 still gives 0.3, and 50.001 is
    // clear. A time in no window gives full transmission 1.0. A NaN time falls in no window
    // because every comparison with NaN is false.
    for (auto [t, expected] : {Case{5.0, 1.0}, Case{10.0, 0.5}, Case{17.0, 0.5}, Case{20.0, 0.5}, Case{20.5, 0.02},
                               Case{30.0, 0.02}, Case{35.0, 1.0}, Case{50.0, 0.3}, Case{50.001, 1.0},
                               Case{std::numeric_limits<double>::quiet_NaN(), 1.0}}) {
        EXPECT_EQ(s.transmission(t), expected) << "t = " << t;
    }
    // The scene carries the same rule.
    EXPECT_EQ(s.scene(20.0, {0, 0}, 1.0).transmission, 0.5);
}

TEST(SimulationScenario, NightSceneAtReferenceExposure) {
    SimulationScenario s = plainScenario();
    s.shotNoise = true;  // ignored without a sky
    // A gradient and a glow are set, but skyLevel and the ramp are both 0, so the scene has no sky
    // and neither is copied. The expected scene below leaves both at their defaults.
    s.skyGradient = {1.0, 1.0};
    s.skyGlow = LunarScene::Glow{{1, 2}, 3, 4};
    LunarScene scene = s.scene(12.0, {100.0, 200.0}, 1.0);

    LunarScene expected;
    expected.center = {100.0, 200.0};
    expected.radius = 170.0;
    expected.illuminatedFraction = 1.0;
    expected.sunAngleDegrees = 20.0;
    expected.peak = 0.75;
    // Without a sky the scene gets the fixed night background 0.03. terminatorWidth 8 and
    // textureAmplitude 0.15 are not scenario fields, so scene() supplies them as constants.
    expected.background = 0.03;
    expected.noiseSigma = 0.01;
    expected.terminatorWidth = 8.0;
    expected.textureAmplitude = 0.15;
    expected.transmission = 1.0;
    EXPECT_EQ(scene, expected);
}

TEST(SimulationScenario, SkyRules) {
    SimulationScenario s = plainScenario();
    s.skyLevel = 0.3;
    s.skyRampPerSecond = -0.0005;
    s.skyGradient = {0.4, 0.25};
    s.skyGlow = LunarScene::Glow{{1900.0, 40.0}, 0.3, 900.0};
    s.shotNoise = true;

    // At t = 200 the level is 0.3 + (−0.0005 × 200) = 0.2. Because a sky is present, the night
    // background is replaced by 0.
    LunarScene early = s.scene(200.0, {0, 0}, 1.0);
    EXPECT_EQ(early.skyLevel, 0.3 + -0.0005 * 200.0);
    EXPECT_EQ(early.background, 0.0);
    EXPECT_EQ(early.skyGradient, s.skyGradient);
    EXPECT_EQ(early.skyGlow, s.skyGlow);
    EXPECT_TRUE(early.shotNoise);

    // A ramp below 0: level 0, but still a sky (background 0, shot noise kept).
    LunarScene late = s.scene(900.0, {0, 0}, 1.0);
    // At t = 900 the ramp gives 0.3 − 0.45 = −0.15, which scene() clamps to 0.
    EXPECT_EQ(late.skyLevel, 0.0);
    EXPECT_EQ(late.background, 0.0);
    EXPECT_TRUE(late.shotNoise);

    // Only a ramp (no level) also counts as a sky, a NaN ramp too (its level becomes 0).
    SimulationScenario rampOnly = plainScenario();
    rampOnly.skyRampPerSecond = 0.001;
    EXPECT_EQ(rampOnly.scene(100.0, {0, 0}, 1.0).background, 0.0);
    EXPECT_EQ(rampOnly.scene(100.0, {0, 0}, 1.0).skyLevel, 0.001 * 100.0);
    rampOnly.skyRampPerSecond = std::numeric_limits<double>::quiet_NaN();
    LunarScene nanRamp = rampOnly.scene(100.0, {0, 0}, 1.0);
    EXPECT_EQ(nanRamp.background, 0.0);
    EXPECT_EQ(nanRamp.skyLevel, 0.0);
}

TEST(SimulationScenario, BrightnessScaleMultipliesPeakAndSkyOnly) {
    // A daytime built-in is used so that sky level, occluders and glow are non-zero and their
    // behaviour under scaling is exercised.
    SimulationScenario s = builtIn("Daytime aircraft crossing");
    LunarScene one = s.scene(11.5, {960.0, 540.0}, 1.0);
    LunarScene two = s.scene(11.5, {960.0, 540.0}, 2.0);
    EXPECT_EQ(two.peak, 2.0 * one.peak);
    EXPECT_EQ(two.skyLevel, 2.0 * one.skyLevel);
    EXPECT_EQ(two.noiseSigma, one.noiseSigma);
    EXPECT_EQ(two.occluders, one.occluders);
    EXPECT_EQ(two.skyGlow, one.skyGlow);
    // Once the two scaled fields are set back, the scenes must be equal, which shows that no other
    // field depends on the scale.
    two.peak = one.peak;
    two.skyLevel = one.skyLevel;
    EXPECT_EQ(two, one);

    SimulationScenario night = plainScenario();
    // The night background 0.03 is not scaled; only peak and sky level take the factor.
    EXPECT_EQ(night.scene(0.0, {0, 0}, 2.0).background, 0.03);
}

TEST(SimulationScenario, Crossings) {
    SimulationScenario s = plainScenario();
    // The first crossing runs from (700, 420) to (1220, 660) between t = 10 and t = 13, with
    // length 45 and brightness −0.9.
    s.crossings = {{10.0, 13.0, {700.0, 420.0}, {1220.0, 660.0}, 45.0, -0.9},
                   {10.0, 10.0, {0.0, 0.0}, {10.0, 10.0}, 5.0, 0.5},     // start = end: never
                   {12.0, 14.0, {0.0, 100.0}, {100.0, 100.0}, 5.0, 0.5}};

    auto at = [&](double t) { return s.scene(t, {0, 0}, 1.0).occluders; };
    // At t = 10 only the first crossing is active. The second has start = end = 10 and is skipped,
    // and the third starts at 12. The occluder centre is `from`, since the fraction travelled is
    // 0.
    auto first = at(10.0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].center, (ImagePoint{700.0, 420.0}));
    EXPECT_EQ(first[0].length, 45.0);
    EXPECT_EQ(first[0].brightness, -0.9);
    // The angle is the direction of to − from, which is (520, 240), in degrees: atan2(240, 520) ≈
    // 24.78°.
    EXPECT_NEAR(first[0].angleDegrees, std::atan2(240.0, 520.0) * 180.0 / pi, 1e-12);
    EXPECT_NEAR(first[0].angleDegrees, 24.78, 0.005);

    // At 12.5 the third crossing is a quarter of the way through (0.5 s of 2 s), so its x is 0 +
    // 0.25 × 100 = 25. Its horizontal path gives angle 0.
    auto middle = at(12.5);
    ASSERT_EQ(middle.size(), 2u);  // list order kept
    EXPECT_EQ(middle[1].center, (ImagePoint{25.0, 100.0}));
    EXPECT_EQ(middle[1].angleDegrees, 0.0);

    // At t = 13 the first crossing sits at its end point, so the end is inclusive. Just outside
    // the span of all crossings nothing is drawn.
    auto end = at(13.0);
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(end[0].center, (ImagePoint{1220.0, 660.0}));
    EXPECT_TRUE(at(9.99).empty());
    EXPECT_TRUE(at(14.01).empty());
}

TEST(BuiltInScenarios, NamesAndSummariesInOrder) {
    const std::pair<const char*, const char*> expected[] = {
        {"Perfect tracking", "No drift; guiding should issue no corrections."},
        {"Constant drift", "0.5 px/s drift that guiding must remove."},
        {"Oscillating error", "Periodic tracking error, 6 px amplitude, 40 s period."},
        {"Noisy detection", "Heavy image noise and a half Moon."},
        {"Missing frames", "Every 3rd frame is dropped and frames arrive late."},
        {"Sudden jump", "The image jumps by 50 px at t = 20 s (mount bumped)."},
        {"Clouds", "Clouds hide the Moon from t = 15 s to t = 40 s."},
        {"Passing clouds", "0.5 px/s drift; from t = 5 min a cloud hides the Moon for 90 s every 5 minutes."},
        {"Camera disconnect", "The camera disappears at t = 30 s."},
        {"Failed calibration", "The mount ignores ST-4 line E."},
        {"Guide output failure", "The ST-4 output fails after 12 pulses."},
        {"Rotating geometry", "Guide response rotates 6\xC2\xB0/min (Alt-Az field rotation)."},
        {"Frame stall", "Frames stop arriving at t = 20 s without a disconnect."},
        {"Daytime sky", "Afternoon Moon in a blue sky, contrast 3:1."},
        {"Twilight", "Moon in a twilight sky, contrast 6:1."},
        {"Daytime gradient", "Sky 50 % brighter toward one corner, with glow."},
        {"Daytime gradient (strong)", "Part of the sky brighter than the Moon (beyond the limit)."},
        {"Hazy daytime", "Haze: Moon/sky contrast 1.15:1 (below the limit)."},
        {"Daytime aircraft crossing", "An airliner crosses the Moon every 30 s."},
        {"Twilight to night", "Sky darkens from daylight to night over 10 minutes."},
    };
    const auto& list = SimulationScenario::builtIn();
    // The twenty entries must appear in exactly this order. The Parameters test relies on indices
    // 0–12 being night scenarios and 13–19 being daytime ones.
    ASSERT_EQ(list.size(), 20u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].name, expected[i].first) << i;
        EXPECT_EQ(list[i].summary, expected[i].second) << i;
        names.insert(list[i].name);
        // Common to all.
        EXPECT_EQ(list[i].width, 1920);
        EXPECT_EQ(list[i].height, 1080);
        EXPECT_EQ(list[i].frameInterval, Duration::milliseconds(500));
        EXPECT_EQ(list[i].radius, 170.0);
        EXPECT_EQ(list[i].mount.start, (ImagePoint{960.0, 540.0}));
        EXPECT_EQ(list[i].mount.rates, MountModel::defaultRates());
    }
    // Names are unique, which the by-name lookup in builtIn() depends on.
    EXPECT_EQ(names.size(), 20u);
    // constantDrift() equals entry 1, and each accessor returns one static object on every call,
    // as the address checks show.
    EXPECT_EQ(list[1], SimulationScenario::constantDrift());
    EXPECT_EQ(&SimulationScenario::builtIn(), &list);
    EXPECT_EQ(&SimulationScenario::constantDrift(), &SimulationScenario::constantDrift());
}

TEST(BuiltInScenarios, Parameters) {
    EXPECT_EQ(builtIn("Constant drift").mount.drift, (ImageVector{0.4, -0.3}));
    EXPECT_EQ(builtIn("Constant drift").illuminatedFraction, 0.8);
    EXPECT_EQ(builtIn("Oscillating error").mount.oscillationAmplitude, (ImageVector{6.0, 3.0}));
    EXPECT_EQ(builtIn("Oscillating error").mount.oscillationPeriod, 40.0);
    EXPECT_EQ(builtIn("Perfect tracking").mount.oscillationPeriod, 60.0);
    EXPECT_EQ(builtIn("Noisy detection").noiseSigma, 0.06);
    EXPECT_EQ(builtIn("Missing frames").dropEveryNthFrame, 3);
    EXPECT_EQ(builtIn("Missing frames").frameDelay, Duration::milliseconds(300));
    EXPECT_EQ(builtIn("Sudden jump").mount.jumps, (std::vector<MountModel::Jump>{{20.0, {40.0, 30.0}}}));
    EXPECT_EQ(builtIn("Clouds").clouds, (std::vector<SimulationScenario::CloudWindow>{{15.0, 40.0, 0.02}}));
    EXPECT_EQ(builtIn("Camera disconnect").disconnectAt, 30.0);
    EXPECT_EQ(builtIn("Failed calibration").unresponsiveDirections, std::vector<GuideDirection>{GuideDirection::east});
    EXPECT_EQ(builtIn("Guide output failure").guideFailureAfterPulses, 12);
    EXPECT_EQ(builtIn("Rotating geometry").mount.rotationDegreesPerMinute, 6.0);
    EXPECT_EQ(builtIn("Frame stall").stallAt, 20.0);

    const auto& list = SimulationScenario::builtIn();
    // Indices 0 to 12, from Perfect tracking through Frame stall, have no sky level and no shot
    // noise.
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(list[i].skyLevel, 0.0);
        EXPECT_FALSE(list[i].shotNoise);
    }
    // Indices 13 to 19, from Daytime sky through Twilight to night, share drift, phase, sun angle,
    // noise and shot noise.
    for (std::size_t i = 13; i < 20; ++i) {
        EXPECT_EQ(list[i].mount.drift, (ImageVector{0.3, -0.2})) << list[i].name;
        EXPECT_EQ(list[i].illuminatedFraction, 0.45);
        EXPECT_EQ(list[i].sunAngleDegrees, 0.0);
        EXPECT_EQ(list[i].noiseSigma, 0.004);
        EXPECT_TRUE(list[i].shotNoise);
    }
    EXPECT_EQ(builtIn("Daytime gradient").skyGlow, (LunarScene::Glow{{1900.0, 40.0}, 0.3, 900.0}));
    EXPECT_EQ(builtIn("Daytime gradient (strong)").skyGradient, (ImageVector{1.8, 0.0}));
    EXPECT_EQ(builtIn("Twilight to night").skyRampPerSecond, -0.0005);

    // Bit-equal to the double-precision expression, a little below 0.0525.
    double hazy = builtIn("Hazy daytime").peak;
    double expected = 0.05249999999999996;
    // memcmp compares the bit patterns, which is stricter than ==.
    EXPECT_EQ(std::memcmp(&hazy, &expected, sizeof hazy), 0);
    // volatile forces a read at run time, so 0.35 × (1.15 − 1.0) is evaluated in double arithmetic
    // rather than as a constant expression. The stored peak must equal that result.
    volatile double excess = 1.15;
    EXPECT_EQ(hazy, 0.35 * (excess - 1.0));
    EXPECT_LT(hazy, 0.0525);
}

TEST(BuiltInScenarios, CloudWindowsAndCrossings) {
    const auto& clouds = builtIn("Passing clouds").clouds;
    // Windows start at 300 s and repeat every 300 s up to 6900 s, which gives (6900 − 300) / 300 +
    // 1 = 23 windows, each 90 s long.
    ASSERT_EQ(clouds.size(), 23u);
    EXPECT_EQ(clouds.front(), (SimulationScenario::CloudWindow{300.0, 390.0, 0.02}));
    EXPECT_EQ(clouds.back(), (SimulationScenario::CloudWindow{6900.0, 6990.0, 0.02}));
    for (std::size_t i = 1; i < clouds.size(); ++i) EXPECT_EQ(clouds[i].start, clouds[i - 1].start + 300.0);

    const auto& aircraft = builtIn("Daytime aircraft crossing");
    // There are 120 crossings, the last from 3580 to 3583 s, all on the same path with the same
    // length and darkness.
    ASSERT_EQ(aircraft.crossings.size(), 120u);
    EXPECT_EQ(aircraft.crossings.back().start, 3580.0);
    EXPECT_EQ(aircraft.crossings.back().end, 3583.0);
    for (const auto& c : aircraft.crossings) {
        EXPECT_EQ(c.from, (ImagePoint{700.0, 420.0}));
        EXPECT_EQ(c.to, (ImagePoint{1220.0, 660.0}));
        EXPECT_EQ(c.length, 45.0);
        EXPECT_EQ(c.brightness, -0.9);
    }
    // At 11.5 s the aircraft sits at the midpoint of from and to, (960, 540), which is also where
    // the Moon starts.
    auto occluders = aircraft.scene(11.5, aircraft.mount.start, 1.0).occluders;
    ASSERT_EQ(occluders.size(), 1u);
    EXPECT_EQ(occluders[0].center, (ImagePoint{960.0, 540.0}));
    EXPECT_NEAR(occluders[0].angleDegrees, 24.78, 0.005);

    // "Twilight to night" reaches level 0 at 600 s and stays there.
    const auto& dusk = builtIn("Twilight to night");
    // From 0.15 at 300 s, falling by 0.0005 per second, the level reaches 0 at 600 s. At 700 s the
    // ramp would be negative and is clamped.
    EXPECT_NEAR(dusk.scene(300.0, {0, 0}, 1.0).skyLevel, 0.15, 1e-12);
    EXPECT_EQ(dusk.scene(700.0, {0, 0}, 1.0).skyLevel, 0.0);
}

TEST(BuiltInScenarios, BuiltOnceAcrossThreads) {
    // The list may already exist from earlier tests. The check is that four concurrent calls each
    // get the same object as a later call.
    const std::vector<SimulationScenario>* seen[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { seen[i] = &SimulationScenario::builtIn(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, &SimulationScenario::builtIn());
}

TEST(SimulationScenarioJson, RoundTrips) {
    // Every built-in survives dump and parse unchanged. Each optional field is written only when
    // it holds a value.
    for (const auto& scenario : SimulationScenario::builtIn()) {
        nlohmann::json json = scenario;
        EXPECT_EQ(nlohmann::json::parse(json.dump()).get<SimulationScenario>(), scenario) << scenario.name;
        EXPECT_EQ(json.contains("skyGlow"), scenario.skyGlow.has_value());
        EXPECT_EQ(json.contains("disconnectAt"), scenario.disconnectAt.has_value());
        EXPECT_EQ(json.contains("stallAt"), scenario.stallAt.has_value());
        EXPECT_EQ(json.contains("guideFailureAfterPulses"), scenario.guideFailureAfterPulses.has_value());
    }
    // This daytime scenario has every optional field set and non-empty lists. All 21 required keys
    // plus the 4 optional ones therefore appear, 25 in total.
    SimulationScenario all = builtIn("Daytime gradient");
    all.disconnectAt = 30.5;
    all.stallAt = 20.25;
    all.guideFailureAfterPulses = 0;
    all.transientTimeoutsAtFrames = {5, 9};
    all.unresponsiveDirections = {GuideDirection::west, GuideDirection::north};
    all.clouds = {{1.0, 2.0, 0.5}};
    // A negative duration of a few attoseconds checks that both the sign and the smallest unit
    // survive encoding.
    all.frameDelay = Duration::attoseconds(-3);
    nlohmann::json json = all;
    // Durations are written as a two-element array. 500 ms appears as 0 and 500 000 000 000 000
    // 000, the interval in attoseconds.
    EXPECT_EQ(json.at("frameInterval"), nlohmann::json::array({0, 500'000'000'000'000'000ULL}));
    // Directions are written as lowercase names, in list order.
    EXPECT_EQ(json.at("unresponsiveDirections"), nlohmann::json::array({"west", "north"}));
    EXPECT_EQ(json.size(), 25u);
    EXPECT_EQ(json.get<SimulationScenario>(), all);
}

TEST(SimulationScenarioJson, DecodingRules) {
    nlohmann::json json = builtIn("Frame stall");
    // Optional keys may be missing or null.
    json.erase("stallAt");
    // A null optional key decodes as empty, the same as a missing key.
    json["disconnectAt"] = nullptr;
    SimulationScenario decoded = json.get<SimulationScenario>();
    EXPECT_FALSE(decoded.stallAt);
    EXPECT_FALSE(decoded.disconnectAt);

    // Each required key is removed in turn. Any one of them missing throws SimulationJsonError
    // instead of falling back to a default.
    for (const char* key : {"name", "summary", "width", "height", "frameInterval", "mount", "radius", "illuminatedFraction",
                            "sunAngleDegrees", "peak", "noiseSigma", "clouds", "dropEveryNthFrame", "frameDelay",
                            "unresponsiveDirections", "transientTimeoutsAtFrames", "skyLevel", "skyGradient", "shotNoise",
                            "skyRampPerSecond", "crossings"}) {
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<SimulationScenario>(), simulation_json::SimulationJsonError) << key;
    }
    nlohmann::json fraction = json;
    // Integer fields must be whole numbers, so 1920.5 for width is rejected.
    fraction["width"] = 1920.5;
    EXPECT_THROW(fraction.get<SimulationScenario>(), simulation_json::SimulationJsonError);
    nlohmann::json badDuration = json;
    // Durations must use the array form; a bare number throws.
    badDuration["frameInterval"] = 0.5;
    EXPECT_THROW(badDuration.get<SimulationScenario>(), simulation_json::SimulationJsonError);
    nlohmann::json negativeLow = json;
    // A negative second element of a duration array is rejected.
    negativeLow["frameDelay"] = nlohmann::json::array({0, -1});
    EXPECT_THROW(negativeLow.get<SimulationScenario>(), simulation_json::SimulationJsonError);
    nlohmann::json badDirection = json;
    // An unknown direction name is rejected.
    badDirection["unresponsiveDirections"] = nlohmann::json::array({"sideways"});
    EXPECT_THROW(badDirection.get<SimulationScenario>(), simulation_json::SimulationJsonError);
}

}  // namespace
}  // namespace tessarune
