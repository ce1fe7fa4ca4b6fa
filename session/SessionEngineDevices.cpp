// The engine's answers to what the camera, the guide output, the frame recorder and the
// coordinator report.

#include "session/SessionEngine.hpp"

#include <utility>

#include "core/Format.hpp"

namespace tessarune {

// Logs the best edge width only when one was recorded, then clears the tracker either way.
void SessionEngine::resetFocus(const std::string& reason, EngineEffects& effects) {
    if (const auto best = focusTracker_.best()) {
        effects.push_back(EngineEffect::log(SessionEvent::focusBestReset(reason, best->value)));
    }
    focusTracker_.reset();
}

// Returns whether a valid calibration was invalidated; callers stop guiding or calibration and
// recheck readiness only on true. Without a valid calibration there is no log and no message.
bool SessionEngine::invalidateValidCalibration(const CalibrationInvalidation& invalidation, const Timestamp& now,
                                               EngineEffects& effects) {
    if (!hasValidCalibration()) return false;
    calibration_->status = CalibrationStatus::invalid(invalidation);
    effects.push_back(EngineEffect::log(SessionEvent::calibrationInvalidated(invalidation)));
    postMessage(UserMessage::Level::warning, message(invalidation), now);
    return true;
}

// Unlike invalidateValidCalibration, posts no message now: it sets reconnectNoticeDue_, and
// handleCameraConnected posts the warning once a camera is connected again.
void SessionEngine::invalidateForReconnection(const Timestamp& now, EngineEffects& effects) {
    if (!hasValidCalibration()) return;
    const CalibrationInvalidation invalidation = CalibrationInvalidation::cameraReconnected();
    calibration_->status = CalibrationStatus::invalid(invalidation);
    effects.push_back(EngineEffect::log(SessionEvent::calibrationInvalidated(invalidation)));
    reconnectNoticeDue_ = true;
    updateReadiness(now, effects);
}

// Drops what belongs to the open camera, but cameraSettings_, cameraLimits_ and
// cameraSupportsSettings_ stay. The target change is logged only when there was a target to clear.
void SessionEngine::forgetCamera(EngineEffects& effects) {
    camera_.reset();
    guideOutputConnected_ = false;
    lastDetection_.reset();
    frameInfo_.reset();
    if (target_) {
        target_.reset();
        effects.push_back(EngineEffect::log(SessionEvent::targetChanged(std::nullopt)));
    }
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

    // A fresh controller is told the connected settings at once, so its baseline is the camera's
    // real exposure and gain.
    autoController_ = AutoExposureController();
    autoController_.noteApplied(input.settings.exposure, input.settings.gain);
    // An automatic change or limit belonging to the previous camera no longer applies.
    pendingAutoApply_.reset();
    autoLimit_.reset();
    frameInfo_.reset();
    // Clears frame timing, so the first frame of the new camera neither reports a resume nor adds
    // a spacing.
    framesAwaitedSince_.reset();
    lastFrameAt_.reset();
    frameSpacings_.clear();
    framesStalled_ = false;

    resetFocus("camera", effects);
    effects.push_back(EngineEffect::log(
        SessionEvent::cameraConnected(input.camera.model, input.camera.isSimulated, input.hasGuideOutput)));

    // The user messages follow only when the state machine accepts the connection; the stored
    // camera facts and the log entry above stay either way.
    if (!applyStateEvent(StateEvent::connectSucceeded(), "camera connected", now, effects)) return;
    if (!input.hasGuideOutput) {
        postMessage(UserMessage::Level::warning,
                    "This camera has no ST-4 port; calibration and guiding are unavailable.", now);
    }
    postMessage(UserMessage::Level::info,
                "Connected to " + input.camera.model + (input.camera.isSimulated ? " (simulation)" : "") + ".", now);
    // std::exchange clears the flag whatever the rest yields. The warning is posted only while the
    // calibration still carries the reconnection invalidation rather than another status.
    if (std::exchange(reconnectNoticeDue_, false) && calibration_ &&
        calibration_->status == CalibrationStatus::invalid(CalibrationInvalidation::cameraReconnected())) {
        postMessage(UserMessage::Level::warning, message(CalibrationInvalidation::cameraReconnected()), now);
    }
}

// Changes no state; only the message and the log record the failure.
void SessionEngine::handleCameraConnectFailed(const std::string& reason, const Timestamp& now,
                                              EngineEffects& effects) {
    postMessage(UserMessage::Level::error, reason, now);
    effects.push_back(EngineEffect::log(SessionEvent::error("connectFailed", reason, "Check the USB cable and retry.")));
}

void SessionEngine::handleCameraLost(const std::string& reason, const Timestamp& now, EngineEffects& effects) {
    effects.push_back(EngineEffect::log(SessionEvent::cameraDisconnected(reason)));
    // Read before anything changes, so the fault below is raised only for a session that was
    // connected or beyond.
    const bool wasActive = !state_.is<AppState::Error>() && !state_.is<AppState::Disconnected>();

    // Runs even for an inactive session, so a valid calibration is invalidated whenever the camera
    // is lost.
    invalidateForReconnection(now, effects);
    // The descriptor, settings and limits stay: they still describe the last camera.
    guideOutputConnected_ = false;
    resetFocus("camera", effects);

    if (!wasActive) return;
    // The replay camera loses nothing but a readable file: its failure reads as a camera error,
    // without the advice about the USB cable.
    const bool replay = camera_ && isReplayCamera(*camera_);
    const AppError error = replay ? AppError::cameraFailure(reason) : AppError::cameraDisconnected(reason);
    // The error message is posted only if the fault is accepted; the frame stream is told to stop
    // in either case.
    if (applyStateEvent(StateEvent::fault(error), std::string(code(error)), now, effects)) {
        postMessage(UserMessage::Level::error, message(error), now);
    }
    effects.push_back(EngineEffect::stopFrames());
}

void SessionEngine::handleCameraNotClosed(Duration waited, const Timestamp& now, EngineEffects& effects) {
    // The session has already let go of the camera; only the user needs to know that it may still
    // be busy closing.
    const std::string text = "The camera did not finish closing within " + formatShortest(waited.secondsValue()) +
                             " s. It is left to close on its own; if it cannot be connected again, unplug and "
                             "reconnect it.";
    // The same text is both shown and logged, with advice attached only to the log entry.
    postMessage(UserMessage::Level::warning, text, now);
    effects.push_back(EngineEffect::log(
        SessionEvent::warning("cameraNotClosed", text, "Unplug and reconnect the camera if it cannot be connected.")));
}

// Stores what the camera confirmed and logs it. A confirmation that matches a pending automatic
// change is logged as that change; any other is logged as a settings change. A changed binning or
// region of interest invalidates the calibration as handleDetection does.
void SessionEngine::handleCameraSettingsApplied(const CameraSettings& settings, const Timestamp& now,
                                                EngineEffects& effects) {
    // Only binning and region of interest move the image under a calibration; exposure, gain and
    // bit depth do not.
    const bool geometryChanged =
        cameraSettings_ && (cameraSettings_->binning != settings.binning || cameraSettings_->roi != settings.roi);

    cameraSettings_ = settings;
    // The auto-exposure baseline follows every confirmed change, manual or automatic.
    autoController_.noteApplied(settings.exposure, settings.gain);

    std::optional<SessionEvent> logNow;
    // Matching is exact. For example, a pending exposure and gain that the camera confirms with a
    // different gain is logged as an ordinary change. The pending entry then remains, and
    // stepAutoExposure keeps waiting until a matching confirmation or a rejection clears it.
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
    // The entry is logged only when submit hands one back.
    if (logNow) effects.push_back(EngineEffect::log(std::move(*logNow)));

    if (!geometryChanged) return;
    const CalibrationInvalidation invalidation = CalibrationInvalidation::configurationChanged();
    // A geometry change with no valid calibration still resets focus below, because edge widths
    // are not comparable across binnings or crops.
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
    // Clearing the pending change lets automatic exposure plan again on the next frame.
    pendingAutoApply_.reset();
    postMessage(UserMessage::Level::warning, message, now);
    // The warning the user reads is in the log too.
    effects.push_back(EngineEffect::log(SessionEvent::warning("settingsRejected", message, std::nullopt)));
}

void SessionEngine::handleGuideOutputReleased(const EngineInput::GuideOutputReleased& input, const Timestamp& now,
                                              EngineEffects& effects) {
    effects.push_back(EngineEffect::log(SessionEvent::guideOutputReleased(input.trigger, input.report)));
    // A missing report posts no error; only a report with a line left unreleased does.
    if (input.report && !input.report->allReleased()) {
        postMessage(UserMessage::Level::error,
                    "Release of one or more ST-4 lines failed. Disconnect the ST-4 cable if the mount keeps moving.",
                    now);
    }
}

void SessionEngine::handleFrameRecordingStopped(const std::string& message, const Timestamp& now,
                                                EngineEffects& effects) {
    // The flag follows the recorder's own stop, so the engine does not go on believing frames are
    // recorded.
    isRecordingFrames_ = false;
    postMessage(UserMessage::Level::warning, message, now);
    effects.push_back(EngineEffect::log(SessionEvent::frameRecordingChanged(false, message)));
}

void SessionEngine::handleConfigurationSaved(const EngineInput::ConfigurationSaved& input, const Timestamp& now,
                                             EngineEffects& effects) {
    // A successful save is announced only for saves from the settings request; automatic-exposure
    // saves stay silent.
    if (!input.failure) {
        if (input.origin == SettingsSave::settings) {
            postMessage(UserMessage::Level::info, "Settings saved. Guiding settings apply the next time guiding starts.",
                        now);
        }
        return;
    }
    // The live configuration stays as it is: the settings hold until quitting, and the file keeps
    // what it had, which the next launch reads unless it is missing or unusable.
    const std::string text = "Settings could not be saved (" + *input.failure +
                             "). They apply until Tessarune quits; the next launch uses the " +
                             (input.nextLaunchUsesDefaults ? "default settings." : "settings saved before.");
    // The text states which settings the next launch will use, taken from nextLaunchUsesDefaults.
    postMessage(UserMessage::Level::warning, text, now);
    effects.push_back(EngineEffect::log(SessionEvent::warning(
        "settingsNotSaved", text, "Free disk space or check the storage folder, then save the settings again.")));
}

void SessionEngine::handleSessionLogChanged(const SessionLogStatus& status, const Timestamp& now,
                                            EngineEffects& effects) {
    using Kind = SessionLogStatus::Kind;
    switch (status.kind) {
        case Kind::cannotWrite:
            // Nothing is logged now: it could not be written. The gap is logged once it can.
            postMessage(UserMessage::Level::warning,
                        "The session log cannot be written (" + status.reason +
                            "). Guiding continues; events wait in memory and are written once the log can be "
                            "written again.",
                        now);
            break;
        case Kind::writingAgain: {
            postMessage(UserMessage::Level::info, "The session log is written again.", now);
            // For example, 0 lost lines gives "no event was lost." and 12 gives "12 ordinary
            // events were lost."
            const std::string lost = status.lostLines > 0
                                         ? std::to_string(status.lostLines) + " ordinary events were lost."
                                         : std::string("no event was lost.");
            effects.push_back(EngineEffect::log(SessionEvent::warning(
                "sessionLogGap",
                "The session log could not be written for " + formatFixed(status.gap.secondsValue(), 1) + " s; " + lost,
                std::nullopt)));
            break;
        }
        case Kind::restarted:
            // The logger has begun the new file with its restart record; the user learns what was gone.
            postMessage(UserMessage::Level::warning,
                        std::string(status.gone == SessionLogGone::folder
                                        ? "The session folder was moved or deleted while the session ran."
                                        : "The session log was deleted or renamed while the session ran.") +
                            " A new session log was started in its place; it holds the session from here on.",
                        now);
            break;
    }
}

// Logged before the fault is applied, so the entry exists whether or not the state machine accepts
// the fault.
void SessionEngine::handleInternalError(const std::string& message, const Timestamp& now, EngineEffects& effects) {
    effects.push_back(EngineEffect::log(SessionEvent::error("internalInvariant", message, "Export the session log.")));
    const AppError error = AppError::internalInvariant(message);
    if (applyStateEvent(StateEvent::fault(error), "internalInvariant", now, effects)) {
        // Qualified with the namespace because the parameter named message hides the free function
        // of that name.
        postMessage(UserMessage::Level::error, tessarune::message(error), now);
    }
}

}  // namespace tessarune
