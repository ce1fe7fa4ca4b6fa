#pragma once

#include <optional>
#include <string>

#include "core/GuideDirection.hpp"

namespace tessarune {

// How far a calibration run has come, for display.
struct CalibrationProgress {
    std::string phase;                       // a short phase text chosen by the provider
    std::optional<GuideDirection> direction; // the line being calibrated; none outside pulsing
    int step = 0;                            // measured pulses in the current leg
    double legDisplacement = 0.0;            // image pixels moved since the leg began

    bool operator==(const CalibrationProgress&) const = default;
};

}  // namespace tessarune
