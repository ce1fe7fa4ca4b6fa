#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/CameraDescriptor.hpp"
#include "core/CameraLimits.hpp"
#include "core/CameraSettings.hpp"
#include "core/Duration.hpp"
#include "core/GuidePulse.hpp"
#include "core/LunarDetection.hpp"
#include "hardware_interfaces/ReleaseReport.hpp"
#include "session/EngineEffect.hpp"
#include "session/SnapshotRecords.hpp"
#include "session_log/SessionLogStatus.hpp"
#include "session/UserIntent.hpp"

namespace tessarune {

// Everything that happens to a session, as the coordinator hands it to the engine.
struct EngineInput {
    struct Intent {
        UserIntent intent;
        bool operator==(const Intent&) const = default;
    };
    // An openCamera effect succeeded.
    struct CameraConnected {
        CameraDescriptor camera;
        bool hasGuideOutput = false;
        CameraSettings settings;
        std::optional<CameraLimits> limits;
        bool supportsSettings = true;  // false for recorded frames: exposure and gain are fixed
        bool operator==(const CameraConnected&) const = default;
    };
    struct CameraConnectFailed {
        std::string reason;
        bool operator==(const CameraConnectFailed&) const = default;
    };
    struct CameraLost {
        std::string reason;
        bool operator==(const CameraLost&) const = default;
    };
    // A closeCamera effect gave up waiting for the camera to close (its release of the lines or its
    // own close never returned): the session goes on without it while the close runs on.
    struct CameraNotClosed {
        Duration waited;
        bool operator==(const CameraNotClosed&) const = default;
    };
    // An error that acquisition survives.
    struct CameraTransientError {
        std::string message;
        bool operator==(const CameraTransientError&) const = default;
    };
    struct CameraSettingsApplied {
        CameraSettings settings;  // now in force
        bool operator==(const CameraSettingsApplied&) const = default;
    };
    struct CameraSettingsRejected {
        std::string message;
        bool operator==(const CameraSettingsRejected&) const = default;
    };
    // A frame has been through Moon detection.
    struct Detection {
        LunarDetection detection;
        FrameInfo frame;
        bool operator==(const Detection&) const = default;
    };
    struct PulseFinished {
        GuidePulse pulse;
        PulseOutcome outcome;
        bool operator==(const PulseFinished&) const = default;
    };
    // A releaseAll effect was carried out; no report when there was no guide output to release.
    struct GuideOutputReleased {
        std::string trigger;
        std::optional<ReleaseReport> report;
        bool operator==(const GuideOutputReleased&) const = default;
    };
    // Frame recording stopped by itself (disk space, write error).
    struct FrameRecordingStopped {
        std::string message;
        bool operator==(const FrameRecordingStopped&) const = default;
    };
    // A saveConfiguration effect was carried out: nothing when the file was written, otherwise why
    // not, in the user's words, and whether the file left behind gives the next launch no settings
    // (missing or unusable: the defaults are used then).
    struct ConfigurationSaved {
        SettingsSave origin = SettingsSave::settings;
        std::optional<std::string> failure;
        bool nextLaunchUsesDefaults = false;
        bool operator==(const ConfigurationSaved&) const = default;
    };
    // What becomes of the session log's lines changed (reported by the logger).
    struct SessionLogChanged {
        SessionLogStatus status;
        bool operator==(const SessionLogChanged&) const = default;
    };
    // The coordinator met a condition it cannot handle.
    struct InternalError {
        std::string message;
        bool operator==(const InternalError&) const = default;
    };
    struct Tick {
        // A frame was being read or analysed at the tick: frames are coming, however slowly.
        bool frameInProgress = false;
        bool operator==(const Tick&) const = default;
    };
    using Value = std::variant<Intent, CameraConnected, CameraConnectFailed, CameraLost, CameraNotClosed,
                               CameraTransientError, CameraSettingsApplied, CameraSettingsRejected, Detection,
                               PulseFinished, GuideOutputReleased, FrameRecordingStopped, InternalError, Tick,
                               ConfigurationSaved, SessionLogChanged>;

    Value value;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    EngineInput(Case c) : value(std::move(c)) {}

    static EngineInput intent(UserIntent i) { return Intent{std::move(i)}; }
    static EngineInput cameraConnected(CameraDescriptor camera, bool hasGuideOutput, CameraSettings settings,
                                       std::optional<CameraLimits> limits, bool supportsSettings) {
        return CameraConnected{std::move(camera), hasGuideOutput, std::move(settings), std::move(limits),
                               supportsSettings};
    }
    static EngineInput cameraConnectFailed(std::string reason) { return CameraConnectFailed{std::move(reason)}; }
    static EngineInput cameraLost(std::string reason) { return CameraLost{std::move(reason)}; }
    static EngineInput cameraNotClosed(Duration waited) { return CameraNotClosed{waited}; }
    static EngineInput cameraTransientError(std::string m) { return CameraTransientError{std::move(m)}; }
    static EngineInput cameraSettingsApplied(CameraSettings s) { return CameraSettingsApplied{std::move(s)}; }
    static EngineInput cameraSettingsRejected(std::string m) { return CameraSettingsRejected{std::move(m)}; }
    static EngineInput detection(LunarDetection d, FrameInfo f) { return Detection{std::move(d), std::move(f)}; }
    static EngineInput pulseFinished(const GuidePulse& p, const PulseOutcome& o) { return PulseFinished{p, o}; }
    static EngineInput guideOutputReleased(std::string trigger, std::optional<ReleaseReport> report) {
        return GuideOutputReleased{std::move(trigger), std::move(report)};
    }
    static EngineInput frameRecordingStopped(std::string m) { return FrameRecordingStopped{std::move(m)}; }
    static EngineInput internalError(std::string m) { return InternalError{std::move(m)}; }
    static EngineInput sessionLogChanged(SessionLogStatus status) { return SessionLogChanged{std::move(status)}; }
    static EngineInput configurationSaved(SettingsSave origin, std::optional<std::string> failure,
                                          bool nextLaunchUsesDefaults = false) {
        return ConfigurationSaved{origin, std::move(failure), nextLaunchUsesDefaults};
    }
    static EngineInput tick(bool frameInProgress = false) { return Tick{frameInProgress}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const EngineInput&) const = default;
};

}  // namespace tessarune
