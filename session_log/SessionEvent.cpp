#include "session_log/SessionEvent.hpp"

#include "session_log/DateFormats.hpp"

namespace tessarune {

namespace {

LogValue optionalText(const std::optional<std::string>& text) { return text ? LogValue(*text) : LogValue(nullptr); }

// A duration as seconds: whole seconds + attoseconds / 10^18.
double seconds(Duration d) { return d.secondsValue(); }
double milliseconds(Duration d) { return d.secondsValue() * 1000.0; }

}  // namespace

SessionEvent SessionEvent::cameraConnected(std::string model, bool simulated, bool st4) {
    return {"cameraConnected", {{"model", std::move(model)}, {"simulated", simulated}, {"st4", st4}}, true};
}

SessionEvent SessionEvent::cameraDisconnected(std::string reason) {
    return {"cameraDisconnected", {{"reason", std::move(reason)}}, true};
}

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

SessionEvent SessionEvent::coastingEnded(std::string reason, Duration duration, std::int64_t pulses,
                                         Duration pulseTotal, std::optional<ImagePoint> expected,
                                         std::optional<ImagePoint> observed) {
    Fields fields{{"reason", std::move(reason)},
                  {"duration_s", seconds(duration)},
                  {"pulses", pulses},
                  {"pulse_ms", milliseconds(pulseTotal)}};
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
    try {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : event.fields) object[key] = value.jsonObject();
        object["v"] = 1;
        object["seq"] = sequence;
        object["t"] = formatInternetDateTime(date);
        auto mono = roundedLogNumber(monotonicSeconds);
        object["mono"] = mono ? nlohmann::json(*mono) : nlohmann::json(nullptr);
        object["type"] = event.type;
        // Objects keep their keys in a std::map, so every level comes out sorted by bytes.
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tessarune
