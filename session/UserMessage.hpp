#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Time.hpp"

namespace tessarune {

// One message for the user, numbered by the engine from 1.
struct UserMessage {
    enum class Level { info, warning, error };

    std::uint64_t id = 0;
    Level level = Level::info;
    std::string text;
    Date date;  // wall-clock time of posting

    bool operator==(const UserMessage&) const = default;
};

// Raw values: "info", "warning", "error".
constexpr std::string_view rawValue(UserMessage::Level level) {
    constexpr std::array<std::string_view, 3> names{"info", "warning", "error"};
    return names[static_cast<int>(level)];
}

// The level with that raw value (case-sensitive); nothing for any other text.
constexpr std::optional<UserMessage::Level> userMessageLevelFromRaw(std::string_view raw) {
    for (auto level : {UserMessage::Level::info, UserMessage::Level::warning, UserMessage::Level::error}) {
        if (rawValue(level) == raw) return level;
    }
    return std::nullopt;
}

}  // namespace tessarune
