/*
 * Provides the simulated mount's default guide-line rates and the JSON conversion of MountModel
 * and its jumps. The rates map is written as one flat array alternating a direction and its
 * vector. Decoding checks that array's shape before reading pairs, and it builds into a local that
 * is assigned to the target only when every key has decoded.
 */
#include "Simulation/MountModel.hpp"

#include <nlohmann/json.hpp>

#include "Simulation/SimulationJson.hpp"

namespace tessarune {

using namespace simulation_json;

const std::map<GuideDirection, ImageVector>& MountModel::defaultRates() {
    // The table is built once on first use and shared by reference, so callers that want to change
    // it must copy it.
    static const std::map<GuideDirection, ImageVector> rates{
        {GuideDirection::north, {6.0, -8.0}},
        {GuideDirection::south, {-5.4, 7.2}},
        {GuideDirection::east, {8.5, 6.4}},
        {GuideDirection::west, {-8.0, -6.0}},
    };
    return rates;
}

void to_json(nlohmann::json& json, const MountModel::Jump& jump) {
    json = Json{{"time", encodeDouble(jump.time)}, {"displacement", encodeVector(jump.displacement)}};
}

void from_json(const nlohmann::json& json, MountModel::Jump& jump) {
    requireObject(json, "a jump");
    jump.time = decodeDouble(field(json, "time"));
    jump.displacement = decodeVector(field(json, "displacement"));
}

void to_json(nlohmann::json& json, const MountModel& model) {
    Json rates = Json::array();
    // Entries come out in std::map key order. For example, two directions give a four-element
    // array: direction, vector, direction, vector.
    for (const auto& [direction, rate] : model.rates) {
        rates.push_back(encodeDirection(direction));
        rates.push_back(encodeVector(rate));
    }
    Json jumps = Json::array();
    for (const auto& jump : model.jumps) jumps.push_back(jump);
    json = Json{
        {"start", encodePoint(model.start)},
        {"drift", encodeVector(model.drift)},
        {"oscillationAmplitude", encodeVector(model.oscillationAmplitude)},
        {"oscillationPeriod", encodeDouble(model.oscillationPeriod)},
        {"rates", std::move(rates)},
        {"rotationDegreesPerMinute", encodeDouble(model.rotationDegreesPerMinute)},
        {"jumps", std::move(jumps)},
    };
}

void from_json(const nlohmann::json& json, MountModel& model) {
    requireObject(json, "a mount model");
    MountModel decoded;
    decoded.start = decodePoint(field(json, "start"));
    decoded.drift = decodeVector(field(json, "drift"));
    decoded.oscillationAmplitude = decodeVector(field(json, "oscillationAmplitude"));
    decoded.oscillationPeriod = decodeDouble(field(json, "oscillationPeriod"));
    const Json& rates = field(json, "rates");
    if (!rates.is_array()) fail("expected \"rates\" as a list");
    // An odd length is rejected here, so `rates[i + 1]` in the loop below is always in range.
    if (rates.size() % 2 != 0) fail("\"rates\" must alternate directions and vectors");
    // A direction given twice keeps its last vector, as a keyed table would.
    for (std::size_t i = 0; i < rates.size(); i += 2) decoded.rates[decodeDirection(rates[i])] = decodeVector(rates[i + 1]);
    decoded.rotationDegreesPerMinute = decodeDouble(field(json, "rotationDegreesPerMinute"));
    decoded.jumps = decodeArray<MountModel::Jump>(field(json, "jumps"), [](const Json& j) { return j.get<MountModel::Jump>(); });
    model = std::move(decoded);
}

}  // namespace tessarune
