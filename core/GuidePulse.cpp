/*
 * Builds checked guide pulses and names pulse outcomes. make is the only path to a GuidePulse, and
 * it rejects lengths outside (0, limit].
 */
#include "core/GuidePulse.hpp"

namespace tessarune {

std::optional<PulseOrigin> pulseOriginFromRaw(std::string_view raw) {
    for (auto o : allPulseOrigins)
        if (rawValue(o) == raw) return o;
    return std::nullopt;
}

Expected<GuidePulse, GuideOutputError> GuidePulse::make(std::uint64_t id, GuideDirection direction,
                                                        Duration requested, PulseOrigin origin, Duration limit) {
    // Zero, negative or over-limit requests fail. Both a 0 ms request and 1200 ms against a 1000
    // ms limit return pulseExceedsLimit carrying both values.
    if (!(requested > Duration::zero() && requested <= limit))
        return unexpected(GuideOutputError::pulseExceedsLimit(requested, limit));
    return GuidePulse(id, direction, requested, origin);
}

// Out of line, with GCC 12's false maybe-uninitialized warning on moving nested variants kept
// here instead of in every caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PulseOutcome::PulseOutcome(Failed c) : value(std::in_place_type<Failed>, std::move(c)) {}

PulseOutcome PulseOutcome::failed(GuideOutputError error) { return PulseOutcome(Failed{std::move(error)}); }
#pragma GCC diagnostic pop

std::string_view kind(const PulseOutcome& outcome) {
    static constexpr std::string_view names[] = {"completed", "failed", "aborted"};
    // The table order must match the Value alternatives, since index() selects the name.
    return names[outcome.value.index()];
}

}  // namespace tessarune
