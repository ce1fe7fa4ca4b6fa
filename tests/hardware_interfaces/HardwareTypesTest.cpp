/*
 * Checks the value types of the hardware interface: the user-facing text of camera and
 * guide-output errors, the text recovered from a thrown exception_ptr, and equality of camera
 * errors, connection events, release reports, calibration steps and calibration progress. Each
 * test builds values through their static factories and compares them with EXPECT_EQ or EXPECT_NE,
 * so each type must provide ==.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/GuideOutputError.hpp"
#include "hardware_interfaces/CalibrationProgress.hpp"
#include "hardware_interfaces/CalibrationStep.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/ConnectionEvent.hpp"
#include "hardware_interfaces/ErrorText.hpp"
#include "hardware_interfaces/MountCalibrationProvider.hpp"
#include "hardware_interfaces/ReleaseReport.hpp"

using namespace tessarune;

namespace {

// Each case pairs a factory call with the exact sentence description() must return; any detail
// argument appears word for word inside that sentence.
TEST(CameraError, DescriptionsReadAsTheUserSeesThem) {
    struct Case {
        CameraError error;
        std::string text;
    };
    const Case cases[] = {
        {CameraError::notFound(),
         "Camera not found. Check the USB cable and that no other app (e.g. ASIStudio) is using the camera."},
        {CameraError::openFailed("ASI_ERROR_CAMERA_CLOSED"),
         "The camera could not be opened (ASI_ERROR_CAMERA_CLOSED). Unplug and reconnect it, then try again."},
        {CameraError::settingOutOfRange("Gain 700 is outside 0…600."), "Setting rejected: Gain 700 is outside 0…600."},
        {CameraError::acquisitionFailed("timeout"), "Image acquisition failed (timeout)."},
        {CameraError::disconnected("USB reset"), "Camera disconnected (USB reset)."},
    };
    for (const Case& c : cases) EXPECT_EQ(description(c.error), c.text);
}

// Equality compares both which factory made the value and its detail string, so the same detail
// from two different factories still compares unequal.
TEST(CameraError, EqualityTakesCaseAndDetail) {
    EXPECT_EQ(CameraError::openFailed("a"), CameraError::openFailed("a"));
    EXPECT_NE(CameraError::openFailed("a"), CameraError::openFailed("b"));
    EXPECT_NE(CameraError::acquisitionFailed("a"), CameraError::disconnected("a"));
    EXPECT_EQ(ConnectionEvent::disconnected("gone"), ConnectionEvent::disconnected("gone"));
    EXPECT_NE(ConnectionEvent::transientError("gone"), ConnectionEvent::disconnected("gone"));
}

TEST(ErrorText, ThrownErrorsReadByTheirText) {
    // The generic lambdas wrap any thrown value, even a plain int, in an exception_ptr, so every
    // type goes through the same path.
    auto text = [](auto error) { return errorText(std::make_exception_ptr(error)); };
    auto driverText = [](auto error) { return driverErrorText(std::make_exception_ptr(error)); };
    EXPECT_EQ(text(CameraError::disconnected("USB reset")), "Camera disconnected (USB reset).");
    EXPECT_EQ(text(std::runtime_error("no such file")), "no such file");
    // A thrown value of no known error type falls back to this fixed text.
    EXPECT_EQ(text(42), "unknown error");
    EXPECT_EQ(text(GuideOutputError::hardware("cable")),
              "Guide output error: cable. Check the ST-4 cable and camera USB connection.");
    // After "could not release line N: " a hardware error shows its detail only, so the pulse's
    // own hardware failure does not wrap a second "Guide output error: ...".
    EXPECT_EQ(driverText(GuideOutputError::hardware("simulated release failure")), "simulated release failure");
    // Guide errors other than hardware ones keep their full description in driver text, unlike the
    // detail-only case above.
    EXPECT_EQ(driverText(GuideOutputError::disconnected()), "The guide output is not connected.");
    EXPECT_EQ(driverText(CameraError::notFound()), description(CameraError::notFound()));
    EXPECT_EQ(driverText(std::runtime_error("ASI_ERROR_TIMEOUT")), "ASI_ERROR_TIMEOUT");
}

TEST(ReleaseReport, AllReleasedOnlyWithoutAFailedLine) {
    // A default-built report has no entries and so no failed line, which counts as all released.
    EXPECT_TRUE(ReleaseReport{}.allReleased());
    using enum GuideDirection;
    EXPECT_TRUE((ReleaseReport{{{north, true}, {south, true}, {east, true}, {west, true}}}).allReleased());
    EXPECT_FALSE((ReleaseReport{{{north, true}, {south, true}, {east, false}, {west, true}}}).allReleased());
    // Results are keyed by direction, so the order in which entries are listed does not change
    // equality.
    EXPECT_EQ((ReleaseReport{{{east, false}, {north, true}}}), (ReleaseReport{{{north, true}, {east, false}}}));
}

TEST(CalibrationStep, IssuePulseIsEqualOnlyWithDirectionAndDuration) {
    // Builds an issue-pulse step from a direction and whole milliseconds; a 1 ms difference is
    // enough to make two steps unequal.
    auto pulse = [](GuideDirection d, std::int64_t ms) {
        return CalibrationStep::issuePulse(PlannedPulse{d, Duration::milliseconds(ms)});
    };
    EXPECT_EQ(pulse(GuideDirection::north, 500), pulse(GuideDirection::north, 500));
    EXPECT_NE(pulse(GuideDirection::north, 500), pulse(GuideDirection::south, 500));
    EXPECT_NE(pulse(GuideDirection::north, 500), pulse(GuideDirection::north, 501));
    // Steps of different kinds never compare equal, and finished steps compare by the failure they
    // carry.
    EXPECT_NE(pulse(GuideDirection::north, 500), CalibrationStep::waitForMeasurement());
    EXPECT_EQ(CalibrationStep::finished(CalibrationFailure::cancelled()),
              CalibrationStep::finished(CalibrationFailure::cancelled()));
    EXPECT_NE(CalibrationStep::finished(CalibrationFailure::cancelled()),
              CalibrationStep::finished(CalibrationFailure::detectionLost()));
}

TEST(CalibrationProgress, EqualityTakesAllFields) {
    CalibrationProgress a{"Pulsing", GuideDirection::east, 2, 3.5};
    EXPECT_EQ(a, (CalibrationProgress{"Pulsing", GuideDirection::east, 2, 3.5}));
    // An empty direction differs from a set one, so the optional field takes part in the
    // comparison.
    EXPECT_NE(a, (CalibrationProgress{"Pulsing", std::nullopt, 2, 3.5}));
    EXPECT_NE(a, (CalibrationProgress{"Pulsing", GuideDirection::east, 3, 3.5}));
}

}  // namespace
