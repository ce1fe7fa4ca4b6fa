#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ClosedRange.hpp"
#include "core/Duration.hpp"

namespace tessarune {

// One range of the exposure control. Exposures span more than five decades, so the control
// offers a few ranges, each labelled in its own unit, with a logarithmic slider inside.
struct ExposureRange {
    enum class Unit { microseconds, milliseconds, seconds };

    ClosedRange<Duration> bounds;
    Unit unit = Unit::milliseconds;
    std::int64_t step = 1;  // step of the control in units (the slider mapping does not use it)

    // The ranges in their fixed order: 32 µs…1 ms, 1…100 ms, 100 ms…1 s, 1…10 s. Neighbours share
    // their end points.
    static const std::vector<ExposureRange>& builtIn();
    // The built-in ranges cut to a camera's exposure limits; a range that would be empty or a
    // single exposure is left out.
    static std::vector<ExposureRange> available(const ClosedRange<Duration>& cameraLimits);
    // The range in use when it holds the exposure, else the first of the list that does.
    static std::optional<ExposureRange> range(Duration containing, const std::vector<ExposureRange>& ranges,
                                              const std::optional<ExposureRange>& inUse);

    // Identity and label: lower and upper bound in units joined by "~", then the unit
    // ("32~1000µs", "1~100ms").
    std::string id() const;
    // The exposure in this range's unit, rounded halves away from zero.
    std::int64_t units(Duration exposure) const;
    // Exactly that many units.
    Duration durationOfUnits(std::int64_t units) const;
    // Position of an exposure on the logarithmic slider, 0…1.
    double sliderFraction(Duration exposure) const;
    // The exposure at a slider position, in whole units, within the bounds.
    Duration durationAtFraction(double fraction) const;

    bool operator==(const ExposureRange&) const = default;
};

// "µs" (U+00B5, then "s"), "ms", "s".
constexpr std::string_view rawValue(ExposureRange::Unit unit) {
    constexpr std::array<std::string_view, 3> names{"\u00B5s", "ms", "s"};
    return names[static_cast<int>(unit)];
}
// Accepts exactly the three raw values.
std::optional<ExposureRange::Unit> exposureUnitFromRaw(std::string_view raw);
constexpr std::int64_t microsecondsPerUnit(ExposureRange::Unit unit) {
    constexpr std::array<std::int64_t, 3> sizes{1, 1'000, 1'000'000};
    return sizes[static_cast<int>(unit)];
}

}  // namespace tessarune
