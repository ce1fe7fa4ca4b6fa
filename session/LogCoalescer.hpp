#pragma once

#include <optional>

#include "core/Duration.hpp"
#include "core/Time.hpp"
#include "session_log/SessionEvent.hpp"

namespace tessarune {

// Limits one kind of log event to one per interval: within the interval the newest event waits,
// and the tick logs it once the interval has passed. A burst thus yields its first and its last.
struct LogCoalescer {
    Duration interval = Duration::seconds(2);
    std::optional<MonotonicTime> lastEmitted;
    std::optional<SessionEvent> held;

    // Offers an event at time `now`; returns it when it is to be logged now. Otherwise it replaces
    // the held event.
    std::optional<SessionEvent> submit(SessionEvent event, MonotonicTime now);
    // The held event, when its interval has passed by `now`; it is then no longer held.
    std::optional<SessionEvent> takeDue(MonotonicTime now);

    bool operator==(const LogCoalescer&) const = default;
};

}  // namespace tessarune
