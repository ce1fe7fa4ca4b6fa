#pragma once

#include <vector>

#include "core/Calibration.hpp"
#include "core/Expected.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/Time.hpp"

namespace tessarune {

// Turns the measured calibration pulses into a calibration, or names the first reason why the
// measurements cannot be trusted. Stateless apart from the random identifier it draws.
namespace CalibrationSolver {

// Largest angle between a line's motion and the reversed motion of its opposite line.
inline constexpr double maxOppositeAngleDegrees = 30.0;
// Allowed speed ratio of the positive line (north, east) to the negative one (south, west).
inline constexpr double minOppositeRateRatio = 0.5;
inline constexpr double maxOppositeRateRatio = 2.0;
// Allowed angle between the two axis columns.
inline constexpr double minAxisAngleDegrees = 60.0;
inline constexpr double maxAxisAngleDegrees = 120.0;
// A leg's fit residual may reach the larger of this many pixels and this fraction of the mean
// displacement of its pulses.
inline constexpr double noiseFloorPixels = 1.5;
inline constexpr double noiseFraction = 0.5;
// Uncertainty reported when none can be computed (a single sample, or no motion).
inline constexpr double defaultUncertainty = 0.2;
// Smallest speed divided by in the opposite-line ratio.
inline constexpr double minimumSpeed = 1e-9;

// Lines are examined in the order north, south, east, west (movement before noise for each), then
// the axes ns and ew, then the angle between the axes; the first failure is returned. Uses the
// configuration's minCalibrationDisplacement.
Expected<Calibration, CalibrationFailure> solve(const std::vector<CalibrationSample>& samples,
                                                const CalibrationGeometry& geometry,
                                                const GuidingConfiguration& configuration, Timestamp now);

}  // namespace CalibrationSolver

}  // namespace tessarune
