#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarune {

enum class FocusFailure { tooLittleLimb };

inline constexpr std::array<FocusFailure, 1> allFocusFailures{FocusFailure::tooLittleLimb};

constexpr std::string_view rawValue(FocusFailure) { return "tooLittleLimb"; }
std::optional<FocusFailure> focusFailureFromRaw(std::string_view raw);
// "Too little of the lit limb for a focus value."
std::string_view message(FocusFailure failure);

// The sharpness of the lunar limb on one frame. Exactly one of edgeWidth and failure is present.
struct FocusMeasurement {
    // The fewest accepted limb profiles for a focus value.
    static constexpr std::int64_t minimumProfiles = 20;

    std::optional<double> edgeWidth;  // width of the limb edge in pixels; smaller is sharper
    std::int64_t acceptedProfiles = 0;
    std::optional<FocusFailure> failure;

    // A successful measurement. Callers pass at least minimumProfiles profiles and a finite
    // edge width above 0 (checked in debug builds).
    static FocusMeasurement measured(double edgeWidth, std::int64_t acceptedProfiles);
    // Too few profiles: no edge width, failure tooLittleLimb.
    static FocusMeasurement failed(std::int64_t acceptedProfiles) {
        return FocusMeasurement{std::nullopt, acceptedProfiles, FocusFailure::tooLittleLimb};
    }

    bool operator==(const FocusMeasurement&) const = default;
};

}  // namespace tessarune
