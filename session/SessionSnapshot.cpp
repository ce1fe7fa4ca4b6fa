/*
 * Builds the user interface's snapshot by reading the engine's accessors at one instant. Two
 * helpers fold the calibration into a summary and decide whether the session runs on simulated or
 * replayed frames. A third decides in which states the coordinator's preview image is shown at
 * all. Fields that depend on time take the same `now` throughout.
 */
#include "session/SessionSnapshot.hpp"

#include "session/SessionEngine.hpp"

namespace tessarune {

namespace {

CalibrationSummary summarise(const SessionEngine& engine, const Timestamp& now) {
    CalibrationSummary summary;
    // Validity comes from the engine and is filled even when no calibration is held.
    summary.isValid = engine.hasValidCalibration();
    if (const auto& calibration = engine.calibration()) {
        summary.invalidation = calibration->status.invalidation();
        // Age is measured on the monotonic clock: a calibration created at 100 s and read at 160 s
        // is 60 s old.
        summary.age = now.monotonic - calibration->createdAt.monotonic;
        summary.rates = calibration->rates;
        summary.axisAngleDegrees = calibration->axisAngleDegrees;
    }
    summary.progress = engine.calibrationProgress();
    return summary;
}

// These are the states in which frames arrive; in any other state the snapshot carries no preview.
bool framesStream(const AppState& state) {
    using S = AppState;
    return state.is<S::Stopped>() || state.is<S::Previewing>() || state.is<S::Detecting>() ||
           state.is<S::Calibrating>() || state.is<S::Ready>() || state.is<S::Guiding>();
}

// A simulated camera decides it at once. Otherwise the newest frame's origin decides, and with
// neither camera nor frame the answer is false.
bool runsOnSimulation(const SessionEngine& engine) {
    if (engine.camera() && engine.camera()->isSimulated) return true;
    if (const auto& frame = engine.frameInfo()) {
        return frame->origin.is<FrameOrigin::Simulated>() || frame->origin.is<FrameOrigin::Replay>();
    }
    return false;
}

}  // namespace

SessionSnapshot SessionSnapshot::make(const SessionEngine& engine, const Timestamp& now,
                                      const std::optional<PreviewImage>& latestPreview) {
    SessionSnapshot s;
    s.state = engine.state();
    s.camera = engine.camera();
    s.guideOutputConnected = engine.guideOutputConnected();
    s.cameraSettings = engine.cameraSettings();
    s.cameraLimits = engine.cameraLimits();
    s.cameraSupportsSettings = engine.cameraSupportsSettings();
    s.autoExposure = engine.autoExposureStatus();
    s.frameInfo = engine.frameInfo();
    if (framesStream(engine.state())) s.preview = latestPreview;
    s.detection = engine.lastDetection();
    s.target = engine.target();
    s.trackingError = engine.trackingError();
    s.calibration = summarise(engine, now);
    // The histories are oldest first, so the newest pulse is the back entry.
    if (!engine.recentPulses().empty()) s.lastPulse = engine.recentPulses().back();
    s.pulseInFlight = engine.isPulseInFlight();
    s.recentErrors = engine.recentErrors();
    // Assigning the shared list shares its element array with the engine instead of copying it.
    s.recentPulses = engine.recentPulses();
    s.messages = engine.messages();
    s.isSimulation = runsOnSimulation(engine);
    s.isRecordingFrames = engine.isRecordingFrames();
    // The disabled reasons, calibration age and coasting status are evaluated at the same `now`.
    s.disabledReasons = engine.disabledReasons(now);
    s.configuration = engine.configuration();
    s.skyCondition = engine.skyCondition();
    s.sunSafetyAcknowledged = engine.sunSafetyAcknowledged();
    s.focus = engine.focusStatus();
    s.coasting = engine.coastingStatus(now);
    s.framesStalled = engine.framesStalled();
    return s;
}

}  // namespace tessarune
