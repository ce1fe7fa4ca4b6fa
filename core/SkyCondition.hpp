#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessarune {

// What the sky around the Moon looks like on one frame. Levels are on the frame's normalised
// brightness scale (0 black, 1 the largest sample value).
struct SkyMeasurement {
    double skyLevel = 0.0;       // brightness of the sky background
    double moonLevel = 0.0;      // brightness of the lunar disk
    double contrastRatio = 0.0;  // disk against sky
    double limbSNR = 0.0;        // signal-to-noise ratio of the limb edge
    double noiseSigma = 0.0;     // noise of the sky background
    double unevenness = 0.0;     // how much the sky background varies across the frame

    bool operator==(const SkyMeasurement&) const = default;
};

enum class SkyCondition { night, twilight, daylight };

inline constexpr std::array<SkyCondition, 3> allSkyConditions{SkyCondition::night, SkyCondition::twilight,
                                                              SkyCondition::daylight};

// Raw values: the case names.
constexpr std::string_view rawValue(SkyCondition c) {
    constexpr std::array<std::string_view, 3> names{"night", "twilight", "daylight"};
    return names[static_cast<int>(c)];
}
std::optional<SkyCondition> skyConditionFromRaw(std::string_view raw);

// "Night", "Twilight", "Daylight"
constexpr std::string_view title(SkyCondition c) {
    constexpr std::array<std::string_view, 3> titles{"Night", "Twilight", "Daylight"};
    return titles[static_cast<int>(c)];
}

// Twilight and daylight: the Sun-safety reminder applies whenever the sky is not night.
constexpr bool isBright(SkyCondition c) { return c != SkyCondition::night; }

// A sky condition and the number it was decided on.
struct SkyClassification {
    SkyCondition condition = SkyCondition::night;
    double value = 0.0;  // sky/Moon ratio, or the sky level alone when there is no Moon level

    bool operator==(const SkyClassification&) const = default;
};

// With a Moon level above 0: r = skyLevel/moonLevel; night below 0.08, twilight from 0.08 to
// 0.25 (both included), daylight above (and when r is not a number).
// Otherwise: night when skyLevel < 0.05, twilight else (also for NaN); without the Moon the
// sky alone never counts as daylight.
SkyClassification classifySky(double skyLevel, std::optional<double> moonLevel);

}  // namespace tessarune
