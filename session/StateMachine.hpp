#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/AppState.hpp"
#include "core/Expected.hpp"
#include "core/GuidePulse.hpp"

namespace tessarune {

// Everything that may move the application state. Case order matters (it is the case index).
struct StateEvent {
    struct ConnectSucceeded {
        bool operator==(const ConnectSucceeded&) const = default;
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
    struct BecameReady {
        bool operator==(const BecameReady&) const = default;
    };
    struct LostReady {
        bool operator==(const LostReady&) const = default;
    };
    struct StartCalibration {
        bool operator==(const StartCalibration&) const = default;
    };
    struct CalibrationEnded {
        bool operator==(const CalibrationEnded&) const = default;
    };
    struct StartGuiding {
        bool operator==(const StartGuiding&) const = default;
    };
    struct StopGuiding {
        StopReason reason;
        bool operator==(const StopGuiding&) const = default;
    };
    struct Fault {
        AppError error;
        bool operator==(const Fault&) const = default;
    };
    struct Acknowledge {
        bool cameraConnected = false;
        bool operator==(const Acknowledge&) const = default;
    };
    // Ends the session from any state. No engine step raises it: the coordinator releases the
    // lines itself at shutdown.
    struct Quit {
        bool operator==(const Quit&) const = default;
    };
    using Value = std::variant<ConnectSucceeded, Disconnect, StartPreview, StopPreview, EnableDetection,
                               DisableDetection, BecameReady, LostReady, StartCalibration, CalibrationEnded,
                               StartGuiding, StopGuiding, Fault, Acknowledge, Quit>;

    Value value;

    StateEvent(ConnectSucceeded c) : value(c) {}
    StateEvent(Disconnect c) : value(c) {}
    StateEvent(StartPreview c) : value(c) {}
    StateEvent(StopPreview c) : value(c) {}
    StateEvent(EnableDetection c) : value(c) {}
    StateEvent(DisableDetection c) : value(c) {}
    StateEvent(BecameReady c) : value(c) {}
    StateEvent(LostReady c) : value(c) {}
    StateEvent(StartCalibration c) : value(c) {}
    StateEvent(CalibrationEnded c) : value(c) {}
    StateEvent(StartGuiding c) : value(c) {}
    StateEvent(StopGuiding c) : value(std::move(c)) {}
    StateEvent(Fault c) : value(std::move(c)) {}
    StateEvent(Acknowledge c) : value(c) {}
    StateEvent(Quit c) : value(c) {}
    static StateEvent connectSucceeded() { return ConnectSucceeded{}; }
    static StateEvent disconnect() { return Disconnect{}; }
    static StateEvent startPreview() { return StartPreview{}; }
    static StateEvent stopPreview() { return StopPreview{}; }
    static StateEvent enableDetection() { return EnableDetection{}; }
    static StateEvent disableDetection() { return DisableDetection{}; }
    static StateEvent becameReady() { return BecameReady{}; }
    static StateEvent lostReady() { return LostReady{}; }
    static StateEvent startCalibration() { return StartCalibration{}; }
    static StateEvent calibrationEnded() { return CalibrationEnded{}; }
    static StateEvent startGuiding() { return StartGuiding{}; }
    static StateEvent stopGuiding(StopReason reason) { return StopGuiding{std::move(reason)}; }
    static StateEvent fault(AppError error) { return Fault{std::move(error)}; }
    static StateEvent acknowledge(bool cameraConnected) { return Acknowledge{cameraConnected}; }
    static StateEvent quit() { return Quit{}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const StateEvent&) const = default;
};

// The case name, e.g. "stopGuiding".
std::string_view caseName(const StateEvent& event);
// The case name, followed for a case with a payload by the payload in parentheses:
// "stopGuiding(framesStale)", "fault(internalInvariant: text)", "acknowledge(cameraConnected: true)".
// Labels refusals of state events that no intent caused.
std::string description(const StateEvent& event);

// What a move asks of the rest of the system besides the new state.
enum class StateSideEffect { releaseAll };

// A refused move: the state it arrived in (unchanged) and the event.
struct RejectedTransition {
    AppState state;
    StateEvent event;

    // "Action not allowed while " + the state's title in lower case + ".".
    std::string message() const;

    bool operator==(const RejectedTransition&) const = default;
};

// An accepted move: the new state and its side effects (empty, or releaseAll alone).
struct Transition {
    AppState state;
    std::vector<StateSideEffect> sideEffects;

    bool operator==(const Transition&) const = default;
};

using TransitionResult = Expected<Transition, RejectedTransition>;

// The transition table of the application state. Pure functions: no state, no clock.
namespace StateMachine {

TransitionResult transition(const AppState& state, const StateEvent& event);

// Whether a pulse of that origin may be sent now. Nothing is allowed without a guide output.
bool allowsPulse(const AppState& state, PulseOrigin origin, bool guideOutputConnected);

}  // namespace StateMachine

}  // namespace tessarune
