#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Calibration.hpp"

namespace tessarune {

// Why guiding ended. Case order matters (it is the case index).
struct StopReason {
    struct User {
        bool operator==(const User&) const = default;
    };
    struct DetectionLost {
        bool operator==(const DetectionLost&) const = default;
    };
    struct FramesStale {
        bool operator==(const FramesStale&) const = default;
    };
    struct CalibrationExpired {
        CalibrationInvalidation invalidation;
        bool operator==(const CalibrationExpired&) const = default;
    };
    struct TargetChanged {
        bool operator==(const TargetChanged&) const = default;
    };
    struct CoastingLimitReached {
        bool operator==(const CoastingLimitReached&) const = default;
    };
    using Value = std::variant<User, DetectionLost, FramesStale, CalibrationExpired, TargetChanged, CoastingLimitReached>;

    Value value;

    StopReason(User c) : value(c) {}
    StopReason(DetectionLost c) : value(c) {}
    StopReason(FramesStale c) : value(c) {}
    StopReason(CalibrationExpired c) : value(c) {}
    StopReason(TargetChanged c) : value(c) {}
    StopReason(CoastingLimitReached c) : value(c) {}
    static StopReason user() { return User{}; }
    static StopReason detectionLost() { return DetectionLost{}; }
    static StopReason framesStale() { return FramesStale{}; }
    static StopReason calibrationExpired(CalibrationInvalidation i) { return CalibrationExpired{i}; }
    static StopReason targetChanged() { return TargetChanged{}; }
    static StopReason coastingLimitReached() { return CoastingLimitReached{}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const StopReason&) const = default;
};

// The user text, e.g. "Guiding stopped by user."
std::string userMessage(const StopReason& reason);
// The case name, e.g. "calibrationExpired".
std::string_view caseName(const StopReason& reason);

// A fault, with its detail text. Case order matters (it is the case index).
struct AppError {
    struct CameraDisconnected {
        std::string detail;  // the loss reason reported by the camera session
        bool operator==(const CameraDisconnected&) const = default;
    };
    struct GuideOutputFailure {
        std::string detail;  // the guide-output error's text
        bool operator==(const GuideOutputFailure&) const = default;
    };
    struct CameraFailure {
        std::string detail;
        bool operator==(const CameraFailure&) const = default;
    };
    struct InternalInvariant {
        std::string detail;
        bool operator==(const InternalInvariant&) const = default;
    };
    using Value = std::variant<CameraDisconnected, GuideOutputFailure, CameraFailure, InternalInvariant>;

    Value value;

    AppError(CameraDisconnected c) : value(std::move(c)) {}
    AppError(GuideOutputFailure c) : value(std::move(c)) {}
    AppError(CameraFailure c) : value(std::move(c)) {}
    AppError(InternalInvariant c) : value(std::move(c)) {}
    static AppError cameraDisconnected(std::string detail) { return CameraDisconnected{std::move(detail)}; }
    static AppError guideOutputFailure(std::string detail) { return GuideOutputFailure{std::move(detail)}; }
    static AppError cameraFailure(std::string detail) { return CameraFailure{std::move(detail)}; }
    static AppError internalInvariant(std::string detail) { return InternalInvariant{std::move(detail)}; }

    // The detail text of whichever case this is.
    const std::string& detail() const;

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const AppError&) const = default;
};

// The user text, e.g. "Camera error (USB reset). Reconnect the camera."
std::string message(const AppError& error);
// The log code: the case name ("cameraDisconnected", "guideOutputFailure", "cameraFailure",
// "internalInvariant").
std::string_view code(const AppError& error);

// The one state of a session. States have no order; only equality.
struct AppState {
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Previewing {
        bool operator==(const Previewing&) const = default;
    };
    struct Detecting {
        bool operator==(const Detecting&) const = default;
    };
    struct Calibrating {
        bool operator==(const Calibrating&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Guiding {
        bool operator==(const Guiding&) const = default;
    };
    struct Stopped {
        StopReason reason;
        bool operator==(const Stopped&) const = default;
    };
    struct Error {
        AppError error;
        bool operator==(const Error&) const = default;
    };
    using Value =
        std::variant<Disconnected, Connected, Previewing, Detecting, Calibrating, Ready, Guiding, Stopped, Error>;

    Value value = Disconnected{};

    AppState() = default;
    AppState(Disconnected c) : value(c) {}
    AppState(Connected c) : value(c) {}
    AppState(Previewing c) : value(c) {}
    AppState(Detecting c) : value(c) {}
    AppState(Calibrating c) : value(c) {}
    AppState(Ready c) : value(c) {}
    AppState(Guiding c) : value(c) {}
    AppState(Stopped c) : value(std::move(c)) {}
    AppState(Error c) : value(std::move(c)) {}
    static AppState disconnected() { return Disconnected{}; }
    static AppState connected() { return Connected{}; }
    static AppState previewing() { return Previewing{}; }
    static AppState detecting() { return Detecting{}; }
    static AppState calibrating() { return Calibrating{}; }
    static AppState ready() { return Ready{}; }
    static AppState guiding() { return Guiding{}; }
    static AppState stopped(StopReason reason) { return Stopped{std::move(reason)}; }
    static AppState error(AppError error) { return Error{std::move(error)}; }

    // A camera is open and no fault stands: every state but disconnected and error.
    bool isConnected() const;
    // Frames stream: previewing, detecting, calibrating, ready, guiding, stopped.
    bool isPreviewRunning() const;
    // Every frame is searched for the Moon: detecting, calibrating, ready, guiding, stopped.
    bool isDetectionRunning() const;
    bool isStopped() const { return is<Stopped>(); }
    bool isError() const { return is<Error>(); }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const AppState&) const = default;
};

// "Disconnected", "Connected", "Previewing", "Detecting", "Calibrating", "Ready", "Guiding",
// "Stopped", "Error".
std::string_view title(const AppState& state);
// The title in lower case, as refusal texts and release triggers use it ("previewing").
std::string lowercasedTitle(const AppState& state);
// The stop reason's or the error's text; nothing for the other states.
std::optional<std::string> message(const AppState& state);

}  // namespace tessarune
