/*
 * Builds the scene for each frame from a scenario and converts scenarios to and from JSON. scene
 * combines fixed rendering constants, the scenario's Moon and noise settings, the cloud
 * transmission at t, either a sky model or a dark background, and the occluders of crossings
 * active at t. to_json writes every required field and adds the optional ones only when set.
 * from_json decodes into a fresh scenario and assigns it only after every field has succeeded.
 * Nested values use the simulation_json helpers and the JSON conversions of their own types.
 */
#include "Simulation/SimulationScenario.hpp"

#include <nlohmann/json.hpp>

#include "Simulation/SimulationJson.hpp"

namespace tessarune {

using namespace simulation_json;

double SimulationScenario::transmission(double t) const {
    for (const auto& window : clouds) {
        // Only the first match counts. With overlapping windows [0, 10] at 0.5 and [5, 15] at 0.2,
        // t = 7 gives 0.5. A window whose end precedes its start never matches.
        if (window.start <= t && t <= window.end) return window.transmission;
    }
    return 1.0;
}

LunarScene SimulationScenario::scene(double t, ImagePoint center, double brightnessScale) const {
    const double s = brightnessScale;
    LunarScene result;
    result.center = center;
    result.radius = radius;
    result.illuminatedFraction = illuminatedFraction;
    result.sunAngleDegrees = sunAngleDegrees;
    result.peak = s * peak;
    // Only the peak and the sky level are scaled, never the noise. Example: peak 0.75 at scale 2
    // gives 1.5.
    result.noiseSigma = noiseSigma;
    // Terminator width, texture amplitude and (below) blur are the same for every scenario.
    result.terminatorWidth = 8.0;
    result.textureAmplitude = 0.15;
    result.transmission = transmission(t);

    // A NaN ramp compares unequal to 0, so it counts as a sky.
    bool hasSky = skyLevel > 0 || skyRampPerSecond != 0;
    if (hasSky) {
        // Example: skyLevel 0.1 with a ramp of -0.01 per second gives 0.05 at t = 5, times s. At t
        // = 20 it gives -0.1, which is clamped to 0.
        double level = skyLevel + skyRampPerSecond * t;
        result.skyLevel = (level > 0 ? level : 0.0) * s;  // below 0 or NaN: no sky light
        result.skyGradient = skyGradient;
        result.skyGlow = skyGlow;
        result.shotNoise = shotNoise;
        // A sky replaces the fixed 0.03 background instead of adding to it.
        result.background = 0.0;
    } else {
        result.skyLevel = 0.0;
        result.skyGradient = ImageVector::zero();
        // Without a sky, gradient, glow and shot noise are cleared even if the scenario sets them.
        // They only take effect together with a positive level or a nonzero ramp.
        result.skyGlow.reset();
        result.shotNoise = false;
        result.background = 0.03;  // a dark night sky
    }

    for (const auto& crossing : crossings) {
        // A crossing shows only while start ≤ t ≤ end, and only when end > start. That also keeps
        // the division below from using zero or a negative span.
        if (!(t >= crossing.start && t <= crossing.end && crossing.end > crossing.start)) continue;
        // Example: start 10, end 20, from (0, 0), to (100, 50). At t = 15, f = 0.5 and the
        // occluder sits at (50, 25).
        double f = (t - crossing.start) / (crossing.end - crossing.start);
        ImagePoint position{crossing.from.x + f * (crossing.to.x - crossing.from.x),
                            crossing.from.y + f * (crossing.to.y - crossing.from.y)};
        // The angle is the direction of travel, constant for the whole crossing.
        double angle = (crossing.to - crossing.from).angleDegrees();
        result.occluders.push_back(LunarScene::Occluder{position, crossing.length, angle, crossing.brightness});
    }
    result.blurSigma = 0.0;
    return result;
}

void to_json(nlohmann::json& json, const SimulationScenario::CloudWindow& window) {
    json = Json{{"start", encodeDouble(window.start)},
                {"end", encodeDouble(window.end)},
                {"transmission", encodeDouble(window.transmission)}};
}

void from_json(const nlohmann::json& json, SimulationScenario::CloudWindow& window) {
    requireObject(json, "a cloud window");
    window = SimulationScenario::CloudWindow{decodeDouble(field(json, "start")), decodeDouble(field(json, "end")),
                                             decodeDouble(field(json, "transmission"))};
}

void to_json(nlohmann::json& json, const SimulationScenario::Crossing& crossing) {
    json = Json{{"start", encodeDouble(crossing.start)},   {"end", encodeDouble(crossing.end)},
                {"from", encodePoint(crossing.from)},       {"to", encodePoint(crossing.to)},
                {"length", encodeDouble(crossing.length)},  {"brightness", encodeDouble(crossing.brightness)}};
}

void from_json(const nlohmann::json& json, SimulationScenario::Crossing& crossing) {
    requireObject(json, "a crossing");
    crossing = SimulationScenario::Crossing{decodeDouble(field(json, "start")), decodeDouble(field(json, "end")),
                                            decodePoint(field(json, "from")),   decodePoint(field(json, "to")),
                                            decodeDouble(field(json, "length")), decodeDouble(field(json, "brightness"))};
}

void to_json(nlohmann::json& json, const SimulationScenario& scenario) {
    Json clouds = Json::array();
    // Each element is converted through the CloudWindow to_json above.
    for (const auto& c : scenario.clouds) clouds.push_back(c);
    Json unresponsive = Json::array();
    for (auto d : scenario.unresponsiveDirections) unresponsive.push_back(encodeDirection(d));
    Json crossings = Json::array();
    for (const auto& c : scenario.crossings) crossings.push_back(c);
    // Strings, integers, the boolean and the integer array are written directly. Only doubles go
    // through the finiteness check of encodeDouble.
    json = Json{
        {"name", scenario.name},
        {"summary", scenario.summary},
        {"width", scenario.width},
        {"height", scenario.height},
        {"frameInterval", encodeDuration(scenario.frameInterval)},
        {"mount", scenario.mount},
        {"radius", encodeDouble(scenario.radius)},
        {"illuminatedFraction", encodeDouble(scenario.illuminatedFraction)},
        {"sunAngleDegrees", encodeDouble(scenario.sunAngleDegrees)},
        {"peak", encodeDouble(scenario.peak)},
        {"noiseSigma", encodeDouble(scenario.noiseSigma)},
        {"clouds", std::move(clouds)},
        {"dropEveryNthFrame", scenario.dropEveryNthFrame},
        {"frameDelay", encodeDuration(scenario.frameDelay)},
        {"unresponsiveDirections", std::move(unresponsive)},
        {"transientTimeoutsAtFrames", scenario.transientTimeoutsAtFrames},
        {"skyLevel", encodeDouble(scenario.skyLevel)},
        {"skyGradient", encodeVector(scenario.skyGradient)},
        {"shotNoise", scenario.shotNoise},
        {"skyRampPerSecond", encodeDouble(scenario.skyRampPerSecond)},
        {"crossings", std::move(crossings)},
    };
    // from_json accepts these keys either missing or null.
    if (scenario.disconnectAt) json["disconnectAt"] = encodeDouble(*scenario.disconnectAt);
    if (scenario.stallAt) json["stallAt"] = encodeDouble(*scenario.stallAt);
    if (scenario.guideFailureAfterPulses) json["guideFailureAfterPulses"] = *scenario.guideFailureAfterPulses;
    if (scenario.skyGlow) json["skyGlow"] = *scenario.skyGlow;
}

void from_json(const nlohmann::json& json, SimulationScenario& scenario) {
    requireObject(json, "a simulation scenario");
    // Decoding into a local and moving it in at the end leaves the target untouched if any field
    // throws. Keys that are not read here are ignored.
    SimulationScenario d;
    d.name = decodeString(field(json, "name"));
    d.summary = decodeString(field(json, "summary"));
    d.width = decodeInt(field(json, "width"));
    d.height = decodeInt(field(json, "height"));
    d.frameInterval = decodeDuration(field(json, "frameInterval"));
    // The mount is decoded through MountModel's own JSON conversion.
    d.mount = field(json, "mount").get<MountModel>();
    d.radius = decodeDouble(field(json, "radius"));
    d.illuminatedFraction = decodeDouble(field(json, "illuminatedFraction"));
    d.sunAngleDegrees = decodeDouble(field(json, "sunAngleDegrees"));
    d.peak = decodeDouble(field(json, "peak"));
    d.noiseSigma = decodeDouble(field(json, "noiseSigma"));
    d.clouds = decodeArray<SimulationScenario::CloudWindow>(
        field(json, "clouds"), [](const Json& j) { return j.get<SimulationScenario::CloudWindow>(); });
    d.dropEveryNthFrame = decodeInt(field(json, "dropEveryNthFrame"));
    d.frameDelay = decodeDuration(field(json, "frameDelay"));
    if (const Json* v = optionalField(json, "disconnectAt")) d.disconnectAt = decodeDouble(*v);
    if (const Json* v = optionalField(json, "stallAt")) d.stallAt = decodeDouble(*v);
    if (const Json* v = optionalField(json, "guideFailureAfterPulses")) d.guideFailureAfterPulses = decodeInt(*v);
    // decodeDirection and decodeInt are passed directly as the element decoders.
    d.unresponsiveDirections = decodeArray<GuideDirection>(field(json, "unresponsiveDirections"), decodeDirection);
    d.transientTimeoutsAtFrames = decodeArray<std::int64_t>(field(json, "transientTimeoutsAtFrames"), decodeInt);
    d.skyLevel = decodeDouble(field(json, "skyLevel"));
    d.skyGradient = decodeVector(field(json, "skyGradient"));
    if (const Json* v = optionalField(json, "skyGlow")) d.skyGlow = v->get<LunarScene::Glow>();
    d.shotNoise = decodeBool(field(json, "shotNoise"));
    d.skyRampPerSecond = decodeDouble(field(json, "skyRampPerSecond"));
    d.crossings = decodeArray<SimulationScenario::Crossing>(
        field(json, "crossings"), [](const Json& j) { return j.get<SimulationScenario::Crossing>(); });
    scenario = std::move(d);
}

}  // namespace tessarune
