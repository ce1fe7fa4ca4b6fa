// The engine's side of a calibration run: starting it, acting on its steps, and its result.

#include <type_traits>

#include "calibration/CalibrationProcedure.hpp"
#include "core/Format.hpp"
#include "session/SessionEngine.hpp"

namespace tessarune {

// ---- Calibration run -----------------------------------------------------------------------

void SessionEngine::beginCalibration(const CalibrationGeometry& geometry, const Timestamp& now,
                                     EngineEffects& effects) {
    // The factory builds a fresh provider for the geometry the calibration will belong to; the box
    // owns it until finishCalibration drops it.
    calibrationProcedure_ = makeCalibration_(configuration_, geometry);
    effects.push_back(EngineEffect::log(SessionEvent::calibrationStarted()));
    // The run's start counts as the latest result time.
    lastResultAt_ = now.monotonic;
    // When the factory returns no provider, the run is logged as started but no step is taken, so
    // no pulse goes out and no result is produced here.
    if (!calibrationProcedure_) return;
    // The first step is acted on at once, so a first pulse is issued within the same handle call.
    const CalibrationStep step = calibrationProcedure_->start(now);
    actOnCalibrationStep(step, now, effects);
}

// Turns one provider step into engine action: a pulse request goes through issuePulse marked as a
// calibration pulse, and a finished result ends the run. Any other kind of step does nothing here.
void SessionEngine::actOnCalibrationStep(const CalibrationStep& step, const Timestamp& now, EngineEffects& effects) {
    if (const auto* pulse = step.as<CalibrationStep::IssuePulse>()) {
        issuePulse(pulse->pulse.direction, pulse->pulse.duration, PulseOrigin::calibration, now, effects);
    } else if (const auto* finished = step.as<CalibrationStep::Finished>()) {
        finishCalibration(finished->result, now, effects);
    }
}

void SessionEngine::finishCalibration(const std::variant<Calibration, CalibrationFailure>& result,
                                      const Timestamp& now, EngineEffects& effects) {
    // A result that arrives when the state is no longer Calibrating is dropped whole: no sample is
    // logged, the stored calibration is untouched and the provider box is left as it is.
    if (!state_.is<AppState::Calibrating>()) return;

    // The samples are logged at the end of the run, whatever its result.
    if (const auto* procedure = dynamic_cast<const CalibrationProcedure*>(calibrationProcedure_.get())) {
        // Only a CalibrationProcedure exposes its samples; other providers log none.
        for (const CalibrationSample& sample : procedure->samples()) {
            effects.push_back(EngineEffect::log(SessionEvent::calibrationSample(sample)));
        }
    }
    // The provider is dropped whatever the result, so a later calibrate starts from a fresh one.
    calibrationProcedure_.reset();

    const bool failed = std::holds_alternative<CalibrationFailure>(result);
    if (const auto* failure = std::get_if<CalibrationFailure>(&result)) {
        // An earlier calibration stays stored but can no longer be guided on.
        if (calibration_) calibration_->status = CalibrationStatus::invalid(CalibrationInvalidation::failed(*failure));
        effects.push_back(EngineEffect::log(SessionEvent::calibrationFailed(*failure)));
        // A cancelled run is reported as information, and any other failure as an error.
        postMessage(failure->is<CalibrationFailure::Cancelled>() ? UserMessage::Level::info : UserMessage::Level::error,
                    "Calibration failed: " + message(*failure) + " Guiding stays disabled.", now);
    } else {
        // A success replaces whatever calibration was stored, even one marked invalid.
        calibration_ = std::get<Calibration>(result);
        effects.push_back(EngineEffect::log(SessionEvent::calibrationCompleted(*calibration_)));
        postMessage(UserMessage::Level::info,
                    "Calibration succeeded (axes " + formatFixed(calibration_->axisAngleDegrees, 0) + "\u00B0 apart).",
                    now);
    }

    // The state event comes after the result is stored, and the refresh of readiness comes after
    // the state change, so both see the new calibration.
    applyStateEvent(StateEvent::calibrationEnded(), failed ? "calibration failed" : "calibration succeeded", now,
                    effects);
    updateReadiness(now, effects);
}

}  // namespace tessarune
