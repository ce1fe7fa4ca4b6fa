/*
 * Checks disabledReasons, which maps each disabled control to the text it shows. An enabled
 * control has no entry, so comparing whole maps checks both which controls are disabled and what
 * each one says. Engines are built in a given state by the fixtures, adjusted through Access where
 * a case needs it, and then queried at a fixed time. The last test sets a control's disabled text
 * beside the message posted when the same intent is refused.
 */
#include <gtest/gtest.h>

#include "IntentFixtures.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;
using K = ControlKind;
using Reasons = std::map<ControlKind, std::string>;

// These texts recur across several states, so they are shared by every expected map.
const std::string notRunning = "Preview is not running, or guiding/calibration is active.";
const std::string notDetecting = "Detection is not running, or guiding/calibration is active.";
const std::string mustDetect = "The Moon must be detected (and not calibrating).";
const std::string noSunSafety = "No Sun-safety acknowledgment is needed.";

// A fresh engine on the default configuration lists fifteen controls. Connect is the only one left
// out, which means it is the only enabled control. Start Guiding reports the missing camera here,
// whereas in the connected case the missing target is reported instead.
TEST(DisabledReasons, AtTheStartOfASessionOnlyConnectIsEnabled) {
    SessionEngine engine{GuidingConfiguration{}};
    EXPECT_EQ(engine.disabledReasons(at(0)),
              (Reasons{{K::disconnect, "No camera connected."},
                       {K::startPreview, "Connect a camera first."},
                       {K::stopPreview, notRunning},
                       {K::enableDetection, "Start the preview first."},
                       {K::disableDetection, notDetecting},
                       {K::setTargetCurrent, mustDetect},
                       {K::setTargetImageCenter, "Start the preview first."},
                       {K::resetTarget, "No target is set."},
                       {K::calibrate, "Calibrate: turn on detection first (state: Disconnected)."},
                       {K::startGuiding, "Start Guiding: no camera is connected."},
                       {K::stopGuiding, "Guiding and calibration are not active."},
                       {K::manualPulse, "Guide output not connected."},
                       {K::markOpticsMoved, "No valid calibration."},
                       {K::acknowledge, "Nothing to acknowledge."},
                       {K::acknowledgeSunSafety, noSunSafety}}));
}

// Each case owns its own engine copy, so the Access changes made for one case stay out of the
// others. Every engine is queried at time 10.
TEST(DisabledReasons, PerState) {
    struct Case {
        std::string name;
        SessionEngine engine;
        Reasons expected;
    };
    std::vector<Case> cases;

    // Disconnect, startPreview and manualPulse are absent here, so all three are enabled once a
    // camera is connected.
    cases.push_back({"connected", engineIn(S::connected()),
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::stopPreview, notRunning},
                             {K::enableDetection, "Start the preview first."},
                             {K::disableDetection, notDetecting},
                             {K::setTargetCurrent, mustDetect},
                             {K::setTargetImageCenter, "Start the preview first."},
                             {K::resetTarget, "No target is set."},
                             {K::calibrate, "Calibrate: turn on detection first (state: Connected)."},
                             {K::startGuiding, "Start Guiding: no guiding target is set."},
                             {K::stopGuiding, "Guiding and calibration are not active."},
                             {K::markOpticsMoved, "No valid calibration."},
                             {K::acknowledge, "Nothing to acknowledge."},
                             {K::acknowledgeSunSafety, noSunSafety}}});

    // Previewing with a frame: the image centre can be the target, the lunar centre cannot.
    cases.push_back({"previewing", engineIn(S::previewing()),
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::startPreview, "Connect a camera first."},
                             {K::disableDetection, notDetecting},
                             {K::setTargetCurrent, mustDetect},
                             {K::resetTarget, "No target is set."},
                             {K::calibrate, "Calibrate: turn on detection first (state: Previewing)."},
                             {K::startGuiding, "Start Guiding: no guiding target is set."},
                             {K::stopGuiding, "Guiding and calibration are not active."},
                             {K::markOpticsMoved, "No valid calibration."},
                             {K::acknowledge, "Nothing to acknowledge."},
                             {K::acknowledgeSunSafety, noSunSafety}}});

    // Ready with everything in place: every action of the workflow is open.
    cases.push_back({"ready", readyEngine(S::ready()),
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::startPreview, "Connect a camera first."},
                             {K::enableDetection, "Start the preview first."},
                             {K::stopGuiding, "Guiding and calibration are not active."},
                             {K::acknowledge, "Nothing to acknowledge."},
                             {K::acknowledgeSunSafety, noSunSafety}}});

    // In guiding, the target controls, stopGuiding and markOpticsMoved are absent, so they stay
    // enabled. Putting pulse 12 in flight gives manualPulse its guiding text.
    SessionEngine guiding = readyEngine(S::guiding());
    Access::pulseInFlight(guiding) = pulse(12);
    cases.push_back({"guiding with a pulse in flight", guiding,
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::disconnect, "Stop guiding or calibration first."},
                             {K::startPreview, "Connect a camera first."},
                             {K::stopPreview, notRunning},
                             {K::enableDetection, "Start the preview first."},
                             {K::disableDetection, notDetecting},
                             {K::calibrate, "Calibrate: turn on detection first (state: Guiding)."},
                             {K::startGuiding, "Start Guiding: not ready (state: Guiding)."},
                             {K::manualPulse, "Not available while guiding or while a pulse is running."},
                             {K::acknowledge, "Nothing to acknowledge."},
                             {K::acknowledgeSunSafety, noSunSafety}}});

    // Calibrating: no target can be chosen; a target can still be cleared.
    cases.push_back({"calibrating", readyEngine(S::calibrating()),
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::disconnect, "Stop guiding or calibration first."},
                             {K::startPreview, "Connect a camera first."},
                             {K::stopPreview, notRunning},
                             {K::enableDetection, "Start the preview first."},
                             {K::disableDetection, notDetecting},
                             {K::setTargetCurrent, mustDetect},
                             {K::setTargetImageCenter, "Start the preview first."},
                             {K::calibrate, "Calibrate: turn on detection first (state: Calibrating)."},
                             {K::startGuiding, "Start Guiding: not ready (state: Calibrating)."},
                             {K::manualPulse, "Not available while calibrating or while a pulse is running."},
                             {K::acknowledge, "Nothing to acknowledge."},
                             {K::acknowledgeSunSafety, noSunSafety}}});

    // Detecting a stale Moon: the target control does not test the age, the block reasons do.
    SessionEngine stale = readyEngine(S::detecting());
    // With the query at time 10, a detection at time 1 counts as stale for calibrate and
    // startGuiding.
    Access::lastDetection(stale) = detectedAt(1);
    // The manual test pulse in flight blocks manualPulse. Stopping the preview and turning
    // detection off are absent, so they remain enabled.
    Access::pulseInFlight(stale) = pulse(2, PulseOrigin::manualTest);
    // Under a twilight sky, acknowledgeSunSafety drops out of the map, so it becomes enabled.
    Access::skyCondition(stale) = SkyCondition::twilight;
    cases.push_back({"detecting a stale Moon in twilight with a test pulse", stale,
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::startPreview, "Connect a camera first."},
                             {K::enableDetection, "Start the preview first."},
                             {K::calibrate, "Calibrate: the Moon is not currently detected."},
                             {K::startGuiding, "Start Guiding: the Moon is not currently detected."},
                             {K::stopGuiding, "Guiding and calibration are not active."},
                             {K::manualPulse, "Not available while detecting or while a pulse is running."},
                             {K::acknowledge, "Nothing to acknowledge."}}});

    // The engine is stopped after the detection was lost. Its calibration is invalidated by user
    // request, which startGuiding reports as moved optics. The last detection is a rejected one at
    // time 10. Acknowledge is absent, so a stop can be acknowledged.
    SessionEngine stopped = readyEngine(S::stopped(StopReason::detectionLost()));
    Access::calibration(stopped)->status = CalibrationStatus::invalid(CalibrationInvalidation::userRequested());
    Access::lastDetection(stopped) = rejectedAt(10);
    cases.push_back({"stopped with an invalid calibration and no Moon", stopped,
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::startPreview, "Connect a camera first."},
                             {K::enableDetection, "Start the preview first."},
                             {K::setTargetCurrent, mustDetect},
                             {K::calibrate, "Calibrate: the Moon is not currently detected."},
                             {K::startGuiding, "Start Guiding: Camera or optics were moved. Recalibrate."},
                             {K::stopGuiding, "Guiding and calibration are not active."},
                             {K::markOpticsMoved, "No valid calibration."},
                             {K::acknowledgeSunSafety, noSunSafety}}});

    // In the error state the guide output is marked disconnected. As a result startGuiding names
    // the ST-4 output and manualPulse reports the missing output, while both disconnect and
    // acknowledge stay enabled.
    SessionEngine failed = engineIn(S::error(AppError::cameraDisconnected("USB reset")));
    Access::guideOutputConnected(failed) = false;
    cases.push_back({"error", failed,
                     Reasons{{K::connect, "A camera is already connected."},
                             {K::startPreview, "Connect a camera first."},
                             {K::stopPreview, notRunning},
                             {K::enableDetection, "Start the preview first."},
                             {K::disableDetection, notDetecting},
                             {K::setTargetCurrent, mustDetect},
                             {K::setTargetImageCenter, "Start the preview first."},
                             {K::resetTarget, "No target is set."},
                             {K::calibrate, "Calibrate: turn on detection first (state: Error)."},
                             {K::startGuiding, "Start Guiding: the guide output (ST-4) is not connected."},
                             {K::stopGuiding, "Guiding and calibration are not active."},
                             {K::manualPulse, "Guide output not connected."},
                             {K::markOpticsMoved, "No valid calibration."},
                             {K::acknowledgeSunSafety, noSunSafety}}});

    // SCOPED_TRACE labels any failure with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.engine.disabledReasons(at(10)), c.expected);
    }
}

// The disabled texts and the refusal texts differ on purpose; both stand side by side here.
TEST(DisabledReasons, TestPulseWhileGuidingReadsDifferentlyFromItsRefusal) {
    // The guiding engine lists manualPulse as disabled, yet handle still takes the intent and
    // refuses it with a message of its own, which is read back from messages().
    SessionEngine engine = readyEngine(S::guiding());
    EXPECT_EQ(engine.disabledReasons(at(10)).at(K::manualPulse), "Not available while guiding or while a pulse is running.");
    engine.handle(EngineInput::intent(UserIntent::manualPulse(GuideDirection::north)), at(10));
    EXPECT_EQ(engine.messages().back().text, "Test Pulse N: test pulses are not allowed while guiding.");
}

}  // namespace
}  // namespace tessarune::testing
