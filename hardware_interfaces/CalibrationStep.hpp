#pragma once

#include <variant>

#include "core/Calibration.hpp"
#include "core/GuidingDecision.hpp"

namespace tessarune {

// What a calibration provider asks of the engine next. Case order matters (it is the case index).
struct CalibrationStep {
    // Nothing to do until the next detection, pulse result or tick.
    struct WaitForMeasurement {
        bool operator==(const WaitForMeasurement&) const = default;
    };
    // Send this pulse now.
    struct IssuePulse {
        PlannedPulse pulse;
        bool operator==(const IssuePulse&) const = default;
    };
    // The calibration is over, with its result or the reason it failed.
    struct Finished {
        std::variant<Calibration, CalibrationFailure> result;
        bool operator==(const Finished&) const = default;
    };
    using Value = std::variant<WaitForMeasurement, IssuePulse, Finished>;

    Value value;

    CalibrationStep(WaitForMeasurement c) : value(c) {}
    CalibrationStep(IssuePulse c) : value(c) {}
    CalibrationStep(Finished c) : value(std::move(c)) {}
    static CalibrationStep waitForMeasurement() { return WaitForMeasurement{}; }
    static CalibrationStep issuePulse(PlannedPulse pulse) { return IssuePulse{pulse}; }
    static CalibrationStep finished(Calibration calibration) { return Finished{std::move(calibration)}; }
    static CalibrationStep finished(CalibrationFailure failure) { return Finished{std::move(failure)}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const CalibrationStep&) const = default;
};

}  // namespace tessarune
