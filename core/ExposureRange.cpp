/*
 * Maps exposures to the control's ranges and back. available cuts the fixed built-in table to a
 * camera's limits, and range picks one range for an exposure, preferring the range in use. Each
 * range converts between durations, whole units and a logarithmic slider position worked out in
 * microseconds.
 */
#include "core/ExposureRange.hpp"

#include <algorithm>
#include <cmath>

#include "core/Format.hpp"

namespace tessarune {

namespace {

double inMicroseconds(Duration d) { return d.secondsValue() * 1e6; }

// NaN counts as the lower end.
double clampUnit(double v) {
    // The negated test also catches NaN: 0.5 stays, while -1 and NaN become 0 and 3 becomes 1.
    if (!(v > 0.0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

}  // namespace

const std::vector<ExposureRange>& ExposureRange::builtIn() {
    // Built on the first call and shared by every caller afterwards.
    static const std::vector<ExposureRange> ranges{
        {{Duration::microseconds(32), Duration::milliseconds(1)}, Unit::microseconds, 1},
        {{Duration::milliseconds(1), Duration::milliseconds(100)}, Unit::milliseconds, 1},
        {{Duration::milliseconds(100), Duration::seconds(1)}, Unit::milliseconds, 10},
        {{Duration::seconds(1), Duration::seconds(10)}, Unit::seconds, 1},
    };
    return ranges;
}

std::vector<ExposureRange> ExposureRange::available(const ClosedRange<Duration>& cameraLimits) {
    std::vector<ExposureRange> result;
    for (const ExposureRange& r : builtIn()) {
        Duration lower = std::max(r.bounds.lowerBound, cameraLimits.lowerBound);
        Duration upper = std::min(r.bounds.upperBound, cameraLimits.upperBound);
        // Limits of 5…40 µs keep 32…40 µs of the first range and drop the others, whose lower end
        // then lies above their upper.
        if (lower < upper) result.push_back(ExposureRange{{lower, upper}, r.unit, r.step});
    }
    return result;
}

std::optional<ExposureRange> ExposureRange::range(Duration containing, const std::vector<ExposureRange>& ranges,
                                                  const std::optional<ExposureRange>& inUse) {
    // Checking the range in use first means an exposure held by several ranges keeps the one
    // already shown.
    if (inUse && inUse->bounds.contains(containing)) return inUse;
    for (const ExposureRange& r : ranges) {
        if (r.bounds.contains(containing)) return r;
    }
    return std::nullopt;
}

std::string ExposureRange::id() const {
    return std::to_string(units(bounds.lowerBound)) + "~" + std::to_string(units(bounds.upperBound)) +
           std::string(rawValue(unit));
}

std::int64_t ExposureRange::units(Duration exposure) const {
    // Works through microseconds: 1.5 ms in a milliseconds range is 1500 / 1000 = 1.5, rounded to
    // 2.
    return roundHalfAwayFromZeroToInt64(inMicroseconds(exposure) / static_cast<double>(microsecondsPerUnit(unit)));
}

Duration ExposureRange::durationOfUnits(std::int64_t count) const {
    // In 128 bits: a count near the 64-bit limit times a million microseconds still fits.
    return Duration::attoseconds(Duration::Int(count) * microsecondsPerUnit(unit) * 1'000'000'000'000LL);
}

double ExposureRange::sliderFraction(Duration exposure) const {
    double low = std::log(inMicroseconds(bounds.lowerBound));
    double high = std::log(inMicroseconds(bounds.upperBound));
    double x = inMicroseconds(exposure);
    // The logarithm of the exposure is measured from the lower bound's logarithm over the log
    // span, so 179 µs sits about halfway in 32 µs…1 ms. Values under 1 µs count as 1 µs.
    return clampUnit((std::log(std::max(x, 1.0)) - low) / (high - low));
}

Duration ExposureRange::durationAtFraction(double fraction) const {
    double position = clampUnit(fraction);
    double low = std::log(inMicroseconds(bounds.lowerBound));
    double high = std::log(inMicroseconds(bounds.upperBound));
    // Inverse of sliderFraction: position 0.5 in 1…100 ms gives 10000 µs, which is then rounded to
    // 10 whole units.
    double microseconds = std::exp(low + (high - low) * position);
    // Saturating: a degenerate range can give a NaN or infinite position; the bounds clamp it below.
    std::int64_t count = roundHalfAwayFromZeroToInt64(microseconds / static_cast<double>(microsecondsPerUnit(unit)));
    Duration d = durationOfUnits(count);
    // std::clamp needs its low limit at or below its high limit, so the upper limit is raised to
    // the lower bound when the bounds are reversed.
    return std::clamp(d, bounds.lowerBound, std::max(bounds.lowerBound, bounds.upperBound));
}

std::optional<ExposureRange::Unit> exposureUnitFromRaw(std::string_view raw) {
    using Unit = ExposureRange::Unit;
    for (Unit u : {Unit::microseconds, Unit::milliseconds, Unit::seconds}) {
        if (rawValue(u) == raw) return u;
    }
    return std::nullopt;
}

}  // namespace tessarune
