// What the engine does with each user request: the request's guards, tested in order, and what
// an accepted request changes. A refused request changes nothing but the message list and the log.

#include <string>
#include <type_traits>
#include <vector>

#include "core/Unhandled.hpp"
#include "session/SessionEngine.hpp"

namespace tessarune {

namespace {

// Joins the descriptions with "; ": two errors "a" and "b" give "a; b", and an empty list gives an
// empty string.
std::string joinedDescriptions(const std::vector<ConfigError>& errors) {
    std::string text;
    for (const ConfigError& error : errors) {
        if (!text.empty()) text += "; ";
        text += error.description();
    }
    return text;
}

// The limits that bound what reaches the ST-4 lines; they must not move under a running
// calibration or guiding controller.
bool sameSafetyLimits(const GuidingConfiguration& a, const GuidingConfiguration& b) {
    // Fields not compared here, such as the automatic exposure settings, may change while guiding
    // or calibrating.
    return a.maxPulseDuration == b.maxPulseDuration && a.minPulse == b.minPulse &&
           a.calibrationPulse == b.calibrationPulse && a.manualTestPulse == b.manualTestPulse &&
           a.watchdogMargin == b.watchdogMargin && a.coasting == b.coasting;
}

}  // namespace

// The steps of the single intents. A friend of the engine, so that each intent reads as one
// function over the engine's fields.
struct IntentSteps {
    // The engine and the request are held by reference, so an IntentSteps value lives only for the
    // single std::visit call in handleIntent.
    SessionEngine& e;
    const UserIntent& intent;
    const Timestamp& now;
    EngineEffects& effects;

    using S = AppState;

    // The message gets the request's title as a prefix, and the log entry records the state the
    // session was in when the request was refused.
    void refuse(const std::string& reason) {
        const std::string label = title(intent);
        e.postMessage(UserMessage::Level::warning, label + ": " + reason, now);
        effects.push_back(EngineEffect::log(SessionEvent::intentRejected(label, e.state_, reason)));
    }

    // A refusal because of the state the session is in; a follow-up request is then dropped
    // silently.
    void refuseInState(const std::string& reason) {
        // Refusals unrelated to state still go through refuse and are reported even for
        // follow-ups.
        if (!intent.followUp) refuse(reason);
    }

    // Passing the intent lets applyStateEvent label the transition with the request; the
    // stop-guiding calls pass false and are labelled only by their reason.
    bool apply(const StateEvent& event, std::optional<std::string> reason, bool labelWithIntent = true) {
        return e.applyStateEvent(event, std::move(reason), now, effects, labelWithIntent ? &intent : nullptr);
    }

    void log(SessionEvent event) { effects.push_back(EngineEffect::log(std::move(event))); }

    void operator()(const UserIntent::Connect& c) {
        // No state changes here; the outcome comes back later as a connected or connect-failed
        // input.
        if (!e.state_.is<S::Disconnected>()) return refuse("a camera is already connected.");
        effects.push_back(EngineEffect::openCamera(c.cameraID));
    }

    void operator()(const UserIntent::Disconnect&) {
        // A refused disconnect stops nothing. On acceptance, frames are stopped before the camera
        // is closed, and the calibration is invalidated before the camera's facts are dropped.
        if (!apply(StateEvent::disconnect(), "user")) return;
        effects.push_back(EngineEffect::stopFrames());
        effects.push_back(EngineEffect::closeCamera());
        e.invalidateForReconnection(now, effects);
        e.forgetCamera(effects);
        e.resetFocus("camera", effects);
    }

    void operator()(const UserIntent::StartPreview&) {
        if (!apply(StateEvent::startPreview(), std::nullopt)) return;
        effects.push_back(EngineEffect::startFrames());
        // A new stream: frames are awaited from now on, and spacings across the pause do not count.
        e.framesAwaitedSince_ = now.monotonic;
        e.lastFrameAt_.reset();
        e.framesStalled_ = false;
    }

    void operator()(const UserIntent::StopPreview&) {
        if (!apply(StateEvent::stopPreview(), std::nullopt)) return;
        effects.push_back(EngineEffect::stopFrames());
        // The last detection belongs to the stopped stream and can no longer serve as the current
        // Moon center for a target.
        e.lastDetection_.reset();
    }

    void operator()(const UserIntent::EnableDetection&) {
        // Readiness is checked at once, so a target and a valid calibration make the session ready
        // without waiting for a frame.
        if (apply(StateEvent::enableDetection(), std::nullopt)) e.updateReadiness(now, effects);
    }

    void operator()(const UserIntent::DisableDetection&) { apply(StateEvent::disableDetection(), std::nullopt); }

    void operator()(const UserIntent::SetTarget& t) {
        const AppState& s = e.state_;
        if (!(s.is<S::Stopped>() || s.is<S::Previewing>() || s.is<S::Detecting>() || s.is<S::Ready>() ||
              s.is<S::Guiding>())) {
            return refuseInState("start the preview first (and not during calibration).");
        }
        // The frame size is needed both for the image center and for the bounds check.
        if (!e.frameInfo_) return refuse("no camera frame has been received yet.");
        const FrameInfo& frame = *e.frameInfo_;

        ImagePoint point;
        TargetOrigin origin = TargetOrigin::manual;
        if (t.choice.is<TargetChoice::CurrentLunarCenter>()) {
            if (!e.lastDetection_ || !e.lastDetection_->isAccepted(e.configuration_.confidenceThreshold)) {
                return refuse("the Moon is not currently detected.");
            }
            // Uses the newest detection, which handleDetection keeps only while detecting and
            // clears while previewing.
            point = e.lastDetection_->disk()->center;
            origin = TargetOrigin::currentLunarCenter;
        } else if (t.choice.is<TargetChoice::ImageCenter>()) {
            // Uses the middle of the pixel centers: a 1280 by 960 frame gives (639.5, 479.5).
            point = ImagePoint{static_cast<double>(frame.width - 1) / 2.0, static_cast<double>(frame.height - 1) / 2.0};
            origin = TargetOrigin::imageCenter;
        } else {
            point = t.choice.as<TargetChoice::Manual>()->point;
        }
        if (!ImageRect{0, 0, frame.width, frame.height}.contains(point)) {
            return refuse("the target must lie within the frame.");
        }

        e.target_ = GuidingTarget{point, origin, now.wall};
        log(SessionEvent::targetChanged(e.target_));
        // The running controller was built around the old target, so guiding stops rather than
        // continuing with it.
        if (e.state_.is<S::Guiding>()) {
            apply(StateEvent::stopGuiding(StopReason::targetChanged()), "target changed", false);
        }
        e.updateReadiness(now, effects);
    }

    void operator()(const UserIntent::ResetTarget&) {
        if (!e.target_) return refuse("no target is set.");
        e.target_.reset();
        log(SessionEvent::targetChanged(std::nullopt));
        if (e.state_.is<S::Guiding>()) {
            apply(StateEvent::stopGuiding(StopReason::targetChanged()), "target reset", false);
        }
        e.updateReadiness(now, effects);
    }

    void operator()(const UserIntent::StartCalibration&) {
        // Checked in order: the block reason, then a known geometry, then the state machine. The
        // geometry is read before the state changes and is handed to the calibration.
        if (auto reason = e.calibrateBlockReason(now)) return refuse(*reason);
        const std::optional<CalibrationGeometry> geometry = e.calibrationGeometry();
        if (!geometry) return refuse("no camera geometry is known.");
        if (!apply(StateEvent::startCalibration(), std::nullopt)) return;

        e.beginCalibration(*geometry, now, effects);
    }

    void operator()(const UserIntent::CancelCalibration&) {
        if (!e.state_.is<S::Calibrating>()) return refuse("calibration is not running.");
        e.finishCalibration(CalibrationFailure::cancelled(), now, effects);
    }

    void operator()(const UserIntent::StartGuiding&) {
        // Guiding starts from ready or stopped; a follow-up that finds the session elsewhere has
        // nothing to tell.
        if (intent.followUp && !(e.state_.is<S::Ready>() || e.state_.is<S::Stopped>())) return;
        if (auto reason = e.startGuidingBlockReason(now)) return refuse(*reason);
        // Checked again just before the state change, because beginGuiding returns without
        // building a controller when either is missing.
        if (!e.calibration_ || !e.target_) return refuse("missing calibration or target.");
        if (!apply(StateEvent::startGuiding(), std::nullopt)) return;

        e.beginGuiding(now);
    }

    void operator()(const UserIntent::StopGuiding&) {
        // In calibration, a stop request cancels the calibration; it is refused only when neither
        // is running.
        if (e.state_.is<S::Calibrating>()) {
            e.finishCalibration(CalibrationFailure::cancelled(), now, effects);
        } else if (e.state_.is<S::Guiding>()) {
            apply(StateEvent::stopGuiding(StopReason::user()), "user", false);
        } else {
            refuse("guiding is not active.");
        }
    }

    void operator()(const UserIntent::ManualPulse& p) {
        // The guide output is checked first, so with no output the state is not reported even if
        // it would also refuse.
        if (!e.guideOutputConnected_) return refuse("the guide output is not connected.");
        const AppState& s = e.state_;
        if (!(s.is<S::Stopped>() || s.is<S::Connected>() || s.is<S::Previewing>() || s.is<S::Detecting>() ||
              s.is<S::Ready>())) {
            return refuse("test pulses are not allowed while " + lowercasedTitle(s) + ".");
        }
        if (e.pulseInFlight_) return refuse("a pulse is already in progress.");
        // Manual pulses always use the configured manualTestPulse duration; only the direction
        // comes from the request.
        e.issuePulse(p.direction, e.configuration_.manualTestPulse, PulseOrigin::manualTest, now, effects);
    }

    void operator()(const UserIntent::MarkOpticsMoved&) {
        // Without a valid calibration there is nothing to declare invalid: no message, no log.
        const CalibrationInvalidation reason = CalibrationInvalidation::userRequested();
        // Invalidation comes first; the state is then brought back to match, in the same order
        // handleDetection uses.
        if (!e.invalidateValidCalibration(reason, now, effects)) return;
        if (e.state_.is<S::Guiding>()) {
            apply(StateEvent::stopGuiding(StopReason::calibrationExpired(reason)), code(reason), false);
        } else if (e.state_.is<S::Calibrating>()) {
            e.finishCalibration(CalibrationFailure::cancelled(), now, effects);
        }
        e.updateReadiness(now, effects);
    }

    void operator()(const UserIntent::Acknowledge&) {
        if (const auto* failed = e.state_.as<S::Error>()) {
            // A session counts as usable after an error only with a camera open, its guide output
            // connected or no ST-4 port, and an error other than a camera disconnection. Otherwise
            // the camera is closed and forgotten.
            const bool usable = e.camera_ && (e.guideOutputConnected_ || !e.camera_->hasST4) &&
                                !failed->error.is<AppError::CameraDisconnected>();
            apply(StateEvent::acknowledge(usable), std::nullopt, false);
            if (!usable) {
                effects.push_back(EngineEffect::closeCamera());
                e.forgetCamera(effects);
            }
        } else if (e.state_.is<S::Stopped>()) {
            // From stopped, acknowledging always reports the session usable and then rechecks
            // readiness.
            apply(StateEvent::acknowledge(true), std::nullopt, false);
            e.updateReadiness(now, effects);
        } else {
            refuse("there is nothing to acknowledge.");
        }
    }

    void operator()(const UserIntent::ApplyCameraSettings& a) {
        if (!e.camera_) return refuse("no camera is connected.");
        if (!e.cameraSupportsSettings_) return refuse("recorded frames: exposure and gain cannot be changed.");
        // Under Auto, a request is refused only if it changes the controlled value; sending the
        // current value alongside other changes is allowed.
        if (e.cameraSettings_) {
            const AutoExposureSettings& automatic = e.configuration_.autoExposure;
            if (automatic.exposureAuto && a.settings.exposure != e.cameraSettings_->exposure) {
                return refuse("exposure is under Auto control; turn Auto off first.");
            }
            if (automatic.gainAuto && a.settings.gain != e.cameraSettings_->gain) {
                return refuse("gain is under Auto control; turn Auto off first.");
            }
        }
        // Nothing is stored here; the settings are recorded when the camera confirms them in
        // handleCameraSettingsApplied.
        effects.push_back(EngineEffect::applySettings(a.settings));
    }

    void operator()(const UserIntent::SetAutoExposure& a) {
        // Without a camera the request is not refused, so Auto can be set before connecting.
        if (a.settings.isActive() && e.camera_ && !e.cameraSupportsSettings_) {
            return refuse("recorded frames: exposure and gain cannot be changed.");
        }
        GuidingConfiguration changed = e.configuration_;
        changed.autoExposure = a.settings;
        // The whole configuration with the new settings is validated, so the change cannot break
        // the rules of other fields.
        if (const auto problems = changed.validate(); !problems.empty()) return refuse(joinedDescriptions(problems));

        e.configuration_ = changed;
        // Turning Auto off forgets the last limit, so a later activation reports it afresh.
        if (!a.settings.isActive()) e.autoLimit_.reset();
        effects.push_back(EngineEffect::saveConfiguration(std::move(changed), SettingsSave::autoExposure));
        log(SessionEvent::autoExposureChanged(a.settings));
    }

    void operator()(const UserIntent::SetFrameRecording& r) {
        // There is no guard; the request is applied in any state, with the recorder told through
        // the effect.
        e.isRecordingFrames_ = r.enabled;
        effects.push_back(EngineEffect::setFrameRecording(r.enabled));
        log(SessionEvent::frameRecordingChanged(r.enabled, "user"));
    }

    void operator()(const UserIntent::UpdateConfiguration& u) {
        // Validity is tested before the busy check, so an invalid configuration is refused with
        // its descriptions even while guiding.
        if (const auto problems = u.configuration.validate(); !problems.empty()) {
            return refuse(joinedDescriptions(problems));
        }
        const bool busy = e.state_.is<S::Guiding>() || e.state_.is<S::Calibrating>();
        if (busy && !sameSafetyLimits(u.configuration, e.configuration_)) {
            return refuse("safety limits cannot be changed while guiding or calibrating.");
        }
        // A running guiding controller keeps the configuration it was made with.
        e.configuration_ = u.configuration;
        // "Saved" is said once the file is written (the configurationSaved input).
        effects.push_back(EngineEffect::saveConfiguration(u.configuration, SettingsSave::settings));
    }

    void operator()(const UserIntent::AcknowledgeSunSafety&) {
        // Repeats are ignored without a message or log entry.
        if (e.sunSafetyAcknowledged_) return;
        e.sunSafetyAcknowledged_ = true;
        log(SessionEvent::sunSafetyAcknowledged());
        e.postMessage(UserMessage::Level::info, "Sun-safety reminder acknowledged for this session.", now);
    }

    void operator()(const UserIntent::ResetFocusBest&) { e.resetFocus("user", effects); }
};

void SessionEngine::handleIntent(const UserIntent& intent, const Timestamp& now, EngineEffects& effects) {
    // Each alternative in intent.value goes to the matching operator() overload of IntentSteps.
    std::visit(IntentSteps{*this, intent, now, effects}, intent.value);
}

}  // namespace tessarune
