/*
 * Names the sixteen user controls whose availability is reported, lists them in declaration order,
 * and maps each to and from its text name. `rawValue` indexes a name table by the enumerator's
 * integer value, and `controlKindFromRaw` scans `allControlKinds` comparing those names. So the
 * enum, `allControlKinds` and the name table must keep the same order and count.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessarune {

// The user controls whose availability the snapshot reports.
enum class ControlKind {
    connect,
    disconnect,
    startPreview,
    stopPreview,
    enableDetection,
    disableDetection,
    setTargetCurrent,
    setTargetImageCenter,
    resetTarget,
    calibrate,
    startGuiding,
    stopGuiding,
    manualPulse,
    markOpticsMoved,
    acknowledge,
    acknowledgeSunSafety,
};

inline constexpr std::array<ControlKind, 16> allControlKinds{
    ControlKind::connect,          ControlKind::disconnect,           ControlKind::startPreview,
    ControlKind::stopPreview,      ControlKind::enableDetection,      ControlKind::disableDetection,
    ControlKind::setTargetCurrent, ControlKind::setTargetImageCenter, ControlKind::resetTarget,
    ControlKind::calibrate,        ControlKind::startGuiding,         ControlKind::stopGuiding,
    ControlKind::manualPulse,      ControlKind::markOpticsMoved,      ControlKind::acknowledge,
    ControlKind::acknowledgeSunSafety};

// Raw values: the case names.
constexpr std::string_view rawValue(ControlKind kind) {
    constexpr std::array<std::string_view, 16> names{
        "connect",          "disconnect",           "startPreview", "stopPreview", "enableDetection",
        "disableDetection", "setTargetCurrent",     "setTargetImageCenter", "resetTarget", "calibrate",
        "startGuiding",     "stopGuiding",          "manualPulse",  "markOpticsMoved", "acknowledge",
        "acknowledgeSunSafety"};
    // This works only because the enumerators take the default values 0 to 15 in declaration
    // order; for example, calibrate is 9 and names[9] is "calibrate".
    return names[static_cast<int>(kind)];
}

// The control with that raw value (case-sensitive); nothing for any other text.
constexpr std::optional<ControlKind> controlKindFromRaw(std::string_view raw) {
    // A linear scan over sixteen names; being constexpr, it can run at compile time for a constant
    // argument.
    for (ControlKind kind : allControlKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

}  // namespace tessarune
