/*
 * Describes the requests a user can make and the ways a guiding target can be chosen, each as a
 * tagged variant with factory functions and is/as accessors. The case index of UserIntent drives
 * title's lookup, so reordering cases changes the text of refusals. A request carries a followUp
 * flag that separates requests the application sends by itself from the user's own; asFollowUp
 * copies a request with the flag set, and equality ignores it.
 */
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/CameraSettings.hpp"
#include "core/Geometry.hpp"
#include "core/GuideDirection.hpp"
#include "core/GuidingConfiguration.hpp"

namespace tessarune {

// How a new guiding target is chosen. Case order matters (it is the case index).
struct TargetChoice {
    struct CurrentLunarCenter {
        bool operator==(const CurrentLunarCenter&) const = default;
    };
    struct ImageCenter {
        bool operator==(const ImageCenter&) const = default;
    };
    // The only target choice with a payload: the point given by the user.
    struct Manual {
        ImagePoint point;
        bool operator==(const Manual&) const = default;
    };
    using Value = std::variant<CurrentLunarCenter, ImageCenter, Manual>;

    Value value;

    // Implicit, so a factory can return a bare case and have it converted.
    TargetChoice(CurrentLunarCenter c) : value(c) {}
    TargetChoice(ImageCenter c) : value(c) {}
    TargetChoice(Manual c) : value(c) {}
    static TargetChoice currentLunarCenter() { return CurrentLunarCenter{}; }
    static TargetChoice imageCenter() { return ImageCenter{}; }
    static TargetChoice manual(ImagePoint point) { return Manual{point}; }

    // as returns a null pointer when another case is held, so callers test it before use.
    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const TargetChoice&) const = default;
};

// One request of the user. Case order matters (it is the case index).
struct UserIntent {
    // The camera to open, as given by the caller.
    struct Connect {
        std::string cameraID;
        bool operator==(const Connect&) const = default;
    };
    struct Disconnect {
        bool operator==(const Disconnect&) const = default;
    };
    struct StartPreview {
        bool operator==(const StartPreview&) const = default;
    };
    struct StopPreview {
        bool operator==(const StopPreview&) const = default;
    };
    struct EnableDetection {
        bool operator==(const EnableDetection&) const = default;
    };
    struct DisableDetection {
        bool operator==(const DisableDetection&) const = default;
    };
    struct SetTarget {
        TargetChoice choice;
        bool operator==(const SetTarget&) const = default;
    };
    struct ResetTarget {
        bool operator==(const ResetTarget&) const = default;
    };
    struct StartCalibration {
        bool operator==(const StartCalibration&) const = default;
    };
    struct CancelCalibration {
        bool operator==(const CancelCalibration&) const = default;
    };
    struct StartGuiding {
        bool operator==(const StartGuiding&) const = default;
    };
    struct StopGuiding {
        bool operator==(const StopGuiding&) const = default;
    };
    // Defaults to north when built without a direction.
    struct ManualPulse {
        GuideDirection direction = GuideDirection::north;
        bool operator==(const ManualPulse&) const = default;
    };
    struct MarkOpticsMoved {
        bool operator==(const MarkOpticsMoved&) const = default;
    };
    struct Acknowledge {
        bool operator==(const Acknowledge&) const = default;
    };
    struct ApplyCameraSettings {
        CameraSettings settings;
        bool operator==(const ApplyCameraSettings&) const = default;
    };
    struct SetAutoExposure {
        AutoExposureSettings settings;
        bool operator==(const SetAutoExposure&) const = default;
    };
    // True turns frame recording on, false turns it off.
    struct SetFrameRecording {
        bool enabled = false;
        bool operator==(const SetFrameRecording&) const = default;
    };
    struct UpdateConfiguration {
        GuidingConfiguration configuration;
        bool operator==(const UpdateConfiguration&) const = default;
    };
    struct AcknowledgeSunSafety {
        bool operator==(const AcknowledgeSunSafety&) const = default;
    };
    struct ResetFocusBest {
        bool operator==(const ResetFocusBest&) const = default;
    };
    using Value = std::variant<Connect, Disconnect, StartPreview, StopPreview, EnableDetection, DisableDetection,
                               SetTarget, ResetTarget, StartCalibration, CancelCalibration, StartGuiding, StopGuiding,
                               ManualPulse, MarkOpticsMoved, Acknowledge, ApplyCameraSettings, SetAutoExposure,
                               SetFrameRecording, UpdateConfiguration, AcknowledgeSunSafety, ResetFocusBest>;

    // The case index of this variant selects the title in title().
    Value value;
    // Set on a request that the application sends by itself after a state change (the preview and
    // detection after connecting, the target and guiding after a calibration), not on one the user
    // made. When the session's state no longer allows it, it is dropped without a message: the
    // user did not ask for it at that moment.
    bool followUp = false;

    // The constraint admits only types the variant can hold, so a UserIntent argument never
    // reaches this template and copies go through the ordinary copy constructor, keeping followUp.
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    UserIntent(Case c) : value(std::move(c)) {}

    // Every factory yields followUp false; only asFollowUp sets it.
    static UserIntent connect(std::string cameraID) { return Connect{std::move(cameraID)}; }
    static UserIntent disconnect() { return Disconnect{}; }
    static UserIntent startPreview() { return StartPreview{}; }
    static UserIntent stopPreview() { return StopPreview{}; }
    static UserIntent enableDetection() { return EnableDetection{}; }
    static UserIntent disableDetection() { return DisableDetection{}; }
    static UserIntent setTarget(TargetChoice choice) { return SetTarget{choice}; }
    static UserIntent resetTarget() { return ResetTarget{}; }
    static UserIntent startCalibration() { return StartCalibration{}; }
    static UserIntent cancelCalibration() { return CancelCalibration{}; }
    static UserIntent startGuiding() { return StartGuiding{}; }
    static UserIntent stopGuiding() { return StopGuiding{}; }
    static UserIntent manualPulse(GuideDirection direction) { return ManualPulse{direction}; }
    static UserIntent markOpticsMoved() { return MarkOpticsMoved{}; }
    static UserIntent acknowledge() { return Acknowledge{}; }
    // Settings and configuration are moved into the case; smaller payloads are copied.
    static UserIntent applyCameraSettings(CameraSettings settings) { return ApplyCameraSettings{std::move(settings)}; }
    static UserIntent setAutoExposure(AutoExposureSettings settings) { return SetAutoExposure{settings}; }
    static UserIntent setFrameRecording(bool enabled) { return SetFrameRecording{enabled}; }
    static UserIntent updateConfiguration(GuidingConfiguration c) { return UpdateConfiguration{std::move(c)}; }
    static UserIntent acknowledgeSunSafety() { return AcknowledgeSunSafety{}; }
    static UserIntent resetFocusBest() { return ResetFocusBest{}; }

    // The same request, marked as a follow-up.
    UserIntent asFollowUp() const {
        // The copy keeps the same case and payload; only the flag changes, and nothing here ever
        // clears it again.
        UserIntent marked = *this;
        marked.followUp = true;
        return marked;
    }

    // is and as work like TargetChoice's: a type test and a null-or-pointer access.
    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    // Compares what is asked, not who asked for it.
    bool operator==(const UserIntent& other) const { return value == other.value; }
};

// The text a refusal begins with, e.g. "Calibrate", "Test Pulse W".
std::string title(const UserIntent& intent);

}  // namespace tessarune
