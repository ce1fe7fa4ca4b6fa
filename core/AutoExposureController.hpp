#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/BrightnessMeasurement.hpp"
#include "core/CameraLimits.hpp"
#include "core/Duration.hpp"
#include "core/GuidingConfiguration.hpp"

namespace tessarune {

// Why a decision changes nothing.
enum class AutoExposureIdle { inactive, settling, holding, inBand };

// The limit that stops automatic control from going further.
enum class AutoExposureLimit { maxExposure, maxGain, minExposure, minGain };

constexpr std::string_view rawValue(AutoExposureIdle idle) {
    constexpr std::array<std::string_view, 4> names{"inactive", "settling", "holding", "inBand"};
    return names[static_cast<int>(idle)];
}
constexpr std::string_view rawValue(AutoExposureLimit limit) {
    constexpr std::array<std::string_view, 4> names{"maxExposure", "maxGain", "minExposure", "minGain"};
    return names[static_cast<int>(limit)];
}
std::optional<AutoExposureLimit> autoExposureLimitFromRaw(std::string_view raw);

// The warning shown when a limit is first reached, e.g. "Auto: the Moon is still too dark at the
// maximum Auto exposure (100 ms). Raise it or turn on Auto gain."
std::string message(AutoExposureLimit limit, const AutoExposureSettings& settings);

// No change, and why.
struct AutoExposureNone {
    AutoExposureIdle reason = AutoExposureIdle::inactive;
    bool operator==(const AutoExposureNone&) const = default;
};
// New settings to send to the camera.
struct AutoExposureApply {
    Duration exposure;
    std::int64_t gain = 0;
    double measured = 0.0;  // the level that led to the step
    double factor = 1.0;    // the brightness factor wanted
    bool operator==(const AutoExposureApply&) const = default;
};
// A limit stops the correction.
struct AutoExposureLimited {
    AutoExposureLimit limit = AutoExposureLimit::maxExposure;
    double measured = 0.0;
    bool operator==(const AutoExposureLimited&) const = default;
};
using AutoExposureDecision = std::variant<AutoExposureNone, AutoExposureApply, AutoExposureLimited>;

// Keeps the Moon's brightness near the target by changing exposure and gain in multiplicative
// steps. The largest step adapts: it grows while corrections keep going the same way and shrinks
// at each reversal, so the brightness settles without oscillating. Exposure is preferred for
// brightening (less noise), gain for darkening. The controller has no clock; it counts frames.
struct AutoExposureController {
    static constexpr std::int64_t settleFrames = 1;
    static constexpr double maxStep = 4.0;
    static constexpr double minStep = 1.05;
    static constexpr double saturationLimit = 0.005;  // fraction of saturated pixels
    static constexpr double darkLevel = 0.02;         // below this the level says little; step blindly

    std::optional<Duration> appliedExposure;  // most recently applied to the camera
    std::optional<std::int64_t> appliedGain;
    std::int64_t settleFramesRemaining = 0;
    std::optional<BrightnessMeasurement> lastMeasurement;
    double stepLimit = maxStep;  // largest brightness factor of the next step, ≥ 1
    int lastDirection = 0;       // +1 brighter, −1 darker, 0 none

    // One decision for one frame's measurement. `frameExposure`/`frameGain` are what the frame
    // was taken with, `currentExposure`/`currentGain` what the camera now uses.
    // `brighteningLocked`: the session only lets the image brighten while the Moon is found with
    // confidence (`detectionAccepted`); darkening is never held back.
    AutoExposureDecision decide(const BrightnessMeasurement& measurement, Duration frameExposure,
                                std::int64_t frameGain, Duration currentExposure, std::int64_t currentGain,
                                bool detectionAccepted, bool brighteningLocked, const AutoExposureSettings& settings,
                                const CameraLimits& limits);

    // The camera confirmed these settings: frames taken before them are ignored, then one more.
    void noteApplied(Duration exposure, std::int64_t gain);

    // To whole microseconds, halves away from zero (saturating).
    static Duration roundToMicroseconds(Duration d);

    bool operator==(const AutoExposureController&) const = default;
};

}  // namespace tessarune
