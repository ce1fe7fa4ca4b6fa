#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Geometry.hpp"

namespace tessarune {

// Tells when guide corrections stop landing where the calibration predicts (the mount or camera
// was moved). Each scored correction gives a ratio |observed − predicted| / |predicted|: 0 is a
// perfect correction, 1 a miss as large as the planned move. The verdict averages the last
// `window` ratios.
class DivergenceMonitor {
public:
    // A window below 2 is stored as 2: one ratio alone is too noisy to judge by.
    DivergenceMonitor(std::int64_t window, double threshold, double minimumPredictedPixels);

    // Scores one correction and returns its ratio, or nothing when the predicted move was too
    // short to judge (shorter than the minimum, or not a number).
    std::optional<double> record(ImageVector predicted, ImageVector observed);

    // Mean of the held ratios once `window` of them exist.
    std::optional<double> meanRatio() const;
    // threshold < mean (strictly); a NaN mean is not diverged.
    bool isDiverged() const;
    void reset() { ratios_.clear(); }

    std::int64_t window() const { return window_; }
    double threshold() const { return threshold_; }
    double minimumPredictedPixels() const { return minimumPredictedPixels_; }
    // The most recent ratios, oldest first; never more than `window`.
    const std::vector<double>& ratios() const { return ratios_; }

    bool operator==(const DivergenceMonitor&) const = default;

private:
    std::int64_t window_;
    double threshold_;
    double minimumPredictedPixels_;
    std::vector<double> ratios_;
};

}  // namespace tessarune
