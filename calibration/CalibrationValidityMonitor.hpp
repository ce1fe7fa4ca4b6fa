#pragma once

#include <optional>

#include "core/Calibration.hpp"
#include "core/DivergenceMonitor.hpp"

namespace tessarune {

// Decides whether a stored calibration still holds for the open camera and for the mount's
// observed response.
namespace CalibrationValidityMonitor {

// None while the calibration holds. In this order: an invalid calibration gives its stored
// reason; a geometry that differs from the calibration's gives configurationChanged (same camera)
// or cameraReconnected (another camera id); a diverged monitor gives responseDivergence with its
// mean ratio. Without a geometry or a monitor that test is skipped.
std::optional<CalibrationInvalidation> evaluate(const Calibration& calibration,
                                                const std::optional<CalibrationGeometry>& geometry,
                                                const DivergenceMonitor* divergence);

}  // namespace CalibrationValidityMonitor

}  // namespace tessarune
