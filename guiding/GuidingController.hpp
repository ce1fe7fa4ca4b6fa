#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/Calibration.hpp"
#include "core/DivergenceMonitor.hpp"
#include "core/GuidePulse.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/GuidingDecision.hpp"
#include "core/GuidingTarget.hpp"
#include "core/LunarDetection.hpp"
#include "core/Time.hpp"

namespace tessarune {

// The guiding law: turns each detection's tracking error into ST-4 pulses through the
// calibration's axis matrix, and scores how well the previous correction landed. One controller
// lives for one guiding run; it never sends pulses itself.
//
// Planning without sending. `decide` and `coastingPulses` record a plan as if its pulses were
// sent: the time of the command, the prediction of where it moves the Moon, and the sign
// history per axis with its reversal counts and damping. A caller that ends up not sending a
// plan (for example because a pulse is still in flight) calls `discardLastPlan()` right after
// the call that produced it; that restores exactly those fields to their values before the plan.
// What the measurement itself taught the controller stays: the reference centre, and the score of
// the previous prediction in the divergence monitor. A plan can be discarded only until the next
// call that changes the controller (`decide`, `coastingPulses`, `reacquire`,
// `recordPulseOutcome`); after that `discardLastPlan()` does nothing and returns false. Without a
// discard, every plan counts as sent. The guiding step uses it like this:
//
//     auto decision = controller.decide(detection, lastPulseEnd, now);
//     if (decision.action.is<GuidingAction::Pulses>() && pulseInFlight) controller.discardLastPlan();
class GuidingController {
public:
    // Expected effect of the last correction, awaiting the next usable measurement.
    struct PendingPrediction {
        ImageVector predicted;   // image motion the correction should cause
        ImagePoint centerBefore; // lunar centre when it was planned

        bool operator==(const PendingPrediction&) const = default;
    };

    // Damping halves an axis's factor after this many sign reversals in a row, never below the floor.
    static constexpr int reversalsBeforeDamping = 3;
    static constexpr double minimumOscillationFactor = 0.25;
    // Corrections predicted to move the image less than this are not scored.
    static constexpr double minimumPredictedPixels = 2.0;

    GuidingController(GuidingConfiguration configuration, Calibration calibration, GuidingTarget target);

    // Per axis: max(1 − rate uncertainty, 0.5) (1 without an uncertainty) × gain × damping factor.
    std::map<GuideAxis, double> effectiveGains() const;

    // The decision for one detection. Skip reasons are tested in the order lowConfidence, stale,
    // beforeSettle, implausibleJump, insideDeadband, intervalNotElapsed; a plan whose pulses all
    // fall below the minimum pulse is insideDeadband as well. The gains reported are those before
    // any damping caused by this decision's own pulses.
    GuidingDecision decide(const LunarDetection& detection, std::optional<MonotonicTime> lastPulseEnd,
                           MonotonicTime now);

    // Pulses that cancel `error` (at most one per axis, north/south first), scaled by the gains
    // (the configured gain for an axis without entry), each cut to whole milliseconds (floored)
    // and capped at the maximum pulse; pulses shorter than the minimum pulse are dropped. Empty
    // for a singular axis matrix.
    std::vector<PlannedPulse> planPulses(ImageVector error, const std::map<GuideAxis, double>& gains) const;

    // Pulses that hold position while the Moon is hidden: cancels `offset` (expected position
    // minus target) with the deadband and the correction interval applied; drops the pending
    // prediction (nothing is scored while holding position).
    std::vector<PlannedPulse> coastingPulses(ImageVector offset, MonotonicTime now);

    // The Moon was found again at `position`: it becomes the reference centre; the pending
    // prediction is dropped.
    void reacquire(ImagePoint position);

    // Total pulse seconds needed to cancel `offset`, without gain or cap; none for a singular
    // axis matrix.
    std::optional<double> requiredPulseSeconds(ImageVector offset) const;

    // A failed or aborted pulse drops the pending prediction; a completed one changes nothing.
    void recordPulseOutcome(const PulseOutcome& outcome);

    // Undoes the bookkeeping of the plan returned by the last `decide` or `coastingPulses` (see
    // above). Returns whether there was a plan to discard.
    bool discardLastPlan();

    const GuidingConfiguration& configuration() const { return configuration_; }
    const Calibration& calibration() const { return calibration_; }
    const GuidingTarget& target() const { return target_; }
    const std::optional<ImagePoint>& lastUsableCenter() const { return lastUsableCenter_; }
    const std::optional<MonotonicTime>& lastCommandAt() const { return lastCommandAt_; }
    const std::map<GuideAxis, int>& lastSign() const { return lastSign_; }
    const std::map<GuideAxis, int>& reversalCount() const { return reversalCount_; }
    const std::map<GuideAxis, double>& oscillationFactor() const { return oscillationFactor_; }
    const std::optional<PendingPrediction>& pendingPrediction() const { return pendingPrediction_; }
    // Read by the validity check.
    const DivergenceMonitor& divergence() const { return divergence_; }

    // Compares the guiding state; whether a plan could still be discarded plays no part.
    bool operator==(const GuidingController& other) const;

private:
    // The fields a plan changes, as they were before it.
    struct PlanBookkeeping {
        std::optional<MonotonicTime> lastCommandAt;
        std::optional<PendingPrediction> pendingPrediction;
        std::map<GuideAxis, int> lastSign;
        std::map<GuideAxis, int> reversalCount;
        std::map<GuideAxis, double> oscillationFactor;
    };

    struct AxisSeconds {
        GuideDirection nsLine;
        GuideDirection ewLine;
        double ns;
        double ew;
    };
    // Seconds of pulsing per axis and the lines they go on; none for a singular axis matrix.
    std::optional<AxisSeconds> axisSeconds(ImageVector error) const;

    PlanBookkeeping bookkeeping() const;
    void commitPlan(const std::vector<PlannedPulse>& plan, ImagePoint center, MonotonicTime now);

    GuidingConfiguration configuration_;
    Calibration calibration_;
    GuidingTarget target_;
    std::optional<ImagePoint> lastUsableCenter_;
    std::optional<MonotonicTime> lastCommandAt_;
    std::map<GuideAxis, int> lastSign_;
    std::map<GuideAxis, int> reversalCount_;
    std::map<GuideAxis, double> oscillationFactor_;
    std::optional<PendingPrediction> pendingPrediction_;
    DivergenceMonitor divergence_;
    std::optional<PlanBookkeeping> beforeLastPlan_;
};

}  // namespace tessarune
