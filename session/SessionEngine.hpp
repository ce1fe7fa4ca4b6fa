#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/AppState.hpp"
#include "core/AutoExposureController.hpp"
#include "core/BrightnessMeasurement.hpp"
#include "core/Calibration.hpp"
#include "core/CameraDescriptor.hpp"
#include "core/CameraLimits.hpp"
#include "core/CameraSettings.hpp"
#include "core/DriftEstimator.hpp"
#include "core/Expected.hpp"
#include "core/FocusTracker.hpp"
#include "core/GuidePulse.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/GuidingDecision.hpp"
#include "core/GuidingTarget.hpp"
#include "core/LunarDetection.hpp"
#include "core/SkyCondition.hpp"
#include "core/Time.hpp"
#include "guiding/GuidingController.hpp"
#include "hardware_interfaces/MountCalibrationProvider.hpp"
#include "session/ControlKind.hpp"
#include "session/EngineEffect.hpp"
#include "session/EngineInput.hpp"
#include "session/LogCoalescer.hpp"
#include "session/SharedList.hpp"
#include "session/SnapshotRecords.hpp"
#include "session/StateMachine.hpp"
#include "session/UserIntent.hpp"
#include "session/UserMessage.hpp"

namespace tessarune {

// The deterministic core of a session: everything the session knows, and one reducer that turns
// an input and the moment it happened into changes of that knowledge and an ordered list of
// effects. The engine touches no hardware, file or clock: time arrives with every input.
//
// Every field can be read; only the engine's own operations change them.
class SessionEngine {
public:
    // An automatic exposure change sent to the camera and not yet confirmed.
    struct PendingAutoApply {
        CameraSettings settings;
        double measured = 0.0;
        BrightnessMeasurement::Source source = BrightnessMeasurement::Source::frame;
        double factor = 1.0;

        bool operator==(const PendingAutoApply&) const = default;
    };

    // One episode of holding position from the measured drift while the Moon is hidden.
    struct CoastingEpisode {
        MonotonicTime startedAt;
        MonotonicTime lossBegan;
        DriftEstimate estimate;
        std::int64_t pulseCount = 0;
        Duration pulseTime;
        std::int64_t inWindowCount = 0;
        std::optional<MonotonicTime> farSince;
        std::optional<ImagePoint> farReference;

        bool operator==(const CoastingEpisode&) const = default;
    };

    using CalibrationFactory = std::function<std::unique_ptr<MountCalibrationProvider>(
        const GuidingConfiguration&, const CalibrationGeometry&)>;

    static constexpr int skyConfirmationFrames = 5;
    static constexpr Duration driftLogInterval = Duration::seconds(30);
    static constexpr std::size_t historyLimit = 600;
    static constexpr std::size_t messageLimit = 30;
    // Frames count as stalled once none has come for this many frame intervals, and never sooner
    // than the floor. The frame interval is the median spacing of the last few frames, but at least
    // the camera's exposure.
    static constexpr std::int64_t frameStallIntervals = 3;
    static constexpr Duration frameStallFloor = Duration::seconds(2);
    static constexpr std::size_t frameSpacingSamples = 8;
    static constexpr const char* framesStalledText = "No frames are arriving from the camera.";

    // Starts disconnected, without a camera. Without a factory every calibration run is a
    // CalibrationProcedure.
    explicit SessionEngine(GuidingConfiguration configuration, CalibrationFactory makeCalibration = nullptr);

    static std::unique_ptr<MountCalibrationProvider> defaultMakeCalibration(const GuidingConfiguration& configuration,
                                                                           const CalibrationGeometry& geometry);

    // The reducer: acts on one input at `now` and returns this step's effects, in order.
    EngineEffects handle(const EngineInput& input, const Timestamp& now);

    // At the session's end: the log events held back to coalesce bursts ("settingsChanged",
    // "autoExposureAdjusted"), which a later tick would otherwise have written; none is held after.
    std::vector<SessionEvent> takeHeldLogEvents();

    // ---- Fields -----------------------------------------------------------------------------
    const AppState& state() const { return state_; }
    const GuidingConfiguration& configuration() const { return configuration_; }
    const std::optional<CameraDescriptor>& camera() const { return camera_; }
    bool guideOutputConnected() const { return guideOutputConnected_; }
    const std::optional<CameraSettings>& cameraSettings() const { return cameraSettings_; }
    const std::optional<CameraLimits>& cameraLimits() const { return cameraLimits_; }
    bool cameraSupportsSettings() const { return cameraSupportsSettings_; }
    const std::optional<FrameInfo>& frameInfo() const { return frameInfo_; }
    const std::optional<LunarDetection>& lastDetection() const { return lastDetection_; }
    const std::optional<GuidingTarget>& target() const { return target_; }
    const std::optional<Calibration>& calibration() const { return calibration_; }
    const std::optional<GuidingController>& controller() const { return controller_; }
    // Shared with the snapshots: each change makes a new list (copy on write).
    const SharedList<UserMessage>& messages() const { return messages_; }
    const SharedList<ErrorSample>& recentErrors() const { return recentErrors_; }
    const SharedList<PulseRecord>& recentPulses() const { return recentPulses_; }
    bool isRecordingFrames() const { return isRecordingFrames_; }
    SkyCondition skyCondition() const { return skyCondition_; }
    bool sunSafetyAcknowledged() const { return sunSafetyAcknowledged_; }
    std::optional<SkyCondition> pendingSkyCondition() const { return pendingSkyCondition_; }
    int pendingSkyConditionCount() const { return pendingSkyConditionCount_; }
    const MountCalibrationProvider* calibrationProcedure() const { return calibrationProcedure_.get(); }
    const CalibrationFactory& makeCalibration() const { return makeCalibration_; }
    const std::optional<GuidePulse>& pulseInFlight() const { return pulseInFlight_; }
    const std::vector<PlannedPulse>& queuedPulses() const { return queuedPulses_; }
    std::optional<MonotonicTime> lastPulseEnd() const { return lastPulseEnd_; }
    std::optional<MonotonicTime> lastResultAt() const { return lastResultAt_; }
    std::optional<MonotonicTime> detectionLossSince() const { return detectionLossSince_; }
    std::uint64_t nextPulseID() const { return nextPulseID_; }
    const LogCoalescer& settingsLog() const { return settingsLog_; }
    const AutoExposureController& autoController() const { return autoController_; }
    const LogCoalescer& autoLog() const { return autoLog_; }
    const std::optional<PendingAutoApply>& pendingAutoApply() const { return pendingAutoApply_; }
    std::optional<AutoExposureLimit> autoLimit() const { return autoLimit_; }
    std::uint64_t nextMessageID() const { return nextMessageID_; }
    const FocusTracker& focusTracker() const { return focusTracker_; }
    const DriftEstimator& driftEstimator() const { return driftEstimator_; }
    const std::optional<CoastingEpisode>& coasting() const { return coasting_; }
    bool lossIsHiddenMoon() const { return lossIsHiddenMoon_; }
    bool coastingUnavailableReported() const { return coastingUnavailableReported_; }
    std::optional<MonotonicTime> lastDriftLogAt() const { return lastDriftLogAt_; }

    // ---- Derived values (none changes the engine) -----------------------------------------
    // The configuration resolved for the open camera's optics and the current binning.
    GuidingConfiguration detectorConfiguration() const;
    // The camera, binning and region of interest a calibration made now would belong to; none
    // without a camera.
    std::optional<CalibrationGeometry> calibrationGeometry() const;
    bool hasValidCalibration() const;
    std::optional<CalibrationProgress> calibrationProgress() const;
    AutoExposureStatus autoExposureStatus() const;
    // Detected centre minus target, when a target is set and the last detection is accepted.
    std::optional<ImageVector> trackingError() const;
    bool isPulseInFlight() const { return pulseInFlight_.has_value(); }
    // Frames should be arriving (the preview runs), but none has come for longer than
    // `frameStallThreshold`; the last frame's values are stale.
    bool framesStalled() const { return framesStalled_ && state_.isPreviewRunning(); }
    // How long frames may stay away before they count as stalled.
    Duration frameStallThreshold() const;
    // When the newest frame was handled, or the preview started when none has come since.
    std::optional<MonotonicTime> framesAwaitedSince() const { return framesAwaitedSince_; }

    // ---- What the user may do now (none changes the engine) ---------------------------------
    // An accepted detection no older than the staleness threshold.
    bool isMoonCurrentlyDetected(const Timestamp& now) const;
    // Why a calibration or guiding cannot start now; none when it can.
    std::optional<std::string> calibrateBlockReason(const Timestamp& now) const;
    std::optional<std::string> startGuidingBlockReason(const Timestamp& now) const;
    // An entry for every control that may not be used now, with the reason shown as its help.
    std::map<ControlKind, std::string> disabledReasons(const Timestamp& now) const;
    FocusStatus focusStatus() const;
    CoastingStatus coastingStatus(const Timestamp& now) const;

    // Whether position could be held from the drift measured up to `upTo` (all samples without a
    // time): the estimate to hold it with, or why not.
    Expected<DriftEstimate, CoastingUnavailable> coastingAvailability(std::optional<MonotonicTime> upTo) const;
    // Where the Moon is expected at `time` while holding position; none without an episode.
    std::optional<ImagePoint> expectedPosition(MonotonicTime time) const;
    // "42 s", "10 min", "1 min 30 s".
    static std::string durationText(Duration d);

private:
    friend struct SessionEngineTestAccess;
    friend struct IntentSteps;

    // ---- Operations of the engine's steps (only `handle` reaches them, so no guard is bypassed)
    // Runs `event` through the state machine. A refusal is posted as a warning labelled with the
    // intent's title (or the event's description) and logged; an accepted move is logged (when
    // the state changes), tidies what the old state owned and releases the lines when the
    // machine says so. Returns whether the event was accepted.
    bool applyStateEvent(const StateEvent& event, std::optional<std::string> reason, const Timestamp& now,
                         EngineEffects& effects, const UserIntent* intent = nullptr);
    void postMessage(UserMessage::Level level, std::string text, const Timestamp& now);
    void handleTick(const EngineInput::Tick& tick, const Timestamp& now, EngineEffects& effects);

    // Steps of intents, detections, pulses, calibration runs, guiding and holding position.
    void handleIntent(const UserIntent& intent, const Timestamp& now, EngineEffects& effects);
    void handleDetection(const LunarDetection& detection, const FrameInfo& frame, const Timestamp& now,
                         EngineEffects& effects);
    void handlePulseFinished(const GuidePulse& pulse, const PulseOutcome& outcome, const Timestamp& now,
                             EngineEffects& effects);
    void issuePulse(GuideDirection direction, Duration length, PulseOrigin origin, const Timestamp& now,
                    EngineEffects& effects);
    void actOnCalibrationStep(const CalibrationStep& step, const Timestamp& now, EngineEffects& effects);
    void finishCalibration(const std::variant<Calibration, CalibrationFailure>& result, const Timestamp& now,
                           EngineEffects& effects);
    void updateReadiness(const Timestamp& now, EngineEffects& effects);
    bool checkCalibrationValidity(const Timestamp& now, EngineEffects& effects);
    void beginCoasting(const Timestamp& now, EngineEffects& effects);
    void checkCoastingLimit(const Timestamp& now, EngineEffects& effects);

    // Entry points of the calibrate and start-guiding intents, once the state machine has accepted
    // them: the calibration run with its provider for `geometry`, and a fresh guiding run on the
    // stored calibration and target. A test pulse goes through `issuePulse` like every pulse.
    void beginCalibration(const CalibrationGeometry& geometry, const Timestamp& now, EngineEffects& effects);
    void beginGuiding(const Timestamp& now);

    // Parts of the detection step.
    void updateSkyCondition(SkyCondition condition, EngineEffects& effects);
    void stepAutoExposure(const LunarDetection& detection, const FrameInfo& frame, const Timestamp& now,
                          EngineEffects& effects);
    void guidingStep(const LunarDetection& detection, const Timestamp& now, EngineEffects& effects);
    void reacquireAfterCoasting(const LunarDetection& detection, const Timestamp& now, EngineEffects& effects);


    // Holds the running calibration provider so that copies of the engine stay independent values.
    class ProviderBox {
    public:
        ProviderBox() = default;
        ProviderBox(const ProviderBox& other) : provider_(other.provider_ ? other.provider_->clone() : nullptr) {}
        ProviderBox(ProviderBox&&) noexcept = default;
        ProviderBox& operator=(const ProviderBox& other) {
            if (this != &other) provider_ = other.provider_ ? other.provider_->clone() : nullptr;
            return *this;
        }
        ProviderBox& operator=(ProviderBox&&) noexcept = default;
        ProviderBox& operator=(std::unique_ptr<MountCalibrationProvider> provider) {
            provider_ = std::move(provider);
            return *this;
        }

        MountCalibrationProvider* get() const { return provider_.get(); }
        MountCalibrationProvider* operator->() const { return provider_.get(); }
        explicit operator bool() const { return provider_ != nullptr; }
        void reset() { provider_.reset(); }

    private:
        std::unique_ptr<MountCalibrationProvider> provider_;
    };

    // Camera and device inputs.
    void handleCameraConnected(const EngineInput::CameraConnected& input, const Timestamp& now,
                               EngineEffects& effects);
    void handleCameraConnectFailed(const std::string& reason, const Timestamp& now, EngineEffects& effects);
    void handleCameraLost(const std::string& reason, const Timestamp& now, EngineEffects& effects);
    void handleCameraNotClosed(Duration waited, const Timestamp& now, EngineEffects& effects);
    void handleCameraSettingsApplied(const CameraSettings& settings, const Timestamp& now, EngineEffects& effects);
    void handleCameraSettingsRejected(const std::string& message, const Timestamp& now, EngineEffects& effects);
    void handleGuideOutputReleased(const EngineInput::GuideOutputReleased& input, const Timestamp& now,
                                   EngineEffects& effects);
    void handleFrameRecordingStopped(const std::string& message, const Timestamp& now, EngineEffects& effects);
    void handleConfigurationSaved(const EngineInput::ConfigurationSaved& input, const Timestamp& now,
                                  EngineEffects& effects);
    void handleSessionLogChanged(const SessionLogStatus& status, const Timestamp& now, EngineEffects& effects);
    void handleInternalError(const std::string& message, const Timestamp& now, EngineEffects& effects);

    // Issues the first queued pulse with `origin`.
    void issueNextQueued(PulseOrigin origin, const Timestamp& now, EngineEffects& effects);

    // Forgets the best focus value, logging it with `reason` when there was one.
    void resetFocus(const std::string& reason, EngineEffects& effects);
    // Marks a valid stored calibration invalid, logs it and tells the user. Returns whether it did.
    bool invalidateValidCalibration(const CalibrationInvalidation& invalidation, const Timestamp& now,
                                    EngineEffects& effects);
    // The camera went away (disconnected or lost): a valid calibration no longer applies. The user
    // is told so when a camera is connected again, which is when recalibrating becomes possible.
    void invalidateForReconnection(const Timestamp& now, EngineEffects& effects);
    // The open camera is given up: its descriptor, its frames and the target, a point of its frames.
    void forgetCamera(EngineEffects& effects);
    // Notices frames that should arrive but have stopped, and tells the user (and the log) once
    // per stall; never while a frame is being read or analysed.
    void checkFrameStall(bool frameInProgress, const Timestamp& now, EngineEffects& effects);
    // Keeps the spacing of the frames and ends a stall, logging how long no frame came.
    void noteFrameArrived(MonotonicTime t, EngineEffects& effects);

    AppState state_;
    GuidingConfiguration configuration_;
    std::optional<CameraDescriptor> camera_;
    bool guideOutputConnected_ = false;
    std::optional<CameraSettings> cameraSettings_;
    std::optional<CameraLimits> cameraLimits_;
    bool cameraSupportsSettings_ = true;
    std::optional<FrameInfo> frameInfo_;
    std::optional<LunarDetection> lastDetection_;
    std::optional<GuidingTarget> target_;
    std::optional<Calibration> calibration_;
    std::optional<GuidingController> controller_;
    SharedList<UserMessage> messages_;
    SharedList<ErrorSample> recentErrors_;
    SharedList<PulseRecord> recentPulses_;
    bool isRecordingFrames_ = false;
    SkyCondition skyCondition_ = SkyCondition::night;
    bool sunSafetyAcknowledged_ = false;
    std::optional<SkyCondition> pendingSkyCondition_;
    int pendingSkyConditionCount_ = 0;
    ProviderBox calibrationProcedure_;
    CalibrationFactory makeCalibration_;
    std::optional<GuidePulse> pulseInFlight_;
    std::vector<PlannedPulse> queuedPulses_;
    std::optional<MonotonicTime> lastPulseEnd_;
    std::optional<MonotonicTime> lastResultAt_;
    std::optional<MonotonicTime> detectionLossSince_;
    std::uint64_t nextPulseID_ = 1;
    LogCoalescer settingsLog_;
    AutoExposureController autoController_;
    LogCoalescer autoLog_;
    std::optional<PendingAutoApply> pendingAutoApply_;
    std::optional<AutoExposureLimit> autoLimit_;
    std::uint64_t nextMessageID_ = 1;
    FocusTracker focusTracker_;
    DriftEstimator driftEstimator_{Duration::seconds(600)};
    std::optional<CoastingEpisode> coasting_;
    bool lossIsHiddenMoon_ = false;
    bool coastingUnavailableReported_ = false;
    std::optional<MonotonicTime> lastDriftLogAt_;
    bool reconnectNoticeDue_ = false;
    std::optional<MonotonicTime> framesAwaitedSince_;
    std::optional<MonotonicTime> frameWorkSeenAt_;  // the last tick at which a frame was read or analysed
    std::optional<MonotonicTime> lastFrameAt_;
    std::vector<Duration> frameSpacings_;  // newest last, at most frameSpacingSamples
    bool framesStalled_ = false;
};

}  // namespace tessarune
