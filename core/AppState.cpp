/*
 * Turns application states, stop reasons and errors into user-facing text and stable identifiers.
 * caseName, code and title index fixed arrays by the variant's alternative index, so each array's
 * order must follow the alternatives' order; the static_asserts check only the counts. userMessage
 * dispatches at compile time, and unhandled<C> makes a new StopReason alternative fail to compile
 * until it is given a message. message(AppError) also switches on the index, and its default
 * branch covers index 3 and any alternative added later.
 */
#include "core/AppState.hpp"

#include <array>
#include <type_traits>

#include "core/Unhandled.hpp"

namespace tessarune {

std::string userMessage(const StopReason& reason) {
    using S = StopReason;
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, S::User>) {
                return "Guiding stopped by user.";
            } else if constexpr (std::is_same_v<C, S::DetectionLost>) {
                return "Guiding stopped: the Moon was not reliably detected for too long. Press Start Guiding when "
                       "conditions improve.";
            } else if constexpr (std::is_same_v<C, S::FramesStale>) {
                return "Guiding stopped: no new camera frames arrived in time. Check the camera, then press Start "
                       "Guiding.";
            } else if constexpr (std::is_same_v<C, S::CalibrationExpired>) {
                // This text comes from the invalidation's own message overload, so it changes with
                // that wording.
                return "Guiding stopped: " + message(c.invalidation);
            } else if constexpr (std::is_same_v<C, S::TargetChanged>) {
                return "Guiding stopped because the target changed. Press Start Guiding to continue.";
            } else if constexpr (std::is_same_v<C, S::CoastingLimitReached>) {
                return "Guiding stopped: the Moon stayed hidden longer than the coasting limit. Press Start Guiding "
                       "when the Moon is visible again.";
            } else {
                static_assert(unhandled<C>);
            }
        },
        reason.value);
}

std::string_view caseName(const StopReason& reason) {
    static constexpr std::array<std::string_view, 6> names{"user",          "detectionLost", "framesStale",
                                                           "calibrationExpired", "targetChanged",
                                                           "coastingLimitReached"};
    static_assert(names.size() == std::variant_size_v<StopReason::Value>);
    // The index maps to the alternative declared at that position, for example 0 to "user".
    return names[reason.value.index()];
}

const std::string& AppError::detail() const {
    // Compiles only if every AppError alternative has a detail member of type std::string.
    return std::visit([](const auto& c) -> const std::string& { return c.detail; }, value);
}

std::string message(const AppError& error) {
    const std::string& d = error.detail();
    // Case numbers follow the alternatives' order, which matches the codes array: 0 is
    // cameraDisconnected, 1 guideOutputFailure and 2 cameraFailure.
    switch (error.value.index()) {
        case 0: return "Camera disconnected (" + d + "). Guide outputs were released. Check the USB cable, then reconnect.";
        case 1:
            return "Guide output failure (" + d +
                   "). Guiding stopped and release of all outputs was requested. Check the ST-4 cable.";
        case 2: return "Camera error (" + d + "). Reconnect the camera.";
        default:
            return "Unexpected internal error (" + d +
                   "). Guiding stopped and outputs were released. Please export the session log.";
    }
}

std::string_view code(const AppError& error) {
    static constexpr std::array<std::string_view, 4> codes{"cameraDisconnected", "guideOutputFailure", "cameraFailure",
                                                           "internalInvariant"};
    static_assert(codes.size() == std::variant_size_v<AppError::Value>);
    return codes[error.value.index()];
}

// Connected covers every state from Connected through Stopped.
bool AppState::isConnected() const { return !is<Disconnected>() && !is<Error>(); }

bool AppState::isPreviewRunning() const {
    // Preview keeps running in Stopped, so a stop does not freeze the picture.
    return is<Previewing>() || is<Detecting>() || is<Calibrating>() || is<Ready>() || is<Guiding>() || is<Stopped>();
}

bool AppState::isDetectionRunning() const {
    // The same states as for preview, except Previewing.
    return is<Detecting>() || is<Calibrating>() || is<Ready>() || is<Guiding>() || is<Stopped>();
}

std::string_view title(const AppState& state) {
    static constexpr std::array<std::string_view, 9> titles{"Disconnected", "Connected", "Previewing",
                                                            "Detecting",    "Calibrating", "Ready",
                                                            "Guiding",      "Stopped",     "Error"};
    static_assert(titles.size() == std::variant_size_v<AppState::Value>);
    return titles[state.value.index()];
}

std::string lowercasedTitle(const AppState& state) {
    std::string t(title(state));
    // Only ASCII capitals change, for example "Calibrating" becomes "calibrating"; the titles hold
    // nothing else.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

std::optional<std::string> message(const AppState& state) {
    // Only Stopped and Error carry a message; every other state gives none.
    if (auto s = state.as<AppState::Stopped>()) return userMessage(s->reason);
    if (auto e = state.as<AppState::Error>()) return message(e->error);
    return std::nullopt;
}

}  // namespace tessarune
