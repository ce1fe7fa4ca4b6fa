#pragma once

// A scripted session: feeds timed inputs to a SessionEngine, answers its effects the way the
// coordinator does (opening a camera, applying settings and releasing the lines are answered at
// once by further steps) and records every step, so that a whole session reads as a table.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hardware_interfaces/ReleaseReport.hpp"
#include "session/SessionEngine.hpp"

namespace tessarune {

// Readable forms for test output.
std::string describe(const EngineEffect& effect);
std::string describe(const EngineInput& input);
std::string describe(const UserMessage& message);
inline void PrintTo(const EngineEffect& effect, std::ostream* os) { *os << describe(effect); }
inline void PrintTo(const EngineInput& input, std::ostream* os) { *os << describe(input); }
inline void PrintTo(const UserMessage& message, std::ostream* os) { *os << describe(message); }

namespace testing {

// The timestamp of `seconds` on the session's clock; the wall clock runs alongside from a fixed
// date, so message dates are predictable.
Timestamp at(double seconds);
inline constexpr double wallClockBase = 1'800'000'000.0;

// A simulated camera with an ST-4 port and known limits, as the camera answer uses by default.
CameraDescriptor simulatedCamera();
CameraSettings defaultSettings();
CameraLimits defaultLimits();

// What opening a camera gives back.
struct CameraAnswer {
    CameraDescriptor camera = simulatedCamera();
    bool hasGuideOutput = true;
    CameraSettings settings = defaultSettings();
    std::optional<CameraLimits> limits = defaultLimits();
    bool supportsSettings = true;
    // When set, opening fails with this text instead.
    std::optional<std::string> failure;
};

class ScriptedSession {
public:
    // One engine step: the input, when it was handled, and the effects it returned. `depth` is 0
    // for an input the script fed and 1 or more for an answer to an effect.
    struct Step {
        double time = 0.0;
        EngineInput input;
        EngineEffects effects;
        int depth = 0;

        bool operator==(const Step&) const = default;
    };

    explicit ScriptedSession(GuidingConfiguration configuration = GuidingConfiguration{},
                             SessionEngine::CalibrationFactory makeCalibration = nullptr);

    SessionEngine& engine() { return engine_; }
    const SessionEngine& engine() const { return engine_; }

    // ---- How effects are answered ----------------------------------------------------------
    CameraAnswer cameraAnswer;
    // When set, every applySettings is rejected with this text; otherwise it is applied as sent.
    std::optional<std::string> settingsRejection;
    // Answers every configuration save: nothing when the file is written, else why not.
    std::optional<std::string> saveFailure;
    // The report of a release while the open camera has a guide output; without one (or without
    // an open camera) the release comes back without a report.
    ReleaseReport releaseReport = allReleased();
    static ReleaseReport allReleased();

    // ---- Feeding -----------------------------------------------------------------------------
    // Handles `input` at `seconds`, performs its effects in order (answering those that have an
    // answer at once) and returns the effects of the input's own step.
    EngineEffects feed(const EngineInput& input, double seconds);
    EngineEffects intent(UserIntent intent, double seconds) { return feed(EngineInput::intent(std::move(intent)), seconds); }
    EngineEffects tick(double seconds) { return feed(EngineInput::tick(), seconds); }
    // Feeds what opening the camera of `cameraAnswer` gives back (cameraConnected, or
    // cameraConnectFailed), as the performer of an openCamera effect does.
    EngineEffects connectCamera(double seconds);
    // Ends the pulse the performer is running, completed with its requested length unless it was
    // aborted (or `outcome` says otherwise). Nothing happens without a running pulse.
    EngineEffects finishPulse(double seconds, std::optional<PulseOutcome> outcome = std::nullopt);

    // ---- What happened -------------------------------------------------------------------------
    const std::vector<Step>& steps() const { return steps_; }
    // The steps recorded from `first` on (an index into steps()), for comparing one stretch of a
    // session whole.
    std::vector<Step> stepsFrom(std::size_t first) const;
    // Every log event of every step, in order.
    std::vector<SessionEvent> events() const;
    // The "type" of each logged event, in order; a "warning" or "error" reads "warning:" + code.
    std::vector<std::string> eventTypes() const;
    // The steps as a table, one line per step with its effects.
    std::string table() const;
    // Drops the recorded steps (the engine keeps its state).
    void clearRecord() { steps_.clear(); }

    // ---- The performer's own state ---------------------------------------------------------------
    bool cameraOpen() const { return cameraOpen_; }
    bool framesRunning() const { return framesRunning_; }
    bool recordingFrames() const { return recordingFrames_; }
    const std::optional<GuidePulse>& runningPulse() const { return runningPulse_; }
    bool runningPulseAborted() const { return runningPulseAborted_; }
    const std::vector<GuidePulse>& issuedPulses() const { return issuedPulses_; }
    const std::vector<GuidingConfiguration>& savedConfigurations() const { return savedConfigurations_; }
    const std::vector<std::string>& releaseTriggers() const { return releaseTriggers_; }

private:
    EngineEffects step(const EngineInput& input, double seconds, int depth);
    void perform(const EngineEffect& effect, double seconds, int depth);

    SessionEngine engine_;
    std::vector<Step> steps_;
    bool cameraOpen_ = false;
    bool cameraHasGuideOutput_ = false;
    bool framesRunning_ = false;
    bool recordingFrames_ = false;
    std::optional<GuidePulse> runningPulse_;
    bool runningPulseAborted_ = false;
    std::vector<GuidePulse> issuedPulses_;
    std::vector<GuidingConfiguration> savedConfigurations_;
    std::vector<std::string> releaseTriggers_;
};

std::string describe(const ScriptedSession::Step& step);
inline void PrintTo(const ScriptedSession::Step& step, std::ostream* os) { *os << describe(step); }

// Shorthands for expected effect lists.
EngineEffect logged(SessionEvent event);
// The types of the log events among `effects`, as eventTypes() reads them.
std::vector<std::string> eventTypesOf(const EngineEffects& effects);

}  // namespace testing
}  // namespace tessarune
