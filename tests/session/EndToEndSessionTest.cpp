// Whole sessions driven only through the engine's own inputs, as the user and the coordinator
// produce them: intents, the answers to effects, frames with detections, pulse results and ticks.
// Each stretch of a session is compared whole, step by step (inputs, answers and every effect).

#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;
using D = GuideDirection;
using Step = ScriptedSession::Step;

// The camera the harness opens: the simulated camera with an ST-4 port.
EngineInput connectedCamera() {
    return EngineInput::cameraConnected(simulatedCamera(), true, defaultSettings(), defaultLimits(), true);
}

// Answers a releaseAll effect with a report in which every line was released, and expects the
// engine to log that report. Depth defaults to 1 because this is an answer to an effect. The
// connect sequence nests it at 2, under the camera answer.
Step released(double seconds, const std::string& trigger, int depth = 1) {
    const auto report = ScriptedSession::allReleased();
    return Step{seconds, EngineInput::guideOutputReleased(trigger, report),
                {logged(SessionEvent::guideOutputReleased(trigger, report))}, depth};
}

// Inputs fed directly, such as intents, frames, pulse results and ticks, are depth-0 steps.
Step fed(double seconds, EngineInput input, EngineEffects effects) {
    return Step{seconds, std::move(input), std::move(effects), 0};
}

Step userAsks(double seconds, UserIntent intent, EngineEffects effects) {
    return fed(seconds, EngineInput::intent(std::move(intent)), std::move(effects));
}

// Replays the script's latest detection, so m.last must already be set by an m.frame call.
Step frameStep(const MountScript& m, double seconds, EngineEffects effects) {
    return fed(seconds, EngineInput::detection(*m.last, frameInfo()), std::move(effects));
}

Step pulseStep(double seconds, const GuidePulse& pulse, const PulseOutcome& outcome, EngineEffects effects) {
    return fed(seconds, EngineInput::pulseFinished(pulse, outcome), std::move(effects));
}

// Only a completed outcome logs the measured duration; a failed or aborted outcome logs none.
EngineEffect finishedLog(const GuidePulse& pulse, const PulseOutcome& outcome) {
    const auto* completed = outcome.as<PulseOutcome::Completed>();
    return logged(SessionEvent::guidePulse(pulse, completed ? std::optional<Duration>(completed->actual) : std::nullopt,
                                           outcome));
}

// The connect intent answered by the opened camera, whose connection releases the lines.
std::vector<Step> connecting(double seconds) {
    // The connect intent yields openCamera. Its answer logs the camera and the state change and
    // asks for a release. The release answer then sits one level deeper.
    return {
        userAsks(seconds, UserIntent::connect("sim-1"), {EngineEffect::openCamera("sim-1")}),
        Step{seconds,
             connectedCamera(),
             {logged(SessionEvent::cameraConnected("Simulated ASI", true, true)),
              logged(SessionEvent::stateChanged(S::disconnected(), S::connected(), "camera connected")),
              EngineEffect::releaseAll("connected")},
             1},
        released(seconds, "connected", 2),
    };
}

// Gain 0.5 and mount rates of 10 px/s make every pulse length and image shift exact; a 3 px
// deadband ends the corrections after two halvings of a (5, 10) px error.
GuidingConfiguration endToEndConfiguration() {
    // The halvings run from (5, 10) to (2.5, 5), which still exceeds 3 px on the y axis, and then
    // to (1.25, 2.5), which falls inside the band.
    GuidingConfiguration c = guidingConfiguration();
    c.deadbandPixels = 3.0;
    return c;
}

// Connect, preview, detect, set the target on the Moon, calibrate through the real procedure
// (pulses 1 to 12, each answered by its result), guide with corrections on both axes, stop.
TEST(EndToEndSession, ConnectPreviewDetectTargetCalibrateGuideStop) {
    // stretch returns the steps recorded since the previous call and moves mark to the end. Each
    // stretch is therefore compared on its own.
    MountScript m(endToEndConfiguration());
    ScriptedSession& session = m.session;
    std::size_t mark = 0;
    auto stretch = [&] {
        std::vector<Step> steps = session.stepsFrom(mark);
        mark = session.steps().size();
        return steps;
    };

    // ---- Connect, preview, detect, target ----------------------------------------------------
    session.intent(UserIntent::connect("sim-1"), 0);
    session.intent(UserIntent::startPreview(), 1);
    m.frame(1.5);  // previewing: shown, not searched
    std::vector<Step> expected = connecting(0);
    expected.push_back(userAsks(1, UserIntent::startPreview(),
                                {logged(SessionEvent::stateChanged(S::connected(), S::previewing(), std::nullopt)),
                                 EngineEffect::startFrames()}));
    // A frame during preview yields no effects.
    expected.push_back(frameStep(m, 1.5, {}));
    EXPECT_EQ(stretch(), expected);
    EXPECT_FALSE(session.engine().lastDetection().has_value());
    EXPECT_TRUE(session.cameraOpen());
    EXPECT_TRUE(session.framesRunning());

    session.intent(UserIntent::enableDetection(), 2);
    expected = {userAsks(2, UserIntent::enableDetection(),
                         {logged(SessionEvent::stateChanged(S::previewing(), S::detecting(), std::nullopt))})};
    // Once detection is on, each frame logs its detection.
    for (double t : {2.5, 3.0}) {
        m.frame(t);
        expected.push_back(frameStep(m, t, {detectionLog(*m.last)}));
    }
    session.intent(UserIntent::setTarget(TargetChoice::currentLunarCenter()), 3.25);
    // The target takes the Moon's centre at (500, 400), with the wall time of the intent.
    const GuidingTarget target{{500, 400}, TargetOrigin::currentLunarCenter, at(3.25).wall};
    expected.push_back(userAsks(3.25, UserIntent::setTarget(TargetChoice::currentLunarCenter()),
                                {logged(SessionEvent::targetChanged(target))}));
    m.frame(3.5);
    expected.push_back(frameStep(m, 3.5, {detectionLog(*m.last)}));
    // A tick with nothing due yields no effects.
    session.tick(3.75);
    expected.push_back(fed(3.75, EngineInput::tick(), {}));
    EXPECT_EQ(stretch(), expected);
    EXPECT_EQ(session.engine().target(), target);
    EXPECT_EQ(session.engine().state(), S::detecting());

    // ---- Calibrate --------------------------------------------------------------------------
    // The run measures the start position on three frames after the settle time, then pulses
    // each line until the Moon has moved 25 px (three 1 s pulses at 10 px/s), measuring each
    // pulse on the first frame after it settled.
    session.intent(UserIntent::startCalibration(), 4);
    // Starting calibration logs the state change and then calibrationStarted.
    expected = {userAsks(4, UserIntent::startCalibration(),
                         {logged(SessionEvent::stateChanged(S::detecting(), S::calibrating(), std::nullopt)),
                          logged(SessionEvent::calibrationStarted())})};
    session.tick(4.25);
    expected.push_back(fed(4.25, EngineInput::tick(), {}));
    // The frames at 4.5 and 5.0 only log their detections. The frame at 5.5 completes the start
    // measurement and issues pulse 1, north for 1 s.
    for (double t : {4.5, 5.0}) {
        m.frame(t);
        expected.push_back(frameStep(m, t, {detectionLog(*m.last)}));
    }
    m.frame(5.5);
    const GuidePulse first = issued(1, D::north, Duration::seconds(1), PulseOrigin::calibration);
    expected.push_back(frameStep(m, 5.5, concat({{detectionLog(*m.last)}, issuing(first)})));
    session.tick(6.0);  // while the pulse runs
    expected.push_back(fed(6.0, EngineInput::tick(), {}));
    EXPECT_EQ(stretch(), expected);
    // While pulse 1 runs, the procedure reports the Pulsing phase.
    EXPECT_EQ(session.engine().calibrationProgress()->phase, "Pulsing");

    // Three pulses on each line in the order north, south, east, west. That gives 30 px per line,
    // which passes the 25 px mark on the third pulse.
    const D lines[] = {D::north, D::north, D::north, D::south, D::south, D::south,
                       D::east,  D::east,  D::east,  D::west,  D::west,  D::west};
    // Where the Moon stands after each pulse.
    const ImagePoint positions[] = {{500, 390}, {500, 380}, {500, 370}, {500, 380}, {500, 390}, {500, 400},
                                    {510, 400}, {520, 400}, {530, 400}, {520, 400}, {510, 400}, {500, 400}};
    std::vector<CalibrationSample> samples;
    ImagePoint before{500, 400};
    expected.clear();
    double t = 5.5;
    // Each round finishes pulse id at t + 1, then measures on the frame at t + 1.5 and records the
    // move from the previous position. Every round but the last also issues the next pulse from
    // that frame. With t growing by 1.5 per round, twelve rounds end at 23.5.
    for (std::uint64_t id = 1; id <= 12; ++id) {
        const GuidePulse pulse = issued(id, lines[id - 1], Duration::seconds(1), PulseOrigin::calibration);
        const auto done = PulseOutcome::completed(Duration::seconds(1));
        // The script moves its Moon by the finished pulse, and the next frame shows the new
        // position, as the assertion checks.
        m.pulseDone(t + 1);
        expected.push_back(pulseStep(t + 1, pulse, done, {finishedLog(pulse, done)}));
        m.frame(t + 1.5);
        ASSERT_EQ(m.moon, positions[id - 1]);
        samples.push_back(CalibrationSample{lines[id - 1], Duration::seconds(1), before, positions[id - 1],
                                            m.last->frameSequence});
        before = positions[id - 1];
        t += 1.5;
        if (id < 12) {
            expected.push_back(frameStep(m, t, concat({{detectionLog(*m.last)},
                                                       issuing(issued(id + 1, lines[id], Duration::seconds(1),
                                                                      PulseOrigin::calibration))})));
        }
    }
    ASSERT_EQ(t, 23.5);
    ASSERT_TRUE(session.engine().calibration().has_value());
    const Calibration& c = *session.engine().calibration();
    EXPECT_EQ(c.samples, samples);
    EXPECT_EQ(c.rates, mountRates());
    // The north-south pulses move the Moon along y and the east-west ones along x, which gives 90
    // degrees between the axes.
    EXPECT_EQ(c.axisAngleDegrees, 90.0);
    EXPECT_EQ(c.geometry, (CalibrationGeometry{"sim-1", 1, std::nullopt}));
    EXPECT_EQ(c.createdAt, at(23.5));
    EXPECT_TRUE(c.status.isValid());
    {
        // The twelfth measurement ends the run: its samples, the result, back to detecting with the
        // lines released, and on to ready since a target is set.
        EngineEffects end{detectionLog(*m.last)};
        // The final frame logs its detection, then all twelve samples, the result, the return to
        // detecting, the release, and the move to ready.
        for (const CalibrationSample& s : samples) end.push_back(logged(SessionEvent::calibrationSample(s)));
        end.push_back(logged(SessionEvent::calibrationCompleted(c)));
        end.push_back(logged(SessionEvent::stateChanged(S::calibrating(), S::detecting(), "calibration succeeded")));
        end.push_back(EngineEffect::releaseAll("detecting"));
        end.push_back(logged(SessionEvent::stateChanged(S::detecting(), S::ready(), "target and calibration valid")));
        expected.push_back(frameStep(m, 23.5, end));
        expected.push_back(released(23.5, "detecting"));
    }
    session.tick(23.75);
    expected.push_back(fed(23.75, EngineInput::tick(), {}));
    EXPECT_EQ(stretch(), expected);
    EXPECT_EQ(session.engine().state(), S::ready());
    // Once the run has ended, no procedure object remains and no pulse is in flight.
    EXPECT_EQ(session.engine().calibrationProcedure(), nullptr);
    EXPECT_FALSE(session.engine().pulseInFlight().has_value());
    {
        // At 23.75 the calibration is 250 ms old. The last pulse is pulse 12, west, finished at 22
        // + 1 = 23. The Moon is back on the target, so the tracking error is zero.
        const SessionSnapshot ready = SessionSnapshot::make(session.engine(), at(23.75), std::nullopt);
        EXPECT_TRUE(ready.calibration.isValid);
        EXPECT_EQ(ready.calibration.rates, mountRates());
        EXPECT_EQ(ready.calibration.axisAngleDegrees, 90.0);
        EXPECT_EQ(ready.calibration.age, Duration::milliseconds(250));
        EXPECT_FALSE(ready.calibration.progress.has_value());
        EXPECT_EQ(ready.lastPulse, (PulseRecord{MonotonicTime{23}, D::west, Duration::seconds(1),
                                                PulseOrigin::calibration, "completed"}));
        EXPECT_TRUE(ready.isEnabled(ControlKind::startGuiding));
        EXPECT_TRUE(ready.isEnabled(ControlKind::calibrate));
        EXPECT_EQ(ready.trackingError, (ImageVector{0, 0}));
    }

    // ---- Guide --------------------------------------------------------------------------------
    session.intent(UserIntent::startGuiding(), 24);
    // Starting guiding only changes state; the first correction waits for a frame.
    expected = {userAsks(24, UserIntent::startGuiding(),
                         {logged(SessionEvent::stateChanged(S::ready(), S::guiding(), std::nullopt))})};
    EXPECT_EQ(stretch(), expected);
    ASSERT_TRUE(session.engine().controller().has_value());

    // The Moon has drifted to (505, 410): 5 px east and 10 px south of the target.
    m.moon = ImagePoint{505, 410};
    const std::map<GuideAxis, double> gains{{GuideAxis::ns, 0.5}, {GuideAxis::ew, 0.5}};
    // Builds the expected decision log for the frame held in m.last, with the 0.5 gain on each
    // axis.
    auto decision = [&](ImageVector error, GuidingAction action) {
        return logged(SessionEvent::guidingDecision(GuidingDecision{m.last->frameSequence, error, action, gains}));
    };
    // A separate estimator receives the same positions and corrections, which yields the drift
    // estimate the engine is expected to log.
    DriftEstimator drift(endToEndConfiguration().coasting.estimateWindow);

    // Half of the 1 s north and 0.5 s west the error needs, by the gain of 0.5; the north pulse
    // goes first and the west one waits for it.
    m.frame(24.5);
    drift.record({505, 410}, MonotonicTime{24.5});
    // Ten px south at a gain of 0.5 is 5 px, and at 10 px/s that is 500 ms north. Five px east
    // becomes 2.5 px, which is 250 ms west.
    const GuidePulse p13 = issued(13, D::north, Duration::milliseconds(500), PulseOrigin::guiding);
    const GuidePulse p14 = issued(14, D::west, Duration::milliseconds(250), PulseOrigin::guiding);
    expected = {frameStep(m, 24.5,
                          concat({{detectionLog(*m.last),
                                   decision({5, 10}, GuidingAction::pulses({{D::north, Duration::milliseconds(500)},
                                                                            {D::west, Duration::milliseconds(250)}}))},
                                  issuing(p13)}))};
    // Only the north pulse is issued; the west pulse stays queued until the north pulse finishes.
    EXPECT_EQ(session.engine().queuedPulses(), (std::vector<PlannedPulse>{{D::west, Duration::milliseconds(250)}}));
    const auto done13 = PulseOutcome::completed(Duration::milliseconds(500));
    m.pulseDone(25.0);
    // Each completed guiding pulse adds its calibrated shift: north gives (0, -5) and west gives
    // (-2.5, 0).
    drift.addCorrection({0, -5});
    expected.push_back(pulseStep(25.0, p13, done13, concat({{finishedLog(p13, done13)}, issuing(p14)})));
    const auto done14 = PulseOutcome::completed(Duration::milliseconds(250));
    m.pulseDone(25.25);
    drift.addCorrection({-2.5, 0});
    expected.push_back(pulseStep(25.25, p14, done14, {finishedLog(p14, done14)}));
    EXPECT_EQ(stretch(), expected);
    EXPECT_EQ(m.moon, (ImagePoint{502.5, 405}));

    // The corrections landed as predicted: half the error is left; the drift is logged once two
    // samples exist.
    m.frame(25.75);
    drift.record({502.5, 405}, MonotonicTime{25.75});
    const auto estimate = drift.estimate();
    ASSERT_TRUE(estimate.has_value());
    // The remaining (2.5, 5) error halves to 2.5 px north, or 250 ms, and 1.25 px west, or 125 ms.
    const GuidePulse p15 = issued(15, D::north, Duration::milliseconds(250), PulseOrigin::guiding);
    const GuidePulse p16 = issued(16, D::west, Duration::milliseconds(125), PulseOrigin::guiding);
    expected = {frameStep(m, 25.75,
                          concat({{detectionLog(*m.last),
                                   decision({2.5, 5}, GuidingAction::pulses({{D::north, Duration::milliseconds(250)},
                                                                             {D::west, Duration::milliseconds(125)}})),
                                   logged(SessionEvent::driftEstimate(*estimate, false))},
                                  issuing(p15)}))};
    const auto done15 = PulseOutcome::completed(Duration::milliseconds(250));
    // After these two pulses the Moon stands at (501.25, 402.5), which leaves the (1.25, 2.5)
    // error used below.
    m.pulseDone(26.0);
    expected.push_back(pulseStep(26.0, p15, done15, concat({{finishedLog(p15, done15)}, issuing(p16)})));
    const auto done16 = PulseOutcome::completed(Duration::milliseconds(125));
    m.pulseDone(26.125);
    expected.push_back(pulseStep(26.125, p16, done16, {finishedLog(p16, done16)}));
    session.tick(26.5);
    expected.push_back(fed(26.5, EngineInput::tick(), {}));

    // (1.25, 2.5) px is inside the 3 px deadband: no pulse.
    m.frame(26.75);
    expected.push_back(frameStep(m, 26.75,
                                 {detectionLog(*m.last),
                                  decision({1.25, 2.5}, GuidingAction::none(SkipReason::insideDeadband))}));
    EXPECT_EQ(stretch(), expected);

    // ---- Stop -----------------------------------------------------------------------------------
    session.intent(UserIntent::stopGuiding(), 27);
    // Stopping by the user logs the stopped state and releases the lines. The release answer
    // follows at depth 1.
    expected = {userAsks(27, UserIntent::stopGuiding(),
                         {logged(SessionEvent::stateChanged(S::guiding(), S::stopped(StopReason::user()), "user")),
                          EngineEffect::releaseAll("stopped")}),
                released(27, "stopped")};
    EXPECT_EQ(stretch(), expected);

    // ---- The whole session ------------------------------------------------------------------
    const SessionEngine& e = session.engine();
    // Calibration, start and stop each post one info message besides the connection message.
    // Detections, ticks and pulses post none.
    EXPECT_EQ(e.messages(), (std::vector<UserMessage>{
                                message(1, Level::info, "Connected to Simulated ASI (simulation).", 0),
                                message(2, Level::info, "Calibration succeeded (axes 90\u00B0 apart).", 23.5),
                                message(3, Level::info, "Guiding started.", 24),
                                message(4, Level::info, "Guiding stopped by user.", 27),
                            }));
    std::vector<std::uint64_t> ids;
    for (const GuidePulse& p : session.issuedPulses()) ids.push_back(p.id());
    // Pulse IDs run 1 to 16 with no gaps: twelve calibration pulses and four guiding pulses.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(e.nextPulseID(), 17u);
    // One release trigger each for connecting, the return to detecting after calibration, and the
    // stop.
    EXPECT_EQ(session.releaseTriggers(), (std::vector<std::string>{"connected", "detecting", "stopped"}));
    ASSERT_EQ(e.recentPulses().size(), 16u);
    // The oldest record is pulse 1, which finished at 5.5 + 1 = 6.5.
    EXPECT_EQ(e.recentPulses().front(),
              (PulseRecord{MonotonicTime{6.5}, D::north, Duration::seconds(1), PulseOrigin::calibration, "completed"}));
    EXPECT_EQ(e.recentPulses().back(), (PulseRecord{MonotonicTime{26.125}, D::west, Duration::milliseconds(125),
                                                    PulseOrigin::guiding, "completed"}));
    // Errors are kept from the frame after the target was set on: 16 calibration and 3 guiding frames.
    ASSERT_EQ(e.recentErrors().size(), 19u);
    EXPECT_EQ(e.recentErrors().front(), (ErrorSample{MonotonicTime{3.5}, ImageVector{0, 0}}));
    EXPECT_EQ(e.recentErrors().back(), (ErrorSample{MonotonicTime{26.75}, ImageVector{1.25, 2.5}}));
    // The guiding pulses (not the calibration ones) moved the image by their calibrated shift.
    EXPECT_EQ(e.driftEstimator().correction(), (ImageVector{-3.75, -7.5}));
    EXPECT_EQ(e.state(), S::stopped(StopReason::user()));
    EXPECT_FALSE(e.controller().has_value());
    EXPECT_TRUE(e.queuedPulses().empty());
    EXPECT_TRUE(e.hasValidCalibration());
}

// A test pulse asked for by the user leaves through the pulse gate, is sent by the coordinator and
// answered by its result: completed (a message and a record), failed (a fault of the guide output)
// and aborted (the user disconnects while it runs).
TEST(EndToEndSession, TestPulsesThroughTheGateAndTheirResults) {
    GuidingConfiguration configuration = guidingConfiguration();
    // Every test pulse lasts 250 ms in this test.
    configuration.manualTestPulse = Duration::milliseconds(250);
    MountScript m(configuration);
    ScriptedSession& session = m.session;
    session.intent(UserIntent::connect("sim-1"), 0);
    session.intent(UserIntent::startPreview(), 1);
    session.intent(UserIntent::enableDetection(), 2);
    m.frame(2.5);
    ASSERT_EQ(session.engine().state(), S::detecting());
    // mark starts after the setup, so only the steps from here on are compared.
    std::size_t mark = session.steps().size();
    auto stretch = [&] {
        std::vector<Step> steps = session.stepsFrom(mark);
        mark = session.steps().size();
        return steps;
    };
    auto snapshot = [&](double seconds) { return SessionSnapshot::make(session.engine(), at(seconds), std::nullopt); };

    SessionSnapshot before = snapshot(2.75);
    EXPECT_TRUE(before.isEnabled(ControlKind::manualPulse));
    EXPECT_TRUE(before.isEnabled(ControlKind::calibrate));
    EXPECT_FALSE(before.pulseInFlight);
    EXPECT_FALSE(before.lastPulse.has_value());

    // ---- Completed ----------------------------------------------------------------------------
    const GuidePulse p1 = issued(1, D::north, Duration::milliseconds(250), PulseOrigin::manualTest);
    session.intent(UserIntent::manualPulse(D::north), 3);
    // runningPulse is the pulse the harness is currently sending for the engine.
    ASSERT_EQ(session.runningPulse(), p1);
    // A second test pulse waits for the first to end.
    session.intent(UserIntent::manualPulse(D::east), 3.1);
    // The east request while pulse 1 runs is rejected outright: it is logged, not queued, and gets
    // no pulse ID.
    EXPECT_EQ(stretch(),
              (std::vector<Step>{
                  userAsks(3, UserIntent::manualPulse(D::north), issuing(p1)),
                  userAsks(3.1, UserIntent::manualPulse(D::east),
                           {logged(SessionEvent::intentRejected("Test Pulse E", S::detecting(),
                                                                "a pulse is already in progress."))}),
              }));
    SessionSnapshot running = snapshot(3.1);
    EXPECT_TRUE(running.pulseInFlight);
    EXPECT_FALSE(running.lastPulse.has_value());
    EXPECT_EQ(running.disabledReasons.at(ControlKind::manualPulse),
              "Not available while detecting or while a pulse is running.");
    // Calibration is blocked while any pulse is in flight, whatever its origin.
    EXPECT_EQ(running.disabledReasons.at(ControlKind::calibrate), "Calibrate: a pulse is in progress.");

    // The line was on for 249.6 ms: the record keeps that, the message rounds it.
    const auto done = PulseOutcome::completed(Duration::microseconds(249600));
    session.finishPulse(3.25, done);
    EXPECT_EQ(stretch(), std::vector<Step>{pulseStep(3.25, p1, done, {finishedLog(p1, done)})});
    const PulseRecord completedRecord{MonotonicTime{3.25}, D::north, Duration::microseconds(249600),
                                      PulseOrigin::manualTest, "completed"};
    SessionSnapshot after = snapshot(3.25);
    EXPECT_FALSE(after.pulseInFlight);
    EXPECT_EQ(after.lastPulse, completedRecord);
    EXPECT_EQ(after.recentPulses, std::vector<PulseRecord>{completedRecord});
    EXPECT_TRUE(after.isEnabled(ControlKind::manualPulse));
    EXPECT_TRUE(after.isEnabled(ControlKind::calibrate));
    EXPECT_EQ(after.state, S::detecting());
    // A test pulse teaches the drift estimator nothing.
    EXPECT_EQ(session.engine().driftEstimator().correction(), ImageVector{});

    // ---- Failed ---------------------------------------------------------------------------------
    const GuidePulse p2 = issued(2, D::east, Duration::milliseconds(250), PulseOrigin::manualTest);
    session.intent(UserIntent::manualPulse(D::east), 4);
    const auto failed = PulseOutcome::failed(GuideOutputError::hardware("USB transfer stalled"));
    const AppError fault = AppError::guideOutputFailure(
        "Guide output error: USB transfer stalled. Check the ST-4 cable and camera USB connection.");
    // A failed pulse puts the engine in the error state, records a zero duration, and releases the
    // lines.
    session.finishPulse(4.25, failed);
    // In the error state no test pulse may leave.
    session.intent(UserIntent::manualPulse(D::north), 4.5);
    EXPECT_EQ(stretch(),
              (std::vector<Step>{
                  userAsks(4, UserIntent::manualPulse(D::east), issuing(p2)),
                  pulseStep(4.25, p2, failed,
                            {finishedLog(p2, failed),
                             logged(SessionEvent::stateChanged(S::detecting(), S::error(fault), "guideOutputFailure")),
                             EngineEffect::releaseAll("error")}),
                  released(4.25, "error"),
                  userAsks(4.5, UserIntent::manualPulse(D::north),
                           {logged(SessionEvent::intentRejected("Test Pulse N", S::error(fault),
                                                                "test pulses are not allowed while error."))}),
              }));
    const PulseRecord failedRecord{MonotonicTime{4.25}, D::east, Duration{}, PulseOrigin::manualTest, "failed"};
    SessionSnapshot inError = snapshot(4.5);
    EXPECT_EQ(inError.state, S::error(fault));
    EXPECT_FALSE(inError.pulseInFlight);
    EXPECT_EQ(inError.lastPulse, failedRecord);
    EXPECT_EQ(inError.recentPulses, (std::vector<PulseRecord>{completedRecord, failedRecord}));
    EXPECT_EQ(inError.disabledReasons.at(ControlKind::manualPulse),
              "Not available while error or while a pulse is running.");
    EXPECT_TRUE(inError.isEnabled(ControlKind::acknowledge));
    // The failure leaves the guide output reported as connected, so acknowledge returns the engine
    // to connected rather than disconnecting it.
    EXPECT_TRUE(inError.guideOutputConnected);

    // The guide output itself is still there: acknowledging keeps the camera open.
    session.intent(UserIntent::acknowledge(), 5);
    EXPECT_EQ(stretch(),
              (std::vector<Step>{
                  userAsks(5, UserIntent::acknowledge(),
                           {logged(SessionEvent::stateChanged(S::error(fault), S::connected(), std::nullopt)),
                            EngineEffect::releaseAll("connected")}),
                  released(5, "connected"),
              }));
    EXPECT_TRUE(session.cameraOpen());

    // ---- Aborted --------------------------------------------------------------------------------
    const GuidePulse p3 = issued(3, D::south, Duration::milliseconds(250), PulseOrigin::manualTest);
    // A test pulse may start from the connected state. The disconnect then aborts it, releases the
    // lines, stops the frames and closes the camera, in that order.
    session.intent(UserIntent::manualPulse(D::south), 5.5);
    session.intent(UserIntent::disconnect(), 6);
    ASSERT_TRUE(session.runningPulseAborted());
    // Finishing without an explicit outcome is answered as an aborted result, as the expected step
    // shows.
    session.finishPulse(6.1);
    EXPECT_EQ(stretch(),
              (std::vector<Step>{
                  userAsks(5.5, UserIntent::manualPulse(D::south), issuing(p3)),
                  userAsks(6, UserIntent::disconnect(),
                           {logged(SessionEvent::stateChanged(S::connected(), S::disconnected(), "user")),
                            EngineEffect::abortPulse(), EngineEffect::releaseAll("disconnect"),
                            EngineEffect::stopFrames(), EngineEffect::closeCamera()}),
                  released(6, "disconnect"),
                  pulseStep(6.1, p3, PulseOutcome::aborted(), {finishedLog(p3, PulseOutcome::aborted())}),
              }));
    const PulseRecord abortedRecord{MonotonicTime{6.1}, D::south, Duration{}, PulseOrigin::manualTest, "aborted"};
    SessionSnapshot end = snapshot(6.1);
    EXPECT_EQ(end.state, S::disconnected());
    EXPECT_FALSE(end.pulseInFlight);
    EXPECT_EQ(end.lastPulse, abortedRecord);
    EXPECT_EQ(end.recentPulses, (std::vector<PulseRecord>{completedRecord, failedRecord, abortedRecord}));
    // After disconnecting, the guide output counts as unconnected.
    EXPECT_EQ(end.disabledReasons.at(ControlKind::manualPulse), "Guide output not connected.");

    // An aborted test pulse posts nothing; only the completed one is reported as sent.
    EXPECT_EQ(session.engine().messages(),
              (std::vector<UserMessage>{
                  message(1, Level::info, "Connected to Simulated ASI (simulation).", 0),
                  message(2, Level::warning, "Test Pulse E: a pulse is already in progress.", 3.1),
                  message(3, Level::info, "Test pulse N sent (250 ms).", 3.25),
                  message(4, Level::error, message(fault), 4.25),
                  message(5, Level::warning, "Test Pulse N: test pulses are not allowed while error.", 4.5),
              }));
    // Three pulses were issued, so the next ID is 4. The two refused requests took no ID.
    EXPECT_EQ(session.engine().nextPulseID(), 4u);
}

// Connects, previews, detects, targets the Moon at (500, 400) and calibrates, all through
// intents, frames and pulse results, ending ready at 23.5 s with pulses 1 to 12 spent.
void calibrateThroughIntents(MountScript& m) {
    // Pulse 1 leaves on the frame at 5.5. The loop then finishes each pulse at t + 1 and measures
    // at t + 1.5 for t = 5.5, 7, …, 22, which is twelve rounds. All of these times are multiples
    // of 0.5, so the doubles compare exactly.
    ScriptedSession& session = m.session;
    session.intent(UserIntent::connect("sim-1"), 0);
    session.intent(UserIntent::startPreview(), 1);
    session.intent(UserIntent::enableDetection(), 2);
    m.frame(2.5);
    session.intent(UserIntent::setTarget(TargetChoice::currentLunarCenter()), 3);
    session.intent(UserIntent::startCalibration(), 4);
    for (double t : {4.5, 5.0, 5.5}) m.frame(t);
    for (double t = 5.5; t < 23.5; t += 1.5) {
        m.pulseDone(t + 1);
        m.frame(t + 1.5);
    }
    ASSERT_EQ(session.engine().state(), AppState::ready());
    ASSERT_EQ(session.engine().nextPulseID(), 13u);
}

// Stopping while a correction runs aborts it; the aborted result sends nothing of the queue.
// Acknowledging the stop returns to ready, from where guiding resumes on the same calibration.
TEST(EndToEndSession, StopWhileACorrectionRunsThenAcknowledgeAndResume) {
    MountScript m(endToEndConfiguration());
    ScriptedSession& session = m.session;
    calibrateThroughIntents(m);
    // An ASSERT that fails inside the helper returns only from the helper, so the test checks for
    // it here and stops.
    ASSERT_FALSE(HasFatalFailure());
    session.intent(UserIntent::startGuiding(), 24);
    m.moon = ImagePoint{505, 410};
    m.frame(24.5);
    // As in the full session, the (5, 10) error issues 500 ms north first and queues the west
    // pulse.
    const GuidePulse p13 = issued(13, D::north, Duration::milliseconds(500), PulseOrigin::guiding);
    ASSERT_EQ(session.runningPulse(), p13);
    ASSERT_EQ(session.engine().queuedPulses().size(), 1u);
    const std::size_t mark = session.steps().size();

    // Stopping aborts the running pulse and drops the queued west pulse, so nothing more is
    // issued.
    session.intent(UserIntent::stopGuiding(), 24.75);
    ASSERT_TRUE(session.runningPulseAborted());
    session.finishPulse(24.8);
    // The aborted pulse moved nothing.
    EXPECT_EQ(session.engine().driftEstimator().correction(), ImageVector{});
    session.tick(25);
    // Acknowledging the stop goes back to detecting and then straight on to ready, because the
    // target and the calibration are both still valid.
    session.intent(UserIntent::acknowledge(), 25.1);
    m.frame(25.5);
    // Keeps a copy of this frame's detection to build the expected step.
    const std::optional<LunarDetection> lastFrame = m.last;
    session.intent(UserIntent::startGuiding(), 25.75);
    const auto stopped = S::stopped(StopReason::user());
    EXPECT_EQ(session.stepsFrom(mark),
              (std::vector<Step>{
                  userAsks(24.75, UserIntent::stopGuiding(),
                           {logged(SessionEvent::stateChanged(S::guiding(), stopped, "user")),
                            EngineEffect::abortPulse(), EngineEffect::releaseAll("stopped")}),
                  released(24.75, "stopped"),
                  pulseStep(24.8, p13, PulseOutcome::aborted(), {finishedLog(p13, PulseOutcome::aborted())}),
                  fed(25, EngineInput::tick(), {}),
                  userAsks(25.1, UserIntent::acknowledge(),
                           {logged(SessionEvent::stateChanged(stopped, S::detecting(), std::nullopt)),
                            logged(SessionEvent::stateChanged(S::detecting(), S::ready(),
                                                              "target and calibration valid"))}),
                  fed(25.5, EngineInput::detection(*lastFrame, frameInfo()), {detectionLog(*lastFrame)}),
                  userAsks(25.75, UserIntent::startGuiding(),
                           {logged(SessionEvent::stateChanged(S::ready(), S::guiding(), std::nullopt))}),
              }));
    const SessionEngine& e = session.engine();
    EXPECT_EQ(e.recentPulses().back(),
              (PulseRecord{MonotonicTime{24.8}, D::north, Duration{}, PulseOrigin::guiding, "aborted"}));
    EXPECT_FALSE(e.pulseInFlight().has_value());
    EXPECT_TRUE(e.queuedPulses().empty());
    // Only pulse 13 used an ID; the dropped west pulse never received one.
    EXPECT_EQ(e.nextPulseID(), 14u);
    // The restart began a fresh drift estimate.
    EXPECT_TRUE(e.driftEstimator().samples().empty());
    EXPECT_EQ(e.state(), S::guiding());
    EXPECT_TRUE(e.controller().has_value());
    // The last three messages are IDs 3 to 5, following the connection message and the calibration
    // message.
    const std::vector<UserMessage> last(e.messages().end() - 3, e.messages().end());
    EXPECT_EQ(last, (std::vector<UserMessage>{message(3, Level::info, "Guiding started.", 24),
                                              message(4, Level::info, "Guiding stopped by user.", 24.75),
                                              message(5, Level::info, "Guiding started.", 25.75)}));
}

}  // namespace
}  // namespace tessarune::testing
