/*
 * Runs one calibration as a state machine held in phase_, fed by the engine's calls: start()
 * enters Baseline, and handle(LunarDetection) collects settled centres until their median becomes
 * the first leg's start. After that, requestPulse() asks for a pulse on the current leg's line,
 * handle(PulseOutcome) moves from AwaitingPulse to Settling, and the next settled detection
 * records one sample. directionIndex_ and stepInLeg_ mark the position within legOrder, while
 * legStart_ and lastPosition_ hold where the leg began and the last measured centre. When the
 * fourth leg ends, the solver's calibration or failure ends the run through finish(). Rejected
 * detections and tick() check only the detection-loss timeout.
 */
#include "calibration/CalibrationProcedure.hpp"

#include <algorithm>
#include <type_traits>

#include "calibration/CalibrationSolver.hpp"

namespace tessarune {

namespace {

// Per coordinate: the x values sorted and the middle one taken, the y values likewise.
ImagePoint median(std::vector<ImagePoint> points) {
    std::vector<double> xs, ys;
    for (const auto& p : points) {
        xs.push_back(p.x);
        ys.push_back(p.y);
    }
    // x and y are sorted independently, so the result need not be one of the input points. For
    // example, centres (1,9), (3,2) and (2,5) give (2,5), but (1,9), (3,5) and (2,2) give (2,5)
    // too. With baselineCount entries, index 1 is the middle one.
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    return ImagePoint{xs[xs.size() / 2], ys[ys.size() / 2]};
}

}  // namespace

CalibrationProcedure::CalibrationProcedure(GuidingConfiguration configuration, CalibrationGeometry geometry)
    : config_(std::move(configuration)), geometry_(std::move(geometry)) {}

CalibrationProgress CalibrationProcedure::progress() const {
    return std::visit(
        [this](const auto& phase) -> CalibrationProgress {
            using P = std::decay_t<decltype(phase)>;
            if constexpr (std::is_same_v<P, Phase::Baseline>) {
                return {"Measuring start position", std::nullopt, 0, 0.0};
            } else if constexpr (std::is_same_v<P, Phase::Settling> || std::is_same_v<P, Phase::AwaitingPulse>) {
                std::optional<GuideDirection> line;
                // Guards the lookup so an index past the four legs yields no line rather than
                // reading outside legOrder.
                if (directionIndex_ >= 0 && directionIndex_ < static_cast<int>(legOrder.size())) {
                    line = legOrder[static_cast<std::size_t>(directionIndex_)];
                }
                // lastPosition_ changes only when a pulse is measured, so during Settling and
                // AwaitingPulse this is the distance up to the previous measured centre.
                return {"Pulsing", line, stepInLeg_, legStart_.distance(lastPosition_)};
            } else if constexpr (std::is_same_v<P, Phase::Idle>) {
                return {"Idle", std::nullopt, 0, 0.0};
            } else {
                return {"Finished", std::nullopt, stepInLeg_, 0.0};
            }
        },
        phase_.value);
}

CalibrationStep CalibrationProcedure::start(Timestamp at) {
    const MonotonicTime now = at.monotonic;
    // The settle wait for the start position is counted from this call.
    phase_.value = Phase::Baseline{now, {}};
    directionIndex_ = 0;
    stepInLeg_ = 0;
    samples_.clear();
    // Restarts the detection-loss clock, so time spent before this start (or in a previous run)
    // cannot trigger an immediate timeout.
    lastUsableAt_ = now;
    return CalibrationStep::waitForMeasurement();
}

CalibrationStep CalibrationProcedure::detectionLossStep(MonotonicTime now) {
    const bool watching = phase_.is<Phase::Baseline>() || phase_.is<Phase::Settling>() ||
                          phase_.is<Phase::AwaitingPulse>();
    // Idle and Finished never time out. The test is strict, so a gap exactly equal to the
    // tolerance still waits.
    if (watching && now - lastUsableAt_ > config_.detectionLossTolerance) {
        return finish(CalibrationStep::finished(CalibrationFailure::detectionLost()));
    }
    return CalibrationStep::waitForMeasurement();
}

CalibrationStep CalibrationProcedure::finish(CalibrationStep step) {
    phase_.value = Phase::Finished{};
    return step;
}

CalibrationStep CalibrationProcedure::requestPulse() {
    phase_.value = Phase::AwaitingPulse{};
    return CalibrationStep::issuePulse(
        PlannedPulse{legOrder[static_cast<std::size_t>(directionIndex_)], config_.calibrationPulse});
}

CalibrationStep CalibrationProcedure::handle(const LunarDetection& detection, Timestamp at) {
    const MonotonicTime now = at.monotonic;
    // A rejected detection does not refresh lastUsableAt_; it can only end the run through the
    // timeout.
    if (!detection.isAccepted(config_.confidenceThreshold)) return detectionLossStep(now);

    lastUsableAt_ = now;
    const ImagePoint center = detection.disk()->center;
    // Settle tests use the frame's capture time, not its arrival time. A frame captured too soon
    // after the pulse is therefore skipped, even if it arrives late.
    const MonotonicTime frameTime = detection.frameTime.monotonic;

    if (auto* baseline = std::get_if<Phase::Baseline>(&phase_.value)) {
        // For example, with a 2 s settle time and a start at 10 s, frames captured before 12 s are
        // not collected.
        if (frameTime < baseline->startedAt + config_.settleTime) return CalibrationStep::waitForMeasurement();
        baseline->collected.push_back(center);
        // Each later call adds one centre until baselineCount of them are present.
        if (baseline->collected.size() < baselineCount) return CalibrationStep::waitForMeasurement();
        legStart_ = median(baseline->collected);
        lastPosition_ = legStart_;
        return requestPulse();
    }

    if (auto* settling = std::get_if<Phase::Settling>(&phase_.value)) {
        // pulseEnd is the time handle(PulseOutcome) received the completion, so the settle wait
        // runs from there.
        if (frameTime < settling->pulseEnd + config_.settleTime) return CalibrationStep::waitForMeasurement();
        const GuideDirection line = legOrder[static_cast<std::size_t>(directionIndex_)];
        // The sample runs from the previous measured centre to this one, so it holds only this
        // pulse's displacement, with the duration actually delivered.
        samples_.push_back(CalibrationSample{line, settling->delivered, lastPosition_, center, detection.frameSequence});
        lastPosition_ = center;
        stepInLeg_ += 1;
        // For example, with a target of 20 px and a 10-step limit, pulses moving 5.5 px each end
        // the leg after the fourth (22 px); pulses moving 1 px each end it at step 10.
        const bool legEnds = legStart_.distance(center) >= config_.targetCalibrationDisplacement ||
                             stepInLeg_ >= config_.calibrationStepsPerDirection;
        if (legEnds) {
            directionIndex_ += 1;
            stepInLeg_ = 0;
            legStart_ = center;  // each leg starts where the last one ended
            // Only after the west leg does the solver run, over the samples from all four legs.
            if (directionIndex_ >= static_cast<int>(legOrder.size())) {
                auto result = CalibrationSolver::solve(samples_, geometry_, config_, at);
                if (result) return finish(CalibrationStep::finished(std::move(*result)));
                return finish(CalibrationStep::finished(result.error()));
            }
        }
        return requestPulse();
    }

    // Detections in Idle, AwaitingPulse or Finished measure nothing, though they have already
    // refreshed lastUsableAt_.
    return CalibrationStep::waitForMeasurement();
}

CalibrationStep CalibrationProcedure::handle(const PulseOutcome& outcome, Timestamp at) {
    // An outcome arriving in any other phase is ignored, for example a late one after the run has
    // finished.
    if (!phase_.is<Phase::AwaitingPulse>()) return CalibrationStep::waitForMeasurement();
    if (auto completed = outcome.as<PulseOutcome::Completed>()) {
        // The delivered duration, not the planned one, is what the sample and the solver's fit
        // use.
        phase_.value = Phase::Settling{at.monotonic, completed->actual};
        return CalibrationStep::waitForMeasurement();
    }
    if (outcome.is<PulseOutcome::Failed>()) {
        return finish(CalibrationStep::finished(CalibrationFailure::guideOutputError()));
    }
    // Any outcome that is neither completed nor failed ends the run as cancelled.
    return finish(CalibrationStep::finished(CalibrationFailure::cancelled()));
}

CalibrationStep CalibrationProcedure::tick(Timestamp at) { return detectionLossStep(at.monotonic); }

bool CalibrationProcedure::operator==(const CalibrationProcedure& o) const {
    return config_ == o.config_ && geometry_ == o.geometry_ && phase_ == o.phase_ &&
           directionIndex_ == o.directionIndex_ && stepInLeg_ == o.stepInLeg_ && legStart_ == o.legStart_ &&
           lastPosition_ == o.lastPosition_ && lastUsableAt_ == o.lastUsableAt_ && samples_ == o.samples_;
}

std::unique_ptr<MountCalibrationProvider> CalibrationProcedure::clone() const {
    // Copies the whole run, including the phase and collected samples, so the copy continues from
    // the same point.
    return std::make_unique<CalibrationProcedure>(*this);
}

}  // namespace tessarune
