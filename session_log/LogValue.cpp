/*
 * Rounds log numbers to three decimals and converts LogValue to and from nlohmann::json, recursing
 * through arrays and objects. fromJSON turns integral floats into int64 values, so 3.0 and 3 build
 * equal values. jsonObject writes every double through roundedLogNumber, so non-finite numbers
 * come out as JSON null.
 */
#include "session_log/LogValue.hpp"

#include <cmath>

#include "core/Format.hpp"

namespace tessarune {

std::optional<double> roundedLogNumber(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    double scaled = value * 1000.0;
    // Beyond about 1.8e305 the product overflows; such a value has no decimals left to round.
    if (!std::isfinite(scaled)) return value;
    // Example: 1.23456 scales to 1234.56, rounds to 1235 and comes back as 1.235.
    return roundHalfAwayFromZero(scaled) / 1000.0;
}

LogValue LogValue::fromJSON(const nlohmann::json& json) {
    using Type = nlohmann::json::value_t;
    switch (json.type()) {
        case Type::string: return LogValue(json.get_ref<const std::string&>());
        case Type::boolean: return LogValue(json.get<bool>());
        case Type::number_integer: return LogValue(json.get<std::int64_t>());
        case Type::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            // Values up to INT64_MAX stay exact integers; a larger one, such as 2^64-1, becomes a
            // double and keeps only about 16 significant digits.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return LogValue(static_cast<std::int64_t>(u));
            return LogValue(static_cast<double>(u));
        }
        case Type::number_float: {
            double d = json.get<double>();
            // An integral number is an integer however it was spelled (3.0 as well as 3).
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                return LogValue(static_cast<std::int64_t>(d));
            return LogValue(d);
        }
        case Type::array: {
            Array items;
            items.reserve(json.size());
            for (const auto& element : json) items.push_back(fromJSON(element));
            return LogValue(std::move(items));
        }
        case Type::object: {
            Object members;
            // The members go into a std::map, so the built object lists its keys sorted, not in
            // input order.
            for (const auto& [key, element] : json.items()) members.emplace(key, fromJSON(element));
            return LogValue(std::move(members));
        }
        // Reached for JSON null and for the binary and discarded types.
        default: return LogValue(nullptr);
    }
}

nlohmann::json LogValue::jsonObject() const {
    struct Visitor {
        nlohmann::json operator()(const std::string& s) const { return s; }
        nlohmann::json operator()(double d) const {
            auto rounded = roundedLogNumber(d);
            // A NaN or an infinity becomes null, since JSON has no spelling for it.
            return rounded ? nlohmann::json(*rounded) : nlohmann::json(nullptr);
        }
        nlohmann::json operator()(std::int64_t i) const { return i; }
        nlohmann::json operator()(bool b) const { return b; }
        nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
        nlohmann::json operator()(const Array& a) const {
            auto out = nlohmann::json::array();
            for (const auto& element : a) out.push_back(element.jsonObject());
            return out;
        }
        nlohmann::json operator()(const Object& o) const {
            auto out = nlohmann::json::object();
            for (const auto& [key, element] : o) out[key] = element.jsonObject();
            return out;
        }
    };
    return std::visit(Visitor{}, value_);
}

}  // namespace tessarune
