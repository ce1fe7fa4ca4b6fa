/*
 * Gives LunarScene and its nested Glow, Occluder and PointSource the to_json/from_json pairs that
 * nlohmann's json finds by argument-dependent lookup. Points, vectors and doubles go through the
 * simulation_json helpers, so number formats and errors match the rest of the simulation's JSON. A
 * scene nests its sources and occluders as arrays converted by the nested types' own functions.
 * Decoding fills a local copy and assigns it to the target only at the end.
 */
#include "Simulation/LunarScene.hpp"

#include <nlohmann/json.hpp>

#include "Simulation/SimulationJson.hpp"

namespace tessarune {

using namespace simulation_json;

void to_json(nlohmann::json& json, const LunarScene::Glow& glow) {
    // Keys are the field names, so they must stay in step with from_json below.
    json = Json{{"center", encodePoint(glow.center)}, {"strength", encodeDouble(glow.strength)}, {"radius", encodeDouble(glow.radius)}};
}

void from_json(const nlohmann::json& json, LunarScene::Glow& glow) {
    // The object check runs before any field lookup, so a non-object fails with the description
    // passed here rather than a missing-key error.
    requireObject(json, "a glow");
    glow = LunarScene::Glow{decodePoint(field(json, "center")), decodeDouble(field(json, "strength")),
                            decodeDouble(field(json, "radius"))};
}

void to_json(nlohmann::json& json, const LunarScene::Occluder& occluder) {
    json = Json{{"center", encodePoint(occluder.center)},
                {"length", encodeDouble(occluder.length)},
                {"angleDegrees", encodeDouble(occluder.angleDegrees)},
                {"brightness", encodeDouble(occluder.brightness)}};
}

void from_json(const nlohmann::json& json, LunarScene::Occluder& occluder) {
    requireObject(json, "an occluder");
    occluder = LunarScene::Occluder{decodePoint(field(json, "center")), decodeDouble(field(json, "length")),
                                    decodeDouble(field(json, "angleDegrees")), decodeDouble(field(json, "brightness"))};
}

void to_json(nlohmann::json& json, const LunarScene::PointSource& source) {
    json = Json{{"position", encodePoint(source.position)},
                {"radius", encodeDouble(source.radius)},
                {"brightness", encodeDouble(source.brightness)}};
}

void from_json(const nlohmann::json& json, LunarScene::PointSource& source) {
    requireObject(json, "a point source");
    source = LunarScene::PointSource{decodePoint(field(json, "position")), decodeDouble(field(json, "radius")),
                                     decodeDouble(field(json, "brightness"))};
}

void to_json(nlohmann::json& json, const LunarScene& scene) {
    Json sources = Json::array();
    // Each push_back converts through the PointSource to_json above; an empty list becomes an
    // empty JSON array, not a missing key.
    for (const auto& s : scene.extraSources) sources.push_back(s);
    Json occluders = Json::array();
    for (const auto& o : scene.occluders) occluders.push_back(o);
    json = Json{
        {"center", encodePoint(scene.center)},
        {"radius", encodeDouble(scene.radius)},
        {"illuminatedFraction", encodeDouble(scene.illuminatedFraction)},
        {"sunAngleDegrees", encodeDouble(scene.sunAngleDegrees)},
        {"peak", encodeDouble(scene.peak)},
        {"background", encodeDouble(scene.background)},
        {"noiseSigma", encodeDouble(scene.noiseSigma)},
        {"terminatorWidth", encodeDouble(scene.terminatorWidth)},
        {"textureAmplitude", encodeDouble(scene.textureAmplitude)},
        {"transmission", encodeDouble(scene.transmission)},
        {"extraSources", std::move(sources)},
        {"skyLevel", encodeDouble(scene.skyLevel)},
        {"skyGradient", encodeVector(scene.skyGradient)},
        {"occluders", std::move(occluders)},
        {"shotNoise", scene.shotNoise},
        {"blurSigma", encodeDouble(scene.blurSigma)},
    };
    // The key is written only when a glow exists, so an absent "skyGlow" means no glow and
    // round-trips to an empty optional.
    if (scene.skyGlow) json["skyGlow"] = *scene.skyGlow;
}

void from_json(const nlohmann::json& json, LunarScene& scene) {
    requireObject(json, "a lunar scene");
    // The scene is decoded into a local first, so any SimulationJsonError thrown part-way leaves
    // `scene` unchanged.
    LunarScene decoded;
    decoded.center = decodePoint(field(json, "center"));
    decoded.radius = decodeDouble(field(json, "radius"));
    decoded.illuminatedFraction = decodeDouble(field(json, "illuminatedFraction"));
    decoded.sunAngleDegrees = decodeDouble(field(json, "sunAngleDegrees"));
    decoded.peak = decodeDouble(field(json, "peak"));
    decoded.background = decodeDouble(field(json, "background"));
    decoded.noiseSigma = decodeDouble(field(json, "noiseSigma"));
    decoded.terminatorWidth = decodeDouble(field(json, "terminatorWidth"));
    decoded.textureAmplitude = decodeDouble(field(json, "textureAmplitude"));
    decoded.transmission = decodeDouble(field(json, "transmission"));
    // The lambda's `get` dispatches to the PointSource from_json above, so each element must
    // itself be an object with all three keys.
    decoded.extraSources = decodeArray<LunarScene::PointSource>(
        field(json, "extraSources"), [](const Json& j) { return j.get<LunarScene::PointSource>(); });
    decoded.skyLevel = decodeDouble(field(json, "skyLevel"));
    decoded.skyGradient = decodeVector(field(json, "skyGradient"));
    // optionalField yields null when the key is absent, which leaves `skyGlow` empty.
    if (const Json* glow = optionalField(json, "skyGlow")) decoded.skyGlow = glow->get<LunarScene::Glow>();
    decoded.occluders = decodeArray<LunarScene::Occluder>(field(json, "occluders"),
                                                          [](const Json& j) { return j.get<LunarScene::Occluder>(); });
    // `shotNoise` is written as a plain JSON bool above, not through encodeDouble, so it is read
    // back with decodeBool.
    decoded.shotNoise = decodeBool(field(json, "shotNoise"));
    decoded.blurSigma = decodeDouble(field(json, "blurSigma"));
    scene = std::move(decoded);
}

}  // namespace tessarune
