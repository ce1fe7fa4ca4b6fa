/*
 * Checks LunarScene's defaults, its equality and its JSON form. richScene sets every optional
 * part, so the round trip and the missing-key test both cover each key. Scenes are compared whole
 * with ==, and that comparison counts the order of the occluders.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "Simulation/LunarScene.hpp"
#include "Simulation/SimulationJson.hpp"

namespace tessarune {
namespace {

// Every optional field gets a value other than its default, so an encoder, decoder or comparison
// that drops a field shows up as a difference.
LunarScene richScene() {
    LunarScene scene{{100.5, 80.25}, 40.0, 0.45, 30.0, 0.6, 0.0, 0.004, 8.0, 0.15, 0.8, {{{10.0, 12.0}, 2.0, 0.7}}};
    scene.skyLevel = 0.3;
    scene.skyGradient = {0.4, 0.25};
    scene.skyGlow = LunarScene::Glow{{1900.0, 40.0}, 0.3, 900.0};
    scene.occluders = {{{90.0, 70.0}, 45.0, 24.78, -0.9}, {{20.0, 30.0}, 10.0, 0.0, 0.5}};
    scene.shotNoise = true;
    scene.blurSigma = 1.5;
    return scene;
}

// A scene built from the positional values alone must start with the sky, occluders, shot noise
// and blur all off.
TEST(LunarScene, ConstructionLeavesSkyOccludersNoiseAndBlurOff) {
    LunarScene scene{{32.0, 24.0}, 10.0, 1.0, 0.0, 0.5, 0.03, 0.0, 8.0, 0.0, 1.0, {}};
    EXPECT_EQ(scene.skyLevel, 0.0);
    EXPECT_EQ(scene.skyGradient, ImageVector::zero());
    EXPECT_FALSE(scene.skyGlow);
    EXPECT_TRUE(scene.occluders.empty());
    EXPECT_FALSE(scene.shotNoise);
    EXPECT_EQ(scene.blurSigma, 0.0);
}

TEST(LunarScene, OccluderOrderMatters) {
    LunarScene a = richScene();
    LunarScene b = richScene();
    // The two copies are equal at first; swapping the two occluders leaves the same set but must
    // make the scenes unequal.
    EXPECT_EQ(a, b);
    std::swap(b.occluders[0], b.occluders[1]);
    EXPECT_NE(a, b);
}

TEST(LunarSceneJson, RoundTripsAndOmitsAbsentGlow) {
    LunarScene scene = richScene();
    nlohmann::json json = scene;
    // With the glow present there are 17 keys. The block below drops the glow and expects 16, so
    // skyGlow is the only key that may be absent.
    EXPECT_EQ(json.size(), 17u);
    EXPECT_EQ(json.at("skyGlow"), (nlohmann::json{{"center", {{"x", 1900.0}, {"y", 40.0}}}, {"strength", 0.3}, {"radius", 900.0}}));
    EXPECT_EQ(json.at("occluders")[0].at("angleDegrees"), 24.78);
    EXPECT_EQ(json.at("extraSources")[0], (nlohmann::json{{"position", {{"x", 10.0}, {"y", 12.0}}}, {"radius", 2.0}, {"brightness", 0.7}}));
    EXPECT_EQ(nlohmann::json::parse(json.dump()).get<LunarScene>(), scene);

    // Without a glow the key is left out rather than written as null, and decoding a missing key
    // gives an empty glow.
    scene.skyGlow.reset();
    json = scene;
    EXPECT_FALSE(json.contains("skyGlow"));
    EXPECT_EQ(json.size(), 16u);
    LunarScene decoded = nlohmann::json::parse(json.dump()).get<LunarScene>();
    EXPECT_FALSE(decoded.skyGlow);
    EXPECT_EQ(decoded, scene);
}

TEST(LunarSceneJson, EveryOtherKeyIsRequired) {
    nlohmann::json json = richScene();
    // Each key but skyGlow is removed in turn from a full scene. Decoding must throw
    // SimulationJsonError, and the key is printed with any failure.
    for (const auto& [key, value] : json.items()) {
        if (key == "skyGlow") continue;
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<LunarScene>(), simulation_json::SimulationJsonError) << key;
    }
    nlohmann::json badOccluder = json;
    // Required keys are checked inside nested objects too: an occluder without brightness fails
    // the whole scene.
    badOccluder["occluders"][0].erase("brightness");
    EXPECT_THROW(badOccluder.get<LunarScene>(), simulation_json::SimulationJsonError);
    nlohmann::json notObject = nlohmann::json::array();
    EXPECT_THROW(notObject.get<LunarScene>(), simulation_json::SimulationJsonError);

    LunarScene infinite = richScene();
    // Encoding checks values as well: JSON has no infinity, so a non-finite radius throws when
    // assigned.
    infinite.radius = std::numeric_limits<double>::infinity();
    nlohmann::json out;
    EXPECT_THROW(out = infinite, simulation_json::SimulationJsonError);
}

}  // namespace
}  // namespace tessarune
