#include "session/LogCoalescer.hpp"

namespace tessarune {

std::optional<SessionEvent> LogCoalescer::submit(SessionEvent event, MonotonicTime now) {
    if (lastEmitted && now - *lastEmitted < interval) {
        held = std::move(event);
        return std::nullopt;
    }
    // A held event older than this one is superseded by it.
    lastEmitted = now;
    held.reset();
    return event;
}

std::optional<SessionEvent> LogCoalescer::takeDue(MonotonicTime now) {
    if (!held) return std::nullopt;
    if (lastEmitted && now - *lastEmitted < interval) return std::nullopt;
    std::optional<SessionEvent> due = std::move(held);
    held.reset();
    lastEmitted = now;
    return due;
}

}  // namespace tessarune
