/*
 * Tests the guiding step of the session engine through MountScript, a simulated mount whose pulses
 * move the Moon at the calibrated 10 px/s, so a 10 px offset at gain 0.5 asks for a 10 × 0.5 / 10
 * = 0.5 s pulse. Each test starts guiding towards (500, 400), places the Moon off target, and
 * feeds frames and pulse completions at chosen times. It then compares the exact effect lists, in
 * order, and the engine's state afterwards. The cases are a plan made while a pulse is still out,
 * two-axis plans, frames inside the settle time, a mount that answers less than calibrated, a lost
 * camera, and a step with no controller.
 */
#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;
using D = GuideDirection;

// A plan made while the previous pulse has not reported back is dropped, and the controller is
// told so: its command time and prediction stay those of the pulse actually sent.
TEST(GuidingStep, APlanDroppedForAPulseInFlightIsNotCountedAsSent) {
    MountScript m;
    m.startGuiding(10);
    // The Moon sits 10 px below the target, which the north line corrects at −10 px/s in y.
    m.moon = ImagePoint{500, 410};
    m.frame(10.5);  // sends 500 ms north, whose result is late
    ASSERT_EQ(m.session.runningPulse()->id(), 1u);

    // No pulse has finished by 11.6, so the Moon is still at (500, 410) and the same 500 ms north
    // plan is made. It is logged as a decision with a drift estimate, but no issuing effects
    // follow it.
    const auto dropped = m.frame(11.6);
    EXPECT_EQ(dropped, (EngineEffects{detectionLog(*m.last),
                                      logged(SessionEvent::guidingDecision(GuidingDecision{
                                          m.last->frameSequence, ImageVector{0, 10},
                                          GuidingAction::pulses({{D::north, Duration::milliseconds(500)}}), gains})),
                                      logged(SessionEvent::driftEstimate(*m.engine().driftEstimator().estimate(),
                                                                         false))}));
    EXPECT_TRUE(m.engine().queuedPulses().empty());
    // The controller must reflect only pulse 1: command time 10.5, sign +1 on the north-south
    // axis, the centre of the sending frame, and no pending prediction.
    const GuidingController& controller = *m.engine().controller();
    EXPECT_EQ(controller.lastCommandAt(), MonotonicTime{10.5});
    EXPECT_FALSE(controller.pendingPrediction().has_value());
    EXPECT_EQ(controller.lastSign(), (std::map<GuideAxis, int>{{GuideAxis::ns, 1}}));
    EXPECT_EQ(controller.lastUsableCenter(), (ImagePoint{500, 410}));

    // Once the pulse has landed the next frame corrects at once: the interval counts from the
    // pulse that was sent, not from the dropped plan.
    m.pulseDone(11.7);
    // The remaining 5 px gives 5 × 0.5 / 10 = 0.25 s north, issued as pulse 2.
    const auto next = m.frame(12.0);
    EXPECT_EQ(next, concat({{detectionLog(*m.last),
                             logged(SessionEvent::guidingDecision(GuidingDecision{
                                 m.last->frameSequence, ImageVector{0, 5},
                                 GuidingAction::pulses({{D::north, Duration::milliseconds(250)}}), gains}))},
                            issuing(issued(2, D::north, Duration::milliseconds(250), PulseOrigin::guiding))}));
}

TEST(GuidingStep, TwoAxisPlansSendOneAndQueueTheOther) {
    MountScript m;
    m.startGuiding(10);
    m.moon = ImagePoint{510, 410};
    // Offset (10, 10) gives 500 ms north for y and, since west moves the image by −10 px/s in x,
    // 500 ms west for x. Only the first planned pulse is issued.
    const auto first = m.frame(10.5);
    const std::vector<PlannedPulse> plan{{D::north, Duration::milliseconds(500)}, {D::west, Duration::milliseconds(500)}};
    EXPECT_EQ(first, concat({{detectionLog(*m.last),
                              logged(SessionEvent::guidingDecision(GuidingDecision{
                                  m.last->frameSequence, ImageVector{10, 10}, GuidingAction::pulses(plan), gains}))},
                             issuing(issued(1, D::north, Duration::milliseconds(500), PulseOrigin::guiding))}));
    // The west pulse waits in the queue while pulse 1 is in flight.
    EXPECT_EQ(m.engine().queuedPulses(), (std::vector<PlannedPulse>{plan[1]}));
    // Finishing pulse 1 logs it as completed for its full 500 ms and issues the queued west pulse
    // as id 2 on the same call.
    EXPECT_EQ(m.pulseDone(11.0),
              concat({{logged(SessionEvent::guidePulse(issued(1, D::north, Duration::milliseconds(500), PulseOrigin::guiding),
                                                       Duration::milliseconds(500),
                                                       PulseOutcome::completed(Duration::milliseconds(500))))},
                      issuing(issued(2, D::west, Duration::milliseconds(500), PulseOrigin::guiding))}));
    EXPECT_TRUE(m.engine().queuedPulses().empty());
}

TEST(GuidingStep, FramesBeforeSettleAddNoDriftSampleButEndALoss) {
    MountScript m;
    m.startGuiding(10);
    m.moon = ImagePoint{500, 410};
    // Sends 500 ms north; completing it at 11.0 brings the Moon to (500, 405).
    m.frame(10.5);
    m.pulseDone(11.0);
    // A frame with no Moon opens a detection loss at its own time.
    m.hiddenFrame(11.1);
    EXPECT_EQ(m.engine().detectionLossSince(), MonotonicTime{11.1});
    const auto samples = m.engine().driftEstimator().samples().size();
    m.frame(11.2);  // before the settle time after the pulse
    // The early frame adds no drift sample, but as a usable detection it still clears the loss.
    EXPECT_EQ(m.engine().driftEstimator().samples().size(), samples);
    EXPECT_FALSE(m.engine().detectionLossSince().has_value());
}

// The mount answers far less than calibrated: the corrections keep missing, the calibration is
// found divergent on a guiding frame, and that frame sends nothing.
TEST(GuidingStep, ADivergentResponseInvalidatesTheCalibrationAndStopsGuiding) {
    MountScript m;
    m.startGuiding(10);
    // Only the simulated mount slows to 2 px/s north. The calibration was copied from the rates
    // inside startGuiding, so it still expects 10 px/s, and each correction moves the Moon a fifth
    // of what was predicted.
    m.rates[D::north] = ImageVector{0, -2};
    m.moon = ImagePoint{500, 430};
    EngineEffects last;
    // One frame per second, each pulse finished 0.1 s later, until guiding stops or t reaches 40.
    // last keeps the effects of the final frame.
    for (double t = 10.5; t < 40 && m.engine().state() == S::guiding(); t += 1) {
        last = m.frame(t);
        if (m.session.runningPulse()) m.pulseDone(t + 0.1);
    }
    ASSERT_TRUE(m.engine().state().is<S::Stopped>());
    const auto invalidation = m.engine().calibration()->status.invalidation();
    ASSERT_TRUE(invalidation.has_value());
    ASSERT_TRUE(invalidation->is<CalibrationInvalidation::ResponseDivergence>());
    ASSERT_GE(last.size(), 2u);
    // On the final frame, [0] is the detection log and [1] the guiding decision. From [2] on come
    // the invalidation, the stop and the release, with no pulse issued.
    const EngineEffects tail(last.begin() + 2, last.end());
    EXPECT_EQ(tail, (EngineEffects{logged(SessionEvent::calibrationInvalidated(*invalidation)),
                                   logged(SessionEvent::stateChanged(
                                       S::guiding(), S::stopped(StopReason::calibrationExpired(*invalidation)),
                                       "responseDivergence")),
                                   EngineEffect::releaseAll("stopped")}));
    EXPECT_EQ(eventTypesOf({last[1]}), std::vector<std::string>{"guidingDecision"});
    const auto& messages = m.engine().messages();
    ASSERT_GE(messages.size(), 2u);
    // The invalidation's own message comes just before the stop message.
    EXPECT_EQ(messages[messages.size() - 2].text, message(*invalidation));
    EXPECT_EQ(messages.back().text, userMessage(StopReason::calibrationExpired(*invalidation)));
    // Stopped does not become ready on an invalid calibration.
    m.session.tick(m.movedAt + 0.5);
    EXPECT_TRUE(m.engine().state().is<S::Stopped>());
}

TEST(GuidingStep, ACameraLostWhileGuidingFaultsAndAbortsThePulse) {
    MountScript m;
    m.startGuiding(10);
    m.moon = ImagePoint{500, 410};
    m.frame(10.5);
    // The in-flight pulse is kept so its aborted report can be matched later.
    const GuidePulse p = *m.session.runningPulse();
    m.session.clearRecord();
    // A single camera loss logs the disconnection, invalidates the calibration as
    // cameraReconnected and moves guiding to error. It then aborts the pulse, releases the lines
    // and stops frames, in that order.
    const auto lost = m.session.feed(EngineInput::cameraLost("USB gone"), 10.7);
    const AppError error = AppError::cameraDisconnected("USB gone");
    const auto invalidation = CalibrationInvalidation::cameraReconnected();
    EXPECT_EQ(lost, (EngineEffects{logged(SessionEvent::cameraDisconnected("USB gone")),
                                   logged(SessionEvent::calibrationInvalidated(invalidation)),
                                   logged(SessionEvent::stateChanged(S::guiding(), S::error(error), "cameraDisconnected")),
                                   EngineEffect::abortPulse(), EngineEffect::releaseAll("error"),
                                   EngineEffect::stopFrames()}));
    EXPECT_FALSE(m.engine().controller().has_value());
    EXPECT_TRUE(m.engine().queuedPulses().empty());

    // The aborted pulse reports back: recorded, nothing else.
    const auto aborted = m.session.finishPulse(10.8);
    // finishPulse is called directly, so the simulated Moon does not move. The record has no
    // measured length and an aborted outcome.
    EXPECT_EQ(aborted, (EngineEffects{logged(SessionEvent::guidePulse(p, std::nullopt, PulseOutcome::aborted()))}));
    EXPECT_EQ(m.engine().recentPulses().back().outcome, "aborted");
    EXPECT_FALSE(m.engine().pulseInFlight().has_value());
    // Frames still in the pipe are dropped.
    const auto late = m.frame(10.9);
    // The frame yields no effects at all, not even a detection log.
    EXPECT_TRUE(late.empty());
}

TEST(GuidingStep, WithoutAControllerNothingHappens) {
    MountScript m;
    m.connectAndDetect(0);
    EngineEffects effects;
    // Only a camera and detection are set up and guiding was never started, so the engine has no
    // controller. Calling the guiding step directly then adds nothing.
    SessionEngineTestAccess::guidingStep(m.engine(), m.nextDetection(1), at(1), effects);
    EXPECT_TRUE(effects.empty());
}

}  // namespace
}  // namespace tessarune::testing
