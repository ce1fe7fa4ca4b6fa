#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/Geometry.hpp"
#include "core/Time.hpp"

namespace tessarune {

// How the target position was chosen.
enum class TargetOrigin {
    currentLunarCenter,  // where the detected lunar centre was at that moment
    imageCenter,         // the centre of the frame
    manual,              // a point the user chose in the preview
};

inline constexpr std::array<TargetOrigin, 3> allTargetOrigins{TargetOrigin::currentLunarCenter,
                                                              TargetOrigin::imageCenter, TargetOrigin::manual};

// Raw values: the case names.
constexpr std::string_view rawValue(TargetOrigin o) {
    constexpr std::array<std::string_view, 3> names{"currentLunarCenter", "imageCenter", "manual"};
    return names[static_cast<int>(o)];
}
std::optional<TargetOrigin> targetOriginFromRaw(std::string_view raw);

// Where the lunar centre should stay, in frame pixels.
struct GuidingTarget {
    ImagePoint position;
    TargetOrigin origin = TargetOrigin::currentLunarCenter;
    Date setAt{};

    bool operator==(const GuidingTarget&) const = default;
};

// The offset of the measured lunar centre from the target on one frame: a positive dx means the
// Moon lies right of the target, a positive dy below it.
struct TrackingError {
    std::uint64_t frameSequence = 0;
    Timestamp frameTime;
    ImageVector error;

    // measured − target position; the target's origin and date play no part.
    static TrackingError between(const GuidingTarget& target, std::uint64_t frameSequence, Timestamp frameTime,
                                 ImagePoint measured) {
        return TrackingError{frameSequence, frameTime, measured - target.position};
    }

    double magnitude() const { return error.length(); }

    bool operator==(const TrackingError&) const = default;
};

}  // namespace tessarune
