/*
 * Runs one whole session on a scripted mount: detect the Moon, set a target, calibrate, guide,
 * then stop, checking every effect list whole. The target and the start of calibration and guiding
 * go through the test access class, not user intents. Each phase first applies the state event
 * through the state machine, then calls the matching begin step on the engine. Frames and pulse
 * completions are then fed in the order the engine asks for them, with explicit times, so that
 * pulse ids, logs and messages can be matched exactly.
 */
#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;
using D = GuideDirection;

// Detect, set a target, calibrate through the real procedure (twelve pulses, three per line),
// guide with shrinking corrections, stop.
TEST(GuidedSession, CalibrateThenGuideThenStop) {
    MountScript m;
    m.connectAndDetect(0);
    Access::target(m.engine()) = GuidingTarget{ImagePoint{500, 400}, TargetOrigin::manual, at(1).wall};
    m.session.clearRecord();

    // The calibrate intent: the state machine moves to calibrating, then the run begins.
    EngineEffects start = m.apply(StateEvent::startCalibration(), std::nullopt, 10);
    // The effects of the state change are passed in so the calibration start log is appended after
    // the stateChanged log, which is the order checked just below.
    SessionEngineTestAccess::beginCalibration(m.engine(), *m.engine().calibrationGeometry(), at(10), start);
    EXPECT_EQ(start, (EngineEffects{logged(SessionEvent::stateChanged(S::detecting(), S::calibrating(), std::nullopt)),
                                    logged(SessionEvent::calibrationStarted())}));

    // Three settled frames give the start position; the third asks for the first pulse.
    for (double seconds : {10.5, 11.0}) {
        const auto effects = m.frame(seconds);
        EXPECT_EQ(effects, EngineEffects{detectionLog(*m.last)});
    }
    // Only the third settled frame fixes the start position, so only it asks for pulse 1, north.
    const auto third = m.frame(11.5);
    EXPECT_EQ(third, concat({{detectionLog(*m.last)},
                             issuing(issued(1, D::north, Duration::seconds(1), PulseOrigin::calibration))}));

    // Each pulse ends after a second; the frame after the settle time measures it and asks for the next.
    const D lines[] = {D::north, D::north, D::north, D::south, D::south, D::south,
                       D::east,  D::east,  D::east,  D::west,  D::west,  D::west};
    // t is the time of the frame that measured the latest pulse. Each cycle adds 1.5 s: the pulse
    // ends 1 s after t and the measuring frame comes 0.5 s later. After twelve pulses t = 11.5 +
    // 18 = 29.5, the time of the success message.
    double t = 11.5;
    for (std::uint64_t id = 1; id <= 12; ++id) {
        // lines is zero-based, so pulse id uses lines[id - 1] and the next pulse asked for uses
        // lines[id].
        const GuidePulse pulse = issued(id, lines[id - 1], Duration::seconds(1), PulseOrigin::calibration);
        EXPECT_EQ(m.pulseDone(t + 1),
                  (EngineEffects{logged(SessionEvent::guidePulse(pulse, Duration::seconds(1),
                                                                 PulseOutcome::completed(Duration::seconds(1))))}));
        const EngineEffects measured = m.frame(t + 1.5);
        t += 1.5;
        if (id < 12) {
            EXPECT_EQ(measured, concat({{detectionLog(*m.last)},
                                        issuing(issued(id + 1, lines[id], Duration::seconds(1),
                                                       PulseOrigin::calibration))}))
                << "after pulse " << id;
            continue;
        }
        // The twelfth measurement ends the run: samples, result, back to detecting, then ready.
        ASSERT_TRUE(m.engine().calibration().has_value());
        const Calibration& c = *m.engine().calibration();
        EXPECT_EQ(c.rates, mountRates());
        EXPECT_EQ(c.samples.size(), 12u);
        {
            EngineEffects expected{detectionLog(*m.last)};
            for (const CalibrationSample& s : c.samples) expected.push_back(logged(SessionEvent::calibrationSample(s)));
            expected.push_back(logged(SessionEvent::calibrationCompleted(c)));
            expected.push_back(logged(SessionEvent::stateChanged(S::calibrating(), S::detecting(), "calibration succeeded")));
            // Calls are released on entering detecting. Because the target was set at the start,
            // the same frame then moves on to ready.
            expected.push_back(EngineEffect::releaseAll("detecting"));
            expected.push_back(logged(SessionEvent::stateChanged(S::detecting(), S::ready(), "target and calibration valid")));
            EXPECT_EQ(measured, expected);
        }
    }
    std::vector<std::uint64_t> ids;
    for (const GuidePulse& p : m.session.issuedPulses()) ids.push_back(p.id());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(m.engine().state(), S::ready());
    EXPECT_EQ(m.engine().calibrationProcedure(), nullptr);
    // Three 1 s pulses each way on both axes cancel out, so the Moon ends where it started.
    EXPECT_EQ(m.moon, (ImagePoint{500, 400}));
    EXPECT_EQ(m.engine().messages().back(), message(m.engine().messages().back().id, Level::info,
                                                    "Calibration succeeded (axes 90\u00B0 apart).", t));

    // Start guiding; the Moon drifts 10 px down before the first guided frame.
    const double g = 40;
    EXPECT_EQ(m.apply(StateEvent::startGuiding(), std::nullopt, g),
              EngineEffects{logged(SessionEvent::stateChanged(S::ready(), S::guiding(), std::nullopt))});
    SessionEngineTestAccess::beginGuiding(m.engine(), at(g));
    EXPECT_EQ(m.engine().messages().back().text, "Guiding started.");
    m.moon = ImagePoint{500, 410};

    const std::map<GuideAxis, double> gains{{GuideAxis::ns, 0.5}, {GuideAxis::ew, 0.5}};
    auto decision = [&](ImageVector error, GuidingAction action) {
        return logged(SessionEvent::guidingDecision(GuidingDecision{m.last->frameSequence, error, action, gains}));
    };
    // A local estimator with the default window, fed the same positions and corrections, gives the
    // drift estimate the engine is expected to log.
    DriftEstimator drift(GuidingConfiguration{}.coasting.estimateWindow);

    // 10 px off: half of the 1 s the north line needs, by the gain of 0.5.
    const auto first = m.frame(g + 0.5);
    drift.record({500, 410}, MonotonicTime{g + 0.5});
    const GuidePulse p13 = issued(13, D::north, Duration::milliseconds(500), PulseOrigin::guiding);
    EXPECT_EQ(first, concat({{detectionLog(*m.last),
                              decision({0, 10}, GuidingAction::pulses({{D::north, Duration::milliseconds(500)}}))},
                             issuing(p13)}));
    m.pulseDone(g + 1.0);
    // The 500 ms north pulse is expected to move the image 5 px up, so the next frame records y =
    // 405.
    drift.addCorrection({0, -5});

    // 5 px off after the first correction landed as predicted: 250 ms; the drift is logged once
    // two samples exist.
    const auto second = m.frame(g + 1.5);
    drift.record({500, 405}, MonotonicTime{g + 1.5});
    const auto estimate = drift.estimate();
    ASSERT_TRUE(estimate.has_value());
    const GuidePulse p14 = issued(14, D::north, Duration::milliseconds(250), PulseOrigin::guiding);
    EXPECT_EQ(second, concat({{detectionLog(*m.last),
                               decision({0, 5}, GuidingAction::pulses({{D::north, Duration::milliseconds(250)}})),
                               logged(SessionEvent::driftEstimate(*estimate, false))},
                              issuing(p14)}));
    m.pulseDone(g + 1.75);

    // The 250 ms pulse removed 2.5 px, leaving 2.5 px and a 125 ms pulse.
    const auto third2 = m.frame(g + 2.5);
    const GuidePulse p15 = issued(15, D::north, Duration::milliseconds(125), PulseOrigin::guiding);
    EXPECT_EQ(third2, concat({{detectionLog(*m.last),
                               decision({0, 2.5}, GuidingAction::pulses({{D::north, Duration::milliseconds(125)}}))},
                              issuing(p15)}));
    m.pulseDone(g + 2.625);

    // Inside the deadband: no pulse.
    const auto quiet = m.frame(g + 3.5);
    // The remaining 1.25 px lies inside the deadband, so no pulse is issued.
    EXPECT_EQ(quiet, (EngineEffects{detectionLog(*m.last),
                                               decision({0, 1.25}, GuidingAction::none(SkipReason::insideDeadband))}));
    // Fifteen pulses: twelve for calibration and three for guiding. The last record carries its
    // completion time, g + 2.625.
    EXPECT_EQ(m.engine().recentPulses().size(), 15u);
    EXPECT_EQ(m.engine().recentPulses().back(),
              (PulseRecord{MonotonicTime{g + 2.625}, D::north, Duration::milliseconds(125), PulseOrigin::guiding,
                           "completed"}));
    EXPECT_EQ(m.engine().recentErrors().back(), (ErrorSample{MonotonicTime{g + 3.5}, ImageVector{0, 1.25}}));
    // The sum of the predicted displacements of the three guiding pulses: -5 - 2.5 - 1.25 = -8.75
    // px.
    EXPECT_EQ(m.engine().driftEstimator().correction(), (ImageVector{0, -8.75}));

    // Stop.
    EXPECT_EQ(m.apply(StateEvent::stopGuiding(StopReason::user()), "user", g + 4),
              (EngineEffects{logged(SessionEvent::stateChanged(S::guiding(), S::stopped(StopReason::user()), "user")),
                             EngineEffect::releaseAll("stopped")}));
    // Stopping discards the guiding controller along with the calls released on entering stopped.
    EXPECT_FALSE(m.engine().controller().has_value());
    EXPECT_EQ(m.engine().messages().back().text, userMessage(StopReason::user()));
}

}  // namespace
}  // namespace tessarune::testing
