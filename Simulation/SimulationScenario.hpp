#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/LunarScene.hpp"
#include "Simulation/MountModel.hpp"
#include "core/Duration.hpp"

namespace tessarune {

// One complete description of what the simulated camera shows and how the simulated hardware
// misbehaves. Its identity is its name. Every time in it is seconds on the session's time
// source. Levels are fractions of full scale at the reference exposure (5 ms, gain 0).
// A scenario is built from its name, summary and mount; every other field starts at the default
// below and is set afterwards where it differs.
struct SimulationScenario {
    // While start ≤ t ≤ end the Moon's light is multiplied by `transmission`.
    struct CloudWindow {
        double start = 0.0;
        double end = 0.0;
        double transmission = 1.0;
        bool operator==(const CloudWindow&) const = default;
    };

    // An object that flies from `from` (at start) to `to` (at end); a negative brightness
    // darkens what lies behind it, a positive one adds light.
    struct Crossing {
        double start = 0.0;
        double end = 0.0;
        ImagePoint from;
        ImagePoint to;
        double length = 0.0;
        double brightness = 0.0;
        bool operator==(const Crossing&) const = default;
    };

    std::string name;
    std::string summary;
    std::int64_t width = 1920;
    std::int64_t height = 1080;
    Duration frameInterval = Duration::milliseconds(500);
    MountModel mount;
    double radius = 170.0;
    double illuminatedFraction = 1.0;
    double sunAngleDegrees = 20.0;
    double peak = 0.75;
    double noiseSigma = 0.01;
    std::vector<CloudWindow> clouds;
    std::int64_t dropEveryNthFrame = 0;
    Duration frameDelay = Duration::zero();
    std::optional<double> disconnectAt;
    std::optional<double> stallAt;
    std::optional<std::int64_t> guideFailureAfterPulses;
    std::vector<GuideDirection> unresponsiveDirections;
    std::vector<std::int64_t> transientTimeoutsAtFrames;
    double skyLevel = 0.0;
    ImageVector skyGradient;
    std::optional<LunarScene::Glow> skyGlow;
    bool shotNoise = false;
    double skyRampPerSecond = 0.0;
    std::vector<Crossing> crossings;

    const std::string& id() const { return name; }

    // The cloud transmission at t: the first window (in list order) holding t, ends included;
    // 1.0 outside every window.
    double transmission(double t) const;

    // The scene that a frame taken at t shows, with the Moon at `center` and the camera's
    // brightness scale (which multiplies the Moon's peak and the sky level only).
    LunarScene scene(double t, ImagePoint center, double brightnessScale) const;

    // The twenty built-in scenarios in menu order, and "Constant drift" (the second of them),
    // each built once on first use.
    static const std::vector<SimulationScenario>& builtIn();
    static const SimulationScenario& constantDrift();

    bool operator==(const SimulationScenario&) const = default;
};

// JSON form: keys are the field names; the four optional fields are written only when present
// and may be missing when read; durations are written as [high, low] words of attoseconds.
// Decoding throws simulation_json::SimulationJsonError.
void to_json(nlohmann::json& json, const SimulationScenario::CloudWindow& window);
void from_json(const nlohmann::json& json, SimulationScenario::CloudWindow& window);
void to_json(nlohmann::json& json, const SimulationScenario::Crossing& crossing);
void from_json(const nlohmann::json& json, SimulationScenario::Crossing& crossing);
void to_json(nlohmann::json& json, const SimulationScenario& scenario);
void from_json(const nlohmann::json& json, SimulationScenario& scenario);

}  // namespace tessarune
