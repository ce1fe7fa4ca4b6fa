// The guiding step on each frame, and the test of whether the stored calibration still holds.

#include "calibration/CalibrationValidityMonitor.hpp"
#include "session/SessionEngine.hpp"

namespace tessarune {

void SessionEngine::beginGuiding(const Timestamp& now) {
    if (!calibration_ || !target_) return;
    controller_.emplace(configuration_, *calibration_, *target_);
    driftEstimator_ = DriftEstimator(configuration_.coasting.estimateWindow);
    coasting_.reset();
    lossIsHiddenMoon_ = false;
    coastingUnavailableReported_ = false;
    lastDriftLogAt_.reset();
    detectionLossSince_.reset();
    lastResultAt_ = now.monotonic;
    queuedPulses_.clear();
    postMessage(UserMessage::Level::info, "Guiding started.", now);
}

void SessionEngine::guidingStep(const LunarDetection& detection, const Timestamp& now, EngineEffects& effects) {
    if (!controller_) return;

    const GuidingDecision decision = controller_->decide(detection, lastPulseEnd_, now.monotonic);
    const auto* planned = decision.action.as<GuidingAction::Pulses>();
    const auto* skipped = decision.action.as<GuidingAction::None>();
    // A plan made while a pulse is still running is dropped below; the controller must not go on
    // believing it was sent, or the next frame would score a correction that never happened.
    if (planned && pulseInFlight_) controller_->discardLastPlan();

    effects.push_back(EngineEffect::log(SessionEvent::guidingDecision(decision)));

    // Frames the controller could measure teach the drift; rejected or settling ones do not.
    const bool measured = planned || (skipped && (skipped->reason == SkipReason::insideDeadband ||
                                                  skipped->reason == SkipReason::intervalNotElapsed));
    if (measured) {
        if (const auto disk = detection.disk()) {
            driftEstimator_.record(disk->center, detection.frameTime.monotonic);
            if (!lastDriftLogAt_ || now.monotonic - *lastDriftLogAt_ >= driftLogInterval) {
                if (const auto estimate = driftEstimator_.estimate()) {
                    lastDriftLogAt_ = now.monotonic;
                    const bool trusted = !coastingUnavailableReason(estimate, configuration_.coasting);
                    effects.push_back(EngineEffect::log(SessionEvent::driftEstimate(*estimate, trusted)));
                }
            }
        }
    }

    const bool rejected = decision.isMeasurementRejection();
    if (rejected) {
        if (!detectionLossSince_) {
            detectionLossSince_ = now.monotonic;
            coastingUnavailableReported_ = false;
        }
        // The newest rejection decides: only a Moon that is not seen (rather than a stale or
        // jumping frame) may be held from the drift.
        lossIsHiddenMoon_ = skipped && skipped->reason == SkipReason::lowConfidence;
    } else {
        detectionLossSince_.reset();
    }

    if (!checkCalibrationValidity(now, effects)) return;

    if (planned) {
        if (pulseInFlight_) return;
        queuedPulses_.clear();
        if (planned->pulses.empty()) return;
        queuedPulses_.assign(planned->pulses.begin() + 1, planned->pulses.end());
        const PlannedPulse first = planned->pulses.front();
        issuePulse(first.direction, first.duration, PulseOrigin::guiding, now, effects);
    } else if (rejected) {
        beginCoasting(now, effects);
    }
}

bool SessionEngine::checkCalibrationValidity(const Timestamp& now, EngineEffects& effects) {
    if (!hasValidCalibration()) return true;
    // Outside guiding nothing scores the mount's response, so only the geometry is tested.
    const DivergenceMonitor* divergence =
        state_.is<AppState::Guiding>() && controller_ ? &controller_->divergence() : nullptr;
    const auto invalidation = CalibrationValidityMonitor::evaluate(*calibration_, calibrationGeometry(), divergence);
    if (!invalidation) return true;

    invalidateValidCalibration(*invalidation, now, effects);
    if (state_.is<AppState::Guiding>()) {
        applyStateEvent(StateEvent::stopGuiding(StopReason::calibrationExpired(*invalidation)), code(*invalidation),
                        now, effects);
    }
    if (state_.is<AppState::Calibrating>()) finishCalibration(CalibrationFailure::cancelled(), now, effects);
    updateReadiness(now, effects);
    return false;
}

}  // namespace tessarune
