#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "core/Geometry.hpp"
#include "core/GuideDirection.hpp"

namespace tessarune {

// How the simulated mount moves the Moon's image: a start position, a constant drift, a
// periodic error, the image velocity of each guide line (turning slowly with time) and sudden
// jumps. Times are seconds on the session's time source.
struct MountModel {
    struct Jump {
        double time = 0.0;           // s: applied from this moment on (inclusive)
        ImageVector displacement;    // px
        bool operator==(const Jump&) const = default;
    };

    ImagePoint start;                              // px, position at t = 0
    ImageVector drift;                             // px/s
    ImageVector oscillationAmplitude;              // px
    double oscillationPeriod = 0.0;                // s; not above 0 switches the periodic error off
    std::map<GuideDirection, ImageVector> rates;   // px/s while a line is held; missing moves nothing
    double rotationDegreesPerMinute = 0.0;
    std::vector<Jump> jumps;

    // North (6, −8), south (−5.4, 7.2), east (8.5, 6.4), west (−8, −6) px/s.
    static const std::map<GuideDirection, ImageVector>& defaultRates();

    bool operator==(const MountModel&) const = default;
};

// JSON form: keys are the field names; `rates` is one list alternating a direction's raw value
// and its vector. Decoding requires every key and throws simulation_json::SimulationJsonError.
void to_json(nlohmann::json& json, const MountModel::Jump& jump);
void from_json(const nlohmann::json& json, MountModel::Jump& jump);
void to_json(nlohmann::json& json, const MountModel& model);
void from_json(const nlohmann::json& json, MountModel& model);

}  // namespace tessarune
