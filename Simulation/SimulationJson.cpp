/*
 * Strict helpers between simulator values and nlohmann::json. Every rejection goes through fail,
 * which throws SimulationJsonError with a message naming what was expected. Field lookups first
 * check that the container is an object. Scalar decoders check the JSON type before converting.
 * Point, vector, duration and direction decoders are built from these, so their errors surface the
 * same way.
 */
#include "Simulation/SimulationJson.hpp"

#include <cmath>
#include <limits>

#include "core/GuidingConfiguration.hpp"

namespace tessarune::simulation_json {

void fail(const std::string& message) { throw SimulationJsonError(message); }

void requireObject(const Json& value, const char* what) {
    if (!value.is_object()) fail(std::string("expected an object for ") + what);
}

const Json& field(const Json& object, const char* key) {
    if (!object.is_object()) fail(std::string("expected an object holding \"") + key + "\"");
    auto found = object.find(key);
    if (found == object.end()) fail(std::string("missing key \"") + key + "\"");
    return *found;
}

// Unlike field, a key holding null counts as missing, so optional values may be written as null.
const Json* optionalField(const Json& object, const char* key) {
    if (!object.is_object()) fail(std::string("expected an object holding \"") + key + "\"");
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

Json encodeDouble(double value) {
    if (!std::isfinite(value)) fail("a number that is not finite cannot be written as JSON");
    return Json(value);
}

double decodeDouble(const Json& value) {
    if (!value.is_number()) fail("expected a number");
    // Any JSON number, integer or fractional, is accepted and converted to double.
    return value.get<double>();
}

std::int64_t decodeInt(const Json& value) {
    // nlohmann stores large non-negative numbers as unsigned. Values above the int64 maximum, such
    // as 2^63, are rejected instead of wrapping negative. A fractional value such as 1.5 fails the
    // integer check below.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail("integer out of range");
        return static_cast<std::int64_t>(u);
    }
    if (!value.is_number_integer()) fail("expected an integer");
    return value.get<std::int64_t>();
}

bool decodeBool(const Json& value) {
    if (!value.is_boolean()) fail("expected true or false");
    return value.get<bool>();
}

std::string decodeString(const Json& value) {
    if (!value.is_string()) fail("expected a text");
    return value.get<std::string>();
}

Json encodePoint(ImagePoint p) { return Json{{"x", encodeDouble(p.x)}, {"y", encodeDouble(p.y)}}; }

ImagePoint decodePoint(const Json& value) {
    return ImagePoint{decodeDouble(field(value, "x")), decodeDouble(field(value, "y"))};
}

Json encodeVector(ImageVector v) { return Json{{"dx", encodeDouble(v.dx)}, {"dy", encodeDouble(v.dy)}}; }

ImageVector decodeVector(const Json& value) {
    return ImageVector{decodeDouble(field(value, "dx")), decodeDouble(field(value, "dy"))};
}

Json encodeDuration(Duration d) { return durationToJson(d); }

Duration decodeDuration(const Json& value) {
    // Needs exactly two elements. The high word is signed and goes through decodeInt, while the
    // low word must be a non-negative integer and is read as uint64.
    if (!value.is_array() || value.size() != 2) fail("expected a duration as [high, low]");
    std::int64_t high = decodeInt(value[0]);
    const Json& lowValue = value[1];
    if (!lowValue.is_number_integer()) fail("expected an integer low word");
    // A signed-stored low word is read as int64 first, so a negative one is rejected rather than
    // wrapping to a huge unsigned value.
    if (!lowValue.is_number_unsigned() && lowValue.get<std::int64_t>() < 0) fail("the low word must not be negative");
    return Duration::fromWords(high, lowValue.get<std::uint64_t>());
}

Json encodeDirection(GuideDirection d) { return Json(std::string(rawValue(d))); }

GuideDirection decodeDirection(const Json& value) {
    auto raw = decodeString(value);
    auto direction = guideDirectionFromRaw(raw);
    // The rejected text is quoted in the message.
    if (!direction) fail("unknown guide direction \"" + raw + "\"");
    return *direction;
}

}  // namespace tessarune::simulation_json
