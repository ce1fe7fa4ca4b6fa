/*
 * Parses raw names back into enum values by linear search over the case lists; any other string,
 * including a different letter case, gives nothing.
 */
#include "core/GuideDirection.hpp"

namespace tessarune {

std::optional<GuideDirection> guideDirectionFromRaw(std::string_view raw) {
    for (auto d : allGuideDirections)
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

std::optional<GuideAxis> guideAxisFromRaw(std::string_view raw) {
    for (auto a : allGuideAxes)
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

}  // namespace tessarune
