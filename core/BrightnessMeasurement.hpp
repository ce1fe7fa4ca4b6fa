#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessarune {

// What automatic exposure steers by.
struct BrightnessMeasurement {
    // Where the level was measured: on the lunar disk or on the whole frame.
    enum class Source { moon, frame };

    Source source = Source::frame;
    double level = 0.0;              // normalised brightness
    double saturatedFraction = 0.0;  // fraction of saturated samples

    bool operator==(const BrightnessMeasurement&) const = default;
};

// Raw values: "moon", "frame".
constexpr std::string_view rawValue(BrightnessMeasurement::Source s) {
    return s == BrightnessMeasurement::Source::moon ? "moon" : "frame";
}
std::optional<BrightnessMeasurement::Source> brightnessSourceFromRaw(std::string_view raw);

}  // namespace tessarune
