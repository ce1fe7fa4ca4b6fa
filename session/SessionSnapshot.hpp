#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/AppState.hpp"
#include "core/CameraDescriptor.hpp"
#include "core/CameraLimits.hpp"
#include "core/CameraSettings.hpp"
#include "core/Geometry.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/GuidingTarget.hpp"
#include "core/LunarDetection.hpp"
#include "core/SkyCondition.hpp"
#include "core/Time.hpp"
#include "session/ControlKind.hpp"
#include "session/SharedList.hpp"
#include "session/SnapshotRecords.hpp"
#include "session/UserMessage.hpp"

namespace tessarune {

class SessionEngine;

// Everything the user interface shows about a session, as one immutable value made after every
// engine step. Nothing in it refers back to the engine.
struct SessionSnapshot {
    AppState state;
    std::optional<CameraDescriptor> camera;
    bool guideOutputConnected = false;
    std::optional<CameraSettings> cameraSettings;
    std::optional<CameraLimits> cameraLimits;
    bool cameraSupportsSettings = true;
    AutoExposureStatus autoExposure;
    std::optional<FrameInfo> frameInfo;
    std::optional<PreviewImage> preview;
    std::optional<LunarDetection> detection;  // none while previewing
    std::optional<GuidingTarget> target;
    std::optional<ImageVector> trackingError;  // detected centre minus target, pixels
    CalibrationSummary calibration;
    std::optional<PulseRecord> lastPulse;
    bool pulseInFlight = false;
    // The histories are shared with the engine and between snapshots, never copied per snapshot.
    SharedList<ErrorSample> recentErrors;   // oldest first
    SharedList<PulseRecord> recentPulses;   // oldest first
    SharedList<UserMessage> messages;       // oldest first
    bool isSimulation = false;
    bool isRecordingFrames = false;
    std::map<ControlKind, std::string> disabledReasons;
    GuidingConfiguration configuration;
    SkyCondition skyCondition = SkyCondition::night;
    bool sunSafetyAcknowledged = false;
    FocusStatus focus;
    CoastingStatus coasting;
    // Frames should be arriving but have stopped: what the snapshot shows of them is stale.
    bool framesStalled = false;

    // The engine's state at `now`. `latestPreview` is the coordinator's newest preview image; it
    // is shown only while frames stream.
    static SessionSnapshot make(const SessionEngine& engine, const Timestamp& now,
                                const std::optional<PreviewImage>& latestPreview);

    // True when the control has no disabled reason.
    bool isEnabled(ControlKind control) const { return !disabledReasons.contains(control); }
    // The sky is bright and the reminder has not been acknowledged yet.
    bool needsSunSafetyAcknowledgement() const { return isBright(skyCondition) && !sunSafetyAcknowledged; }

    bool operator==(const SessionSnapshot&) const = default;
};

}  // namespace tessarune
