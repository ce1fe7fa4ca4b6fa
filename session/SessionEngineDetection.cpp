// The per-frame step: bookkeeping of every detection, the sky condition, automatic exposure,
// readiness, and the hand-over to calibration, guiding or holding position.

#include "core/Format.hpp"
#include "session/SessionEngine.hpp"
#include "session/TrimToNewest.hpp"

namespace tessarune {

// Takes one processed frame through the whole per-frame step, in a fixed order. Frame timing is
// noted first. Automatic exposure runs next, so it also works while only previewing. Detection
// bookkeeping comes after that: log, sky condition, a geometry-change check, focus and error
// history. Last, the work for the current state runs: a calibration step, a guiding or coasting
// step, or a validity and readiness check.
void SessionEngine::handleDetection(const LunarDetection& detection, const FrameInfo& frame, const Timestamp& now,
                                    EngineEffects& effects) {
    // Frames that arrive without a session able to use them are dropped silently.
    if (state_.is<AppState::Error>() || state_.is<AppState::Disconnected>() || state_.is<AppState::Connected>()) {
        return;
    }

    // Read before the new frame info is stored, so that comparing it with the value read after the
    // bookkeeping shows whether this frame changed the geometry under the calibration.
    const std::optional<CalibrationGeometry> before = calibrationGeometry();
    frameInfo_ = frame;
    // Updated for every frame that passes the state guard, including preview frames whose
    // detection is then discarded.
    lastResultAt_ = now.monotonic;
    noteFrameArrived(now.monotonic, effects);

    // Runs before the detecting test below, so exposure is still adjusted while previewing even
    // though the detection itself is thrown away.
    stepAutoExposure(detection, frame, now, effects);

    const bool detecting = state_.is<AppState::Stopped>() || state_.is<AppState::Detecting>() ||
                           state_.is<AppState::Calibrating>() || state_.is<AppState::Ready>() ||
                           state_.is<AppState::Guiding>();
    if (!detecting) {
        // Previewing: the frame is shown but nobody looks for the Moon in it.
        lastDetection_.reset();
        return;
    }

    lastDetection_ = detection;
    // Every detection is logged, accepted or not, together with the exposure and gain of the frame
    // it came from.
    effects.push_back(EngineEffect::log(SessionEvent::detection(detection, frame.exposure, frame.gain)));
    const bool accepted = detection.isAccepted(configuration_.confidenceThreshold);
    // Only a frame whose Moon is accepted judges the sky: a cloud that dims the disk leaves a sky
    // level that, against the faint disk, reads as daylight. (A real daylight sky is still caught:
    // calibrating and guiding need an accepted Moon too.)
    if (accepted) updateSkyCondition(detection.skyCondition, effects);

    const std::optional<CalibrationGeometry> after = calibrationGeometry();
    // Only a change between two known geometries counts. If either side is missing, nothing is
    // invalidated and focus is kept.
    if (before && after && *before != *after) {
        const CalibrationInvalidation invalidation = CalibrationInvalidation::configurationChanged();
        // Returns false when no calibration was valid, so guiding is not stopped and readiness is
        // not rechecked. The focus reset after this block still happens.
        if (invalidateValidCalibration(invalidation, now, effects)) {
            if (state_.is<AppState::Guiding>()) {
                applyStateEvent(StateEvent::stopGuiding(StopReason::calibrationExpired(invalidation)),
                                code(invalidation), now, effects);
            }
            // Guiding and calibrating are exclusive states, so at most one of these two branches
            // acts on a given frame.
            if (state_.is<AppState::Calibrating>()) finishCalibration(CalibrationFailure::cancelled(), now, effects);
            updateReadiness(now, effects);
        }
        // Edge widths measured at another binning or crop are not comparable.
        resetFocus("geometry", effects);
    }

    // Recorded for every frame in a detecting state, accepted or not; a frame without a focus
    // measurement is passed on as no edge width.
    focusTracker_.record(detection.focus ? detection.focus->edgeWidth : std::nullopt, detection.frameTime.monotonic);

    // Error samples need both a target and an accepted Moon; for example, a disk center at (512,
    // 300) with the target at (500, 300) stores an error of (12, 0). The history is bounded by
    // historyLimit.
    if (target_ && accepted) {
        recentErrors_.push_back(
            ErrorSample{detection.frameTime.monotonic, detection.disk()->center - target_->position}, historyLimit);
    }

    if (state_.is<AppState::Calibrating>()) {
        if (calibrationProcedure_) {
            const CalibrationStep step = calibrationProcedure_->handle(detection, now);
            actOnCalibrationStep(step, now, effects);
        }
    } else if (state_.is<AppState::Guiding>()) {
        // While coasting, each frame is used to try to reacquire the Moon rather than to plan a
        // correction.
        if (coasting_) {
            reacquireAfterCoasting(detection, now, effects);
        } else {
            guidingStep(detection, now, effects);
        }
    } else {
        // stopped, detecting, ready
        checkCalibrationValidity(now, effects);
        // Runs after the validity check, so a target and valid calibration can make the session
        // ready, or a lost one can drop it back to detecting.
        updateReadiness(now, effects);
    }
}

// Logs a resume warning only when the stall flag is set. The quiet time runs from the last frame
// or stream start; for example, awaited since 12.0 s and a frame at 20.4 s gives "8.4 s without
// one".
void SessionEngine::noteFrameArrived(MonotonicTime t, EngineEffects& effects) {
    if (framesStalled_ && framesAwaitedSince_) {
        const Duration quiet = t - *framesAwaitedSince_;
        effects.push_back(EngineEffect::log(SessionEvent::warning(
            "framesResumed",
            "Frames are arriving again after " + formatFixed(quiet.secondsValue(), 1) + " s without one.",
            std::nullopt)));
    }
    // The first frame after a stream start or camera connection has no predecessor, so it adds no
    // spacing. Spacings of 10.0 s and 10.5 s give 0.5 s.
    if (lastFrameAt_) {
        frameSpacings_.push_back(t - *lastFrameAt_);
        trimToNewest(frameSpacings_, frameSpacingSamples);
    }
    lastFrameAt_ = t;
    // Each frame restarts the wait, so a later stall is measured from this frame.
    framesAwaitedSince_ = t;
    framesStalled_ = false;
}

// Moves only between detecting and ready; every other state is left alone. When both the target
// and the calibration are missing, the target reason is reported.
void SessionEngine::updateReadiness(const Timestamp& now, EngineEffects& effects) {
    if (state_.is<AppState::Detecting>()) {
        if (target_ && hasValidCalibration()) {
            applyStateEvent(StateEvent::becameReady(), "target and calibration valid", now, effects);
        }
    } else if (state_.is<AppState::Ready>()) {
        if (!target_) {
            applyStateEvent(StateEvent::lostReady(), "target cleared", now, effects);
        } else if (!hasValidCalibration()) {
            applyStateEvent(StateEvent::lostReady(), "calibration invalid", now, effects);
        }
    }
}

// Debounces sky changes: a new condition must be reported on skyConfirmationFrames consecutive
// accepted frames. If that count were 3, the sequence A, B, B, B would switch on the third B. Any
// frame that matches the current condition cancels the count, and a different candidate restarts
// it at 1.
void SessionEngine::updateSkyCondition(SkyCondition condition, EngineEffects& effects) {
    if (condition == skyCondition_) {
        pendingSkyCondition_.reset();
        pendingSkyConditionCount_ = 0;
        return;
    }
    if (!pendingSkyCondition_ || *pendingSkyCondition_ != condition) {
        pendingSkyCondition_ = condition;
        pendingSkyConditionCount_ = 1;
        return;
    }
    pendingSkyConditionCount_ += 1;
    if (pendingSkyConditionCount_ >= skyConfirmationFrames) {
        effects.push_back(EngineEffect::log(SessionEvent::skyConditionChanged(skyCondition_, condition)));
        skyCondition_ = condition;
        pendingSkyCondition_.reset();
        pendingSkyConditionCount_ = 0;
    }
}

// Lets automatic exposure act only when it is active, the camera takes settings, and a brightness
// measurement, settings and limits are known. While an earlier automatic change awaits
// confirmation, nothing new is planned, so only one change is in flight at a time.
void SessionEngine::stepAutoExposure(const LunarDetection& detection, const FrameInfo& frame, const Timestamp& now,
                                     EngineEffects& effects) {
    const AutoExposureSettings& settings = configuration_.autoExposure;
    if (!settings.isActive() || !cameraSupportsSettings_ || pendingAutoApply_ || !frame.brightness ||
        !cameraSettings_ || !cameraLimits_) {
        return;
    }

    // Once the Moon is being measured or guided on, the image may only brighten while the Moon is
    // found with confidence.
    const bool brighteningLocked = state_.is<AppState::Stopped>() || state_.is<AppState::Calibrating>() ||
                                   state_.is<AppState::Ready>() || state_.is<AppState::Guiding>();
    // Both the frame's own exposure and gain and the camera's current settings are passed, since
    // the frame may predate the last applied change.
    const AutoExposureDecision decision = autoController_.decide(
        *frame.brightness, frame.exposure, frame.gain, cameraSettings_->exposure, cameraSettings_->gain,
        detection.isAccepted(configuration_.confidenceThreshold), brighteningLocked, settings, *cameraLimits_);

    // The planned settings are kept as pending; handleCameraSettingsApplied matches the camera's
    // confirmation against them exactly.
    if (const auto* apply = std::get_if<AutoExposureApply>(&decision)) {
        autoLimit_.reset();
        CameraSettings next = *cameraSettings_;
        next.exposure = apply->exposure;
        next.gain = apply->gain;
        pendingAutoApply_ = PendingAutoApply{next, apply->measured, frame.brightness->source, apply->factor};
        effects.push_back(EngineEffect::applySettings(next));
    } else if (const auto* limited = std::get_if<AutoExposureLimited>(&decision)) {
        // Only a new limit is reported; the same limit on later frames stays silent.
        if (autoLimit_ == limited->limit) return;
        autoLimit_ = limited->limit;
        postMessage(UserMessage::Level::warning, message(limited->limit, settings), now);
        effects.push_back(
            EngineEffect::log(SessionEvent::autoExposureLimit(limited->limit, *cameraSettings_, limited->measured)));
    } else if (const auto* none = std::get_if<AutoExposureNone>(&decision)) {
        // Only an in-band result forgets the last limit, so another idle reason does not let the
        // same limit warning repeat.
        if (none->reason == AutoExposureIdle::inBand) autoLimit_.reset();
    }
}

}  // namespace tessarune
