/*
 * Turns the camera panel's user acts into camera settings to send, keeping the panel's view state
 * in the struct's fields. Each act updates the shown values, the chosen range or the drag flags,
 * then goes through `sendExposure` or `sendGain`. These copy the snapshot's camera settings,
 * change one value and pass them to `apply`, which stamps `lastSent` and drops settings equal to
 * the snapshot's. Immediate sends set `syncLater` so the view is later rewritten by
 * `syncFromSnapshot`. Slider moves are throttled against `lastSent`, and the status-line helpers
 * read the snapshot only.
 */
#include "Tessarune/model/CameraControlState.hpp"

#include <algorithm>

#include "core/AutoExposureController.hpp"
#include "core/Format.hpp"

namespace tessarune {

const ClosedRange<Duration> CameraControlState::fallbackLimits{Duration::microseconds(32), Duration::seconds(10)};

bool CameraControlState::canEdit(const SessionSnapshot* snapshot) {
    // After an error or a disconnect the descriptor may still describe the last camera: it is not
    // one that settings could reach.
    return snapshot != nullptr && snapshot->camera.has_value() && snapshot->state.isConnected() &&
           snapshot->cameraSupportsSettings;
}

AutoExposureSettings CameraControlState::shownAutoSettings(const SessionSnapshot* snapshot) {
    return snapshot ? snapshot->autoExposure.settings : AutoExposureSettings{};
}

std::vector<ExposureRange> CameraControlState::ranges(const SessionSnapshot* snapshot) {
    // Ranges are rebuilt on every call from the camera's reported limits, or from the fallback
    // limits before any are reported. A range id chosen under one set of limits may therefore
    // match nothing under the other.
    if (snapshot && snapshot->cameraLimits) return ExposureRange::available(snapshot->cameraLimits->exposure);
    return ExposureRange::available(fallbackLimits);
}

std::optional<ExposureRange> CameraControlState::currentRange(const SessionSnapshot* snapshot) const {
    // A `rangeID` that matches none of the ranges gives none, just like no `rangeID` at all.
    if (!rangeID) return std::nullopt;
    for (const ExposureRange& r : ranges(snapshot)) {
        if (r.id() == *rangeID) return r;
    }
    return std::nullopt;
}

std::optional<CameraSettings> CameraControlState::displayedSettings(const SessionSnapshot* snapshot) {
    if (!snapshot) return std::nullopt;
    // A camera that takes settings, or a snapshot without a frame, shows the snapshot's camera
    // settings, which may themselves be none.
    if (snapshot->cameraSupportsSettings || !snapshot->frameInfo) return snapshot->cameraSettings;
    const FrameInfo& frame = *snapshot->frameInfo;
    // Only exposure and gain come from the frame; the other fields are fixed values.
    return CameraSettings{frame.exposure, frame.gain, BitDepth::eight, 1, std::nullopt};
}

ClosedRange<double> CameraControlState::gainRange(const SessionSnapshot* snapshot) {
    const bool limits = snapshot && snapshot->cameraLimits;
    const double lower = limits ? static_cast<double>(snapshot->cameraLimits->gain.lowerBound) : 0.0;
    const double upper = limits ? static_cast<double>(snapshot->cameraLimits->gain.upperBound) : 600.0;
    // The upper bound is at least the lower plus one, so the slider never has zero width. Limits
    // 0…0 give 0…1, and 10…5 give 10…11.
    return {lower, std::max(upper, lower + 1.0)};
}

std::string CameraControlState::unitSymbol(const SessionSnapshot* snapshot) const {
    std::optional<ExposureRange> range = currentRange(snapshot);
    return std::string(rawValue(range ? range->unit : ExposureRange::Unit::milliseconds));
}

std::optional<Duration> CameraControlState::exposureOfUnits(std::int64_t units, const ExposureRange& range) {
    std::int64_t microseconds = 0;
    // A typed value near the 64-bit limit overflows in any unit larger than a microsecond and
    // yields none, which the callers turn into a refusal.
    if (__builtin_mul_overflow(units, microsecondsPerUnit(range.unit), &microseconds)) return std::nullopt;
    return Duration::microseconds(microseconds);
}

// --- the user's acts ---

namespace {

// A typed value that cannot be converted: nothing is sent and the field shows the state again.
CameraControlState::Outcome refused() {
    // Only `rejected` is set: nothing is sent and no later sync is asked for.
    CameraControlState::Outcome outcome;
    outcome.rejected = true;
    return outcome;
}

}  // namespace

CameraControlState::Outcome CameraControlState::commitExposureField(std::int64_t typed,
                                                                    const SessionSnapshot* snapshot,
                                                                    Clock::time_point now) {
    std::optional<ExposureRange> range = currentRange(snapshot);
    if (!range) {
        // Without a current range the typed number stays in the field, but nothing is converted or
        // sent.
        exposureValue = typed;
        return {};
    }
    std::optional<Duration> exposure = exposureOfUnits(typed, *range);
    // The refusal happens before `exposureValue` changes, so the field keeps its previous number.
    if (!exposure) return refused();
    exposureValue = typed;
    // The exposure is sent unclamped. If a different range holds it, only `rangeID` changes, and
    // `exposureValue` still counts in the old range's unit until the later sync.
    if (!range->bounds.contains(*exposure)) {
        // Only the picker moves here; the chosen range is not answered with its bound.
        if (std::optional<ExposureRange> holding = ExposureRange::range(*exposure, ranges(snapshot), std::nullopt)) {
            rangeID = holding->id();
        }
    }
    // Sent immediately, so `syncLater` is set.
    return sendExposure(exposure, true, snapshot, now);
}

CameraControlState::Outcome CameraControlState::stepExposure(int direction, const SessionSnapshot* snapshot,
                                                             Clock::time_point now) {
    std::optional<ExposureRange> range = currentRange(snapshot);
    if (!range) return {};
    std::int64_t next = 0;
    // The next value is step × direction + `exposureValue`, and overflow in either operation is
    // refused. A step of 10 going down from 50 gives 40.
    if (__builtin_mul_overflow(range->step, static_cast<std::int64_t>(direction), &next) ||
        __builtin_add_overflow(exposureValue, next, &next)) {
        return refused();
    }
    // Going through `commitExposureField` lets the range switch and sends the value at once.
    return commitExposureField(next, snapshot, now);
}

CameraControlState::Outcome CameraControlState::rangePicked(const std::string& id, const SessionSnapshot* snapshot,
                                                            Clock::time_point now) {
    // The id is stored even when unknown; `currentRange` then gives none and the view is only
    // resynced.
    rangeID = id;
    std::optional<ExposureRange> range = currentRange(snapshot);
    std::optional<CameraSettings> shown = displayedSettings(snapshot);
    if (range && shown && !range->bounds.contains(shown->exposure)) {
        const Duration bound =
            shown->exposure < range->bounds.lowerBound ? range->bounds.lowerBound : range->bounds.upperBound;
        return sendExposure(bound, true, snapshot, now);
    }
    // The view is recomputed right away, with the picked range passed as the current one to
    // `syncFromSnapshot`'s range choice.
    syncFromSnapshot(snapshot);
    return {};
}

CameraControlState::Outcome CameraControlState::exposureSliderPressed() {
    draggingExposure = true;
    return {};
}

CameraControlState::Outcome CameraControlState::exposureSliderMoved(double fraction, const SessionSnapshot* snapshot,
                                                                    Clock::time_point now) {
    // The fraction is stored even while not dragging or without a range, so the release uses the
    // last position reported.
    exposureSlider = fraction;
    std::optional<ExposureRange> range = currentRange(snapshot);
    if (!draggingExposure || !range) return {};
    const Duration exposure = range->durationAtFraction(fraction);
    // The field follows the drag in the current range's units, because `syncFromSnapshot` does
    // nothing while dragging.
    exposureValue = range->units(exposure);
    return sendExposure(exposure, false, snapshot, now);
}

CameraControlState::Outcome CameraControlState::exposureSliderReleased(const SessionSnapshot* snapshot,
                                                                       Clock::time_point now) {
    // The drag flag is cleared first so that the later sync can run. The final position is sent
    // immediately, bypassing the throttle.
    draggingExposure = false;
    std::optional<ExposureRange> range = currentRange(snapshot);
    if (!range) return {};
    return sendExposure(range->durationAtFraction(exposureSlider), true, snapshot, now);
}

CameraControlState::Outcome CameraControlState::commitGainField(std::int64_t typed, const SessionSnapshot* snapshot,
                                                                Clock::time_point now) {
    // The typed gain is neither checked nor clamped against `gainRange` here.
    gainValue = typed;
    return sendGain(typed, true, snapshot, now);
}

CameraControlState::Outcome CameraControlState::stepGain(int direction, const SessionSnapshot* snapshot,
                                                         Clock::time_point now) {
    std::int64_t next = 0;
    // The step is `gainValue` ± 1 (120 going up sends 121), and overflow is refused. `gainValue`
    // itself is not changed.
    if (__builtin_add_overflow(gainValue, static_cast<std::int64_t>(direction), &next)) {
        return refused();
    }
    // The shown gain follows once the snapshot reports the new one.
    return sendGain(next, true, snapshot, now);
}

CameraControlState::Outcome CameraControlState::gainSliderPressed() {
    draggingGain = true;
    return {};
}

CameraControlState::Outcome CameraControlState::gainSliderMoved(double value, const SessionSnapshot* snapshot,
                                                                Clock::time_point now) {
    // Rounded halves away from zero (120.5 gives 121) and stored even when not dragging.
    gainValue = roundHalfAwayFromZeroToInt64(value);
    if (!draggingGain) return {};
    return sendGain(gainValue, false, snapshot, now);
}

CameraControlState::Outcome CameraControlState::gainSliderReleased(const SessionSnapshot* snapshot,
                                                                   Clock::time_point now) {
    draggingGain = false;
    return sendGain(gainValue, true, snapshot, now);
}

// --- building blocks ---

namespace {

bool throttled(const std::optional<std::chrono::steady_clock::time_point>& lastSent,
               std::chrono::steady_clock::time_point now) {
    // Throttled only when an earlier send exists and less than `sendInterval` has passed. If a
    // send happened at t, a move at t+100 ms is dropped and one at t+300 ms goes out.
    return lastSent && now - *lastSent < CameraControlState::sendInterval;
}

}  // namespace

CameraControlState::Outcome CameraControlState::sendExposure(std::optional<Duration> exposure, bool immediately,
                                                             const SessionSnapshot* snapshot, Clock::time_point now) {
    // Without an exposure, a snapshot or the camera's settings, nothing happens, and `lastSent` is
    // not stamped either.
    if (!exposure || !snapshot || !snapshot->cameraSettings) return {};
    // The other fields are taken as the camera reports them, not from the view state.
    CameraSettings settings = *snapshot->cameraSettings;
    settings.exposure = *exposure;
    if (immediately) {
        Outcome outcome = apply(settings, snapshot, now);
        // `syncLater` is set even when `apply` found nothing to send.
        outcome.syncLater = true;
        return outcome;
    }
    // A throttled move is dropped, not queued; the release sends the final value.
    if (throttled(lastSent, now)) return {};
    return apply(settings, snapshot, now);
}

CameraControlState::Outcome CameraControlState::sendGain(std::int64_t gain, bool immediately,
                                                         const SessionSnapshot* snapshot, Clock::time_point now) {
    if (!snapshot || !snapshot->cameraSettings) return {};
    CameraSettings settings = *snapshot->cameraSettings;
    settings.gain = gain;
    if (immediately) {
        Outcome outcome = apply(settings, snapshot, now);
        outcome.syncLater = true;
        return outcome;
    }
    if (throttled(lastSent, now)) return {};
    return apply(settings, snapshot, now);
}

CameraControlState::Outcome CameraControlState::apply(const CameraSettings& settings,
                                                      const SessionSnapshot* snapshot, Clock::time_point now) {
    // Stamped before the equality check, so an unchanged send still restarts the throttle
    // interval.
    lastSent = now;
    if (snapshot && snapshot->cameraSettings == settings) return {};
    Outcome outcome;
    outcome.send = settings;
    return outcome;
}

void CameraControlState::syncFromSnapshot(const SessionSnapshot* snapshot) {
    // While a slider is dragged, the snapshot's older value would otherwise overwrite the position
    // under the user's hand.
    if (draggingExposure || draggingGain) return;
    std::optional<CameraSettings> shown = displayedSettings(snapshot);
    if (!shown) return;
    const std::optional<ExposureRange> current = currentRange(snapshot);
    // Looks for a range holding the shown exposure, with the current range passed as the preferred
    // one.
    const std::optional<ExposureRange> holding = ExposureRange::range(shown->exposure, ranges(snapshot), current);
    if (holding) {
        if (rangeID != holding->id()) rangeID = holding->id();
        exposureValue = holding->units(shown->exposure);
        exposureSlider = holding->sliderFraction(shown->exposure);
    } else if (current) {
        exposureValue = current->units(shown->exposure);
        exposureSlider = current->sliderFraction(shown->exposure);
    } else {
        // With no range at all, the field shows whole milliseconds and the slider rests at 0.
        exposureValue = shown->exposure.milliseconds();
        exposureSlider = 0.0;
    }
    gainValue = shown->gain;
}

AutoExposureSettings CameraControlState::withExposureAuto(const SessionSnapshot* snapshot, bool on) {
    AutoExposureSettings settings = shownAutoSettings(snapshot);
    settings.exposureAuto = on;
    return settings;
}

AutoExposureSettings CameraControlState::withGainAuto(const SessionSnapshot* snapshot, bool on) {
    AutoExposureSettings settings = shownAutoSettings(snapshot);
    settings.gainAuto = on;
    return settings;
}

// --- status lines ---

std::optional<CameraStatusLine> CameraStatusLine::automatic(const SessionSnapshot* snapshot) {
    // No snapshot gives no line. A camera without settings always gives the recorded-frames
    // notice, whatever the automatic flags are.
    if (!snapshot) return std::nullopt;
    if (!snapshot->cameraSupportsSettings) {
        return CameraStatusLine{"Recorded frames: exposure and gain cannot be changed.", Tone::secondary};
    }
    const AutoExposureStatus& status = snapshot->autoExposure;
    if (!status.settings.exposureAuto && !status.settings.gainAuto) return std::nullopt;
    // A limit the control ran into takes precedence over any measurement and is shown in orange.
    if (status.limit) return CameraStatusLine{message(*status.limit, status.settings), Tone::orange};
    if (!status.lastMeasurement) return CameraStatusLine{"Auto: waiting for frames\u2026", Tone::secondary};
    const BrightnessMeasurement& m = *status.lastMeasurement;
    std::string text = "Auto: ";
    text += m.source == BrightnessMeasurement::Source::moon ? "Moon" : "Frame";
    // Both values are shown with no decimals: a level of 0.42 against a target of 0.8 reads "Auto:
    // Moon 42 % (target 80 %)".
    text += " " + formatFixed(m.level * 100.0, 0) + " % (target " +
            formatFixed(status.settings.targetBrightness * 100.0, 0) + " %)";
    return CameraStatusLine{std::move(text), Tone::secondary};
}

std::optional<std::string> CameraStatusLine::staleExposure(const SessionSnapshot* snapshot) {
    if (!snapshot) return std::nullopt;
    std::optional<CameraSettings> shown = CameraControlState::displayedSettings(snapshot);
    const Duration threshold = snapshot->configuration.stalenessThreshold;
    // The warning applies from the threshold itself upward, not only strictly above it.
    if (!shown || shown->exposure < threshold) return std::nullopt;
    // Integer division truncates, so a threshold of 2500 ms reads "2 s".
    return "Frames this long are stale for guiding (limit " + std::to_string(threshold.milliseconds() / 1000) +
           " s).";
}

}  // namespace tessarune
