/*
 * Turns the latest session snapshot into plain display values for the preview, overlay, Sun-safety
 * banner, status panel, tracking-error plot, focus panel, calibration panel and message list. Each
 * function reads only its arguments and returns a fresh value, so widgets can call them in any
 * order on every new snapshot. `PreviewFit::make` is built from the frame and view sizes. Both
 * `previewTapPoint` and `overlayShapes` then use that fit, one mapping view clicks into frame
 * pixels and the other mapping frame pixels into view points. The two directions agree because
 * `toImage` inverts `viewX`/`viewY`.
 */
#include "Tessarune/model/PanelData.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/Format.hpp"

namespace tessarune {

namespace {

// One-decimal pixel texts shared by the status, focus and calibration panels, such as "12.3 px" or
// "512.0, 384.5 px".
std::string pixels1(double value) { return formatFixed(value, 1) + " px"; }
std::string pointPixels(ImagePoint p) { return formatFixed(p.x, 1) + ", " + formatFixed(p.y, 1) + " px"; }

}  // namespace

// --- Preview ---------------------------------------------------------------------------------

PreviewFit PreviewFit::make(std::int64_t frameWidth, std::int64_t frameHeight, double viewWidth, double viewHeight) {
    // The clamp only guards the division. Width and height below still use the raw size, so a
    // zero-sized frame gets an on-screen size of 0 rather than a scaled 1-pixel box.
    const auto w = std::max<std::int64_t>(frameWidth, 1);
    const auto h = std::max<std::int64_t>(frameHeight, 1);
    PreviewFit fit;
    // The smaller ratio fits the whole frame. For example, 1920×1080 in an 800×600 view gives
    // min(0.4167, 0.5556) = 0.4167, so the frame is drawn at 800×450.
    fit.scale = std::min(viewWidth / static_cast<double>(w), viewHeight / static_cast<double>(h));
    fit.width = static_cast<double>(frameWidth) * fit.scale;
    fit.height = static_cast<double>(frameHeight) * fit.scale;
    // Splits the spare space evenly. In the example above, originX = 0 and originY = (600 − 450) /
    // 2 = 75, leaving 75-point bars above and below.
    fit.originX = (viewWidth - fit.width) * 0.5;
    fit.originY = (viewHeight - fit.height) * 0.5;
    return fit;
}

std::optional<ImagePoint> previewTapPoint(const PreviewFit& fit, std::int64_t frameWidth, std::int64_t frameHeight,
                                          double u, double v) {
    // Only a non-positive width is rejected here. Other frames rely on the rectangle test below to
    // refuse clicks in the letterbox bars.
    if (frameWidth <= 0) return std::nullopt;
    // Inverts `viewX`/`viewY`, so a click at origin + scale/2 lands on pixel centre 0.
    const ImagePoint p = fit.toImage(u, v);
    if (!ImageRect{0, 0, frameWidth, frameHeight}.contains(p)) return std::nullopt;
    return p;
}

PreviewContent previewContent(const std::optional<SessionSnapshot>& snapshot, bool hasImage) {
    // Frames are shown only when the widget holds an image and the snapshot describes a frame. A
    // running preview without both reads as "waiting", and anything else is "idle".
    if (hasImage && snapshot && snapshot->frameInfo) return PreviewContent::image;
    if (snapshot && snapshot->state.isPreviewRunning()) return PreviewContent::waiting;
    return PreviewContent::idle;
}

std::string_view previewIdleText(const std::optional<SessionSnapshot>& snapshot) {
    if (!snapshot || snapshot->state.is<AppState::Disconnected>()) return "Connect a camera to begin.";
    return "Start the preview to see frames.";
}

OverlayShapes overlayShapes(const SessionSnapshot& snapshot, const PreviewFit& fit) {
    OverlayShapes shapes;
    if (snapshot.detection) {
        const LunarDetection& detection = *snapshot.detection;
        // A rejected detection may still carry a partial disk. That disk replaces `disk()` so the
        // overlay keeps showing it, coloured by the acceptance test.
        std::optional<LunarDisk> disk = detection.disk();
        if (const auto* rejected = detection.result.as<DetectionResult::Rejected>()) disk = rejected->partial;
        if (disk) {
            // The centre goes through the half-pixel mapping, while the radius is only scaled. For
            // example, a 100 px radius at scale 0.5 is drawn as 50 points.
            shapes.disk = OverlayShapes::Disk{fit.viewX(disk->center.x), fit.viewY(disk->center.y),
                                              disk->radius * fit.scale,
                                              detection.isAccepted(snapshot.configuration.confidenceThreshold)};
        }
    }
    if (snapshot.target) {
        const ImagePoint position = snapshot.target->position;
        shapes.target = OverlayShapes::Target{fit.viewX(position.x), fit.viewY(position.y)};
        if (snapshot.trackingError) {
            // The line runs from the target to the target plus the tracking error. It is drawn
            // only when there is a target, because it starts from the target's view point.
            const ImagePoint end = position + *snapshot.trackingError;
            shapes.errorLine =
                OverlayShapes::ErrorLine{shapes.target->x, shapes.target->y, fit.viewX(end.x), fit.viewY(end.y)};
        }
    }
    return shapes;
}

// --- Main window -----------------------------------------------------------------------------

bool showsSunSafetyBanner(const std::optional<SessionSnapshot>& snapshot) {
    // All three conditions are needed. Without a snapshot or a connected camera, no banner is
    // shown even when the last sky was bright.
    return snapshot && isBright(snapshot->skyCondition) && snapshot->state.isConnected();
}

// --- Status panel ----------------------------------------------------------------------------

std::string minutesSeconds(const std::optional<Duration>& duration) {
    if (!duration) return "—";
    const double seconds = duration->secondsValue();
    // Zero and negative durations show "0:00". For example, 125 seconds gives 125 / 60 = 2 and 125
    // % 60 = 5, so the text is "2:05".
    const std::int64_t n = seconds > 0 ? clampToInt64(seconds) : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(n / 60), static_cast<long long>(n % 60));
    return text;
}

std::optional<std::string> cloudHoldText(const CoastingStatus::Phase& phase) {
    using P = CoastingStatus::Phase;
    // `Building` is the only phase that carries a remaining time, so it is tested before the fixed
    // texts.
    if (const auto* building = std::get_if<P::Building>(&phase.value)) {
        return "Ready in " + minutesSeconds(building->remaining);
    }
    if (phase.is<P::Off>()) return "Off";
    if (phase.is<P::Unsteady>()) return "Drift not steady yet";
    if (phase.is<P::TooFast>()) return "Drift too fast to hold";
    if (phase.is<P::Ready>()) return "Ready";
    return std::nullopt;  // inactive, coasting
}

std::string pulseText(const PulseRecord& pulse) {
    return std::string(letter(pulse.direction)) + " " + std::to_string(pulse.duration.milliseconds()) + " ms (" +
           std::string(rawValue(pulse.origin)) + ", " + pulse.outcome + ")";
}

std::string signedPixels(double value) {
    std::string number = formatFixed(value, 1);
    // A negative number already carries its sign, so only a missing sign is added. For example,
    // 1.25 reads "+1.2 px" or "+1.3 px" depending on `formatFixed`'s rounding.
    if (number.empty() || (number.front() != '-' && number.front() != '+')) number.insert(number.begin(), '+');
    return number + " px";
}

StatusTexts statusTexts(const std::optional<SessionSnapshot>& snapshot) {
    using Tone = StatusTexts::Tone;
    StatusTexts texts;

    // The camera dot follows the connection state, while its text needs a camera record. A
    // snapshot without one reads "Not connected" even if the state says connected.
    texts.camera.on = snapshot && snapshot->state.isConnected();
    texts.camera.value = snapshot && snapshot->camera ? snapshot->camera->model : "Not connected";
    texts.guideOutput.on = snapshot && snapshot->guideOutputConnected;
    texts.guideOutput.value = texts.guideOutput.on ? "Connected" : "Not connected";

    // With no snapshot, the inactive status stands in so that the branch below still runs and the
    // title falls back to "Disconnected".
    const CoastingStatus coasting = snapshot ? snapshot->coasting : CoastingStatus::inactive();
    // While coasting, the state title and the cloud-hold row give way to the elapsed and remaining
    // times.
    if (coasting.isCoasting()) {
        texts.coasting = true;
        texts.title = "Coasting";
        texts.coastingExplanation = "The Moon is hidden. Holding its position from the measured drift.";
        texts.stateRows.push_back({"Hidden for", minutesSeconds(coasting.elapsed)});
        texts.stateRows.push_back({"Stops in", minutesSeconds(coasting.remaining)});
    } else {
        texts.title = snapshot ? std::string(title(snapshot->state)) : "Disconnected";
        if (auto hold = cloudHoldText(coasting.phase)) texts.stateRows.push_back({"Cloud hold", *hold});
    }
    if (snapshot) {
        if (snapshot->framesStalled) texts.framesNote = StatusTexts::Note{std::string(framesStalledNote), Tone::orange};
        if (const auto* stopped = snapshot->state.as<AppState::Stopped>()) {
            texts.stopMessage = StatusTexts::Note{userMessage(stopped->reason), Tone::orange};
        } else if (const auto* error = snapshot->state.as<AppState::Error>()) {
            texts.stopMessage = StatusTexts::Note{message(error->error), Tone::red};
        }
        // The acknowledge button appears exactly when a stopped or error note is shown.
        texts.showAcknowledge = texts.stopMessage.has_value();
    }

    // The last detection is news only while the camera delivers frames. Once the camera is lost
    // (error), gone or merely connected without a stream, it reads as no detection at all.
    const bool framesFlow = snapshot && snapshot->state.isPreviewRunning();
    if (framesFlow && snapshot->detection) {
        const LunarDetection& detection = *snapshot->detection;
        // While frames stall the last detection is history: never a green dot.
        texts.detectionStale = snapshot->framesStalled;
        // The dot is green only for a fresh detection that passes the configured threshold. The
        // value shows two decimals, such as "0.87".
        texts.confidence = StatusTexts::Indicator{
            !texts.detectionStale && detection.isAccepted(snapshot->configuration.confidenceThreshold),
            formatFixed(detection.confidence, 2)};
        if (texts.detectionStale) texts.detectionNotes.push_back({std::string(staleDetectionNote), Tone::secondary});
        // Only a detected disk adds centre and radius rows. A rejection adds its failure note
        // instead.
        if (const auto* detected = detection.result.as<DetectionResult::Detected>()) {
            texts.detectionRows.push_back({"Center", pointPixels(detected->disk.center)});
            texts.detectionRows.push_back({"Radius", pixels1(detected->disk.radius)});
        }
        if (const auto* rejected = detection.result.as<DetectionResult::Rejected>()) {
            texts.detectionNotes.push_back({std::string(message(rejected->failure)), Tone::orange});
        }
        if (detection.saturationWarning) {
            texts.detectionNotes.push_back({"Saturated: reduce exposure or gain.", Tone::orange});
        }
        if (detection.sky) {
            texts.detectionRows.push_back({"Sky", std::string(title(snapshot->skyCondition))});
            texts.detectionRows.push_back({"Contrast", formatFixed(detection.sky->contrastRatio, 1) + " : 1"});
            // The unevenness is a fraction shown as a whole percent, so 0.25 reads "25 %".
            texts.detectionRows.push_back({"Sky unevenness", formatFixed(detection.sky->unevenness * 100.0, 0) + " %"});
        }
    } else {
        // Without flowing frames, no detection values are shown, only this placeholder.
        texts.detectionPlaceholder =
            snapshot && snapshot->state.isDetectionRunning() ? "Waiting for frames…" : "Detection off";
    }

    if (snapshot && snapshot->target) texts.target = StatusTexts::Row{"Target", pointPixels(snapshot->target->position)};
    // The target row stays whenever a target exists, but error rows need live frames. Without
    // them, the error is history.
    if (framesFlow && snapshot->trackingError) {
        texts.errorRows.push_back({"Error X", signedPixels(snapshot->trackingError->dx)});
        texts.errorRows.push_back({"Error Y", signedPixels(snapshot->trackingError->dy)});
    }
    if (snapshot && snapshot->lastPulse) texts.lastPulse = StatusTexts::Row{"Last", pulseText(*snapshot->lastPulse)};
    return texts;
}

// --- Tracking-error plot ---------------------------------------------------------------------

ErrorPlotData prepareErrorPlot(const std::optional<SessionSnapshot>& snapshot) {
    ErrorPlotData data;
    if (!snapshot) return data;
    data.deadband = snapshot->configuration.deadbandPixels;
    const auto& errors = snapshot->recentErrors;
    // Keeps at most the newest `errorPlotSampleLimit` samples. For example, 450 samples start the
    // window at index 150.
    const std::size_t first = errors.size() > errorPlotSampleLimit ? errors.size() - errorPlotSampleLimit : 0;
    // Times are measured from the window's first sample, so the plot starts at t = 0. With no
    // samples, the start is 0.0.
    const double start = first < errors.size() ? errors[first].time.seconds : 0.0;
    data.points.reserve(errors.size() - first);
    for (std::size_t i = first; i < errors.size(); ++i) {
        data.points.push_back({errors[i].time.seconds - start, errors[i].error.dx, errors[i].error.dy});
    }
    // The usual spacing is the median one; a spacing of more than three times it is a pause.
    if (data.points.size() >= 3) {
        std::vector<double> spacings;
        spacings.reserve(data.points.size() - 1);
        for (std::size_t i = 1; i < data.points.size(); ++i) spacings.push_back(data.points[i].t - data.points[i - 1].t);
        std::vector<double> sorted = spacings;
        // `nth_element` reorders only the copy, so `spacings[i - 1]` still matches point i. For an
        // even count, the upper middle is taken. For example, spacings 1, 1, 1, 5 give a usual
        // spacing of 1; since 5 > 3 × 1, the last point starts a new line.
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), middle, sorted.end());
        const double usual = *middle;
        // A zero median, from repeated timestamps, marks no gaps at all.
        if (usual > 0.0) {
            for (std::size_t i = 1; i < data.points.size(); ++i) {
                data.points[i].afterGap = spacings[i - 1] > errorPlotGapFactor * usual;
            }
        }
    }
    for (const PulseRecord& pulse : snapshot->recentPulses) {
        // Pulses of every other origin are left off the plot.
        if (pulse.origin != PulseOrigin::guiding && pulse.origin != PulseOrigin::coasting) continue;
        // Pulses older than the window's first sample would plot at negative times, so they are
        // dropped.
        if (pulse.time.seconds < start) continue;
        data.pulses.push_back({pulse.time.seconds - start, pulse.direction});
    }
    return data;
}

// --- Focus panel -----------------------------------------------------------------------------

std::vector<std::vector<FocusPoint>> focusSegments(const std::vector<FocusSample>& history) {
    std::vector<std::vector<FocusPoint>> segments;
    if (history.empty()) return segments;
    // All times are relative to the last sample, even when that sample has no value, so the newest
    // point may sit below 0.
    const double now = history.back().time.seconds;
    std::vector<FocusPoint> current;
    for (const FocusSample& sample : history) {
        // A sample without a value closes the open segment. Runs of missing values produce no
        // empty segments.
        if (sample.value) {
            current.push_back({sample.time.seconds - now, *sample.value});
        } else if (!current.empty()) {
            segments.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) segments.push_back(std::move(current));
    return segments;
}

FocusTexts focusTexts(const std::optional<SessionSnapshot>& snapshot) {
    FocusTexts texts;
    texts.width = "—";
    texts.best = "—";
    // Without running detection, `detectionOff` stays true and both widths keep "—".
    if (!snapshot || !snapshot->state.isDetectionRunning()) return texts;
    const FocusStatus& focus = snapshot->focus;
    texts.detectionOff = false;
    if (focus.current) {
        texts.settling = focus.isSettling;
        texts.width = pixels1(*focus.current);
        // The saturation warning is raised only alongside a current width, since it qualifies that
        // reading.
        texts.saturated = snapshot->detection && snapshot->detection->saturationWarning;
    } else {
        texts.unavailableReason = focus.unavailableReason;
    }
    texts.atBest = focus.isAtBest;
    // The distance from best is shown only when not at best. The "+" is fixed, so the percentage
    // is assumed non-negative.
    if (!focus.isAtBest && focus.fromBestPercent) texts.fromBest = "+" + formatFixed(*focus.fromBestPercent, 0) + " %";
    if (focus.best) texts.best = pixels1(*focus.best);
    // Reset is offered only once a best value exists.
    texts.canResetBest = focus.best.has_value();
    return texts;
}

// --- Calibration panel -----------------------------------------------------------------------

CalibrationTexts calibrationTexts(const std::optional<SessionSnapshot>& snapshot) {
    CalibrationTexts texts;
    if (!snapshot) return texts;
    const CalibrationSummary& summary = snapshot->calibration;
    if (summary.isValid) {
        texts.status = CalibrationTexts::Status::valid;
        if (summary.age) {
            // Age is truncated to whole minutes, so 179 seconds reads "Age 2 min".
            const std::int64_t minutes = clampToInt64(std::trunc(summary.age->secondsValue() / 60.0));
            texts.age = "Age " + std::to_string(minutes) + " min";
        }
        if (summary.axisAngleDegrees) texts.axes = "Axes " + formatFixed(*summary.axisAngleDegrees, 0) + "° apart";
        // Rates follow `allGuideDirections` order. Directions without a measured rate are skipped.
        for (GuideDirection direction : allGuideDirections) {
            auto rate = summary.rates.find(direction);
            if (rate == summary.rates.end()) continue;
            texts.rates.push_back(std::string(letter(direction)) + ": " + formatFixed(rate->second.length(), 1) +
                                  " px/s at " + formatFixed(rate->second.angleDegrees(), 0) + "°");
        }
    } else if (summary.invalidation) {
        texts.status = CalibrationTexts::Status::invalid;
        texts.invalidation = message(*summary.invalidation);
    }
    // Progress from a finished or abandoned calibration is hidden unless the state is still
    // calibrating.
    if (summary.progress && snapshot->state.is<AppState::Calibrating>()) {
        const CalibrationProgress& progress = *summary.progress;
        std::string line = progress.phase;
        if (progress.direction) {
            line += " — line " + std::string(letter(*progress.direction)) + ", step " +
                    std::to_string(static_cast<long long>(progress.step) + 1);
        }
        texts.progress = line;
        texts.legDisplacement = "Leg displacement " + pixels1(progress.legDisplacement);
    }
    return texts;
}

// --- Messages --------------------------------------------------------------------------------

std::vector<MessageRow> messageRows(const std::vector<std::string>& startupWarnings,
                                    const std::optional<SessionSnapshot>& snapshot) {
    std::vector<MessageRow> rows;
    // Start-up warnings come first, in their given order, with no id or date.
    for (const std::string& warning : startupWarnings) rows.push_back({MessageRow::Kind::startupWarning, warning, {}, {}});
    if (!snapshot) return rows;
    // Reverse iteration puts the last message in the session list first.
    for (auto it = snapshot->messages.rbegin(); it != snapshot->messages.rend(); ++it) {
        MessageRow::Kind kind = MessageRow::Kind::info;
        if (it->level == UserMessage::Level::warning) kind = MessageRow::Kind::warning;
        // Levels other than warning and error fall back to info.
        if (it->level == UserMessage::Level::error) kind = MessageRow::Kind::error;
        rows.push_back({kind, it->text, it->id, it->date});
    }
    return rows;
}

}  // namespace tessarune
