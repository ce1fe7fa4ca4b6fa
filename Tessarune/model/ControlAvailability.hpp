#pragma once

#include <optional>
#include <string>

#include "session/ControlKind.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune {

// Whether a control can be used, from the latest snapshot (none before the first one). The views
// decide nothing about it themselves: the engine's disabled reasons do.

// Enabled by the engine; before the first snapshot only connecting is possible.
bool controlEnabled(const std::optional<SessionSnapshot>& snapshot, ControlKind control);
// The engine's reason for disabling `control`; empty when there is none, and before the first
// snapshot.
std::string controlDisabledReason(const std::optional<SessionSnapshot>& snapshot, ControlKind control);

}  // namespace tessarune
