#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/Time.hpp"

namespace tessarune {

struct CoastingSettings;

// A straight-line fit of the Moon's uncorrected path: where it would be without our own pulses.
struct DriftEstimate {
    ImageVector rate;           // pixels per second
    ImagePoint origin;          // fitted position at originTime
    MonotonicTime originTime;   // newest sample used
    Duration span;              // newest minus oldest sample time
    std::int64_t sampleCount = 0;
    double residualRMS = 0.0;   // pixels, two-dimensional

    // Uncertainty of the rate from the scatter and the time covered: residualRMS·√12 / span
    // (+∞ without a span). Deliberately not divided by √n: a long dense history of a wobbling
    // mount must not look more certain than the wobble allows.
    double rateUncertainty() const;
    // Position on the fitted (uncorrected) line at time t.
    ImagePoint position(MonotonicTime t) const;

    bool operator==(const DriftEstimate&) const = default;
};

// Learns the Moon's drift in the image while guiding, so that position can be held when a cloud
// hides it. Samples have the effect of our own corrections taken out.
class DriftEstimator {
public:
    struct Sample {
        double time = 0.0;  // seconds on the session's monotonic clock
        ImagePoint position;

        bool operator==(const Sample&) const = default;
    };

    static constexpr Duration minimumSpacing = Duration::milliseconds(500);
    static constexpr std::int64_t minimumSamples = 30;
    static constexpr Duration lossMargin = Duration::seconds(5);

    explicit DriftEstimator(Duration window) : window_(window) {}

    // Records the observed centre at time t, unless the previous sample is less than
    // `minimumSpacing` earlier. Samples older than the window are dropped.
    void record(ImagePoint centre, MonotonicTime time);
    // Adds the image shift one of our pulses caused; returns the accumulated correction.
    ImageVector addCorrection(ImageVector shift);
    void reset();

    // Least-squares fit over all samples, or only those at or before `upTo`.
    std::optional<DriftEstimate> estimate(std::optional<MonotonicTime> upTo = std::nullopt) const;
    // Where the Moon should be in the image at t, our corrections included.
    ImagePoint predictedPosition(const DriftEstimate& estimate, MonotonicTime time) const;

    Duration window() const { return window_; }
    const std::vector<Sample>& samples() const { return samples_; }
    ImageVector correction() const { return correction_; }

    bool operator==(const DriftEstimator&) const = default;

private:
    Duration window_;
    std::vector<Sample> samples_;
    ImageVector correction_;
};

// Why position cannot be held while the Moon is hidden.
struct CoastingDisabled {
    bool operator==(const CoastingDisabled&) const = default;
};
struct CoastingBuilding {
    Duration remaining;  // guiding still needed before the drift is known
    bool operator==(const CoastingBuilding&) const = default;
};
struct CoastingUnsteady {
    bool operator==(const CoastingUnsteady&) const = default;
};
struct CoastingTooFast {
    bool operator==(const CoastingTooFast&) const = default;
};
using CoastingUnavailable = std::variant<CoastingDisabled, CoastingBuilding, CoastingUnsteady, CoastingTooFast>;

// Log code: "disabled", "building", "unsteady", "tooFast".
std::string_view code(const CoastingUnavailable& reason);
// Sentence tail that the engine completes (the remaining time is not part of it).
std::string_view message(const CoastingUnavailable& reason);

// Whether the drift is known well enough to hold position: nothing when it is. Only the fit is
// judged here (building or unsteady); whether holding is turned off or the drift is too fast for
// the pulse limits is the engine's call.
std::optional<CoastingUnavailable> coastingUnavailableReason(const std::optional<DriftEstimate>& estimate,
                                                             const CoastingSettings& settings);

}  // namespace tessarune
