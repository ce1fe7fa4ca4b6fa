#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/CameraSettings.hpp"
#include "core/ClosedRange.hpp"
#include "core/Duration.hpp"

namespace tessarune {

// What a camera accepts: inclusive ranges of exposure and gain.
struct CameraLimits {
    ClosedRange<Duration> exposure;
    ClosedRange<std::int64_t> gain;

    // Nothing when the settings' exposure and gain lie within the limits (bounds included);
    // otherwise one sentence, the exposure checked first:
    //   "Exposure 2000 ms is outside 1…1000 ms."  or  "Gain 700 is outside 0…600."
    //   "Exposure 5 µs is outside 32 µs…10000 ms."
    // Durations below 1 ms are written in whole microseconds, the others in whole milliseconds,
    // rounded halves away from zero.
    std::optional<std::string> validate(const CameraSettings& settings) const;

    bool operator==(const CameraLimits&) const = default;
};

}  // namespace tessarune
