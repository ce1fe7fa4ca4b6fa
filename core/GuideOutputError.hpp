#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/Duration.hpp"
#include "core/GuideDirection.hpp"

namespace tessarune {

// Why the guide output refused or lost a pulse. Case order matters (it is the case index).
struct GuideOutputError {
    // The pulse asked for and the limit in force.
    struct PulseExceedsLimit {
        Duration requested;
        Duration limit;
        bool operator==(const PulseExceedsLimit&) const = default;
    };
    // Another pulse is in progress.
    struct Busy {
        bool operator==(const Busy&) const = default;
    };
    // The line stayed active past its watchdog. `stillActive`: the lines not confirmed off when the
    // pulse ended (none: all guide outputs were released).
    struct WatchdogFired {
        GuideDirection direction;
        std::set<GuideDirection> stillActive{};
        bool operator==(const WatchdogFired&) const = default;
    };
    // A text from the line driver.
    struct Hardware {
        std::string detail;
        bool operator==(const Hardware&) const = default;
    };
    // The guide output is not connected.
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    // Why the command was refused.
    struct NotPermitted {
        std::string detail;
        bool operator==(const NotPermitted&) const = default;
    };
    using Value = std::variant<PulseExceedsLimit, Busy, WatchdogFired, Hardware, Disconnected, NotPermitted>;

    Value value;

    GuideOutputError(PulseExceedsLimit c) : value(c) {}
    GuideOutputError(Busy c) : value(c) {}
    GuideOutputError(WatchdogFired c) : value(c) {}
    GuideOutputError(Hardware c) : value(std::move(c)) {}
    GuideOutputError(Disconnected c) : value(c) {}
    GuideOutputError(NotPermitted c) : value(std::move(c)) {}
    static GuideOutputError pulseExceedsLimit(Duration requested, Duration limit) {
        return PulseExceedsLimit{requested, limit};
    }
    static GuideOutputError busy() { return Busy{}; }
    static GuideOutputError watchdogFired(GuideDirection direction, std::set<GuideDirection> stillActive = {}) {
        return WatchdogFired{direction, std::move(stillActive)};
    }
    static GuideOutputError hardware(std::string detail) { return Hardware{std::move(detail)}; }
    static GuideOutputError disconnected() { return Disconnected{}; }
    static GuideOutputError notPermitted(std::string detail) { return NotPermitted{std::move(detail)}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const GuideOutputError&) const = default;
};

// "ST-4 line N may still be active", "ST-4 lines N, E may still be active"; empty for no line.
std::string stillActiveText(const std::set<GuideDirection>& lines);

// The user text, e.g. "A guide pulse is already in progress."
std::string description(const GuideOutputError& error);
// The case name ("pulseExceedsLimit", "busy", ...).
std::string_view caseName(const GuideOutputError& error);

}  // namespace tessarune
