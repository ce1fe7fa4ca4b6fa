/*
 * Checks that the session engine refuses user intents whose guards fail, and that each refusal
 * leaves the engine untouched. A table of cases builds engines through the fixture helpers
 * `engineIn` and `readyEngine`. Each case then uses `Access` to break one guard in the engine's
 * internals. `expectRefused` drives every case through `handle`, which must return one
 * `intentRejected` log, post one warning message, and keep the state, target and configuration
 * unchanged. The remaining tests check the log fields of a refusal, check that the Sun-safety
 * reminder is the last calibrate guard, and check that the detection's age is judged inclusively
 * at the staleness threshold.
 */
#include <gtest/gtest.h>

#include <functional>

#include "IntentFixtures.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// What a refusal of `intent` in `state` leaves: one warning and one "intentRejected" log.
void expectRefused(SessionEngine engine, const UserIntent& intent, const std::string& reason, double seconds = 10) {
    // These snapshots are taken before `handle`, so the later comparisons show that the refusal
    // changed nothing. The engine is passed by value, so each call works on an engine built just
    // for it.
    const AppState before = engine.state();
    const std::optional<GuidingTarget> target = engine.target();
    const GuidingConfiguration configuration = engine.configuration();
    // The message and the log are both stamped with `at(seconds)`. With the default of 10 s, the
    // case `detectedAt(6.9)` is judged 3.1 s old.
    const EngineEffects effects = engine.handle(EngineInput::intent(intent), at(seconds));
    // The label prefixes both the log and the message. For `connect` it is "Connect", as
    // `RefusalNamesTheStateInItsLogAction` shows.
    const std::string label = title(intent);
    EXPECT_EQ(effects, EngineEffects{logged(SessionEvent::intentRejected(label, before, reason))});
    // Id 1 requires that the engine held no messages before this call, so the refusal must be its
    // first message.
    EXPECT_EQ(engine.messages(), std::vector<UserMessage>{message(1, Level::warning, label + ": " + reason, seconds)});
    EXPECT_EQ(engine.state(), before);
    EXPECT_EQ(engine.target(), target);
    EXPECT_EQ(engine.configuration(), configuration);
}

// `engine` is a factory rather than a built engine, so each case gets a fresh engine when the loop
// runs. `name` labels any failure through `SCOPED_TRACE`.
struct RefusalCase {
    std::string name;
    std::function<SessionEngine()> engine;
    UserIntent intent;
    std::string reason;
};

// One refusal of every guard, in each intent's guard order: each case breaks exactly the guard
// under test while the earlier ones pass.
TEST(IntentGuards, EveryGuardRefusesWithItsReason) {
    GuidingConfiguration invalidAuto;
    invalidAuto.autoExposure.targetBrightness = 0.1;
    // `badAuto` breaks both of its bounds at once: a brightness of 0.1 is under 30 % and a
    // tolerance of 0.5 is over 30 %. The expected reason therefore lists both problems, in field
    // order, joined by "; ".
    AutoExposureSettings badAuto = GuidingConfiguration{}.autoExposure;
    badAuto.targetBrightness = 0.1;
    badAuto.tolerance = 0.5;
    // A gain of 2 exceeds 1.0 and a limit of 5 s is under 30 s, so validation reports two problems
    // in one refusal.
    GuidingConfiguration twoProblems;
    twoProblems.gain = 2;
    twoProblems.coasting.limit = Duration::seconds(5);
    // 300 s lies within 30 s … 30 min, so in the guiding state the refusal can only come from the
    // safety-limit guard, not from validation. `newTestPulse` plays the same role for calibrating.
    GuidingConfiguration newLimit;
    newLimit.coasting.limit = Duration::seconds(300);
    GuidingConfiguration newTestPulse;
    newTestPulse.manualTestPulse = Duration::milliseconds(250);
    // `autoOn` puts both exposure and gain under Auto. `longer` and `brighter` each differ from
    // the default settings in one field only, so each of them trips just its own Auto guard.
    GuidingConfiguration autoOn;
    autoOn.autoExposure.exposureAuto = true;
    autoOn.autoExposure.gainAuto = true;
    AutoExposureSettings exposureAuto = GuidingConfiguration{}.autoExposure;
    exposureAuto.exposureAuto = true;
    CameraSettings longer = defaultSettings();
    longer.exposure = Duration::milliseconds(40);
    CameraSettings brighter = defaultSettings();
    brighter.gain = 200;

    // Captures the state and configuration by value, so the returned factory can build the engine
    // later, inside the loop.
    const auto in = [](AppState s, GuidingConfiguration c = GuidingConfiguration{}) {
        return [s, c] { return engineIn(s, c); };
    };
    // Builds a `readyEngine` in state `s` and then applies `change`. A null `change` leaves the
    // ready engine as built.
    const auto ready = [](AppState s, std::function<void(SessionEngine&)> change = nullptr) {
        return [s, change] {
            SessionEngine e = readyEngine(s);
            if (change) change(e);
            return e;
        };
    };
    // Each of these helpers breaks exactly one guard, so they can be reused across the calibrate,
    // guide and test-pulse cases.
    const auto noOutput = [](SessionEngine& e) { Access::guideOutputConnected(e) = false; };
    const auto inFlight = [](SessionEngine& e) { Access::pulseInFlight(e) = pulse(3, PulseOrigin::manualTest); };
    const auto daylight = [](SessionEngine& e) { Access::skyCondition(e) = SkyCondition::daylight; };

    const std::vector<RefusalCase> cases{
        {"connect while previewing", in(S::previewing()), UserIntent::connect("sim-1"),
         "a camera is already connected."},
        {"state machine refuses the preview", in(S::disconnected()), UserIntent::startPreview(),
         "Action not allowed while disconnected."},
        {"state machine refuses disconnecting while guiding", in(S::guiding()), UserIntent::disconnect(),
         "Action not allowed while guiding."},
        {"state machine refuses detection while connected", in(S::connected()), UserIntent::enableDetection(),
         "Action not allowed while connected."},
        {"target while calibrating", ready(S::calibrating()), UserIntent::setTarget(TargetChoice::currentLunarCenter()),
         "start the preview first (and not during calibration)."},
        {"target without a frame", ready(S::previewing(), [](SessionEngine& e) { Access::frameInfo(e).reset(); }),
         UserIntent::setTarget(TargetChoice::imageCenter()), "no camera frame has been received yet."},
        {"lunar target without the Moon", in(S::detecting()), UserIntent::setTarget(TargetChoice::currentLunarCenter()),
         "the Moon is not currently detected."},
        {"lunar target on a rejected frame",
         ready(S::detecting(), [](SessionEngine& e) { Access::lastDetection(e) = rejectedAt(10); }),
         UserIntent::setTarget(TargetChoice::currentLunarCenter()), "the Moon is not currently detected."},
        {"target just outside the frame", in(S::previewing()),
         UserIntent::setTarget(TargetChoice::manual({1919.6, 10})), "the target must lie within the frame."},
        {"reset without a target", in(S::detecting()), UserIntent::resetTarget(), "no target is set."},
        {"calibrate while connected", in(S::connected()), UserIntent::startCalibration(),
         "turn on detection first (state: Connected)."},
        {"calibrate without ST-4", ready(S::detecting(), noOutput), UserIntent::startCalibration(),
         "the guide output (ST-4) is not connected."},
        {"calibrate without the Moon", in(S::detecting()), UserIntent::startCalibration(),
         "the Moon is not currently detected."},
        {"calibrate on a stale detection", ready(S::detecting(),
                                                 [](SessionEngine& e) { Access::lastDetection(e) = detectedAt(6.9); }),
         UserIntent::startCalibration(), "the Moon is not currently detected."},
        {"calibrate below the confidence threshold",
         ready(S::detecting(), [](SessionEngine& e) { Access::lastDetection(e) = detectedAt(10, 900, 500, 0.59); }),
         UserIntent::startCalibration(), "the Moon is not currently detected."},
        {"calibrate with a pulse running", ready(S::detecting(), inFlight), UserIntent::startCalibration(),
         "a pulse is in progress."},
        {"calibrate in daylight", ready(S::detecting(), daylight), UserIntent::startCalibration(),
         "acknowledge the Sun-safety reminder first (bright sky)."},
        {"calibrate without camera geometry", ready(S::detecting(), [](SessionEngine& e) { Access::camera(e).reset(); }),
         UserIntent::startCalibration(), "no camera geometry is known."},
        {"cancel without a calibration", in(S::detecting()), UserIntent::cancelCalibration(),
         "calibration is not running."},
        {"guide without a camera", ready(S::ready(), [](SessionEngine& e) { Access::camera(e).reset(); }),
         UserIntent::startGuiding(), "no camera is connected."},
        {"guide without ST-4", ready(S::ready(), noOutput), UserIntent::startGuiding(),
         "the guide output (ST-4) is not connected."},
        {"guide without a target", ready(S::ready(), [](SessionEngine& e) { Access::target(e).reset(); }),
         UserIntent::startGuiding(), "no guiding target is set."},
        {"guide without a calibration", ready(S::ready(), [](SessionEngine& e) { Access::calibration(e).reset(); }),
         UserIntent::startGuiding(), "calibrate first."},
        {"guide on an invalid calibration", ready(S::ready(),
                                                  [](SessionEngine& e) {
                                                      // The expected reason is built with `message` from
                                                      // the same invalidation. This keeps the case tied to
                                                      // the engine's wording rather than to a copied
                                                      // literal.
                                                      Access::calibration(e)->status = CalibrationStatus::invalid(
                                                          CalibrationInvalidation::responseDivergence(0.62));
                                                  }),
         UserIntent::startGuiding(), message(CalibrationInvalidation::responseDivergence(0.62))},
        {"guide at another binning", ready(S::ready(),
                                           [](SessionEngine& e) {
                                               // Changing the frame's binning after `readyEngine`
                                               // has calibrated is refused as a
                                               // `configurationChanged` invalidation, not as a
                                               // missing calibration.
                                               Access::frameInfo(e)->binning = 2;
                                           }),
         UserIntent::startGuiding(), message(CalibrationInvalidation::configurationChanged())},
        {"guide without the Moon", ready(S::ready(), [](SessionEngine& e) { Access::lastDetection(e).reset(); }),
         UserIntent::startGuiding(), "the Moon is not currently detected."},
        {"guide from detecting", ready(S::detecting()), UserIntent::startGuiding(), "not ready (state: Detecting)."},
        {"guide with a pulse running", ready(S::ready(), inFlight), UserIntent::startGuiding(),
         "a pulse is in progress."},
        {"guide in daylight", ready(S::stopped(StopReason::user()), daylight), UserIntent::startGuiding(),
         "acknowledge the Sun-safety reminder first (bright sky)."},
        {"stop guiding while detecting", in(S::detecting()), UserIntent::stopGuiding(), "guiding is not active."},
        {"test pulse without ST-4", [] {
             // The test-pulse guard uses its own wording, "the guide output is not connected.",
             // without "(ST-4)". This distinguishes it from the calibrate and guide refusals.
             SessionEngine e = engineIn(S::detecting());
             Access::guideOutputConnected(e) = false;
             return e;
         },
         UserIntent::manualPulse(GuideDirection::east), "the guide output is not connected."},
        {"test pulse while guiding", in(S::guiding()), UserIntent::manualPulse(GuideDirection::north),
         "test pulses are not allowed while guiding."},
        {"test pulse while in error", in(S::error(AppError::cameraFailure("x"))),
         UserIntent::manualPulse(GuideDirection::south), "test pulses are not allowed while error."},
        {"test pulse with a pulse running", ready(S::detecting(), inFlight),
         UserIntent::manualPulse(GuideDirection::west), "a pulse is already in progress."},
        {"acknowledge while detecting", in(S::detecting()), UserIntent::acknowledge(),
         "there is nothing to acknowledge."},
        {"settings without a camera", in(S::disconnected()), UserIntent::applyCameraSettings(defaultSettings()),
         "no camera is connected."},
        {"settings of recorded frames", [] {
             // Clearing `cameraSupportsSettings` models recorded frames. The same reason is
             // expected from both `applyCameraSettings` and `setAutoExposure`.
             SessionEngine e = engineIn(S::previewing());
             Access::cameraSupportsSettings(e) = false;
             return e;
         },
         UserIntent::applyCameraSettings(defaultSettings()), "recorded frames: exposure and gain cannot be changed."},
        {"exposure under Auto", in(S::previewing(), autoOn), UserIntent::applyCameraSettings(longer),
         "exposure is under Auto control; turn Auto off first."},
        {"gain under Auto", in(S::previewing(), autoOn), UserIntent::applyCameraSettings(brighter),
         "gain is under Auto control; turn Auto off first."},
        {"Auto on recorded frames", [] {
             SessionEngine e = engineIn(S::previewing());
             Access::cameraSupportsSettings(e) = false;
             return e;
         },
         UserIntent::setAutoExposure(exposureAuto), "recorded frames: exposure and gain cannot be changed."},
        {"invalid Auto settings", in(S::previewing()), UserIntent::setAutoExposure(badAuto),
         "autoExposure.targetBrightness: must be within 30 % … 95 %; autoExposure.tolerance: must be within 3 % … 30 % of the target"},
        {"two invalid settings", in(S::detecting()), UserIntent::updateConfiguration(twoProblems),
         "gain: must satisfy 0 < g ≤ 1.0; coasting.limit: must be within 30 s … 30 min"},
        {"coasting limit while guiding", in(S::guiding()), UserIntent::updateConfiguration(newLimit),
         "safety limits cannot be changed while guiding or calibrating."},
        {"test pulse length while calibrating", in(S::calibrating()), UserIntent::updateConfiguration(newTestPulse),
         "safety limits cannot be changed while guiding or calibrating."},
    };
    // Each iteration calls the factory, so no case can leak changes into the next.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.engine(), c.intent, c.reason);
    }
}

// The log event of a refusal is a warning. It carries the label-and-reason text as its message,
// and its action names the state the engine was in before the intent.
TEST(IntentGuards, RefusalNamesTheStateInItsLogAction) {
    SessionEngine engine = engineIn(S::previewing());
    const EngineEffects effects = engine.handle(EngineInput::intent(UserIntent::connect("x")), at(1));
    // The size check must pass before `effects[0]` is read, which is why it is an ASSERT.
    ASSERT_EQ(effects.size(), 1u);
    const SessionEvent& event = effects[0].as<EngineEffect::Log>()->event;
    EXPECT_EQ(event.type, "warning");
    EXPECT_EQ(event.fields.at("code"), LogValue(std::string("intentRejected")));
    EXPECT_EQ(event.fields.at("message"), LogValue(std::string("Connect: a camera is already connected.")));
    EXPECT_EQ(event.fields.at("action"), LogValue(std::string("state Previewing")));
}

// The Sun-safety reminder is named only when nothing else is in the way.
TEST(IntentGuards, SunSafetyIsCheckedLast) {
    SessionEngine engine = readyEngine(S::detecting());
    Access::skyCondition(engine) = SkyCondition::twilight;
    Access::guideOutputConnected(engine) = false;
    EXPECT_EQ(engine.calibrateBlockReason(at(10)), "the guide output (ST-4) is not connected.");
    Access::guideOutputConnected(engine) = true;
    Access::pulseInFlight(engine) = pulse(4, PulseOrigin::manualTest);
    EXPECT_EQ(engine.calibrateBlockReason(at(10)), "a pulse is in progress.");
    Access::pulseInFlight(engine).reset();
    EXPECT_EQ(engine.calibrateBlockReason(at(10)), "acknowledge the Sun-safety reminder first (bright sky).");
    // `disabledReasons` prefixes the control's title to the same reason that
    // `calibrateBlockReason` returns.
    EXPECT_EQ(engine.disabledReasons(at(10)).at(ControlKind::calibrate),
              "Calibrate: acknowledge the Sun-safety reminder first (bright sky).");
    // For Start Guiding the state guard comes before Sun safety. Only after the state is forced to
    // Ready does the reminder appear.
    EXPECT_EQ(engine.disabledReasons(at(10)).at(ControlKind::startGuiding), "Start Guiding: not ready (state: Detecting).");
    Access::state(engine) = S::ready();
    EXPECT_EQ(engine.disabledReasons(at(10)).at(ControlKind::startGuiding),
              "Start Guiding: acknowledge the Sun-safety reminder first (bright sky).");
}

// The detection's age counts in the block reasons up to the staleness threshold inclusive.
TEST(IntentGuards, DetectionAgeAtTheStalenessThreshold) {
    // At 13 s the detection is still fresh, while at 13.001 s it is stale. A strict comparison at
    // the threshold would fail the first expectation.
    SessionEngine engine = readyEngine(S::detecting());
    EXPECT_EQ(engine.calibrateBlockReason(at(13)), std::nullopt);
    EXPECT_EQ(engine.calibrateBlockReason(at(13.001)), "the Moon is not currently detected.");
}

}  // namespace
}  // namespace tessarune::testing
