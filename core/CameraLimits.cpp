#include "core/CameraLimits.hpp"

namespace tessarune {

std::optional<std::string> CameraLimits::validate(const CameraSettings& settings) const {
    if (!exposure.contains(settings.exposure)) {
        return "Exposure " + std::to_string(settings.exposure.milliseconds()) + " ms is outside " +
               std::to_string(exposure.lowerBound.milliseconds()) + "\u2026" +
               std::to_string(exposure.upperBound.milliseconds()) + " ms.";
    }
    if (!gain.contains(settings.gain)) {
        return "Gain " + std::to_string(settings.gain) + " is outside " + std::to_string(gain.lowerBound) + "\u2026" +
               std::to_string(gain.upperBound) + ".";
    }
    return std::nullopt;
}

}  // namespace tessarune
