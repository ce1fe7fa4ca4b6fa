/*
 * Turns each input, with the time read once for its step, into changes of the engine's own state
 * and a list of effects returned to the caller in the order the handlers push them. `handle`
 * dispatches on the input's variant to one handler per kind. The handlers share `state_`, the
 * posted messages, the two log coalescers and the guiding and calibration state. `applyStateEvent`
 * is the one path through the state machine; it also clears what leaving guiding or calibrating
 * ends and asks for the lines' release. `handleTick` runs the time-based checks, and the derived
 * values build thresholds and geometry from the camera, frame info and settings.
 */
#include "session/SessionEngine.hpp"

#include <algorithm>
#include <type_traits>

#include "calibration/CalibrationProcedure.hpp"
#include "core/Unhandled.hpp"

namespace tessarune {

// An empty factory falls back to `defaultMakeCalibration`, so `makeCalibration_` is never empty
// after construction.
SessionEngine::SessionEngine(GuidingConfiguration configuration, CalibrationFactory makeCalibration)
    : configuration_(std::move(configuration)),
      makeCalibration_(makeCalibration ? std::move(makeCalibration) : CalibrationFactory(&defaultMakeCalibration)) {}

std::unique_ptr<MountCalibrationProvider> SessionEngine::defaultMakeCalibration(
    const GuidingConfiguration& configuration, const CalibrationGeometry& geometry) {
    return std::make_unique<CalibrationProcedure>(configuration, geometry);
}

EngineEffects SessionEngine::handle(const EngineInput& input, const Timestamp& now) {
    EngineEffects effects;
    using I = EngineInput;
    // Each variant alternative has its own branch. One without a branch reaches the
    // `static_assert` below and stops the build.
    std::visit(
        [&](const auto& in) {
            using C = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<C, I::Intent>) {
                handleIntent(in.intent, now, effects);
            } else if constexpr (std::is_same_v<C, I::CameraConnected>) {
                handleCameraConnected(in, now, effects);
            } else if constexpr (std::is_same_v<C, I::CameraConnectFailed>) {
                handleCameraConnectFailed(in.reason, now, effects);
            } else if constexpr (std::is_same_v<C, I::CameraLost>) {
                handleCameraLost(in.reason, now, effects);
            } else if constexpr (std::is_same_v<C, I::CameraNotClosed>) {
                handleCameraNotClosed(in.waited, now, effects);
            } else if constexpr (std::is_same_v<C, I::CameraTransientError>) {
                // A transient camera error changes no state; it only yields a warning log line.
                effects.push_back(EngineEffect::log(SessionEvent::warning("cameraTransient", in.message,
                                                                          "Acquisition continues.")));
            } else if constexpr (std::is_same_v<C, I::CameraSettingsApplied>) {
                handleCameraSettingsApplied(in.settings, now, effects);
            } else if constexpr (std::is_same_v<C, I::CameraSettingsRejected>) {
                handleCameraSettingsRejected(in.message, now, effects);
            } else if constexpr (std::is_same_v<C, I::Detection>) {
                handleDetection(in.detection, in.frame, now, effects);
            } else if constexpr (std::is_same_v<C, I::PulseFinished>) {
                handlePulseFinished(in.pulse, in.outcome, now, effects);
            } else if constexpr (std::is_same_v<C, I::GuideOutputReleased>) {
                handleGuideOutputReleased(in, now, effects);
            } else if constexpr (std::is_same_v<C, I::FrameRecordingStopped>) {
                handleFrameRecordingStopped(in.message, now, effects);
            } else if constexpr (std::is_same_v<C, I::InternalError>) {
                handleInternalError(in.message, now, effects);
            } else if constexpr (std::is_same_v<C, I::Tick>) {
                handleTick(in, now, effects);
            } else if constexpr (std::is_same_v<C, I::ConfigurationSaved>) {
                handleConfigurationSaved(in, now, effects);
            } else if constexpr (std::is_same_v<C, I::SessionLogChanged>) {
                handleSessionLogChanged(in.status, now, effects);
            } else {
                static_assert(unhandled<C>);
            }
        },
        input.value);
    return effects;
}

// Flushes the lines the coalescers still hold, settings before auto, and leaves both empty.
std::vector<SessionEvent> SessionEngine::takeHeldLogEvents() {
    std::vector<SessionEvent> events;
    for (LogCoalescer* log : {&settingsLog_, &autoLog_}) {
        if (log->held) events.push_back(std::move(*log->held));
        // The reset is needed because moving out of the optional leaves it engaged, holding a
        // moved-from event.
        log->held.reset();
    }
    return events;
}

// Returns whether the transition took place. `intent` is null for events the engine raises itself.
// A rejected follow-up intent is dropped silently; any other rejection posts a warning and logs
// `intentRejected`, labelled with the intent's title or the event's description.
bool SessionEngine::applyStateEvent(const StateEvent& event, std::optional<std::string> reason, const Timestamp& now,
                                    EngineEffects& effects, const UserIntent* intent) {
    TransitionResult result = StateMachine::transition(state_, event);
    if (!result && intent && intent->followUp) return false;  // the state moved on: nothing to tell
    if (!result) {
        const std::string label = intent ? title(*intent) : description(event);
        const std::string why = result.error().message();
        postMessage(UserMessage::Level::warning, label + ": " + why, now);
        effects.push_back(EngineEffect::log(SessionEvent::intentRejected(label, state_, why)));
        return false;
    }

    const AppState old = state_;
    state_ = result->state;
    // A move to an equal state logs no change, but its side effects below are still acted on.
    if (!(state_ == old)) {
        effects.push_back(EngineEffect::log(SessionEvent::stateChanged(old, state_, reason ? reason : message(state_))));
    }

    // Leaving Guiding ends any coasting span, logged as "stopped" with its elapsed time and pulse
    // totals. It also drops the controller, the queued pulses and the detection-loss timer, so the
    // next guiding run starts from nothing.
    if (old.is<AppState::Guiding>() && !state_.is<AppState::Guiding>()) {
        if (coasting_) {
            effects.push_back(EngineEffect::log(SessionEvent::coastingEnded("stopped", now.monotonic - coasting_->startedAt,
                                                                            coasting_->pulseCount, coasting_->pulseTime,
                                                                            std::nullopt, std::nullopt)));
            coasting_.reset();
        }
        controller_.reset();
        queuedPulses_.clear();
        detectionLossSince_.reset();
        if (const auto* stopped = state_.as<AppState::Stopped>()) {
            // A stop the user asked for is told as info; every other stop reason is a warning.
            const auto level = stopped->reason.is<StopReason::User>() ? UserMessage::Level::info
                                                                      : UserMessage::Level::warning;
            postMessage(level, userMessage(stopped->reason), now);
        }
    }

    if (old.is<AppState::Calibrating>() && !state_.is<AppState::Calibrating>()) calibrationProcedure_.reset();

    // Any side effect of the transition asks for a release of all lines, preceded by an abort when
    // a pulse is out. The release's trigger is "disconnect" only on entering Disconnected;
    // otherwise it is the new state's lowercased title.
    if (!result->sideEffects.empty()) {
        // The pulse's own result clears pulseInFlight when the aborted pulse reports back.
        if (pulseInFlight_) effects.push_back(EngineEffect::abortPulse());
        const bool entersDisconnected = state_.is<AppState::Disconnected>() && !old.is<AppState::Disconnected>();
        effects.push_back(EngineEffect::releaseAll(entersDisconnected ? "disconnect" : lowercasedTitle(state_)));
    }
    return true;
}

// Each posted message takes the next ID; `messageLimit` bounds how many the list keeps.
void SessionEngine::postMessage(UserMessage::Level level, std::string text, const Timestamp& now) {
    messages_.push_back(UserMessage{nextMessageID_, level, std::move(text), now.wall}, messageLimit);
    ++nextMessageID_;
}

// The steps run in a fixed order: coalesced log lines that are due, then the frame-stall check,
// then the checks of the current state.
void SessionEngine::handleTick(const EngineInput::Tick& tick, const Timestamp& now, EngineEffects& effects) {
    const MonotonicTime t = now.monotonic;
    if (auto due = settingsLog_.takeDue(t)) effects.push_back(EngineEffect::log(std::move(*due)));
    if (auto due = autoLog_.takeDue(t)) effects.push_back(EngineEffect::log(std::move(*due)));

    checkFrameStall(tick.frameInProgress, now, effects);

    // Without any result yet there is no staleness. Staleness needs strictly more than
    // `stalenessThreshold` since the last result.
    const auto stale = [&] { return lastResultAt_ && t - *lastResultAt_ > configuration_.stalenessThreshold; };

    if (state_.is<AppState::Calibrating>()) {
        // A stale calibration fails as detection lost before the procedure is ticked.
        if (stale()) {
            finishCalibration(CalibrationFailure::detectionLost(), now, effects);
            return;
        }
        if (calibrationProcedure_) {
            const CalibrationStep step = calibrationProcedure_->tick(now);
            actOnCalibrationStep(step, now, effects);
        }
    } else if (state_.is<AppState::Guiding>()) {
        if (stale()) {
            applyStateEvent(StateEvent::stopGuiding(StopReason::framesStale()), "no frames", now, effects);
            return;
        }
        if (!coasting_) {
            // While detection is lost, coasting is tried first. Only if it did not start and the
            // loss has outlasted `detectionLossTolerance` does guiding stop. Example: tolerance 2
            // s, loss since 10 s, tick at 12.5 s with no coasting, so guiding stops.
            if (detectionLossSince_) {
                beginCoasting(now, effects);
                if (!coasting_ && detectionLossSince_ && t - *detectionLossSince_ > configuration_.detectionLossTolerance) {
                    applyStateEvent(StateEvent::stopGuiding(StopReason::detectionLost()), "detection lost", now,
                                    effects);
                    return;
                }
            }
        } else if (t - coasting_->startedAt >= configuration_.coasting.limit) {
            checkCoastingLimit(now, effects);
            return;
        }
        checkCalibrationValidity(now, effects);
    } else if (state_.is<AppState::Detecting>() || state_.is<AppState::Ready>() || state_.is<AppState::Stopped>()) {
        checkCalibrationValidity(now, effects);
        updateReadiness(now, effects);
    }
    // error, disconnected, connected, previewing: nothing more.
}

void SessionEngine::checkFrameStall(bool frameInProgress, const Timestamp& now, EngineEffects& effects) {
    // The check runs only while a wait for frames is recorded and the preview runs.
    if (!framesAwaitedSince_ || !state_.isPreviewRunning()) return;
    // A frame that is still being read or analysed is on its way: the wait counts from the last
    // moment it was seen at work.
    if (frameInProgress) {
        frameWorkSeenAt_ = now.monotonic;
        return;
    }
    // It warns once per stall: while `framesStalled_` stays set, no further warning is posted.
    if (framesStalled_) return;
    // The quiet time counts from the later of the wait's start and the last work seen. Example:
    // awaited at 10 s, work seen at 14 s, threshold 3 s, so the warning comes at the first tick
    // after 17 s.
    const MonotonicTime quietSince =
        frameWorkSeenAt_ ? std::max(*framesAwaitedSince_, *frameWorkSeenAt_) : *framesAwaitedSince_;
    if (now.monotonic - quietSince <= frameStallThreshold()) return;
    framesStalled_ = true;
    postMessage(UserMessage::Level::warning, framesStalledText, now);
    effects.push_back(EngineEffect::log(SessionEvent::warning("framesStalled", framesStalledText, std::nullopt)));
}

// ---- Derived values -------------------------------------------------------------------------

Duration SessionEngine::frameStallThreshold() const {
    // The interval is the larger of the exposure and the median frame spacing, and at least zero
    // when neither is known.
    Duration interval = cameraSettings_ ? cameraSettings_->exposure : Duration::zero();
    if (!frameSpacings_.empty()) {
        // The median: one late frame, or a stall that ended, does not stretch the interval.
        std::vector<Duration> sorted = frameSpacings_;
        std::sort(sorted.begin(), sorted.end());
        // `size() / 2` takes the upper middle for an even count. Example: spacings 200, 210, 900
        // ms give 210 ms; four spacings give index 2.
        interval = std::max(interval, sorted[sorted.size() / 2]);
    }
    // The result never drops below `frameStallFloor`.
    return std::max(frameStallFloor, interval * frameStallIntervals);
}

namespace {
// The latest frame's binning wins over the settings'; with neither, the binning is 1.
std::int64_t currentBinning(const std::optional<FrameInfo>& frame, const std::optional<CameraSettings>& settings) {
    if (frame) return frame->binning;
    if (settings) return settings->binning;
    return 1;
}
}  // namespace

GuidingConfiguration SessionEngine::detectorConfiguration() const {
    // Without a camera, no pixel size is passed to `resolved`.
    const std::optional<double> pixelSize = camera_ ? std::optional<double>(camera_->pixelSizeMicrons) : std::nullopt;
    return configuration_.resolved(pixelSize, currentBinning(frameInfo_, cameraSettings_));
}

std::optional<CalibrationGeometry> SessionEngine::calibrationGeometry() const {
    // Without a camera there is no geometry. The ROI comes from the frame info when it has one,
    // else from the settings, and may stay empty.
    if (!camera_) return std::nullopt;
    std::optional<ImageRect> roi;
    if (frameInfo_ && frameInfo_->roi) {
        roi = frameInfo_->roi;
    } else if (cameraSettings_) {
        roi = cameraSettings_->roi;
    }
    return CalibrationGeometry{camera_->id, currentBinning(frameInfo_, cameraSettings_), roi};
}

bool SessionEngine::hasValidCalibration() const { return calibration_ && calibration_->status.isValid(); }

std::optional<CalibrationProgress> SessionEngine::calibrationProgress() const {
    if (!calibrationProcedure_) return std::nullopt;
    return calibrationProcedure_->progress();
}

AutoExposureStatus SessionEngine::autoExposureStatus() const {
    return AutoExposureStatus{configuration_.autoExposure, autoController_.lastMeasurement, autoLimit_};
}

std::optional<ImageVector> SessionEngine::trackingError() const {
    // An error exists only with a target and a last detection accepted at `confidenceThreshold`.
    // It is the disk's center minus the target position.
    if (!target_ || !lastDetection_ || !lastDetection_->isAccepted(configuration_.confidenceThreshold)) {
        return std::nullopt;
    }
    return lastDetection_->disk()->center - target_->position;
}

}  // namespace tessarune
