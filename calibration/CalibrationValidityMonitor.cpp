/*
 * Returns the first reason found, checking the stored status before geometry and geometry before
 * response, so an earlier reason hides any later one.
 */
#include "calibration/CalibrationValidityMonitor.hpp"

namespace tessarune {

std::optional<CalibrationInvalidation> CalibrationValidityMonitor::evaluate(
    const Calibration& calibration, const std::optional<CalibrationGeometry>& geometry,
    const DivergenceMonitor* divergence) {
    if (auto stored = calibration.status.invalidation()) return stored;
    if (geometry && *geometry != calibration.geometry) {
        // Any differing geometry field invalidates; the camera id only decides which reason is
        // given.
        return geometry->cameraID == calibration.geometry.cameraID ? CalibrationInvalidation::configurationChanged()
                                                                    : CalibrationInvalidation::cameraReconnected();
    }
    if (divergence && divergence->isDiverged()) {
        // A diverged monitor with no mean ratio leaves the calibration valid.
        if (auto mean = divergence->meanRatio()) return CalibrationInvalidation::responseDivergence(*mean);
    }
    return std::nullopt;
}

}  // namespace tessarune
