#pragma once

#include <memory>

#include "core/GuidePulse.hpp"
#include "core/LunarDetection.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/CalibrationProgress.hpp"
#include "hardware_interfaces/CalibrationStep.hpp"

namespace tessarune {

// One calibration run. The engine holds it as part of its value and changes it only from its own
// step, so it needs no locking. Every `Timestamp` is the time of the engine's input; a provider
// measures every duration on its monotonic part.
class MountCalibrationProvider {
public:
    virtual ~MountCalibrationProvider() = default;

    virtual CalibrationProgress progress() const = 0;

    // Begins the run.
    virtual CalibrationStep start(Timestamp at) = 0;
    // Every detection while calibrating.
    virtual CalibrationStep handle(const LunarDetection& detection, Timestamp at) = 0;
    // The outcome of each calibration pulse.
    virtual CalibrationStep handle(const PulseOutcome& outcome, Timestamp at) = 0;
    // Every tick while calibrating.
    virtual CalibrationStep tick(Timestamp at) = 0;

    // An independent copy with the whole state, so that the engine holding it stays a value.
    virtual std::unique_ptr<MountCalibrationProvider> clone() const = 0;
};

}  // namespace tessarune
