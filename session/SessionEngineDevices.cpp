// The engine's answers to what the camera, the guide output, the frame recorder and the
// coordinator report.

#include "session/SessionEngine.hpp"

namespace tessarune {

void SessionEngine::resetFocus(const std::string& reason, EngineEffects& effects) {
    if (const auto best = focusTracker_.best()) {
        effects.push_back(EngineEffect::log(SessionEvent::focusBestReset(reason, best->value)));
    }
    focusTracker_.reset();
}

bool SessionEngine::invalidateValidCalibration(const CalibrationInvalidation& invalidation, const Timestamp& now,
                                               EngineEffects& effects) {
    if (!hasValidCalibration()) return false;
    calibration_->status = CalibrationStatus::invalid(invalidation);
    effects.push_back(EngineEffect::log(SessionEvent::calibrationInvalidated(invalidation)));
    postMessage(UserMessage::Level::warning, message(invalidation), now);
    return true;
}

void SessionEngine::handleCameraConnected(const EngineInput::CameraConnected& input, const Timestamp& now,
                                          EngineEffects& effects) {
    // The camera's facts are taken even when the state machine refuses the connection: they
    // describe the camera that is open now.
    camera_ = input.camera;
    guideOutputConnected_ = input.hasGuideOutput;
    cameraSettings_ = input.settings;
    cameraLimits_ = input.limits;
    cameraSupportsSettings_ = input.supportsSettings;

    autoController_ = AutoExposureController();
    autoController_.noteApplied(input.settings.exposure, input.settings.gain);
    pendingAutoApply_.reset();
    autoLimit_.reset();
    frameInfo_.reset();

    resetFocus("camera", effects);
    effects.push_back(EngineEffect::log(
        SessionEvent::cameraConnected(input.camera.model, input.camera.isSimulated, input.hasGuideOutput)));

    if (!applyStateEvent(StateEvent::connectSucceeded(), "camera connected", now, effects)) return;
    if (!input.hasGuideOutput) {
        postMessage(UserMessage::Level::warning,
                    "This camera has no ST-4 port; calibration and guiding are unavailable.", now);
    }
    postMessage(UserMessage::Level::info,
                "Connected to " + input.camera.model + (input.camera.isSimulated ? " (simulation)" : "") + ".", now);
}

void SessionEngine::handleCameraConnectFailed(const std::string& reason, const Timestamp& now,
                                              EngineEffects& effects) {
    postMessage(UserMessage::Level::error, reason, now);
    effects.push_back(EngineEffect::log(SessionEvent::error("connectFailed", reason, "Check the USB cable and retry.")));
}

void SessionEngine::handleCameraLost(const std::string& reason, const Timestamp& now, EngineEffects& effects) {
    effects.push_back(EngineEffect::log(SessionEvent::cameraDisconnected(reason)));
    const bool wasActive = !state_.is<AppState::Error>() && !state_.is<AppState::Disconnected>();

    if (invalidateValidCalibration(CalibrationInvalidation::cameraReconnected(), now, effects)) {
        updateReadiness(now, effects);
    }
    // The descriptor, settings and limits stay: they still describe the last camera.
    guideOutputConnected_ = false;
    resetFocus("camera", effects);

    if (!wasActive) return;
    const AppError error = AppError::cameraDisconnected(reason);
    if (applyStateEvent(StateEvent::fault(error), "cameraDisconnected", now, effects)) {
        postMessage(UserMessage::Level::error, message(error), now);
    }
    effects.push_back(EngineEffect::stopFrames());
}

void SessionEngine::handleCameraSettingsApplied(const CameraSettings& settings, const Timestamp& now,
                                                EngineEffects& effects) {
    // Only binning and region of interest move the image under a calibration; exposure, gain and
    // bit depth do not.
    const bool geometryChanged =
        cameraSettings_ && (cameraSettings_->binning != settings.binning || cameraSettings_->roi != settings.roi);

    cameraSettings_ = settings;
    autoController_.noteApplied(settings.exposure, settings.gain);

    std::optional<SessionEvent> logNow;
    if (pendingAutoApply_ && pendingAutoApply_->settings == settings) {
        const PendingAutoApply pending = *pendingAutoApply_;
        pendingAutoApply_.reset();
        logNow = autoLog_.submit(
            SessionEvent::autoExposureAdjusted(settings, pending.measured, pending.source, pending.factor),
            now.monotonic);
    } else {
        // A pending automatic change that the camera did not confirm exactly stays pending.
        logNow = settingsLog_.submit(SessionEvent::settingsChanged(settings), now.monotonic);
    }
    if (logNow) effects.push_back(EngineEffect::log(std::move(*logNow)));

    if (!geometryChanged) return;
    const CalibrationInvalidation invalidation = CalibrationInvalidation::configurationChanged();
    if (invalidateValidCalibration(invalidation, now, effects)) {
        if (state_.is<AppState::Guiding>()) {
            applyStateEvent(StateEvent::stopGuiding(StopReason::calibrationExpired(invalidation)), code(invalidation),
                            now, effects);
        }
        if (state_.is<AppState::Calibrating>()) finishCalibration(CalibrationFailure::cancelled(), now, effects);
        updateReadiness(now, effects);
    }
    resetFocus("geometry", effects);
}

void SessionEngine::handleCameraSettingsRejected(const std::string& message, const Timestamp& now,
                                                 EngineEffects& effects) {
    pendingAutoApply_.reset();
    postMessage(UserMessage::Level::warning, message, now);
    // The warning the user reads is in the log too.
    effects.push_back(EngineEffect::log(SessionEvent::warning("settingsRejected", message, std::nullopt)));
}

void SessionEngine::handleGuideOutputReleased(const EngineInput::GuideOutputReleased& input, const Timestamp& now,
                                              EngineEffects& effects) {
    effects.push_back(EngineEffect::log(SessionEvent::guideOutputReleased(input.trigger, input.report)));
    if (input.report && !input.report->allReleased()) {
        postMessage(UserMessage::Level::error,
                    "Release of one or more ST-4 lines failed. Disconnect the ST-4 cable if the mount keeps moving.",
                    now);
    }
}

void SessionEngine::handleFrameRecordingStopped(const std::string& message, const Timestamp& now,
                                                EngineEffects& effects) {
    isRecordingFrames_ = false;
    postMessage(UserMessage::Level::warning, message, now);
    effects.push_back(EngineEffect::log(SessionEvent::frameRecordingChanged(false, message)));
}

void SessionEngine::handleInternalError(const std::string& message, const Timestamp& now, EngineEffects& effects) {
    effects.push_back(EngineEffect::log(SessionEvent::error("internalInvariant", message, "Export the session log.")));
    const AppError error = AppError::internalInvariant(message);
    if (applyStateEvent(StateEvent::fault(error), "internalInvariant", now, effects)) {
        postMessage(UserMessage::Level::error, tessarune::message(error), now);
    }
}

}  // namespace tessarune
