#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/GuideDirection.hpp"

// Helpers for the JSON forms of the simulator's values (mount models, scenarios, scenes).
// Decoding is strict: a missing key, a value of the wrong type or an unknown direction throws
// SimulationJsonError. Encoding refuses numbers that JSON cannot carry (NaN, infinities), so a
// value never turns silently into null.
namespace tessarune::simulation_json {

using Json = nlohmann::json;

struct SimulationJsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

// The value under `key` of a JSON object; throws when `object` is no object or lacks the key.
const Json& field(const Json& object, const char* key);
// The value under `key`, or nullptr when the key is missing or its value is null.
const Json* optionalField(const Json& object, const char* key);
void requireObject(const Json& value, const char* what);

Json encodeDouble(double value);
double decodeDouble(const Json& value);
std::int64_t decodeInt(const Json& value);
bool decodeBool(const Json& value);
std::string decodeString(const Json& value);

Json encodePoint(ImagePoint p);
ImagePoint decodePoint(const Json& value);
Json encodeVector(ImageVector v);
ImageVector decodeVector(const Json& value);

// A duration as the two words [high, low] of its attosecond count, as in the configuration file.
Json encodeDuration(Duration d);
Duration decodeDuration(const Json& value);

Json encodeDirection(GuideDirection d);
GuideDirection decodeDirection(const Json& value);

// Decodes every element of a JSON array with `decode`.
template <class T, class F>
std::vector<T> decodeArray(const Json& value, F decode) {
    if (!value.is_array()) fail("expected an array");
    std::vector<T> result;
    result.reserve(value.size());
    for (const auto& element : value) result.push_back(decode(element));
    return result;
}

}  // namespace tessarune::simulation_json
