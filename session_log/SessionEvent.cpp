/*
 * Builds SessionEvent values from the program's guiding, calibration, camera and coasting data,
 * each a type name, a map of LogValue fields and a third boolean member set per event kind.
 * formatLogLine turns one event into a single JSON log line. It adds the envelope keys v, seq, t,
 * mono and type after the event's own fields. Helpers convert durations to seconds or milliseconds
 * and fill missing per-axis values with zero.
 */
#include "session_log/SessionEvent.hpp"

#include "session_log/DateFormats.hpp"

namespace tessarune {

namespace {

// An absent text is written as an explicit null, so the key is present in every line of that event
// type.
LogValue optionalText(const std::optional<std::string>& text) { return text ? LogValue(*text) : LogValue(nullptr); }

// A duration as seconds: whole seconds + attoseconds / 10^18.
double seconds(Duration d) { return d.secondsValue(); }
// Example: a duration of 0.25 seconds gives 250.0; the log's three-decimal rounding then keeps
// microsecond resolution.
double milliseconds(Duration d) { return d.secondsValue() * 1000.0; }

// Both ns and ew are always written, with 0.0 for a missing axis, so a missing axis and a zero
// value look the same in the log.
LogValue axisObject(const std::map<GuideAxis, double>& perAxis) {
    auto valueOf = [&perAxis](GuideAxis a) {
        auto it = perAxis.find(a);
        return it == perAxis.end() ? 0.0 : it->second;
    };
    return LogValue::Object{{"ns", valueOf(GuideAxis::ns)}, {"ew", valueOf(GuideAxis::ew)}};
}

// Any depth other than eight is written as 16.
std::int64_t bitDepthBits(BitDepth depth) { return depth == BitDepth::eight ? 8 : 16; }

}  // namespace

// Shared with detection, which merges these keys into its own fields.
SessionEvent::Fields SessionEvent::diskFields(const LunarDisk& disk) {
    return {{"cx", disk.center.x},
            {"cy", disk.center.y},
            {"r", disk.radius},
            {"arc_deg", disk.limbArcDegrees},
            {"rms", disk.rmsResidual}};
}

// Shared by driftEstimate and coastingStarted, which add their own keys to these.
SessionEvent::Fields SessionEvent::driftFields(const DriftEstimate& e) {
    return {{"rate_x", e.rate.dx},
            {"rate_y", e.rate.dy},
            {"uncertainty", e.rateUncertainty()},  // infinite without a span: written as null
            {"span_s", seconds(e.span)},
            {"samples", e.sampleCount},
            {"rms", e.residualRMS}};
}

SessionEvent SessionEvent::sessionStarted(std::string appVersion, std::string sdkVersion, std::string osVersion,
                                          std::string source, const GuidingConfiguration& configuration) {
    // A configuration whose JSON conversion throws is logged as config null instead of making
    // sessionStarted throw.
    LogValue config = nullptr;
    try {
        config = LogValue::fromJSON(toJson(configuration));
    } catch (const std::exception&) {
        config = nullptr;
    }
    return {"sessionStarted",
            {{"app_version", std::move(appVersion)},
             {"sdk_version", std::move(sdkVersion)},
             {"os_version", std::move(osVersion)},
             {"source", std::move(source)},
             {"config", std::move(config)}},
            true};
}

SessionEvent SessionEvent::sessionLogRestarted(const SessionEvent& started, SessionLogGone gone) {
    // Copies every field of the original start event (versions, source, config), so the new log
    // repeats the session's start details before adding gone and message.
    Fields fields = started.fields;
    const bool folder = gone == SessionLogGone::folder;
    fields["gone"] = folder ? "folder" : "log";
    fields["message"] = std::string(folder ? "The session folder was moved or deleted while the session ran"
                                           : "The session log was deleted or renamed while the session ran") +
                        "; this log continues the session from here.";
    return {"sessionLogRestarted", std::move(fields), true};
}

// reason is null when no reason is given.
SessionEvent SessionEvent::stateChanged(const AppState& from, const AppState& to, std::optional<std::string> reason) {
    return {"stateChanged", {{"from", title(from)}, {"to", title(to)}, {"reason", optionalText(reason)}}, true};
}

SessionEvent SessionEvent::intentRejected(std::string_view intentTitle, const AppState& state,
                                          std::string_view reason) {
    // Logged as a warning with the fixed code intentRejected; action holds "state " followed by
    // the current state's title.
    return {"warning",
            {{"code", "intentRejected"},
             {"message", std::string(intentTitle) + ": " + std::string(reason)},
             {"action", "state " + std::string(title(state))}},
            false};
}

SessionEvent SessionEvent::autoExposureChanged(const AutoExposureSettings& settings) {
    return {"autoExposureChanged",
            {{"exposure_auto", settings.exposureAuto},
             {"gain_auto", settings.gainAuto},
             {"max_exposure_ms", milliseconds(settings.maxExposure)},
             {"max_gain", settings.maxGain},
             {"target", settings.targetBrightness},
             {"tolerance", settings.tolerance}},
            false};
}

// measured and factor are doubles, so the log rounds them to three decimals like every other
// number.
SessionEvent SessionEvent::autoExposureAdjusted(const CameraSettings& applied, double measured,
                                                BrightnessMeasurement::Source source, double factor) {
    return {"autoExposureAdjusted",
            {{"exposure_ms", milliseconds(applied.exposure)},
             {"gain", applied.gain},
             {"measured", measured},
             {"source", rawValue(source)},
             {"factor", factor}},
            false};
}

SessionEvent SessionEvent::autoExposureLimit(AutoExposureLimit limit, const CameraSettings& current, double measured) {
    return {"autoExposureLimit",
            {{"limit", rawValue(limit)},
             {"exposure_ms", milliseconds(current.exposure)},
             {"gain", current.gain},
             {"measured", measured}},
            false};
}

// bit_depth goes out as a bit count, 8 or 16, not as the enumeration's name.
SessionEvent SessionEvent::settingsChanged(const CameraSettings& applied) {
    return {"settingsChanged",
            {{"exposure_ms", milliseconds(applied.exposure)},
             {"gain", applied.gain},
             {"bin", applied.binning},
             {"bit_depth", bitDepthBits(applied.bitDepth)}},
            false};
}

SessionEvent SessionEvent::detection(const LunarDetection& d, std::optional<Duration> exposure,
                                     std::optional<std::int64_t> gain) {
    // Exposure, gain, sky and focus keys are added only when present, so a line may lack them
    // instead of carrying nulls.
    Fields fields{{"frame", d.frameSequence},
                  {"frame_t", d.frameTime.monotonic.seconds},
                  {"confidence", d.confidence},
                  {"proc_ms", milliseconds(d.processingTime)},
                  {"sky_condition", rawValue(d.skyCondition)}};
    if (exposure) fields["exposure_ms"] = milliseconds(*exposure);
    if (gain) fields["gain"] = *gain;
    if (d.sky) {
        fields["sky"] = d.sky->skyLevel;
        fields["moon"] = d.sky->moonLevel;
        fields["contrast"] = d.sky->contrastRatio;
        fields["snr"] = d.sky->limbSNR;
        fields["uneven"] = d.sky->unevenness;
    }
    if (d.focus) {
        fields["focus_n"] = d.focus->acceptedProfiles;
        if (d.focus->edgeWidth) fields["focus_px"] = *d.focus->edgeWidth;
        if (d.focus->failure) fields["focus_reason"] = rawValue(*d.focus->failure);
    }
    std::optional<LunarDisk> disk;
    // A detected result writes ok true with failure null; a rejected one writes its failure code
    // and may still carry a partial disk. A result of neither kind writes no ok or failure keys
    // and no disk.
    if (const auto* detected = d.result.as<DetectionResult::Detected>()) {
        fields["ok"] = true;
        fields["failure"] = nullptr;
        disk = detected->disk;
    } else if (const auto* rejected = d.result.as<DetectionResult::Rejected>()) {
        fields["ok"] = false;
        fields["failure"] = rawValue(rejected->failure);
        disk = rejected->partial;
    }
    // std::map::merge inserts only keys not yet present; cx, cy, r, arc_deg and rms collide with
    // none of the keys set above, so all five are added.
    if (disk) fields.merge(diskFields(*disk));
    return {"detection", std::move(fields), false};
}

SessionEvent SessionEvent::targetChanged(const std::optional<GuidingTarget>& target) {
    // A cleared target writes null coordinates with origin "reset", keeping the same keys as a set
    // target.
    if (!target) return {"targetChanged", {{"x", nullptr}, {"y", nullptr}, {"origin", "reset"}}, true};
    return {"targetChanged",
            {{"x", target->position.x}, {"y", target->position.y}, {"origin", rawValue(target->origin)}},
            true};
}

SessionEvent SessionEvent::calibrationSample(const CalibrationSample& sample) {
    return {"calibrationSample",
            {{"dir", letter(sample.direction)},
             {"pulse_ms", milliseconds(sample.pulse)},
             {"x0", sample.before.x},
             {"y0", sample.before.y},
             {"x1", sample.after.x},
             {"y1", sample.after.y},
             {"frame", sample.frameSequence}},
            true};
}

SessionEvent SessionEvent::calibrationCompleted(const Calibration& calibration) {
    LogValue::Object rates;
    for (GuideDirection direction : allGuideDirections) {
        ImageVector rate = calibration.rate(direction);
        // Each direction's rate becomes a two-element [dx, dy] array keyed by the direction's
        // letter.
        rates[std::string(letter(direction))] = LogValue::Array{rate.dx, rate.dy};
    }
    return {"calibrationCompleted",
            {{"id", calibration.id.uuidString()},
             {"rates", std::move(rates)},
             {"axis_angle", calibration.axisAngleDegrees},
             {"cond", calibration.conditionNumber},
             {"uncertainty", axisObject(calibration.rateUncertainty)}},
            true};
}

SessionEvent SessionEvent::calibrationFailed(const CalibrationFailure& failure) {
    return {"calibrationFailed", {{"reason", code(failure)}, {"detail", message(failure)}}, true};
}

SessionEvent SessionEvent::calibrationInvalidated(const CalibrationInvalidation& invalidation) {
    return {"calibrationInvalidated", {{"reason", code(invalidation)}, {"detail", message(invalidation)}}, true};
}

SessionEvent SessionEvent::guidingDecision(const GuidingDecision& decision) {
    // Without a measured error, ex and ey are null rather than missing.
    Fields fields{{"frame", decision.frameSequence},
                  {"ex", decision.error ? LogValue(decision.error->dx) : LogValue(nullptr)},
                  {"ey", decision.error ? LogValue(decision.error->dy) : LogValue(nullptr)},
                  {"gain_eff", axisObject(decision.effectiveGain)}};
    // Pulses writes skip null and a list of {dir, ms} objects; None writes its skip reason and no
    // pulses key; an action of neither kind writes neither action nor skip.
    if (const auto* pulses = decision.action.as<GuidingAction::Pulses>()) {
        LogValue::Array list;
        for (const auto& p : pulses->pulses)
            list.push_back(LogValue::Object{{"dir", letter(p.direction)}, {"ms", milliseconds(p.duration)}});
        fields["action"] = "pulses";
        fields["skip"] = nullptr;
        fields["pulses"] = std::move(list);
    } else if (const auto* none = decision.action.as<GuidingAction::None>()) {
        fields["action"] = "none";
        fields["skip"] = rawValue(none->reason);
    }
    return {"guidingDecision", std::move(fields), false};
}

SessionEvent SessionEvent::guidePulse(const GuidePulse& pulse, std::optional<Duration> actual,
                                      const std::optional<PulseOutcome>& outcome) {
    // actual_ms and outcome are null until known; an error key is added only for a failed outcome.
    Fields fields{{"id", pulse.id()},
                  {"dir", letter(pulse.direction())},
                  {"requested_ms", milliseconds(pulse.requested())},
                  {"origin", rawValue(pulse.origin())},
                  {"actual_ms", actual ? LogValue(milliseconds(*actual)) : LogValue(nullptr)},
                  {"outcome", outcome ? LogValue(kind(*outcome)) : LogValue(nullptr)}};
    if (outcome) {
        if (const auto* failed = outcome->as<PulseOutcome::Failed>()) fields["error"] = description(failed->error);
    }
    return {"guidePulse", std::move(fields), true};
}

SessionEvent SessionEvent::guideOutputReleased(std::string trigger, const std::optional<ReleaseReport>& report) {
    LogValue::Object perLine;
    // Without a report, per_line is an empty object.
    if (report)
        for (const auto& [direction, released] : report->results) perLine[std::string(letter(direction))] = released;
    return {"guideOutputReleased", {{"trigger", std::move(trigger)}, {"per_line", std::move(perLine)}}, true};
}

SessionEvent SessionEvent::skyConditionChanged(SkyCondition from, SkyCondition to) {
    return {"skyConditionChanged", {{"from", rawValue(from)}, {"to", rawValue(to)}}, true};
}

SessionEvent SessionEvent::driftEstimate(const DriftEstimate& estimate, bool trusted) {
    Fields fields = driftFields(estimate);
    // trusted is the only key added to the shared drift fields.
    fields["trusted"] = trusted;
    return {"driftEstimate", std::move(fields), false};
}

SessionEvent SessionEvent::coastingUnavailable(const CoastingUnavailable& reason) {
    return {"coastingUnavailable", {{"reason", code(reason)}, {"detail", message(reason)}}, false};
}

SessionEvent SessionEvent::coastingStarted(const DriftEstimate& estimate, Duration limit, MonotonicTime lossTime,
                                           ImagePoint expected) {
    // The loss time, the expected position and the limit join the shared drift fields, so a reader
    // sees the estimate the coasting is based on.
    Fields fields = driftFields(estimate);
    fields["loss_t"] = lossTime.seconds;
    fields["expected_x"] = expected.x;
    fields["expected_y"] = expected.y;
    fields["limit_s"] = seconds(limit);
    return {"coastingStarted", std::move(fields), true};
}

SessionEvent SessionEvent::cameraConnected(std::string model, bool simulated, bool st4) {
    return {"cameraConnected", {{"model", std::move(model)}, {"simulated", simulated}, {"st4", st4}}, true};
}

SessionEvent SessionEvent::cameraDisconnected(std::string reason) {
    return {"cameraDisconnected", {{"reason", std::move(reason)}}, true};
}

// best_px is null when there was no best edge width.
SessionEvent SessionEvent::focusBestReset(std::string reason, std::optional<double> bestEdgeWidth) {
    return {"focusBestReset",
            {{"reason", std::move(reason)}, {"best_px", bestEdgeWidth ? LogValue(*bestEdgeWidth) : LogValue(nullptr)}},
            false};
}

SessionEvent SessionEvent::calibrationStarted() { return {"calibrationStarted", {}, true}; }

SessionEvent SessionEvent::warning(std::string code, std::string message, std::optional<std::string> action) {
    return {"warning", {{"code", std::move(code)}, {"message", std::move(message)}, {"action", optionalText(action)}},
            false};
}

SessionEvent SessionEvent::error(std::string code, std::string message, std::optional<std::string> action) {
    return {"error", {{"code", std::move(code)}, {"message", std::move(message)}, {"action", optionalText(action)}},
            true};
}

SessionEvent SessionEvent::frameRecordingChanged(bool enabled, std::optional<std::string> reason) {
    return {"frameRecordingChanged", {{"enabled", enabled}, {"reason", optionalText(reason)}}, true};
}

SessionEvent SessionEvent::sunSafetyAcknowledged() { return {"sunSafetyAcknowledged", {}, true}; }

// pulses counts the pulses sent while coasting and pulse_ms is their total duration in
// milliseconds.
SessionEvent SessionEvent::coastingEnded(std::string reason, Duration duration, std::int64_t pulses,
                                         Duration pulseTotal, std::optional<ImagePoint> expected,
                                         std::optional<ImagePoint> observed) {
    Fields fields{{"reason", std::move(reason)},
                  {"duration_s", seconds(duration)},
                  {"pulses", pulses},
                  {"pulse_ms", milliseconds(pulseTotal)}};
    // The positions and their distance are written only when both are known; with one of them
    // alone, none of these keys is written.
    if (expected && observed) {
        fields["expected_x"] = expected->x;
        fields["expected_y"] = expected->y;
        fields["observed_x"] = observed->x;
        fields["observed_y"] = observed->y;
        fields["difference"] = expected->distance(*observed);
    }
    return {"coastingEnded", std::move(fields), true};
}

SessionEvent SessionEvent::sessionEnded(std::string reason) {
    return {"sessionEnded", {{"reason", std::move(reason)}}, true};
}

std::optional<std::string> formatLogLine(const SessionEvent& event, std::int64_t sequence, Date date,
                                         double monotonicSeconds) {
    // Any exception while building or dumping the line returns nothing instead of throwing; dump
    // replaces invalid UTF-8 in strings with U+FFFD and keeps other non-ASCII text as it is.
    try {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : event.fields) object[key] = value.jsonObject();
        // The envelope keys are assigned after the fields, so a field named v, seq, t, mono or
        // type is overwritten here.
        object["v"] = 1;
        object["seq"] = sequence;
        object["t"] = formatInternetDateTime(date);
        auto mono = roundedLogNumber(monotonicSeconds);
        // mono gets the same three-decimal rounding as every other number and becomes null when
        // not finite.
        object["mono"] = mono ? nlohmann::json(*mono) : nlohmann::json(nullptr);
        object["type"] = event.type;
        // Objects keep their keys in a std::map, so every level comes out sorted by bytes.
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tessarune
