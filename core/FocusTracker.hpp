#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/Duration.hpp"
#include "core/Time.hpp"

namespace tessarune {

// The smallest smoothed edge width so far and when it was reached.
struct FocusBest {
    double value = 0.0;  // pixels
    MonotonicTime time;

    bool operator==(const FocusBest&) const = default;
};

// One point of the focus trend: the smoothed width, or nothing for a frame without a usable
// measurement.
struct FocusSample {
    MonotonicTime time;
    std::optional<double> value;

    bool operator==(const FocusSample&) const = default;
};

// Smooths the noisy limb edge widths (smaller is sharper) while the user turns the focuser,
// remembers the best smoothed value and keeps one minute of history for the trend chart.
// Time comes in with each value; the tracker reads no clock.
class FocusTracker {
public:
    static constexpr std::size_t windowSize = 7;
    static constexpr std::size_t minimumSamples = 3;
    static constexpr Duration historyLength = Duration::seconds(60);
    static constexpr double nearBestFraction = 0.05;

    FocusTracker() = default;

    // Records the edge width of one frame (nothing when the frame had no usable measurement).
    void record(std::optional<double> edgeWidth, MonotonicTime time);
    void reset() { *this = FocusTracker(); }

    // How much larger the current value is than the best, in per cent; only with both values
    // and a best above 0.
    std::optional<double> percentFromBest() const;
    // Within 5 % of the best (with a tolerance of 1e-9 per cent for rounding).
    bool isNearBest() const;
    // Fewer than `minimumSamples` widths seen since the last reset.
    bool isSettling() const { return window_.size() < minimumSamples; }
    // Mean of the window without its single lowest and highest value (all values when fewer than
    // three). An empty window gives 0.
    double trimmedMean() const;

    const std::vector<double>& window() const { return window_; }
    std::optional<double> current() const { return current_; }
    std::optional<FocusBest> best() const { return best_; }
    const std::vector<FocusSample>& history() const { return history_; }

    bool operator==(const FocusTracker&) const = default;

private:
    std::vector<double> window_;
    std::optional<double> current_;
    std::optional<FocusBest> best_;
    std::vector<FocusSample> history_;
};

}  // namespace tessarune
