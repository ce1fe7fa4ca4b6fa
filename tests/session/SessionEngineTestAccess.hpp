/*
 * Exposes a SessionEngine's fields and step operations to tests. Each field accessor returns a
 * reference to the engine's own member, valid while the engine lives, so a test can read it or
 * assign it to start from a chosen situation. Such writes go around handle, so no events or
 * effects come of them, and keeping the fields consistent with each other is up to the test. Each
 * forwarding function calls one member operation on the engine with the test's arguments and
 * returns what that operation returns.
 */
#pragma once

#include "session/SessionEngine.hpp"

namespace tessarune {

// Lets tests arrange an engine's fields directly, to start a case in a situation that would
// otherwise take a long script (a pulse in flight while guiding, a coasting episode...).
struct SessionEngineTestAccess {
    // Assigning through this changes the state directly, outside handle.
    static AppState& state(SessionEngine& e) { return e.state_; }
    static std::optional<CameraDescriptor>& camera(SessionEngine& e) { return e.camera_; }
    static bool& guideOutputConnected(SessionEngine& e) { return e.guideOutputConnected_; }
    static std::optional<CameraSettings>& cameraSettings(SessionEngine& e) { return e.cameraSettings_; }
    static std::optional<FrameInfo>& frameInfo(SessionEngine& e) { return e.frameInfo_; }
    static std::optional<LunarDetection>& lastDetection(SessionEngine& e) { return e.lastDetection_; }
    static std::optional<GuidingTarget>& target(SessionEngine& e) { return e.target_; }
    static std::optional<Calibration>& calibration(SessionEngine& e) { return e.calibration_; }
    static std::optional<GuidingController>& controller(SessionEngine& e) { return e.controller_; }
    // A pulse set here is unknown to a ScriptedSession, whose running pulse is set only by
    // answering an issuePulse effect.
    static std::optional<GuidePulse>& pulseInFlight(SessionEngine& e) { return e.pulseInFlight_; }
    static std::vector<PlannedPulse>& queuedPulses(SessionEngine& e) { return e.queuedPulses_; }
    static std::optional<MonotonicTime>& lastResultAt(SessionEngine& e) { return e.lastResultAt_; }
    static std::optional<MonotonicTime>& detectionLossSince(SessionEngine& e) { return e.detectionLossSince_; }
    static std::optional<SessionEngine::PendingAutoApply>& pendingAutoApply(SessionEngine& e) {
        return e.pendingAutoApply_;
    }
    // Returned by reference so tests can record focus samples into the engine's own tracker.
    static FocusTracker& focusTracker(SessionEngine& e) { return e.focusTracker_; }
    // The snapshot tests place an episode here to check coastingStatus both while guiding and
    // outside it.
    static std::optional<SessionEngine::CoastingEpisode>& coasting(SessionEngine& e) { return e.coasting_; }
    static bool& isRecordingFrames(SessionEngine& e) { return e.isRecordingFrames_; }
    static bool& cameraSupportsSettings(SessionEngine& e) { return e.cameraSupportsSettings_; }
    static SkyCondition& skyCondition(SessionEngine& e) { return e.skyCondition_; }
    static std::optional<AutoExposureLimit>& autoLimit(SessionEngine& e) { return e.autoLimit_; }
    // The snapshot tests assign plain vectors and brace lists to these two lists.
    static SharedList<PulseRecord>& recentPulses(SessionEngine& e) { return e.recentPulses_; }
    static SharedList<ErrorSample>& recentErrors(SessionEngine& e) { return e.recentErrors_; }
    // Tests record positions and corrections into this estimator to give coastingStatus a drift
    // rate and an expected position.
    static DriftEstimator& driftEstimator(SessionEngine& e) { return e.driftEstimator_; }
    // Moves ownership of the provider into the engine, replacing any procedure it held; the test's
    // pointer is left empty.
    static void setCalibrationProcedure(SessionEngine& e, std::unique_ptr<MountCalibrationProvider> p) {
        e.calibrationProcedure_ = std::move(p);
    }

    // The engine's step operations, which only `handle` reaches outside tests.
    static decltype(auto) applyStateEvent(SessionEngine& e, auto&&... args) {
        return e.applyStateEvent(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) postMessage(SessionEngine& e, auto&&... args) {
        return e.postMessage(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) handleTick(SessionEngine& e, auto&&... args) {
        return e.handleTick(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) handleIntent(SessionEngine& e, auto&&... args) {
        return e.handleIntent(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) handleDetection(SessionEngine& e, auto&&... args) {
        return e.handleDetection(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) handlePulseFinished(SessionEngine& e, auto&&... args) {
        return e.handlePulseFinished(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) issuePulse(SessionEngine& e, auto&&... args) {
        return e.issuePulse(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) actOnCalibrationStep(SessionEngine& e, auto&&... args) {
        return e.actOnCalibrationStep(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) finishCalibration(SessionEngine& e, auto&&... args) {
        return e.finishCalibration(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) updateReadiness(SessionEngine& e, auto&&... args) {
        return e.updateReadiness(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) checkCalibrationValidity(SessionEngine& e, auto&&... args) {
        return e.checkCalibrationValidity(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) beginCoasting(SessionEngine& e, auto&&... args) {
        return e.beginCoasting(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) checkCoastingLimit(SessionEngine& e, auto&&... args) {
        return e.checkCoastingLimit(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) beginCalibration(SessionEngine& e, auto&&... args) {
        return e.beginCalibration(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) beginGuiding(SessionEngine& e, auto&&... args) {
        return e.beginGuiding(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) updateSkyCondition(SessionEngine& e, auto&&... args) {
        return e.updateSkyCondition(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) stepAutoExposure(SessionEngine& e, auto&&... args) {
        return e.stepAutoExposure(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) guidingStep(SessionEngine& e, auto&&... args) {
        return e.guidingStep(std::forward<decltype(args)>(args)...);
    }
    static decltype(auto) reacquireAfterCoasting(SessionEngine& e, auto&&... args) {
        return e.reacquireAfterCoasting(std::forward<decltype(args)>(args)...);
    }
};

}  // namespace tessarune
