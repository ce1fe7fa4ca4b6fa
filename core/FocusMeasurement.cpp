/*
 * Maps the single focus failure to and from its raw name and user message, and builds successful
 * measurements.
 */
#include "core/FocusMeasurement.hpp"

#include <cassert>
#include <cmath>

namespace tessarune {

// Only the one raw name maps back; any other string gives nothing.
std::optional<FocusFailure> focusFailureFromRaw(std::string_view raw) {
    if (raw == rawValue(FocusFailure::tooLittleLimb)) return FocusFailure::tooLittleLimb;
    return std::nullopt;
}

// The argument is ignored because there is only one failure case.
std::string_view message(FocusFailure) { return "Too little of the lit limb for a focus value."; }

FocusMeasurement FocusMeasurement::measured(double edgeWidth, std::int64_t acceptedProfiles) {
    assert(acceptedProfiles >= minimumProfiles && std::isfinite(edgeWidth) && edgeWidth > 0.0);
    return FocusMeasurement{edgeWidth, acceptedProfiles, std::nullopt};
}

}  // namespace tessarune
