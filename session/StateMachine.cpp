/*
 * Decides, for each pair of application state and event, whether the move is allowed and which
 * state follows, and which pulse origins a state permits. Each state maps to one bit by its case
 * index, so every rule is a single mask test against the set of states it accepts. transition
 * visits the event and either returns the new state, with releaseAll attached where the table asks
 * for it, or a RejectedTransition holding the unchanged state and the event. caseName and
 * description turn events into the text used for refusals.
 */
#include "session/StateMachine.hpp"

#include <array>
#include <type_traits>

#include "core/Unhandled.hpp"

namespace tessarune {

namespace {

using S = AppState;
using E = StateEvent;

// The case index of each state, in declaration order, for the table lookups below.
enum StateBit : unsigned {
    // Each bit is 1 shifted by the state's case index, so this order must match the case order of
    // AppState::Value for bitOf to land on the right bit.
    disconnectedBit = 1u << 0,
    connectedBit = 1u << 1,
    previewingBit = 1u << 2,
    detectingBit = 1u << 3,
    calibratingBit = 1u << 4,
    readyBit = 1u << 5,
    guidingBit = 1u << 6,
    stoppedBit = 1u << 7,
    errorBit = 1u << 8,
};
// Only the count of states is checked: adding or removing a state stops compilation here until the
// bits and rules are revised.
static_assert(std::variant_size_v<AppState::Value> == 9);

// E.g. a state at case index 6 gives 1u << 6 = 64, which is guidingBit.
unsigned bitOf(const AppState& state) { return 1u << state.value.index(); }
bool in(const AppState& state, unsigned set) { return (bitOf(state) & set) != 0; }

// releaseAll is the only side effect ever attached, and only when release is true.
TransitionResult accept(AppState next, bool release) {
    Transition t{std::move(next), {}};
    if (release) t.sideEffects.push_back(StateSideEffect::releaseAll);
    return t;
}

}  // namespace

std::string_view caseName(const StateEvent& event) {
    // Indexed by the event's case index, so the names must follow StateEvent's case order; the
    // assert below checks only the count.
    static constexpr std::array<std::string_view, 15> names{
        "connectSucceeded", "disconnect",       "startPreview", "stopPreview",      "enableDetection",
        "disableDetection", "becameReady",      "lostReady",    "startCalibration", "calibrationEnded",
        "startGuiding",     "stopGuiding",      "fault",        "acknowledge",      "quit"};
    static_assert(names.size() == std::variant_size_v<StateEvent::Value>);
    return names[event.value.index()];
}

std::string description(const StateEvent& event) {
    std::string text(caseName(event));
    // Stop reasons nest their own case name, and an expired calibration adds its invalidation code
    // in a second pair of parentheses.
    if (const auto* stop = event.as<E::StopGuiding>()) {
        text += "(";
        text += caseName(stop->reason);
        if (const auto* expired = stop->reason.as<StopReason::CalibrationExpired>()) {
            text += "(" + code(expired->invalidation) + ")";
        }
        text += ")";
    } else if (const auto* fault = event.as<E::Fault>()) {
        text += "(";
        text += code(fault->error);
        text += ": " + fault->error.detail() + ")";
    } else if (const auto* ack = event.as<E::Acknowledge>()) {
        text += ack->cameraConnected ? "(cameraConnected: true)" : "(cameraConnected: false)";
    }
    return text;
}

std::string RejectedTransition::message() const { return "Action not allowed while " + lowercasedTitle(state) + "."; }

namespace StateMachine {

TransitionResult transition(const AppState& state, const StateEvent& event) {
    // Any event whose rule below does not return an accepted move falls through to this refusal,
    // leaving the state as it was.
    const auto refuse = [&] { return TransitionResult(unexpected(RejectedTransition{state, event})); };
    return std::visit(
        [&](const auto& e) -> TransitionResult {
            using C = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<C, E::ConnectSucceeded>) {
                if (in(state, disconnectedBit)) return accept(S::connected(), true);
            } else if constexpr (std::is_same_v<C, E::Disconnect>) {
                // Disconnecting is refused while calibrating or guiding; those phases have to end
                // first.
                if (in(state, stoppedBit | errorBit | connectedBit | previewingBit | detectingBit | readyBit)) {
                    return accept(S::disconnected(), true);
                }
            } else if constexpr (std::is_same_v<C, E::StartPreview>) {
                if (in(state, connectedBit)) return accept(S::previewing(), false);
            } else if constexpr (std::is_same_v<C, E::StopPreview>) {
                // From detecting, ready or stopped this skips previewing and goes straight back to
                // connected.
                if (in(state, stoppedBit | previewingBit | detectingBit | readyBit)) {
                    return accept(S::connected(), false);
                }
            } else if constexpr (std::is_same_v<C, E::EnableDetection>) {
                if (in(state, previewingBit)) return accept(S::detecting(), false);
            } else if constexpr (std::is_same_v<C, E::DisableDetection>) {
                if (in(state, stoppedBit | detectingBit | readyBit)) return accept(S::previewing(), false);
            } else if constexpr (std::is_same_v<C, E::BecameReady>) {
                if (in(state, detectingBit)) return accept(S::ready(), false);
            } else if constexpr (std::is_same_v<C, E::LostReady>) {
                if (in(state, readyBit)) return accept(S::detecting(), false);
            } else if constexpr (std::is_same_v<C, E::StartCalibration>) {
                if (in(state, stoppedBit | detectingBit | readyBit)) return accept(S::calibrating(), false);
            } else if constexpr (std::is_same_v<C, E::CalibrationEnded>) {
                if (in(state, calibratingBit)) return accept(S::detecting(), true);
            } else if constexpr (std::is_same_v<C, E::StartGuiding>) {
                // Guiding can restart from stopped as well as from ready.
                if (in(state, stoppedBit | readyBit)) return accept(S::guiding(), false);
            } else if constexpr (std::is_same_v<C, E::StopGuiding>) {
                // The stopped state keeps the stop reason.
                if (in(state, guidingBit)) return accept(S::stopped(e.reason), true);
            } else if constexpr (std::is_same_v<C, E::Fault>) {
                // A second fault keeps the first error: it is the one the user has to deal with.
                if (in(state, errorBit)) return accept(state, true);
                // A fault while disconnected is refused; in any other state it becomes an error
                // and releases everything.
                if (!in(state, disconnectedBit)) return accept(S::error(e.error), true);
            } else if constexpr (std::is_same_v<C, E::Acknowledge>) {
                // Leaving an error lands on connected or disconnected depending on the camera;
                // acknowledging a stop returns to detecting without releasing.
                if (in(state, errorBit)) return accept(e.cameraConnected ? S::connected() : S::disconnected(), true);
                if (in(state, stoppedBit)) return accept(S::detecting(), false);
            } else if constexpr (std::is_same_v<C, E::Quit>) {
                // Accepted from every state, disconnected included, always with releaseAll.
                return accept(S::disconnected(), true);
            } else {
                // Fails compilation for an event case that has no branch above.
                static_assert(unhandled<C>);
            }
            return refuse();
        },
        event.value);
}

// Calibration pulses need calibrating, guiding and coasting pulses need guiding, and manual test
// pulses are allowed only in the idle camera states, not while calibrating, guiding, in error or
// disconnected.
bool allowsPulse(const AppState& state, PulseOrigin origin, bool guideOutputConnected) {
    if (!guideOutputConnected) return false;
    switch (origin) {
        case PulseOrigin::calibration: return in(state, calibratingBit);
        case PulseOrigin::guiding:
        case PulseOrigin::coasting: return in(state, guidingBit);
        case PulseOrigin::manualTest:
            return in(state, stoppedBit | connectedBit | previewingBit | detectingBit | readyBit);
    }
    // Reached only when origin holds a value outside the enum's named cases.
    return false;
}

}  // namespace StateMachine

}  // namespace tessarune
