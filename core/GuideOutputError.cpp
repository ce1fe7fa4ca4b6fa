/*
 * Turns a guide-output error into user text and a stable case name. description dispatches on the
 * variant case and reuses stillActiveText for the watchdog wording; caseName looks its text up in
 * a table by variant position.
 */
#include "core/GuideOutputError.hpp"

#include <type_traits>

#include "core/Unhandled.hpp"

namespace tessarune {

std::string stillActiveText(const std::set<GuideDirection>& lines) {
    if (lines.empty()) return {};
    std::string letters;
    // Walking allGuideDirections fixes the output order as N, S, E, W and skips lines not in the
    // set.
    for (GuideDirection line : allGuideDirections) {
        if (!lines.contains(line)) continue;
        if (!letters.empty()) letters += ", ";
        letters += letter(line);
    }
    // The wording is singular or plural by count: {north} gives "ST-4 line N …" and {north, east}
    // gives "ST-4 lines N, E …".
    return (lines.size() == 1 ? "ST-4 line " : "ST-4 lines ") + letters + " may still be active";
}

std::string description(const GuideOutputError& error) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, GuideOutputError::PulseExceedsLimit>) {
                return "Guide pulse of " + std::to_string(c.requested.milliseconds()) +
                       " ms rejected: it must be greater than 0 and at most " +
                       std::to_string(c.limit.milliseconds()) + " ms.";
            } else if constexpr (std::is_same_v<C, GuideOutputError::Busy>) {
                return "A guide pulse is already in progress.";
            } else if constexpr (std::is_same_v<C, GuideOutputError::WatchdogFired>) {
                // The release is said only when it happened.
                const std::string released =
                    c.stillActive.empty() ? "all guide outputs were released" : stillActiveText(c.stillActive);
                // For north with nothing still active, this reads "ST-4 line N stayed active too
                // long; all guide outputs were released."
                return "ST-4 line " + std::string(letter(c.direction)) + " stayed active too long; " + released + ".";
            } else if constexpr (std::is_same_v<C, GuideOutputError::Hardware>) {
                return "Guide output error: " + c.detail + ". Check the ST-4 cable and camera USB connection.";
            } else if constexpr (std::is_same_v<C, GuideOutputError::Disconnected>) {
                return "The guide output is not connected.";
            } else if constexpr (std::is_same_v<C, GuideOutputError::NotPermitted>) {
                return "Guide command rejected: " + c.detail;
            } else {
                // Instantiated only for a variant case that has no branch above, so each case
                // added to Value needs its own branch here.
                static_assert(unhandled<C>);
            }
        },
        error.value);
}

std::string_view caseName(const GuideOutputError& error) {
    static constexpr std::string_view names[] = {"pulseExceedsLimit", "busy",         "watchdogFired",
                                                 "hardware",          "disconnected", "notPermitted"};
    // index() is the position in Value, so this table must list the cases in exactly that order
    // and grow with it.
    return names[error.value.index()];
}

}  // namespace tessarune
