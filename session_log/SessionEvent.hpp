#pragma once

#include <optional>
#include <string>

#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/Time.hpp"
#include "session_log/LogValue.hpp"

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

    static SessionEvent cameraConnected(std::string model, bool simulated, bool st4);
    static SessionEvent cameraDisconnected(std::string reason);
    static SessionEvent focusBestReset(std::string reason, std::optional<double> bestEdgeWidth);
    static SessionEvent calibrationStarted();
    static SessionEvent warning(std::string code, std::string message, std::optional<std::string> action);
    static SessionEvent error(std::string code, std::string message, std::optional<std::string> action);
    static SessionEvent frameRecordingChanged(bool enabled, std::optional<std::string> reason);
    static SessionEvent sunSafetyAcknowledged();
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
