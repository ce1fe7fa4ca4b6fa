#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarune {

// One value of a session-log line. Numbers are written rounded to three decimals (null when not
// finite); integers are written exactly. Literals convert implicitly: "text", 1.5, 42, true, nullptr.
class LogValue {
public:
    using Array = std::vector<LogValue>;
    using Object = std::map<std::string, LogValue>;
    // Cases in order: string, number, int, bool, null, array, object.
    using Storage = std::variant<std::string, double, std::int64_t, bool, std::nullptr_t, Array, Object>;

    LogValue() : value_(nullptr) {}
    LogValue(std::nullptr_t) : value_(nullptr) {}
    LogValue(std::string text) : value_(std::move(text)) {}
    LogValue(std::string_view text) : value_(std::string(text)) {}
    LogValue(const char* text) : value_(std::string(text)) {}
    LogValue(bool flag) : value_(flag) {}
    template <std::floating_point F>
    LogValue(F number) : value_(static_cast<double>(number)) {}
    template <std::signed_integral I>
        requires(!std::same_as<I, bool>)
    LogValue(I integer) : value_(static_cast<std::int64_t>(integer)) {}
    // Sequence numbers and identifiers: values of 2^63 or more lie outside the log format and are
    // written as the largest signed 64-bit integer.
    template <std::unsigned_integral U>
        requires(!std::same_as<U, bool>)
    LogValue(U integer)
        : value_(integer > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(integer)) {}
    LogValue(Array array) : value_(std::move(array)) {}
    LogValue(Object object) : value_(std::move(object)) {}

    // Builds a value from a parsed JSON value: text, Boolean, an integral number as int, any other
    // number, array and object element by element; anything else (null included) becomes null.
    static LogValue fromJSON(const nlohmann::json& json);

    const Storage& storage() const { return value_; }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }

    // The JSON value written to the log.
    nlohmann::json jsonObject() const;

    bool operator==(const LogValue&) const = default;

private:
    Storage value_;
};

// The log's rounding of numbers: three decimals, halves away from zero; nothing when not finite.
std::optional<double> roundedLogNumber(double value);

}  // namespace tessarune
