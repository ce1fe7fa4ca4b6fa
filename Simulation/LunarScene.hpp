#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/Geometry.hpp"

namespace tessarune {

// Everything one synthetic frame shows. Brightness values are fractions of full scale (1.0 is
// the largest pixel value before noise and clipping); positions and lengths are image pixels.
// The first eleven fields are the usual construction (in this order); the sky, occluders, shot
// noise and blur default to "none" and are set afterwards when wanted.
struct LunarScene {
    // A Gaussian brightening of the sky: its peak is `strength` times the sky level, and it
    // falls to 1/e of that at `radius` pixels from `center`.
    struct Glow {
        ImagePoint center;
        double strength = 0.0;
        double radius = 0.0;
        bool operator==(const Glow&) const = default;
    };

    // An aircraft in front of everything: fuselage along `angleDegrees`, wings across it. Below
    // 0 its brightness darkens what lies behind by up to min(−brightness, 1); otherwise it adds.
    struct Occluder {
        ImagePoint center;
        double length = 0.0;
        double angleDegrees = 0.0;
        double brightness = 0.0;
        bool operator==(const Occluder&) const = default;
    };

    // A small bright disc added after the Moon (not dimmed by clouds).
    struct PointSource {
        ImagePoint position;
        double radius = 0.0;
        double brightness = 0.0;
        bool operator==(const PointSource&) const = default;
    };

    LunarScene() = default;
    LunarScene(ImagePoint center, double radius, double illuminatedFraction, double sunAngleDegrees, double peak,
               double background, double noiseSigma, double terminatorWidth, double textureAmplitude,
               double transmission, std::vector<PointSource> extraSources)
        : center(center),
          radius(radius),
          illuminatedFraction(illuminatedFraction),
          sunAngleDegrees(sunAngleDegrees),
          peak(peak),
          background(background),
          noiseSigma(noiseSigma),
          terminatorWidth(terminatorWidth),
          textureAmplitude(textureAmplitude),
          transmission(transmission),
          extraSources(std::move(extraSources)) {}

    ImagePoint center;
    double radius = 0.0;
    double illuminatedFraction = 1.0;  // 0.999 and above draws a fully lit disk
    double sunAngleDegrees = 0.0;      // toward the lit limb, from +x toward +y
    double peak = 0.0;
    double background = 0.0;
    double noiseSigma = 0.0;
    double terminatorWidth = 8.0;
    double textureAmplitude = 0.0;
    double transmission = 1.0;
    std::vector<PointSource> extraSources;
    double skyLevel = 0.0;  // drawn only when above 0
    ImageVector skyGradient;
    std::optional<Glow> skyGlow;
    std::vector<Occluder> occluders;
    bool shotNoise = false;
    double blurSigma = 0.0;  // 0 or less: no blur

    bool operator==(const LunarScene&) const = default;
};

// JSON form: keys are the field names; "skyGlow" is written only when present and may be
// missing when read, every other key is required (decoding throws SimulationJsonError).
void to_json(nlohmann::json& json, const LunarScene::Glow& glow);
void from_json(const nlohmann::json& json, LunarScene::Glow& glow);
void to_json(nlohmann::json& json, const LunarScene::Occluder& occluder);
void from_json(const nlohmann::json& json, LunarScene::Occluder& occluder);
void to_json(nlohmann::json& json, const LunarScene::PointSource& source);
void from_json(const nlohmann::json& json, LunarScene::PointSource& source);
void to_json(nlohmann::json& json, const LunarScene& scene);
void from_json(const nlohmann::json& json, LunarScene& scene);

}  // namespace tessarune
