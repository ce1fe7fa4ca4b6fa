/*
 * Turns calibration failures and invalidations into user sentences and log codes, and answers
 * questions about a stored calibration's rates, pulse shifts and axis matrix. The message
 * functions visit the variant and give each case its own branch. The code functions index a name
 * table by the variant's case index, so each table must follow the declaration order of its
 * variant. An invalidation that wraps a failed attempt takes its message from that failure, and
 * its code from the failure with "failed." in front. The status setter refuses a second reason
 * unless that reason is a failed attempt.
 */
#include "core/Calibration.hpp"

#include <type_traits>

#include "core/Format.hpp"
#include "core/Unhandled.hpp"

namespace tessarune {

std::string message(const CalibrationFailure& failure) {
    using F = CalibrationFailure;
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, F::InsufficientMovement>) {
                return "Too little movement on ST-4 line " + std::string(letter(c.direction)) +
                       ". Check the ST-4 cable and that the mount accepts guide pulses, or increase the calibration "
                       "pulse.";
            } else if constexpr (std::is_same_v<C, F::ExcessiveNoise>) {
                return "Measurements for ST-4 line " + std::string(letter(c.direction)) +
                       " were too noisy. Wait for steadier seeing or increase the calibration pulse.";
            } else if constexpr (std::is_same_v<C, F::InconsistentAxis>) {
                return std::string("Opposite ST-4 lines on the ") + (c.axis == GuideAxis::ns ? "N/S" : "E/W") +
                       " pair did not move the Moon in opposite directions consistently (backlash or mechanical "
                       "slip).";
            } else if constexpr (std::is_same_v<C, F::DegenerateAxes>) {
                return "The two guide axes move the Moon in nearly the same direction (" +
                       formatFixed(c.angleDegrees, 0) + "\u00B0 apart). Guiding cannot control both axes.";
            } else if constexpr (std::is_same_v<C, F::DetectionLost>) {
                return "The Moon was not reliably detected during calibration.";
            } else if constexpr (std::is_same_v<C, F::GuideOutputError>) {
                return "The guide output failed during calibration.";
            } else if constexpr (std::is_same_v<C, F::Cancelled>) {
                return "Calibration was cancelled.";
            } else {
                // Only a variant case with no branch above reaches this assertion, so a new case
                // must get a sentence before the code builds.
                static_assert(unhandled<C>);
            }
        },
        failure.value);
}

std::string code(const CalibrationFailure& failure) {
    static constexpr const char* codes[] = {"insufficientMovement", "excessiveNoise", "inconsistentAxis",
                                            "degenerateAxes",       "detectionLost",  "guideOutputError",
                                            "cancelled"};
    // Ties the table's length to the number of cases; it cannot check that the names are in the
    // same order.
    static_assert(std::size(codes) == std::variant_size_v<CalibrationFailure::Value>);
    // index() is the case's position in Value: DegenerateAxes is 3 and gives "degenerateAxes".
    return codes[failure.value.index()];
}

std::string message(const CalibrationInvalidation& invalidation) {
    using I = CalibrationInvalidation;
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, I::ResponseDivergence>) {
                // The ratio is scaled by 100 so that it reads as a percentage: 0.62 is shown as
                // 62.
                return "The mount no longer responds as calibrated (divergence " + formatFixed(c.ratio * 100.0, 0) +
                       "%). Recalibrate.";
            } else if constexpr (std::is_same_v<C, I::ConfigurationChanged>) {
                return "Camera binning or region of interest changed. Recalibrate.";
            } else if constexpr (std::is_same_v<C, I::CameraReconnected>) {
                return "The camera was reconnected. Recalibrate.";
            } else if constexpr (std::is_same_v<C, I::UserRequested>) {
                return "Camera or optics were moved. Recalibrate.";
            } else if constexpr (std::is_same_v<C, I::Failed>) {
                // Delegates to the failure's own sentence, so a failed attempt reads the same
                // whether or not a calibration was stored.
                return message(c.failure);
            } else {
                static_assert(unhandled<C>);
            }
        },
        invalidation.value);
}

std::string code(const CalibrationInvalidation& invalidation) {
    // Failed returns here because its code is built from the nested failure, for example
    // "failed.cancelled". The table below has rows only for indices 0–3.
    if (auto f = invalidation.as<CalibrationInvalidation::Failed>()) return "failed." + code(f->failure);
    static constexpr const char* codes[] = {"responseDivergence", "configurationChanged", "cameraReconnected",
                                            "userRequested"};
    return codes[invalidation.value.index()];
}

std::optional<CalibrationInvalidation> CalibrationStatus::invalidation() const {
    // Only an Invalid status carries a reason.
    if (auto i = as<Invalid>()) return i->reason;
    return std::nullopt;
}

ImageVector Calibration::rate(GuideDirection direction) const {
    auto it = rates.find(direction);
    return it == rates.end() ? ImageVector::zero() : it->second;
}

ImageVector Calibration::displacement(GuideDirection direction, Duration duration) const {
    // A direction with no stored rate yields a zero shift for any duration.
    const ImageVector r = rate(direction);
    // Whole seconds plus the attosecond remainder, as one double.
    const double t = static_cast<double>(duration.wholeSeconds()) +
                     static_cast<double>(duration.attosecondsPart()) / 1e18;
    // Worked example: a rate of (2, −1) px/s and a pulse of 1.5 s give a shift of (3, −1.5).
    return ImageVector{t * r.dx, t * r.dy};
}

Matrix2 Calibration::axisMatrixFor(const std::map<GuideDirection, ImageVector>& rates) {
    // Mirrors rate(), but works on the passed map, so a matrix can be built before a Calibration
    // exists.
    auto lookup = [&](GuideDirection d) {
        auto it = rates.find(d);
        return it == rates.end() ? ImageVector::zero() : it->second;
    };
    // Taking half the difference of opposite lines averages their strengths. North (0, 2) and
    // south (0, −1.8) give column (0, 1.9), so a negative north-second moves the image like a
    // south pulse.
    return Matrix2{(lookup(GuideDirection::north) - lookup(GuideDirection::south)) * 0.5,
                   (lookup(GuideDirection::east) - lookup(GuideDirection::west)) * 0.5};
}

bool Calibration::invalidate(const CalibrationInvalidation& reason) {
    // A valid status always takes the reason. Once the status is invalid, for example by
    // cameraReconnected, a later configurationChanged returns false and changes nothing, but
    // failed(cancelled) replaces the reason.
    if (!status.isValid() && !reason.is<CalibrationInvalidation::Failed>()) return false;
    status = CalibrationStatus::invalid(reason);
    return true;
}

}  // namespace tessarune
