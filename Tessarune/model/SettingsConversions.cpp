/*
 * Turns configuration values into what the settings window shows, and user entries back into
 * configuration values. Every entry conversion goes through asInt64, which rejects any result that
 * is not finite or does not fit a signed 64-bit integer. Whether a snapshot is present decides two
 * things: whether the live automatic-exposure settings replace the draft's, and whether settings
 * are locked. PercentSteps maps slider indices to whole twentieths and back.
 */
#include "Tessarune/model/SettingsConversions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/Format.hpp"

namespace tessarune {

namespace {

// 2^63: the first double above every signed 64-bit count.
constexpr double int64Limit = 9223372036854775808.0;

// `whole` (already a whole number) as a 64-bit count; nothing when not finite or out of range.
std::optional<std::int64_t> asInt64(double whole) {
    // The range is [-2^63, 2^63), so -2^63 itself passes. NaN fails isfinite, and for example 1e19
    // returns nothing.
    if (!std::isfinite(whole) || whole < -int64Limit || whole >= int64Limit) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// Rounds before the range check, so 2.5 becomes 3 ms and -2.5 becomes -3 ms.
std::optional<Duration> roundedMilliseconds(double milliseconds) {
    auto count = asInt64(roundHalfAwayFromZero(milliseconds));
    if (!count) return std::nullopt;
    return Duration::milliseconds(*count);
}

std::string wholeNumber(std::int64_t value) { return std::to_string(value); }

// For example, a fraction of 0.125 gives 12.5, which rounds to "13".
std::string roundedPercent(double fraction) { return wholeNumber(roundHalfAwayFromZeroToInt64(fraction * 100.0)); }

}  // namespace

std::string problemMessage(const ConfigError& error) {
    // Keys must match exactly, including dotted paths such as "coasting.limit". The search is
    // linear, and the first match wins.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> sentences{{
        {"deadbandPixels", "\"Ignore drift smaller than\" can't be negative."},
        {"gain", "\"Correction strength\" must be above 0 % and at most 100 %."},
        {"minPulse", "\"Shortest move\" must be shorter than \"Longest single correction\"."},
        {"maxPulseDuration", "\"Longest single correction\" must be between 10 ms and 5000 ms."},
        {"correctionInterval", "\"Correct every\" must be at least 0.2 s."},
        {"settleTime", "\"Wait after each move\" can't be negative."},
        {"confidenceThreshold", "\"Detection confidence\" must be between 0 % and 100 %."},
        {"stalenessThreshold", "\"Stop if no new frames for\" must be longer than 0 s."},
        {"detectionLossTolerance", "\"Stop if Moon lost for\" must be longer than 0 s."},
        {"maxPlausibleJump", "\"Ignore jumps larger than\" must be larger than \"Ignore drift smaller than\"."},
        {"guideAperture", "\"Aperture\" must be between 5 mm and 1000 mm."},
        {"guideFocalRatio", "\"Focal ratio\" must be between 0.5 and 50."},
        {"guideFocalLength", "Aperture × focal ratio (the focal length) must be between 10 mm and 5000 mm."},
        {"radiusRange", "\"Smallest Moon size\" must be above 0 and below \"Largest Moon size\"."},
        {"calibrationPulse",
         "\"Calibration move\" must be above 0 and no longer than \"Longest single correction\"."},
        {"calibrationStepsPerDirection", "\"Steps per direction\" must be between 2 and 20."},
        {"minCalibrationDisplacement", "\"Minimum movement\" must be above 0."},
        {"targetCalibrationDisplacement", "\"Target movement\" must be larger than \"Minimum movement\"."},
        {"divergenceThreshold", "\"Recalibration warning at\" must be above 0 %."},
        {"divergenceWindow", "\"Corrections to average\" must be at least 2."},
        {"manualTestPulse", "\"Test move\" must be above 0 and no longer than \"Longest single correction\"."},
        {"retainedSessions", "\"Keep logs from the last\" must be at least 1 launch."},
        {"minFreeDiskSpaceBytes", "\"Keep free disk space\" must be above 0 GB."},
        {"coasting.limit", "\"Stop holding after\" must be between 0.5 and 30 minutes."},
        {"autoExposure.maxExposure",
         "The camera's maximum Auto exposure must be shorter than \"Stop if no new frames for\"."},
    }};
    for (const auto& [key, sentence] : sentences) {
        if (error.field == key) return std::string(sentence);
    }
    // Any key not in the table falls back to the error's own description.
    return error.description();
}

bool settingsLocked(const std::optional<SessionSnapshot>& snapshot) {
    // Every other state, and having no snapshot at all, leaves the settings editable.
    return snapshot && (snapshot->state.is<AppState::Calibrating>() || snapshot->state.is<AppState::Guiding>());
}

std::string radiusHint(const GuidingConfiguration& draft, const std::optional<SessionSnapshot>& snapshot) {
    // In hand-set mode the hint stops here, without the focal length.
    if (!draft.moonSizeFromFocalLength) return "The Moon size is set by hand (Advanced ▸ Moon Detection).";
    const double focalLength = draft.guideFocalLength();
    std::string hint = "Focal length " + formatFixed(focalLength, 0) + " mm. ";
    // Binning stays 1 without camera settings. The shown pixel size is multiplied by it, so 3.75
    // µm at binning 2 shows as 7.5 µm.
    std::int64_t binning = 1;
    if (snapshot && snapshot->cameraSettings) binning = snapshot->cameraSettings->binning;
    if (snapshot && snapshot->camera) {
        const double pixelSize = snapshot->camera->pixelSizeMicrons;
        // When no range comes back, the text falls through to the "connect a camera" sentence,
        // even if a camera is connected.
        if (auto range = GuidingConfiguration::expectedRadiusRange(focalLength, pixelSize, binning)) {
            return hint + "With the connected camera (" + formatFixed(pixelSize * static_cast<double>(binning), 1) +
                   " µm pixels) the Moon's radius should be " + formatFixed(range->lowerBound, 0) + "–" +
                   formatFixed(range->upperBound, 0) + " px.";
        }
    }
    return hint + "Connect a camera to see how large the Moon should appear.";
}

CameraAutoTexts cameraAutoTexts(const AutoExposureSettings& settings) {
    auto onOff = [](bool on) { return std::string(on ? "On" : "Off"); };
    return CameraAutoTexts{
        onOff(settings.exposureAuto) + " / " + onOff(settings.gainAuto),
        wholeNumber(settings.maxExposure.milliseconds()) + " ms / " + wholeNumber(settings.maxGain),
        roundedPercent(settings.targetBrightness) + " % ± " + roundedPercent(settings.tolerance) + " %",
    };
}

AutoExposureSettings shownAutoExposure(const GuidingConfiguration& draft,
                                       const std::optional<SessionSnapshot>& snapshot) {
    // A snapshot's live settings always take precedence over the draft's.
    return snapshot ? snapshot->autoExposure.settings : draft.autoExposure;
}

GuidingConfiguration configurationToSave(const GuidingConfiguration& draft,
                                         const std::optional<SessionSnapshot>& snapshot) {
    GuidingConfiguration copy = draft;
    // Only autoExposure is replaced, and it is taken from the snapshot's configuration, not from
    // snapshot->autoExposure.settings as shownAutoExposure uses.
    if (snapshot) copy.autoExposure = snapshot->configuration.autoExposure;
    return copy;
}

double shownMilliseconds(Duration duration) { return static_cast<double>(duration.milliseconds()); }

// For example, 1500 ms shows as 1.5.
double shownSeconds(Duration duration) { return static_cast<double>(duration.milliseconds()) / 1000.0; }

std::optional<Duration> durationFromMillisecondsEntry(double milliseconds) { return roundedMilliseconds(milliseconds); }

// For example, 0.2004 s becomes 200.4, which rounds to 200 ms.
std::optional<Duration> durationFromSecondsEntry(double seconds) { return roundedMilliseconds(seconds * 1000.0); }

double shownMinutes(Duration duration) { return duration.secondsValue() / 60.0; }

// For example, 0.5 minutes becomes 30000 ms.
std::optional<Duration> durationFromMinutesEntry(double minutes) { return roundedMilliseconds(minutes * 60000.0); }

// For example, 0.125 shows as 13.
double shownPercent(double fraction) { return roundHalfAwayFromZero(fraction * 100.0); }

std::optional<double> fractionFromPercentEntry(double percent) {
    // Only non-finite entries are rejected; the range is not checked here.
    if (!std::isfinite(percent)) return std::nullopt;
    return percent / 100.0;
}

double shownGigabytes(std::int64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// Truncation rather than rounding: 0.5 GB gives 500000000 bytes, and any fraction of a byte is
// dropped.
std::optional<std::int64_t> bytesFromGigabytesEntry(double gigabytes) { return asInt64(std::trunc(gigabytes * 1e9)); }

std::string percentText(double fraction) { return roundedPercent(fraction) + " %"; }

namespace {
// Twentieths: the slider's positions are whole numbers of them.
constexpr double stepsPerUnit = 20.0;

// Rounds to the nearest twentieth. A lower of 0.7 gives step 14, even if 0.7 × 20 lands slightly
// off 14.
int firstStep(double lower) { return clampToInt(roundHalfAwayFromZero(lower * stepsPerUnit)); }
}  // namespace

int PercentSteps::lastIndex() const {
    // For lower 0.1 and upper 0.9 this is 18 − 2 = 16. When upper is below lower the result floors
    // at 0.
    return std::max(0, clampToInt(roundHalfAwayFromZero(upper * stepsPerUnit)) - firstStep(lower));
}

double PercentSteps::valueAt(int index) const {
    const int clamped = std::clamp(index, 0, lastIndex());
    // Index 3 with lower 0.1 gives (2 + 3) / 20 = 0.25. The clamp to the range matters when lower
    // is not a multiple: lower 0.12 rounds to step 2 (0.1), which is then lifted back up to 0.12.
    return std::clamp(static_cast<double>(firstStep(lower) + clamped) / stepsPerUnit, lower, upper);
}

int PercentSteps::indexOf(double value) const {
    if (std::isnan(value)) return 0;
    // A value of 0.33 with lower 0.1 gives round(6.6) − 2 = 5. Values outside the range clamp to
    // the first or last index.
    const double steps = roundHalfAwayFromZero(value * stepsPerUnit) - firstStep(lower);
    return static_cast<int>(std::clamp(steps, 0.0, static_cast<double>(lastIndex())));
}

}  // namespace tessarune
