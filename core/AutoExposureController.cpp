/*
 * Turns one frame's brightness measurement into an exposure/gain decision for the camera. The
 * session feeds each frame to decide, which either leaves the settings alone (with a reason),
 * returns new settings to apply, or reports the limit that blocks further correction. Once the
 * camera confirms applied settings, noteApplied records them, so that frames taken with older
 * settings and one frame after them are skipped. The adaptive step size and the last correction's
 * direction change only when a change is actually returned.
 */
#include "core/AutoExposureController.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Format.hpp"

namespace tessarune {

namespace {

constexpr double stepGrowth = 1.2;
constexpr double worthGainIncrease = 1.02;
constexpr double worthExposureDecrease = 0.98;
constexpr double gainScale = 200.0;  // n gain units multiply brightness by 10^(n / 200)

// current + steps within [lowest, highest] (lowest ≤ highest), in integers: a huge or infinite
// step saturates instead of overflowing or reaching an undefined conversion.
std::int64_t stepGain(std::int64_t current, double steps, std::int64_t lowest, std::int64_t highest) {
    // A NaN step would have no defined conversion, so gain stays where it is.
    if (std::isnan(steps)) return current;
    std::int64_t delta = clampToInt64(steps);
    std::int64_t target;
    if (__builtin_add_overflow(current, delta, &target)) {
        // On overflow the sum saturates toward the sign of the step, and the clamp below then
        // pulls it into range.
        target = delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return std::clamp(target, lowest, highest);
}

}  // namespace

std::optional<AutoExposureLimit> autoExposureLimitFromRaw(std::string_view raw) {
    // A linear search over the four cases; any other text gives nullopt.
    for (auto limit : {AutoExposureLimit::maxExposure, AutoExposureLimit::maxGain, AutoExposureLimit::minExposure,
                       AutoExposureLimit::minGain}) {
        if (rawValue(limit) == raw) return limit;
    }
    return std::nullopt;
}

std::string message(AutoExposureLimit limit, const AutoExposureSettings& settings) {
    switch (limit) {
        case AutoExposureLimit::maxExposure:
            return "Auto: the Moon is still too dark at the maximum Auto exposure (" +
                   std::to_string(settings.maxExposure.milliseconds()) + " ms). Raise it or turn on Auto gain.";
        case AutoExposureLimit::maxGain:
            return "Auto: the Moon is still too dark at the maximum Auto gain (" + std::to_string(settings.maxGain) +
                   "). Raise it in the Auto settings.";
        case AutoExposureLimit::minExposure:
            return "Auto: the Moon is still too bright at the shortest exposure. Lower the gain or use a filter.";
        case AutoExposureLimit::minGain:
            return "Auto: the Moon is still too bright at the lowest gain. Shorten the exposure or turn on Auto "
                   "exposure.";
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

Duration AutoExposureController::roundToMicroseconds(Duration d) {
    double seconds = static_cast<double>(d.wholeSeconds()) + static_cast<double>(d.attosecondsPart()) / 1e18;
    return Duration::microseconds(roundHalfAwayFromZeroToInt64(seconds * 1e6));
}

void AutoExposureController::noteApplied(Duration exposure, std::int64_t gain) {
    appliedExposure = exposure;
    appliedGain = gain;
    // With settleFrames at 1, the first frame taken with the new settings is dropped too.
    settleFramesRemaining = settleFrames;
}

AutoExposureDecision AutoExposureController::decide(const BrightnessMeasurement& measurement, Duration frameExposure,
                                                    std::int64_t frameGain, Duration currentExposure,
                                                    std::int64_t currentGain, bool detectionAccepted,
                                                    bool brighteningLocked, const AutoExposureSettings& settings,
                                                    const CameraLimits& limits) {
    if (!settings.exposureAuto && !settings.gainAuto) return AutoExposureNone{AutoExposureIdle::inactive};

    // A frame taken before the last applied change says nothing about the new settings.
    if (appliedExposure && appliedGain && (frameExposure != *appliedExposure || frameGain != *appliedGain)) {
        return AutoExposureNone{AutoExposureIdle::settling};
    }

    // A level or fraction that is not a number is no measurement: wait for a usable frame without
    // touching any state (not even the settle count).
    const double level = measurement.level;
    if (!std::isfinite(level) || !std::isfinite(measurement.saturatedFraction)) {
        return AutoExposureNone{AutoExposureIdle::settling};
    }

    // The settle count falls only on frames that passed both checks above.
    if (settleFramesRemaining > 0) {
        --settleFramesRemaining;
        return AutoExposureNone{AutoExposureIdle::settling};
    }

    lastMeasurement = measurement;

    const double target = settings.targetBrightness;
    const bool saturated = measurement.saturatedFraction >= saturationLimit;
    // For example, a target of 0.5 with tolerance 0.1 accepts levels from 0.45 to 0.55. Being in
    // band resets the step to its largest and forgets the direction.
    if (!saturated && settings.tolerance * target >= std::abs(level - target)) {
        stepLimit = maxStep;
        lastDirection = 0;
        return AutoExposureNone{AutoExposureIdle::inBand};
    }

    // Saturation always darkens, even when the mean level is below target.
    const int direction = (!saturated && level < target) ? 1 : -1;
    double step = stepLimit;
    // At a reversal the step is roughly halved on a log scale, 4 becoming 2. Going the same way
    // again grows it, 2 becoming about 2.30, capped at maxStep.
    if (lastDirection == -direction) {
        step = std::max(std::sqrt(stepLimit), minStep);
    } else if (lastDirection == direction) {
        step = std::min(std::pow(stepLimit, stepGrowth), maxStep);
    }

    double factor;
    if (saturated) {
        factor = 1.0 / step;
    } else if (level < darkLevel) {
        factor = step;
    } else {
        // The proportional factor, bounded to within one step either way. At level 0.1 and target
        // 0.2 with a step of 4, the factor is 2.
        factor = target / level;
        factor = std::max(factor, 1.0 / step);
        factor = std::min(factor, step);
    }

    // Only brightening waits for a confident detection; darkening goes ahead.
    if (factor > 1.0 && brighteningLocked && !detectionAccepted) return AutoExposureNone{AutoExposureIdle::holding};

    const Duration highestExposure = std::min(limits.exposure.upperBound, settings.maxExposure);
    const std::int64_t highestGain = std::min(limits.gain.upperBound, settings.maxGain);
    const Duration lowestExposure = limits.exposure.lowerBound;
    const std::int64_t lowestGain = limits.gain.lowerBound;

    Duration newExposure = currentExposure;
    std::int64_t newGain = currentGain;
    if (factor > 1.0) {
        double remaining = factor;
        if (settings.exposureAuto && currentExposure < highestExposure) {
            newExposure = roundToMicroseconds(std::min(highestExposure, currentExposure * factor));
            // The leftover is measured against the exposure actually reached. For example, factor
            // 4 at 50 ms with a 100 ms ceiling reaches 100 ms, leaving 2, which gain covers with
            // round(200·log10 2) = 60 units.
            remaining = factor / (newExposure / currentExposure);
        }
        if (settings.gainAuto && currentGain < highestGain && remaining > worthGainIncrease) {
            // The gain can only rise here, from currentGain up to the ceiling.
            newGain = stepGain(currentGain, roundHalfAwayFromZero(gainScale * std::log10(remaining)), currentGain,
                               highestGain);
        }
    } else {
        double remaining = factor;
        if (settings.gainAuto && currentGain > lowestGain) {
            // Gain takes the darkening first. For factor 0.5 that is round(200·log10 0.5) = −60
            // units, which leaves about 0.998, too little to shorten the exposure.
            newGain = stepGain(currentGain, roundHalfAwayFromZero(gainScale * std::log10(factor)), lowestGain,
                               currentGain);
            double change = static_cast<double>(newGain) - static_cast<double>(currentGain);
            remaining = factor / std::pow(10.0, change / gainScale);
        }
        if (settings.exposureAuto && remaining < worthExposureDecrease && currentExposure > lowestExposure) {
            newExposure = std::max(lowestExposure, roundToMicroseconds(currentExposure * remaining));
        }
    }

    // Nothing could move, so the blocking limit is named from the direction and from which
    // controls are automatic. The step state is left untouched.
    if (newExposure == currentExposure && newGain == currentGain) {
        AutoExposureLimit limit;
        if (factor > 1.0) {
            limit = settings.gainAuto ? AutoExposureLimit::maxGain : AutoExposureLimit::maxExposure;
        } else {
            limit = settings.exposureAuto ? AutoExposureLimit::minExposure : AutoExposureLimit::minGain;
        }
        return AutoExposureLimited{limit, level};
    }

    stepLimit = step;
    lastDirection = direction;
    return AutoExposureApply{newExposure, newGain, level, factor};
}

}  // namespace tessarune
