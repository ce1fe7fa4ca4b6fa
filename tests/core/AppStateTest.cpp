/*
 * Checks the application state model: each AppState case's title, lowercase title, capability
 * predicates and optional user message; the user texts and case or code names of StopReason and
 * AppError; and equality that looks at both case and payload. Each table-driven test runs every
 * row under SCOPED_TRACE, so a failure names its row. For stopped and error states, the state's
 * message must equal the wrapped reason's or error's own message, so wrapping adds no text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/AppState.hpp"

using namespace tessarune;

namespace {
using I = CalibrationInvalidation;
}

TEST(AppState, TitlesPredicatesAndMessages) {
    struct Case {
        AppState state;
        const char* title;
        const char* lower;
        // Expected predicate results, in order: connected, preview running, detection running,
        // stopped, error. An error state counts as not connected and runs nothing, while a stopped
        // state still reports connected, preview and detection as running.
        bool connected, preview, detection, stopped, error;
        // Only stopped and error states carry a message; every other case expects nullopt.
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {AppState::disconnected(), "Disconnected", "disconnected", false, false, false, false, false, std::nullopt},
        {AppState::connected(), "Connected", "connected", true, false, false, false, false, std::nullopt},
        {AppState::previewing(), "Previewing", "previewing", true, true, false, false, false, std::nullopt},
        {AppState::detecting(), "Detecting", "detecting", true, true, true, false, false, std::nullopt},
        {AppState::calibrating(), "Calibrating", "calibrating", true, true, true, false, false, std::nullopt},
        {AppState::ready(), "Ready", "ready", true, true, true, false, false, std::nullopt},
        {AppState::guiding(), "Guiding", "guiding", true, true, true, false, false, std::nullopt},
        {AppState::stopped(StopReason::user()), "Stopped", "stopped", true, true, true, true, false,
         "Guiding stopped by user."},
        {AppState::error(AppError::cameraFailure("x")), "Error", "error", false, false, false, false, true,
         "Camera error (x). Reconnect the camera."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(title(c.state), c.title);
        EXPECT_EQ(lowercasedTitle(c.state), c.lower);
        EXPECT_EQ(c.state.isConnected(), c.connected);
        EXPECT_EQ(c.state.isPreviewRunning(), c.preview);
        EXPECT_EQ(c.state.isDetectionRunning(), c.detection);
        EXPECT_EQ(c.state.isStopped(), c.stopped);
        EXPECT_EQ(c.state.isError(), c.error);
        EXPECT_EQ(message(c.state), c.message);
    }
    // A default-constructed AppState must be the disconnected case.
    EXPECT_EQ(AppState(), AppState::disconnected());
}

TEST(StopReason, UserMessages) {
    struct Case {
        StopReason reason;
        const char* name;
        std::string text;
    };
    // A calibrationExpired reason places its invalidation's text after "Guiding stopped: ". For
    // example, divergence 0.5 is shown as "50%", the fraction times 100. Both calibrationExpired
    // rows share one case name, so caseName ignores the payload.
    const Case cases[] = {
        {StopReason::user(), "user", "Guiding stopped by user."},
        {StopReason::detectionLost(), "detectionLost",
         "Guiding stopped: the Moon was not reliably detected for too long. Press Start Guiding when conditions "
         "improve."},
        {StopReason::framesStale(), "framesStale",
         "Guiding stopped: no new camera frames arrived in time. Check the camera, then press Start Guiding."},
        {StopReason::calibrationExpired(I::responseDivergence(0.5)), "calibrationExpired",
         "Guiding stopped: The mount no longer responds as calibrated (divergence 50%). Recalibrate."},
        {StopReason::calibrationExpired(I::failed(CalibrationFailure::cancelled())), "calibrationExpired",
         "Guiding stopped: Calibration was cancelled."},
        {StopReason::targetChanged(), "targetChanged",
         "Guiding stopped because the target changed. Press Start Guiding to continue."},
        {StopReason::coastingLimitReached(), "coastingLimitReached",
         "Guiding stopped: the Moon stayed hidden longer than the coasting limit. Press Start Guiding when the Moon "
         "is visible again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(userMessage(c.reason), c.text);
        // Wrapping the reason in a stopped state must give exactly userMessage's text.
        EXPECT_EQ(message(AppState::stopped(c.reason)), c.text);
        EXPECT_EQ(caseName(c.reason), c.name);
    }
}

TEST(AppError, MessagesAndCodes) {
    struct Case {
        AppError error;
        const char* code;
        std::string text;
    };
    // The detail goes between the parentheses unchanged. An empty detail still yields "()", and a
    // detail that ends in a period keeps it before the closing parenthesis.
    const Case cases[] = {
        {AppError::cameraDisconnected("USB reset"), "cameraDisconnected",
         "Camera disconnected (USB reset). Guide outputs were released. Check the USB cable, then reconnect."},
        {AppError::guideOutputFailure("The guide output is not connected."), "guideOutputFailure",
         "Guide output failure (The guide output is not connected.). Guiding stopped and release of all outputs was "
         "requested. Check the ST-4 cable."},
        {AppError::cameraFailure(""), "cameraFailure", "Camera error (). Reconnect the camera."},
        {AppError::internalInvariant("pulse of 0 ms violates the configured limit"), "internalInvariant",
         "Unexpected internal error (pulse of 0 ms violates the configured limit). Guiding stopped and outputs were "
         "released. Please export the session log."},
        // Details are inserted unchanged, multi-byte characters included ("µ" is U+00B5).
        {AppError::cameraFailure("exposure 32 \xC2\xB5s"), "cameraFailure",
         "Camera error (exposure 32 \xC2\xB5s). Reconnect the camera."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message(c.error), c.text);
        EXPECT_EQ(message(AppState::error(c.error)), c.text);
        EXPECT_EQ(code(c.error), c.code);
    }
    // detail() returns the string given at construction.
    EXPECT_EQ(AppError::internalInvariant("d").detail(), "d");
}

TEST(AppState, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(AppState::stopped(StopReason::user()), AppState::stopped(StopReason::user()));
    EXPECT_NE(AppState::stopped(StopReason::user()), AppState::stopped(StopReason::detectionLost()));
    // Details are compared as whole strings, so a one-letter difference makes the states unequal.
    EXPECT_NE(AppState::error(AppError::cameraFailure("USB reset")), AppState::error(AppError::cameraFailure("USB resat")));
    // The same detail under different error cases still compares unequal.
    EXPECT_NE(AppState::error(AppError::cameraFailure("a")), AppState::error(AppError::cameraDisconnected("a")));
    // Equality reaches into nested payloads: different invalidation kinds are unequal, while equal
    // divergence values compare equal.
    EXPECT_NE(AppState::stopped(StopReason::calibrationExpired(I::userRequested())),
              AppState::stopped(StopReason::calibrationExpired(I::cameraReconnected())));
    EXPECT_EQ(AppState::stopped(StopReason::calibrationExpired(I::responseDivergence(0.5))),
              AppState::stopped(StopReason::calibrationExpired(I::responseDivergence(0.5))));
    EXPECT_NE(AppState::guiding(), AppState::ready());
}
