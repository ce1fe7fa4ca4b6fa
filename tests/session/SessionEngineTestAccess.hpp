#pragma once

#include "session/SessionEngine.hpp"

namespace tessarune {

// Lets tests arrange an engine's fields directly, to start a case in a situation that would
// otherwise take a long script (a pulse in flight while guiding, a coasting episode...).
struct SessionEngineTestAccess {
    static AppState& state(SessionEngine& e) { return e.state_; }
    static std::optional<CameraDescriptor>& camera(SessionEngine& e) { return e.camera_; }
    static bool& guideOutputConnected(SessionEngine& e) { return e.guideOutputConnected_; }
    static std::optional<CameraSettings>& cameraSettings(SessionEngine& e) { return e.cameraSettings_; }
    static std::optional<FrameInfo>& frameInfo(SessionEngine& e) { return e.frameInfo_; }
    static std::optional<LunarDetection>& lastDetection(SessionEngine& e) { return e.lastDetection_; }
    static std::optional<GuidingTarget>& target(SessionEngine& e) { return e.target_; }
    static std::optional<Calibration>& calibration(SessionEngine& e) { return e.calibration_; }
    static std::optional<GuidingController>& controller(SessionEngine& e) { return e.controller_; }
    static std::optional<GuidePulse>& pulseInFlight(SessionEngine& e) { return e.pulseInFlight_; }
    static std::vector<PlannedPulse>& queuedPulses(SessionEngine& e) { return e.queuedPulses_; }
    static std::optional<MonotonicTime>& lastResultAt(SessionEngine& e) { return e.lastResultAt_; }
    static std::optional<MonotonicTime>& detectionLossSince(SessionEngine& e) { return e.detectionLossSince_; }
    static std::optional<SessionEngine::PendingAutoApply>& pendingAutoApply(SessionEngine& e) {
        return e.pendingAutoApply_;
    }
    static FocusTracker& focusTracker(SessionEngine& e) { return e.focusTracker_; }
    static std::optional<SessionEngine::CoastingEpisode>& coasting(SessionEngine& e) { return e.coasting_; }
    static bool& isRecordingFrames(SessionEngine& e) { return e.isRecordingFrames_; }
    static bool& cameraSupportsSettings(SessionEngine& e) { return e.cameraSupportsSettings_; }
    static SkyCondition& skyCondition(SessionEngine& e) { return e.skyCondition_; }
    static std::optional<AutoExposureLimit>& autoLimit(SessionEngine& e) { return e.autoLimit_; }
    static std::vector<PulseRecord>& recentPulses(SessionEngine& e) { return e.recentPulses_; }
    static std::vector<ErrorSample>& recentErrors(SessionEngine& e) { return e.recentErrors_; }
    static DriftEstimator& driftEstimator(SessionEngine& e) { return e.driftEstimator_; }
    static void setCalibrationProcedure(SessionEngine& e, std::unique_ptr<MountCalibrationProvider> p) {
        e.calibrationProcedure_ = std::move(p);
    }
};

}  // namespace tessarune
