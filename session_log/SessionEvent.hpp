#pragma once

#include <optional>
#include <string>

#include "core/AppState.hpp"
#include "core/AutoExposureController.hpp"
#include "core/BrightnessMeasurement.hpp"
#include "core/Calibration.hpp"
#include "core/CameraSettings.hpp"
#include "core/DriftEstimator.hpp"
#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/GuidePulse.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/GuidingDecision.hpp"
#include "core/GuidingTarget.hpp"
#include "core/LunarDetection.hpp"
#include "core/SkyCondition.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/ReleaseReport.hpp"
#include "session_log/LogValue.hpp"
#include "session_log/SessionLogStatus.hpp"

namespace tessarune {

// One event of the session log: its type, its keys (snake case, with unit suffixes such as "_ms",
// "_px", "_s") and whether the logger writes and synchronises the file right after it.
// The static functions are the catalogue: one constructor per kind of event.
struct SessionEvent {
    using Fields = LogValue::Object;

    std::string type;
    Fields fields;
    bool critical = false;

    bool operator==(const SessionEvent&) const = default;

    // Key groups shared by several events.
    static Fields diskFields(const LunarDisk& disk);    // "cx", "cy", "r", "arc_deg", "rms"
    static Fields driftFields(const DriftEstimate& e);  // "rate_x", "rate_y", "uncertainty", "span_s", "samples", "rms"

    // "config" is the configuration's JSON form, or null when it cannot be encoded.
    static SessionEvent sessionStarted(std::string appVersion, std::string sdkVersion, std::string osVersion,
                                       std::string source, const GuidingConfiguration& configuration);
    // The first line of a log file started again after the session's file was gone: the keys of
    // `started` (the session start: versions, source, configuration), "gone" ("folder" or "log")
    // and "message". Critical.
    static SessionEvent sessionLogRestarted(const SessionEvent& started, SessionLogGone gone);
    static SessionEvent stateChanged(const AppState& from, const AppState& to, std::optional<std::string> reason);
    // A "warning" with the code "intentRejected": title + ": " + reason, action "state " + title.
    static SessionEvent intentRejected(std::string_view intentTitle, const AppState& state, std::string_view reason);
    static SessionEvent cameraConnected(std::string model, bool simulated, bool st4);
    static SessionEvent cameraDisconnected(std::string reason);
    static SessionEvent autoExposureChanged(const AutoExposureSettings& settings);
    static SessionEvent autoExposureAdjusted(const CameraSettings& applied, double measured,
                                             BrightnessMeasurement::Source source, double factor);
    static SessionEvent autoExposureLimit(AutoExposureLimit limit, const CameraSettings& current, double measured);
    static SessionEvent settingsChanged(const CameraSettings& applied);
    static SessionEvent detection(const LunarDetection& detection, std::optional<Duration> exposure,
                                  std::optional<std::int64_t> gain);
    static SessionEvent focusBestReset(std::string reason, std::optional<double> bestEdgeWidth);
    // Without a target: "x" and "y" null, "origin" "reset".
    static SessionEvent targetChanged(const std::optional<GuidingTarget>& target);
    static SessionEvent calibrationStarted();
    static SessionEvent calibrationSample(const CalibrationSample& sample);
    static SessionEvent calibrationCompleted(const Calibration& calibration);
    static SessionEvent calibrationFailed(const CalibrationFailure& failure);
    static SessionEvent calibrationInvalidated(const CalibrationInvalidation& invalidation);
    static SessionEvent guidingDecision(const GuidingDecision& decision);
    // Logged when the pulse is issued (no actual length, no outcome) and again with its outcome.
    static SessionEvent guidePulse(const GuidePulse& pulse, std::optional<Duration> actual,
                                   const std::optional<PulseOutcome>& outcome);
    // "per_line": each reported line's letter and whether its release succeeded; {} without a report.
    static SessionEvent guideOutputReleased(std::string trigger, const std::optional<ReleaseReport>& report);
    static SessionEvent warning(std::string code, std::string message, std::optional<std::string> action);
    static SessionEvent error(std::string code, std::string message, std::optional<std::string> action);
    static SessionEvent frameRecordingChanged(bool enabled, std::optional<std::string> reason);
    static SessionEvent skyConditionChanged(SkyCondition from, SkyCondition to);
    static SessionEvent sunSafetyAcknowledged();
    static SessionEvent driftEstimate(const DriftEstimate& estimate, bool trusted);
    static SessionEvent coastingUnavailable(const CoastingUnavailable& reason);
    static SessionEvent coastingStarted(const DriftEstimate& estimate, Duration limit, MonotonicTime lossTime,
                                       ImagePoint expected);
    // The positions and their "difference" only when both are given.
    static SessionEvent coastingEnded(std::string reason, Duration duration, std::int64_t pulses, Duration pulseTotal,
                                      std::optional<ImagePoint> expected, std::optional<ImagePoint> observed);
    static SessionEvent sessionEnded(std::string reason);
};

// One line of "session.jsonl" (without its line feed): the event's fields under the envelope
// "v" = 1, "seq", "t" (the date, "2025-01-02T21:03:04.123Z"), "mono" (seconds, rounded like every
// number) and "type", which replace fields of the same names; compact JSON, keys sorted by bytes at
// every level. Text that is not valid UTF-8 is written with replacement characters.
// Nothing when the event cannot be serialised.
std::optional<std::string> formatLogLine(const SessionEvent& event, std::int64_t sequence, Date date,
                                         double monotonicSeconds);

}  // namespace tessarune
