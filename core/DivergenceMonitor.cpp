/*
 * Scores each correction as the length of its miss divided by the length of its predicted move. It
 * keeps only the newest `window` scores and judges divergence by their mean once the window is
 * full. After a reset, record must score `window` corrections before meanRatio or isDiverged can
 * report anything.
 */
#include "core/DivergenceMonitor.hpp"

#include <cmath>

namespace tessarune {

DivergenceMonitor::DivergenceMonitor(std::int64_t window, double threshold, double minimumPredictedPixels)
    : window_(window < 2 ? 2 : window), threshold_(threshold), minimumPredictedPixels_(minimumPredictedPixels) {}

std::optional<double> DivergenceMonitor::record(ImageVector predicted, ImageVector observed) {
    double p = std::sqrt(predicted.dx * predicted.dx + predicted.dy * predicted.dy);
    // The negated comparison also skips the correction when the length is NaN.
    if (!(p >= minimumPredictedPixels_)) return std::nullopt;
    double mx = observed.dx - predicted.dx;
    double my = observed.dy - predicted.dy;
    double ratio = std::sqrt(mx * mx + my * my) / p;
    ratios_.push_back(ratio);
    if (static_cast<std::int64_t>(ratios_.size()) > window_) {
        // Removes the oldest ratios: with a window of 5 and 6 ratios held, one is erased.
        ratios_.erase(ratios_.begin(), ratios_.end() - window_);
    }
    return ratio;
}

std::optional<double> DivergenceMonitor::meanRatio() const {
    if (static_cast<std::int64_t>(ratios_.size()) < window_) return std::nullopt;
    double sum = 0.0;
    for (double r : ratios_) sum += r;
    return sum / static_cast<double>(ratios_.size());
}

bool DivergenceMonitor::isDiverged() const {
    auto mean = meanRatio();
    return mean && threshold_ < *mean;
}

}  // namespace tessarune
