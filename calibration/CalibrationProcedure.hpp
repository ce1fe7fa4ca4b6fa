#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/Calibration.hpp"
#include "core/GuidingConfiguration.hpp"
#include "hardware_interfaces/MountCalibrationProvider.hpp"

namespace tessarune {

// Measures how the image moves when each ST-4 line is pulsed: first the Moon's start position
// (the per-coordinate median of three settled centres), then four legs, north, south, east and
// west, each a series of equal pulses with a measurement after every pulse; finally the solver
// turns all measurements into a calibration or a failure. It never touches hardware or clocks:
// the engine sends the pulses it asks for and passes in the time of every input.
class CalibrationProcedure final : public MountCalibrationProvider {
public:
    struct Phase {
        // Measuring the start position since `startedAt`, with the centres collected so far.
        struct Baseline {
            MonotonicTime startedAt;
            std::vector<ImagePoint> collected;
            bool operator==(const Baseline&) const = default;
        };
        // A pulse that was on for `delivered` ended at `pulseEnd`; waiting for the image to settle.
        struct Settling {
            MonotonicTime pulseEnd;
            Duration delivered;
            bool operator==(const Settling&) const = default;
        };
        struct Idle {
            bool operator==(const Idle&) const = default;
        };
        // A pulse was requested; its outcome is awaited.
        struct AwaitingPulse {
            bool operator==(const AwaitingPulse&) const = default;
        };
        // The run is over, with success or failure.
        struct Finished {
            bool operator==(const Finished&) const = default;
        };
        using Value = std::variant<Baseline, Settling, Idle, AwaitingPulse, Finished>;

        Value value = Idle{};

        template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
        template <class Case> const Case* as() const { return std::get_if<Case>(&value); }
        bool operator==(const Phase&) const = default;
    };

    static constexpr std::array<GuideDirection, 4> legOrder{GuideDirection::north, GuideDirection::south,
                                                            GuideDirection::east, GuideDirection::west};
    // Centres whose median gives the start position.
    static constexpr std::size_t baselineCount = 3;

    CalibrationProcedure(GuidingConfiguration configuration, CalibrationGeometry geometry);

    // "Measuring start position", "Pulsing" (with the current line, the pulses measured in this
    // leg and the distance moved since it began), "Idle" or "Finished".
    CalibrationProgress progress() const override;
    // (Re)starts the run: the start position is measured afresh and all samples are dropped.
    CalibrationStep start(Timestamp at) override;
    // Usable detections (accepted at the confidence threshold) are measured once the settle time
    // after the last pulse (or the start) has passed; unusable ones only count toward the
    // detection-loss timeout.
    CalibrationStep handle(const LunarDetection& detection, Timestamp at) override;
    // Acts only while a pulse is awaited: completed → settle, failed → guideOutputError,
    // aborted → cancelled.
    CalibrationStep handle(const PulseOutcome& outcome, Timestamp at) override;
    // Fails with detectionLost once no usable detection has arrived for longer than the tolerance.
    CalibrationStep tick(Timestamp at) override;
    std::unique_ptr<MountCalibrationProvider> clone() const override;

    const GuidingConfiguration& configuration() const { return config_; }
    const CalibrationGeometry& geometry() const { return geometry_; }
    const Phase& phase() const { return phase_; }
    int directionIndex() const { return directionIndex_; }
    int stepInLeg() const { return stepInLeg_; }
    ImagePoint legStart() const { return legStart_; }
    ImagePoint lastPosition() const { return lastPosition_; }
    MonotonicTime lastUsableAt() const { return lastUsableAt_; }
    // Every measured pulse, in the order measured; the engine logs them when the run ends.
    const std::vector<CalibrationSample>& samples() const { return samples_; }

    // All fields in order.
    bool operator==(const CalibrationProcedure& other) const;

private:
    CalibrationStep detectionLossStep(MonotonicTime now);
    CalibrationStep finish(CalibrationStep step);
    CalibrationStep requestPulse();

    GuidingConfiguration config_;
    CalibrationGeometry geometry_;
    Phase phase_;
    int directionIndex_ = 0;
    int stepInLeg_ = 0;
    ImagePoint legStart_;
    ImagePoint lastPosition_;
    MonotonicTime lastUsableAt_;
    std::vector<CalibrationSample> samples_;
};

}  // namespace tessarune
