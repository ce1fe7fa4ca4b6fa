/*
 * Holds the out-of-line parts of the detection types: decoding a stored failure name, the user
 * text for each failure, and the constructor and accessors of a per-frame detection. The
 * constructor normalises confidence so that isAccepted always compares a 0…1 value, and disk and
 * failure each read only their own case of the result variant.
 */
#include "core/LunarDetection.hpp"

#include <algorithm>
#include <cmath>

namespace tessarune {

// Compares the name against each case in turn; a string matching no case name exactly, including
// one that differs only in capitalisation, gives nothing.
std::optional<DetectionFailure> detectionFailureFromRaw(std::string_view raw) {
    for (auto f : allDetectionFailures)
        if (rawValue(f) == raw) return f;
    return std::nullopt;
}

// Each case returns a string literal, so the returned view stays valid for the whole run of the
// program.
std::string_view message(DetectionFailure failure) {
    switch (failure) {
        case DetectionFailure::noCandidate: return "No lunar disk found in the image.";
        case DetectionFailure::radiusOutOfRange:
            return "A bright object was found, but its size does not match the Moon. Check the guide scope aperture "
                   "and focal ratio in Settings.";
        case DetectionFailure::insufficientLimb: return "Too little of the lunar limb is visible for a reliable center.";
        case DetectionFailure::poorFit: return "The lunar edge does not fit a circle well (seeing, clouds or focus).";
        case DetectionFailure::saturated: return "The Moon is saturated. Reduce exposure or gain.";
        case DetectionFailure::multipleCandidatesAmbiguous: return "Several Moon-sized objects were found.";
        case DetectionFailure::touchesFrameEdge: return "The Moon is partly outside the frame.";
        case DetectionFailure::belowConfidence: return "Detection confidence is below the configured threshold.";
        case DetectionFailure::lowContrast:
            return "The Moon is too faint against the sky. Try a red or infrared-pass filter, shorter exposure or "
                   "lower gain.";
        case DetectionFailure::unevenSky:
            return "The sky brightness varies too much across the frame (e.g. near the Sun or horizon).";
    }
    // Reached only for a value outside the listed cases, such as one cast from an unlisted
    // integer; it gives an empty view.
    return {};
}

namespace {
// Caps at 1, then floors at 0: 1.4 gives 1 and -0.2 gives 0. NaN is tested first because std::min
// and std::max would pass a NaN through unchanged.
double clampConfidence(double c) {
    if (std::isnan(c)) return 0.0;
    return std::max(std::min(c, 1.0), 0.0);
}
}  // namespace

LunarDetection::LunarDetection(std::uint64_t frameSequence, Timestamp frameTime, DetectionResult result,
                               double confidence, Duration processingTime, bool saturationWarning,
                               std::optional<SkyMeasurement> sky, SkyCondition skyCondition,
                               std::optional<FocusMeasurement> focus)
    : frameSequence(frameSequence), frameTime(frameTime), result(std::move(result)),
      confidence(clampConfidence(confidence)), processingTime(processingTime), saturationWarning(saturationWarning),
      sky(sky), skyCondition(skyCondition), focus(focus) {}

std::optional<LunarDisk> LunarDetection::disk() const {
    if (auto d = result.as<DetectionResult::Detected>()) return d->disk;
    return std::nullopt;
}

std::optional<DetectionFailure> LunarDetection::failure() const {
    if (auto r = result.as<DetectionResult::Rejected>()) return r->failure;
    return std::nullopt;
}

}  // namespace tessarune
