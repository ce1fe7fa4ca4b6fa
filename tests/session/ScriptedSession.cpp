/*
 * Drives a SessionEngine from a test script and records every step it takes. Each input passes
 * through step, which records it, lets the engine handle it and then hands each returned effect to
 * perform. Effects that need an answer (openCamera, applySettings, releaseAll, saveConfiguration)
 * are answered at once from the public answer fields, by a nested step at the same time and one
 * level deeper, before the next effect is performed. perform also keeps the performer's own state,
 * which connectCamera and finishPulse read and tests inspect. The record is read back as events,
 * event types or a table, and the describe overloads give readable forms for test output.
 */
#include "ScriptedSession.hpp"

#include <sstream>
#include <type_traits>

#include "core/Format.hpp"
#include "core/Unhandled.hpp"

namespace tessarune {

namespace {

// Multiplies the seconds by 1000 and asks formatFixed for one fractional digit, so descriptions
// show exposures and waits in milliseconds.
std::string millisecondsText(Duration d) { return formatFixed(d.secondsValue() * 1000.0, 1) + " ms"; }

// File-local form of a log event: its type, a space, then its fields dumped as a JSON object; the
// fields are copied into a local Object to build the LogValue from.
std::string describe(const SessionEvent& event) {
    LogValue::Object fields = event.fields;
    return event.type + " " + LogValue(fields).jsonObject().dump();
}

}  // namespace

// Visits the effect variant and names each alternative with the arguments that tell effects apart
// in a table. The final else branch is instantiated only for an alternative not listed above, and
// its static_assert on unhandled stops compilation there, so each new effect alternative needs its
// own branch.
std::string describe(const EngineEffect& effect) {
    using F = EngineEffect;
    return std::visit(
        [](const auto& e) -> std::string {
            using C = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<C, F::OpenCamera>) {
                return "openCamera(" + e.cameraID + ")";
            } else if constexpr (std::is_same_v<C, F::ApplySettings>) {
                // Only whether a region of interest is set is shown, not the region itself;
                // settings without one print no roi part.
                return "applySettings(" + millisecondsText(e.settings.exposure) + ", gain " + std::to_string(e.settings.gain) +
                       ", bin " + std::to_string(e.settings.binning) + (e.settings.roi ? ", roi" : "") + ")";
            } else if constexpr (std::is_same_v<C, F::IssuePulse>) {
                // A pulse reads as #id, its direction letter, its requested length in milliseconds
                // and its origin's raw name, separated by spaces.
                return "issuePulse(#" + std::to_string(e.pulse.id()) + " " + std::string(letter(e.pulse.direction())) +
                       " " + millisecondsText(e.pulse.requested()) + " " + std::string(rawValue(e.pulse.origin())) + ")";
            } else if constexpr (std::is_same_v<C, F::ReleaseAll>) {
                return "releaseAll(" + e.trigger + ")";
            } else if constexpr (std::is_same_v<C, F::Log>) {
                // Reuses the file-local event form, so a log effect reads as log, the event type
                // and its JSON fields.
                return "log " + describe(e.event);
            } else if constexpr (std::is_same_v<C, F::SetFrameRecording>) {
                return std::string("setFrameRecording(") + (e.enabled ? "true" : "false") + ")";
            } else if constexpr (std::is_same_v<C, F::SaveConfiguration>) {
                return "saveConfiguration";
            } else if constexpr (std::is_same_v<C, F::CloseCamera>) {
                return "closeCamera";
            } else if constexpr (std::is_same_v<C, F::StartFrames>) {
                return "startFrames";
            } else if constexpr (std::is_same_v<C, F::StopFrames>) {
                return "stopFrames";
            } else if constexpr (std::is_same_v<C, F::AbortPulse>) {
                return "abortPulse";
            } else {
                static_assert(unhandled<C>);
            }
        },
        effect.value);
}

// Same visiting pattern as the effect form, with the same compile-time stop for an unlisted input
// alternative.
std::string describe(const EngineInput& input) {
    using I = EngineInput;
    return std::visit(
        [](const auto& in) -> std::string {
            using C = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<C, I::Intent>) {
                return "intent(" + title(in.intent) + ")";
            } else if constexpr (std::is_same_v<C, I::CameraConnected>) {
                // The guide output flag is printed as a port label rather than as a bool.
                return "cameraConnected(" + in.camera.model + (in.hasGuideOutput ? ", ST-4" : ", no ST-4") + ")";
            } else if constexpr (std::is_same_v<C, I::CameraConnectFailed>) {
                return "cameraConnectFailed(" + in.reason + ")";
            } else if constexpr (std::is_same_v<C, I::CameraLost>) {
                return "cameraLost(" + in.reason + ")";
            } else if constexpr (std::is_same_v<C, I::CameraNotClosed>) {
                return "cameraNotClosed(" + millisecondsText(in.waited) + ")";
            } else if constexpr (std::is_same_v<C, I::CameraTransientError>) {
                return "cameraTransientError(" + in.message + ")";
            } else if constexpr (std::is_same_v<C, I::CameraSettingsApplied>) {
                // Unlike applySettings, the applied answer shows no region-of-interest marker.
                return "cameraSettingsApplied(" + millisecondsText(in.settings.exposure) + ", gain " +
                       std::to_string(in.settings.gain) + ", bin " + std::to_string(in.settings.binning) + ")";
            } else if constexpr (std::is_same_v<C, I::CameraSettingsRejected>) {
                return "cameraSettingsRejected(" + in.message + ")";
            } else if constexpr (std::is_same_v<C, I::Detection>) {
                return "detection(frame " + std::to_string(in.detection.frameSequence) + ")";
            } else if constexpr (std::is_same_v<C, I::PulseFinished>) {
                return "pulseFinished(#" + std::to_string(in.pulse.id()) + " " + std::string(kind(in.outcome)) + ")";
            } else if constexpr (std::is_same_v<C, I::GuideOutputReleased>) {
                // Shows whether the release answer carries a report, which perform attaches only
                // for an open camera with a guide output.
                return "guideOutputReleased(" + in.trigger + (in.report ? ", report" : ", no report") + ")";
            } else if constexpr (std::is_same_v<C, I::FrameRecordingStopped>) {
                return "frameRecordingStopped(" + in.message + ")";
            } else if constexpr (std::is_same_v<C, I::InternalError>) {
                return "internalError(" + in.message + ")";
            } else if constexpr (std::is_same_v<C, I::Tick>) {
                return "tick";
            } else if constexpr (std::is_same_v<C, I::SessionLogChanged>) {
                return "sessionLogChanged";
            } else if constexpr (std::is_same_v<C, I::ConfigurationSaved>) {
                // A save without failure text reads configurationSaved(written); otherwise the
                // failure text is shown.
                return "configurationSaved(" + in.failure.value_or("written") + ")";
            } else {
                static_assert(unhandled<C>);
            }
        },
        input.value);
}

std::string describe(const UserMessage& message) {
    return "#" + std::to_string(message.id) + " " + std::string(rawValue(message.level)) + " \"" + message.text + "\"";
}

namespace testing {

// Both clocks advance by the same seconds: the monotonic time is the seconds themselves and the
// wall clock is wallClockBase plus them, so at(2.5) lies 2.5 s after at(0) on both.
Timestamp at(double seconds) { return Timestamp{MonotonicTime{seconds}, Date{wallClockBase + seconds}}; }

CameraDescriptor simulatedCamera() {
    // connectCamera keeps this id; answering an openCamera effect replaces it with the id the
    // engine asked for.
    return CameraDescriptor{"sim-1", "Simulated ASI", 1920, 1080, 2.9, true, true};
}

CameraSettings defaultSettings() {
    return CameraSettings{Duration::milliseconds(20), 100, BitDepth::eight, 1, std::nullopt};
}

CameraLimits defaultLimits() {
    // Two ranges: a duration range from 32 microseconds to 60 seconds and an integer range from 0
    // to 600.
    return CameraLimits{{Duration::microseconds(32), Duration::seconds(60)}, {0, 600}};
}

// Reports success for every direction in allGuideDirections; this is the default releaseReport.
ReleaseReport ScriptedSession::allReleased() {
    ReleaseReport report;
    for (GuideDirection d : allGuideDirections) report.results[d] = true;
    return report;
}

ScriptedSession::ScriptedSession(GuidingConfiguration configuration, SessionEngine::CalibrationFactory makeCalibration)
    : engine_(std::move(configuration), std::move(makeCalibration)) {}

// Script-fed inputs sit at depth 0; answers to their effects are recorded after them at depth 1
// and deeper.
EngineEffects ScriptedSession::feed(const EngineInput& input, double seconds) { return step(input, seconds, 0); }

EngineEffects ScriptedSession::connectCamera(double seconds) {
    // A scripted failure feeds cameraConnectFailed and leaves the performer's camera state
    // untouched. On success the descriptor keeps cameraAnswer's own id, since no openCamera effect
    // supplied one.
    if (cameraAnswer.failure) return feed(EngineInput::cameraConnectFailed(*cameraAnswer.failure), seconds);
    // The camera is marked open before feeding, so a release among the connect step's effects
    // already comes back with a report when the camera has a guide output.
    cameraOpen_ = true;
    cameraHasGuideOutput_ = cameraAnswer.hasGuideOutput;
    return feed(EngineInput::cameraConnected(cameraAnswer.camera, cameraAnswer.hasGuideOutput, cameraAnswer.settings,
                                             cameraAnswer.limits, cameraAnswer.supportsSettings),
                seconds);
}

EngineEffects ScriptedSession::finishPulse(double seconds, std::optional<PulseOutcome> outcome) {
    if (!runningPulse_) return {};
    // The pulse is copied and cleared before feeding, so an issuePulse effect returned for this
    // input can start the next running pulse without it being wiped afterwards.
    const GuidePulse pulse = *runningPulse_;
    const bool aborted = runningPulseAborted_;
    runningPulse_.reset();
    runningPulseAborted_ = false;
    // An explicit outcome wins, then an abort, then completion at the requested length. For
    // example, a 120 ms pulse cut short by a release and finished with no outcome reports aborted,
    // not a completed 120 ms.
    if (outcome) return feed(EngineInput::pulseFinished(pulse, *outcome), seconds);
    if (aborted) return feed(EngineInput::pulseFinished(pulse, PulseOutcome::aborted()), seconds);
    return feed(EngineInput::pulseFinished(pulse, PulseOutcome::completed(pulse.requested())), seconds);
}

// The step is recorded before its effects are performed, so nested answers land after it in steps_
// and the table reads in causal order; the effects are stored by index once the engine returns.
EngineEffects ScriptedSession::step(const EngineInput& input, double seconds, int depth) {
    const std::size_t index = steps_.size();
    steps_.push_back(Step{seconds, input, {}, depth});
    EngineEffects effects = engine_.handle(input, at(seconds));
    steps_[index].effects = effects;
    // Each effect's answer recurses fully before the next effect is performed; the returned list
    // holds only this step's own effects, never the nested ones.
    for (const EngineEffect& effect : effects) perform(effect, seconds, depth);
    return effects;
}

void ScriptedSession::perform(const EngineEffect& effect, double seconds, int depth) {
    using F = EngineEffect;
    if (const auto* open = effect.as<F::OpenCamera>()) {
        // A scripted failure answers openCamera with cameraConnectFailed and does not mark the
        // camera open.
        if (cameraAnswer.failure) {
            step(EngineInput::cameraConnectFailed(*cameraAnswer.failure), seconds, depth + 1);
            return;
        }
        cameraOpen_ = true;
        cameraHasGuideOutput_ = cameraAnswer.hasGuideOutput;
        CameraDescriptor camera = cameraAnswer.camera;
        // The answer takes the id the engine asked to open, whatever cameraAnswer.camera holds.
        camera.id = open->cameraID;
        step(EngineInput::cameraConnected(camera, cameraAnswer.hasGuideOutput, cameraAnswer.settings,
                                          cameraAnswer.limits, cameraAnswer.supportsSettings),
             seconds, depth + 1);
    } else if (const auto* apply = effect.as<F::ApplySettings>()) {
        // Either way the answer is fed at once, so the engine sees the outcome before the next
        // effect of the same step.
        if (settingsRejection) {
            step(EngineInput::cameraSettingsRejected(*settingsRejection), seconds, depth + 1);
        } else {
            step(EngineInput::cameraSettingsApplied(apply->settings), seconds, depth + 1);
        }
    } else if (const auto* issue = effect.as<F::IssuePulse>()) {
        // Every issued pulse is kept in order. A new pulse replaces any running one without
        // finishing it, and it starts unaborted.
        issuedPulses_.push_back(issue->pulse);
        runningPulse_ = issue->pulse;
        runningPulseAborted_ = false;
    } else if (const auto* release = effect.as<F::ReleaseAll>()) {
        releaseTriggers_.push_back(release->trigger);
        // A release cuts a running pulse short.
        if (runningPulse_) runningPulseAborted_ = true;
        std::optional<ReleaseReport> report;
        // A release answered without an open camera, or with one lacking a guide output, carries
        // no report.
        if (cameraOpen_ && cameraHasGuideOutput_) report = releaseReport;
        step(EngineInput::guideOutputReleased(release->trigger, report), seconds, depth + 1);
    } else if (const auto* recording = effect.as<F::SetFrameRecording>()) {
        recordingFrames_ = recording->enabled;
    } else if (const auto* save = effect.as<F::SaveConfiguration>()) {
        savedConfigurations_.push_back(save->configuration);
        // An empty saveFailure answers that the configuration was written.
        step(EngineInput::configurationSaved(save->origin, saveFailure), seconds, depth + 1);
    } else if (effect.is<F::CloseCamera>()) {
        // Closing also stops frames and drops the guide output; a running pulse is left for
        // finishPulse.
        cameraOpen_ = false;
        cameraHasGuideOutput_ = false;
        framesRunning_ = false;
    } else if (effect.is<F::StartFrames>()) {
        framesRunning_ = true;
    } else if (effect.is<F::StopFrames>()) {
        framesRunning_ = false;
    } else if (effect.is<F::AbortPulse>()) {
        // Only marks the pulse; it stays running until finishPulse feeds pulseFinished with an
        // aborted outcome.
        if (runningPulse_) runningPulseAborted_ = true;
    }
    // log: nothing to answer; the record keeps it.
}

// An index at or past the end gives an empty list instead of an out-of-range iterator.
std::vector<ScriptedSession::Step> ScriptedSession::stepsFrom(std::size_t first) const {
    if (first >= steps_.size()) return {};
    return {steps_.begin() + static_cast<std::ptrdiff_t>(first), steps_.end()};
}

// Includes the log effects of nested answer steps, in record order; clearRecord empties this as
// well.
std::vector<SessionEvent> ScriptedSession::events() const {
    std::vector<SessionEvent> all;
    for (const Step& s : steps_) {
        for (const EngineEffect& e : s.effects) {
            if (const auto* log = e.as<EngineEffect::Log>()) all.push_back(log->event);
        }
    }
    return all;
}

std::vector<std::string> ScriptedSession::eventTypes() const {
    std::vector<std::string> types;
    for (const Step& s : steps_) {
        for (const std::string& t : eventTypesOf(s.effects)) types.push_back(t);
    }
    return types;
}

// Each step line is the time with three decimals, then depth*2+1 spaces, then the input. Each
// effect line is eight spaces plus depth*2, then an arrow. A depth-1 answer therefore gets three
// spaces after its time, and its effects get ten spaces.
std::string ScriptedSession::table() const {
    std::ostringstream out;
    for (const Step& s : steps_) {
        out << formatFixed(s.time, 3) << std::string(static_cast<std::size_t>(s.depth) * 2 + 1, ' ')
            << describe(s.input) << "\n";
        for (const EngineEffect& e : s.effects) {
            out << "        " << std::string(static_cast<std::size_t>(s.depth) * 2, ' ') << "-> " << describe(e)
                << "\n";
        }
    }
    return out.str();
}

// Single-step form for failure output: one space and depth*2 spaces before the input, and each
// effect on its own line under a fixed four-space indent whatever the depth.
std::string describe(const ScriptedSession::Step& step) {
    std::string text = formatFixed(step.time, 3) + " " + std::string(static_cast<std::size_t>(step.depth) * 2, ' ') +
                       describe(step.input);
    for (const EngineEffect& e : step.effects) text += "\n    -> " + describe(e);
    return text;
}

// Wraps an event as a Log effect so expected effect lists can be written alongside other effects.
EngineEffect logged(SessionEvent event) { return EngineEffect::log(std::move(event)); }

// Non-log effects are skipped. Only warning and error events get a suffix, and only when a code
// field holds a string. A warning whose code is the string disk reads warning:disk, while a code
// of another type, or an info event with a code, keeps the bare type.
std::vector<std::string> eventTypesOf(const EngineEffects& effects) {
    std::vector<std::string> types;
    for (const EngineEffect& e : effects) {
        const auto* log = e.as<EngineEffect::Log>();
        if (!log) continue;
        std::string type = log->event.type;
        if (type == "warning" || type == "error") {
            const auto code = log->event.fields.find("code");
            if (code != log->event.fields.end()) {
                if (const auto* text = std::get_if<std::string>(&code->second.storage())) type += ":" + *text;
            }
        }
        types.push_back(type);
    }
    return types;
}

}  // namespace testing
}  // namespace tessarune
