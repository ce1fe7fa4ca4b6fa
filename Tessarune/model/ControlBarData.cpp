/*
 * Derives the control bar's content from the latest snapshot. It picks the control that governs
 * the main workflow button and that button's text, and decides whether sun-gated controls can be
 * pressed. It also gives the manual test pulse's length and tooltip and which "more" items apply
 * in a state.
 */
#include "Tessarune/model/ControlBarData.hpp"

#include "Tessarune/model/ControlAvailability.hpp"

namespace tessarune::controlbar {

bool sunSafetyDue(const std::optional<SessionSnapshot>& snapshot) {
    return snapshot && snapshot->needsSunSafetyAcknowledgement();
}

bool sunGatedEnabled(const std::optional<SessionSnapshot>& snapshot, ControlKind kind) {
    if (controlEnabled(snapshot, kind)) return true;
    // The engine names the acknowledgement only when it is the last hindrance.
    return sunSafetyDue(snapshot) && controlDisabledReason(snapshot, kind).find("Sun-safety") != std::string::npos;
}

Workflow workflow(const std::optional<SessionSnapshot>& snapshot) {
    Workflow w;
    if (snapshot && snapshot->calibration.isValid) {
        // With valid calibration the button governs starting to guide when a target exists, and
        // otherwise governs setting the target first, under the same title.
        w.governing = snapshot->target ? ControlKind::startGuiding : ControlKind::setTargetCurrent;
        w.title = "Start Guiding";
        w.enabledTooltip = "Start guiding.";
    } else {
        w.governing = ControlKind::calibrate;
        w.title = "Calibrate & Guide";
        w.enabledTooltip =
            "Calibrate (the mount moves a little in each direction), then start guiding at the Moon's current "
            "position.";
    }
    // While calibrating only the title changes; the governing control and tooltip stay as chosen
    // above.
    if (snapshot && snapshot->state.is<AppState::Calibrating>()) w.title = "Calibrating\u2026";
    return w;
}

std::int64_t testPulseMilliseconds(const std::optional<SessionSnapshot>& snapshot) {
    // Before the first snapshot the pulse length is 0 ms.
    if (!snapshot) return 0;
    return snapshot->configuration.manualTestPulse.milliseconds();
}

std::string testPulseTooltip(std::int64_t milliseconds, GuideDirection direction) {
    return "Send one " + std::to_string(milliseconds) + " ms pulse on ST-4 line " + std::string(letter(direction)) + ".";
}

MoreItems moreItems(const AppState& state) {
    MoreItems items;
    const bool stopped = state.is<AppState::Stopped>();
    // Stop preview applies in six states, stop detecting in five (all but Previewing). Every other
    // state gives false for both.
    items.stopPreview = stopped || state.is<AppState::Previewing>() || state.is<AppState::Detecting>() ||
                        state.is<AppState::Calibrating>() || state.is<AppState::Ready>() ||
                        state.is<AppState::Guiding>();
    items.stopDetecting = stopped || state.is<AppState::Detecting>() || state.is<AppState::Calibrating>() ||
                          state.is<AppState::Ready>() || state.is<AppState::Guiding>();
    return items;
}

}  // namespace tessarune::controlbar
