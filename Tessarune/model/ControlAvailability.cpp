/*
 * Answers whether a control is usable and why not from the engine's snapshot alone, treating the
 * time before any snapshot as connect-only with no reasons.
 */
#include "Tessarune/model/ControlAvailability.hpp"

namespace tessarune {

bool controlEnabled(const std::optional<SessionSnapshot>& snapshot, ControlKind control) {
    if (!snapshot) return control == ControlKind::connect;
    return snapshot->isEnabled(control);
}

std::string controlDisabledReason(const std::optional<SessionSnapshot>& snapshot, ControlKind control) {
    if (!snapshot) return {};
    auto it = snapshot->disabledReasons.find(control);
    return it == snapshot->disabledReasons.end() ? std::string() : it->second;
}

}  // namespace tessarune
