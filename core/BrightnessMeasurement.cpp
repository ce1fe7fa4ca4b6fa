/*
 * Matches the text against each case's rawValue and returns that case; any other text gives
 * nothing.
 */
#include "core/BrightnessMeasurement.hpp"

namespace tessarune {

std::optional<BrightnessMeasurement::Source> brightnessSourceFromRaw(std::string_view raw) {
    for (auto s : {BrightnessMeasurement::Source::moon, BrightnessMeasurement::Source::frame})
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

}  // namespace tessarune
