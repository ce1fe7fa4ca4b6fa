#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/AppState.hpp"
#include "core/GuideDirection.hpp"
#include "session/ControlKind.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune {

// What the control bar shows, computed from the latest snapshot (none before the first one).
// Plain values: the widget only arranges them. Whether a control is enabled, and why not, is
// `controlEnabled` and `controlDisabledReason` (ControlAvailability.hpp).
namespace controlbar {

// The Sun-safety reminder must be answered before calibration or guiding starts: the sky is not
// night and the reminder has not been acknowledged (false without a snapshot).
bool sunSafetyDue(const std::optional<SessionSnapshot>& snapshot);
// Enabled, or held back only by the Sun-safety acknowledgement while the reminder is due: pressing
// such a control raises the reminder first.
bool sunGatedEnabled(const std::optional<SessionSnapshot>& snapshot, ControlKind kind);

// The workflow button: the control that governs it, its title and its tooltip while enabled.
struct Workflow {
    ControlKind governing = ControlKind::calibrate;
    std::string title;
    std::string enabledTooltip;
    bool operator==(const Workflow&) const = default;
};
Workflow workflow(const std::optional<SessionSnapshot>& snapshot);

// The test-pulse length in whole milliseconds (halves away from zero); 0 without a snapshot.
std::int64_t testPulseMilliseconds(const std::optional<SessionSnapshot>& snapshot);
// "Send one 2 ms pulse on ST-4 line N."
std::string testPulseTooltip(std::int64_t milliseconds, GuideDirection direction);

// Which of the paired "More" items the state shows.
struct MoreItems {
    bool stopPreview = false;    // else "Start Preview"
    bool stopDetecting = false;  // else "Detect the Moon"
    bool operator==(const MoreItems&) const = default;
};
MoreItems moreItems(const AppState& state);

inline constexpr const char* connectTooltip = "Connect a camera. The preview and Moon detection start by themselves.";
inline constexpr const char* moreTooltip = "Preview, detection, target and calibration as separate steps.";
inline constexpr const char* sunSafetyTitle = "Sun safety";
inline constexpr const char* sunSafetyMessage =
    "Pointing optics at or near the Sun can destroy cameras and cause permanent eye damage. Tessarune only "
    "sends small ST-4 corrections and never slews the mount, and it cannot know where the Sun is. In a bright "
    "sky it asks you once per session to confirm this before calibration or guiding starts, and shows a banner "
    "while the sky is bright.";

}  // namespace controlbar

}  // namespace tessarune
