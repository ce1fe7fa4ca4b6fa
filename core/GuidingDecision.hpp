#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/GuideDirection.hpp"

namespace tessarune {

// A pulse a planner wants, before it has an identifier and an origin.
struct PlannedPulse {
    GuideDirection direction = GuideDirection::north;
    Duration duration;

    bool operator==(const PlannedPulse&) const = default;
};

// Why a frame led to no correction.
enum class SkipReason {
    lowConfidence,       // the detection was not accepted at the confidence threshold
    stale,               // the detection is older than the staleness threshold
    beforeSettle,        // the mount is still settling after the last pulse
    implausibleJump,     // the centre moved further than a plausible jump
    insideDeadband,      // the error is inside the deadband, or no pulse long enough results
    intervalNotElapsed,  // the correction interval since the last command has not passed
    notGuiding,          // guiding is not running
};

inline constexpr std::array<SkipReason, 7> allSkipReasons{
    SkipReason::lowConfidence,  SkipReason::stale,
    SkipReason::beforeSettle,   SkipReason::implausibleJump,
    SkipReason::insideDeadband, SkipReason::intervalNotElapsed,
    SkipReason::notGuiding};

// Raw values: the case names.
constexpr std::string_view rawValue(SkipReason r) {
    constexpr std::array<std::string_view, 7> names{"lowConfidence",  "stale",          "beforeSettle",
                                                    "implausibleJump", "insideDeadband", "intervalNotElapsed",
                                                    "notGuiding"};
    return names[static_cast<int>(r)];
}
std::optional<SkipReason> skipReasonFromRaw(std::string_view raw);

// What the guiding controller decided for one frame: nothing (and why), or pulses in the order
// they are to be sent.
struct GuidingAction {
    struct None {
        SkipReason reason;
        bool operator==(const None&) const = default;
    };
    struct Pulses {
        std::vector<PlannedPulse> pulses;
        bool operator==(const Pulses&) const = default;
    };
    using Value = std::variant<None, Pulses>;

    Value value;

    GuidingAction(None c) : value(c) {}
    GuidingAction(Pulses c) : value(std::move(c)) {}
    static GuidingAction none(SkipReason reason) { return None{reason}; }
    static GuidingAction pulses(std::vector<PlannedPulse> list) { return Pulses{std::move(list)}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const GuidingAction&) const = default;
};

struct GuidingDecision {
    std::uint64_t frameSequence = 0;
    std::optional<ImageVector> error;  // the tracking error on that frame, when there was one
    GuidingAction action = GuidingAction::none(SkipReason::notGuiding);
    std::map<GuideAxis, double> effectiveGain;  // the gain used per axis

    // True exactly when the frame gave no usable lunar position: no action because of
    // lowConfidence, stale or implausibleJump.
    bool isMeasurementRejection() const;

    bool operator==(const GuidingDecision&) const = default;
};

}  // namespace tessarune
