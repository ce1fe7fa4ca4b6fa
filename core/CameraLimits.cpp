#include "core/CameraLimits.hpp"

namespace tessarune {

namespace {

// A duration as the user reads it in a refusal: whole microseconds below 1 ms, whole milliseconds
// from there on, each rounded to the nearest whole number with halves away from zero. (In
// milliseconds alone, 5 µs read as "0 ms is outside 0…10000 ms".)
struct ShownDuration {
    std::int64_t value = 0;
    const char* unit = "ms";
};

ShownDuration shown(Duration d) {
    constexpr Duration::Int attosPerMicrosecond = 1'000'000'000'000LL;
    const Duration::Int attos = d.attosecondCount();
    Duration::Int micros = attos / attosPerMicrosecond;
    const Duration::Int rest = attos % attosPerMicrosecond;
    if (rest >= attosPerMicrosecond / 2) micros += 1;
    if (rest <= -attosPerMicrosecond / 2) micros -= 1;
    if (micros > -1000 && micros < 1000) return {static_cast<std::int64_t>(micros), "\u00B5s"};
    return {d.milliseconds(), "ms"};
}

std::string text(const ShownDuration& d) { return std::to_string(d.value) + " " + d.unit; }

}  // namespace

std::optional<std::string> CameraLimits::validate(const CameraSettings& settings) const {
    if (!exposure.contains(settings.exposure)) {
        const ShownDuration lower = shown(exposure.lowerBound);
        const ShownDuration upper = shown(exposure.upperBound);
        // One unit after the range when both bounds share it: "1…1000 ms".
        const std::string range = std::string(lower.unit) == upper.unit
                                      ? std::to_string(lower.value) + "\u2026" + text(upper)
                                      : text(lower) + "\u2026" + text(upper);
        return "Exposure " + text(shown(settings.exposure)) + " is outside " + range + ".";
    }
    if (!gain.contains(settings.gain)) {
        return "Gain " + std::to_string(settings.gain) + " is outside " + std::to_string(gain.lowerBound) + "\u2026" +
               std::to_string(gain.upperBound) + ".";
    }
    return std::nullopt;
}

}  // namespace tessarune
