#include <gtest/gtest.h>

#include "IntentFixtures.hpp"

// Whole effect lists of intents that move the state between detecting and ready on their way, and
// the focus bookkeeping of the detection step.

namespace tessarune::testing {
namespace {

using S = AppState;

struct ReadinessCase {
    std::string name;
    AppState state;
    bool withTarget;
    UserIntent intent;
    EngineEffects expected;
};

// Every intent that can change the target, the calibration or the state ends by asking whether
// the session is ready now.
TEST(IntentConformance, IntentsEndWithTheReadinessCheck) {
    const GuidingTarget centre{{959.5, 539.5}, TargetOrigin::imageCenter, at(20).wall};
    const auto changed = [](AppState from, AppState to, std::optional<std::string> reason) {
        return logged(SessionEvent::stateChanged(from, to, std::move(reason)));
    };
    const std::vector<ReadinessCase> cases{
        {"detection turned on", S::previewing(), true, UserIntent::enableDetection(),
         {changed(S::previewing(), S::detecting(), std::nullopt),
          changed(S::detecting(), S::ready(), "target and calibration valid")}},
        {"a stop acknowledged", S::stopped(StopReason::user()), true, UserIntent::acknowledge(),
         {changed(S::stopped(StopReason::user()), S::detecting(), std::nullopt),
          changed(S::detecting(), S::ready(), "target and calibration valid")}},
        {"a target set", S::detecting(), false, UserIntent::setTarget(TargetChoice::imageCenter()),
         {logged(SessionEvent::targetChanged(centre)),
          changed(S::detecting(), S::ready(), "target and calibration valid")}},
        {"the target reset", S::ready(), true, UserIntent::resetTarget(),
         {logged(SessionEvent::targetChanged(std::nullopt)), changed(S::ready(), S::detecting(), "target cleared")}},
        {"the optics moved", S::ready(), true, UserIntent::markOpticsMoved(),
         {logged(SessionEvent::calibrationInvalidated(CalibrationInvalidation::userRequested())),
          changed(S::ready(), S::detecting(), "calibration invalid")}},
    };
    for (const ReadinessCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionEngine engine = readyEngine(c.state);
        if (!c.withTarget) Access::target(engine).reset();
        EXPECT_EQ(handleIntent(engine, c.intent, 20), c.expected);
    }
}

// The disk's centre is a target like any other point: it must lie within the frame.
TEST(IntentConformance, LunarTargetOutsideTheFrameIsRefused) {
    SessionEngine engine = engineIn(S::detecting());
    Access::lastDetection(engine) = detectedAt(10, 1919.75, 500);
    const std::string reason = "the target must lie within the frame.";
    EXPECT_EQ(handleIntent(engine, UserIntent::setTarget(TargetChoice::currentLunarCenter()), 10),
              EngineEffects{logged(SessionEvent::intentRejected("Set Target", S::detecting(), reason))});
    EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::warning, "Set Target: " + reason, 10)});
    EXPECT_FALSE(engine.target().has_value());
}

LunarDetection withFocus(double frameSeconds, std::optional<FocusMeasurement> focus) {
    LunarDetection d = detectedAt(frameSeconds);
    d.focus = focus;
    return d;
}

// Each frame's edge width is recorded at the frame's own time (not the time it was handled), a
// frame without a width records a gap, and a change of binning empties the tracker before the
// new frame's width goes in.
TEST(IntentConformance, FocusTrackingFollowsEveryDetectedFrame) {
    SessionEngine engine = engineIn(S::detecting());
    FocusTracker expected;

    const std::vector<std::pair<double, std::optional<FocusMeasurement>>> frames{
        {10.0, FocusMeasurement::measured(2.5, 40)},
        {10.5, FocusMeasurement::measured(2.25, 38)},
        {11.0, FocusMeasurement::failed(3)},
        {11.5, std::nullopt},
        {12.0, FocusMeasurement::measured(2.0, 41)},
    };
    for (const auto& [seconds, focus] : frames) {
        engine.handle(EngineInput::detection(withFocus(seconds, focus), fullFrame()), at(seconds + 0.125));
        expected.record(focus ? focus->edgeWidth : std::nullopt, MonotonicTime{seconds});
    }
    EXPECT_EQ(engine.focusTracker(), expected);
    ASSERT_TRUE(expected.best().has_value());

    FrameInfo binned = fullFrame();
    binned.binning = 2;
    const EngineEffects effects = engine.handle(
        EngineInput::detection(withFocus(12.5, FocusMeasurement::measured(1.5, 30)), binned), at(12.625));
    EXPECT_EQ(eventTypesOf(effects), (std::vector<std::string>{"detection", "focusBestReset"}));
    EXPECT_EQ(effects.back(), logged(SessionEvent::focusBestReset("geometry", expected.best()->value)));
    FocusTracker fresh;
    fresh.record(1.5, MonotonicTime{12.5});
    EXPECT_EQ(engine.focusTracker(), fresh);
}

}  // namespace
}  // namespace tessarune::testing
