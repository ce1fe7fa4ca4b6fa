/*
 * Maps raw names back to sky conditions and classifies a frame's sky from its sky and Moon levels.
 */
#include "core/SkyCondition.hpp"

namespace tessarune {

std::optional<SkyCondition> skyConditionFromRaw(std::string_view raw) {
    // Exact, case-sensitive scan of the three conditions; an empty or unknown string gives
    // nullopt.
    for (auto c : allSkyConditions)
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

SkyClassification classifySky(double skyLevel, std::optional<double> moonLevel) {
    if (moonLevel && *moonLevel > 0.0) {
        // Example: sky 0.1 against Moon 0.5 gives r = 0.2, which is twilight.
        const double r = skyLevel / *moonLevel;
        if (r < 0.08) return {SkyCondition::night, r};
        if (r >= 0.08 && r <= 0.25) return {SkyCondition::twilight, r};
        return {SkyCondition::daylight, r};
    }
    return {skyLevel < 0.05 ? SkyCondition::night : SkyCondition::twilight, skyLevel};
}

}  // namespace tessarune
