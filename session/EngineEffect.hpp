#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/CameraSettings.hpp"
#include "core/GuidePulse.hpp"
#include "core/GuidingConfiguration.hpp"
#include "session_log/SessionEvent.hpp"

namespace tessarune {

// Which form asked for a configuration save: the settings window's save is confirmed once the file
// is written; the automatic-exposure popover's is quiet unless it fails.
enum class SettingsSave { settings, autoExposure };

// Something the engine wants done. The coordinator performs a step's effects in list order;
// effects whose outcome is itself an input (opening a camera, applying settings, releasing the
// lines, saving the configuration) are answered at once by a further engine step.
struct EngineEffect {
    // Opens that camera; answered by cameraConnected or cameraConnectFailed.
    struct OpenCamera {
        std::string cameraID;
        bool operator==(const OpenCamera&) const = default;
    };
    // Answered by cameraSettingsApplied or cameraSettingsRejected.
    struct ApplySettings {
        CameraSettings settings;
        bool operator==(const ApplySettings&) const = default;
    };
    // Sends the pulse to the guide output; its end comes back as pulseFinished.
    struct IssuePulse {
        GuidePulse pulse;
        bool operator==(const IssuePulse&) const = default;
    };
    // Releases all four lines; answered by guideOutputReleased with the same trigger.
    struct ReleaseAll {
        std::string trigger;
        bool operator==(const ReleaseAll&) const = default;
    };
    struct Log {
        SessionEvent event;
        bool operator==(const Log&) const = default;
    };
    struct SetFrameRecording {
        bool enabled = false;
        bool operator==(const SetFrameRecording&) const = default;
    };
    // Writes the configuration file; answered by configurationSaved with the same origin.
    struct SaveConfiguration {
        GuidingConfiguration configuration;
        SettingsSave origin = SettingsSave::settings;
        bool operator==(const SaveConfiguration&) const = default;
    };
    struct CloseCamera {
        bool operator==(const CloseCamera&) const = default;
    };
    // Frames then arrive as detection inputs.
    struct StartFrames {
        bool operator==(const StartFrames&) const = default;
    };
    struct StopFrames {
        bool operator==(const StopFrames&) const = default;
    };
    // Cancels the pulse in progress; its outcome still comes back as pulseFinished.
    struct AbortPulse {
        bool operator==(const AbortPulse&) const = default;
    };
    using Value = std::variant<OpenCamera, ApplySettings, IssuePulse, ReleaseAll, Log, SetFrameRecording,
                               SaveConfiguration, CloseCamera, StartFrames, StopFrames, AbortPulse>;

    Value value;

    template <class Case>
        requires std::is_constructible_v<Value, Case>
    EngineEffect(Case c) : value(std::move(c)) {}

    static EngineEffect openCamera(std::string cameraID) { return OpenCamera{std::move(cameraID)}; }
    static EngineEffect applySettings(CameraSettings settings) { return ApplySettings{std::move(settings)}; }
    static EngineEffect issuePulse(GuidePulse pulse) { return IssuePulse{pulse}; }
    static EngineEffect releaseAll(std::string trigger) { return ReleaseAll{std::move(trigger)}; }
    static EngineEffect log(SessionEvent event) { return Log{std::move(event)}; }
    static EngineEffect setFrameRecording(bool enabled) { return SetFrameRecording{enabled}; }
    static EngineEffect saveConfiguration(GuidingConfiguration c, SettingsSave origin) {
        return SaveConfiguration{std::move(c), origin};
    }
    static EngineEffect closeCamera() { return CloseCamera{}; }
    static EngineEffect startFrames() { return StartFrames{}; }
    static EngineEffect stopFrames() { return StopFrames{}; }
    static EngineEffect abortPulse() { return AbortPulse{}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const EngineEffect&) const = default;
};

using EngineEffects = std::vector<EngineEffect>;

}  // namespace tessarune
