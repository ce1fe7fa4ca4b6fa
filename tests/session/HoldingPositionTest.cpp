/*
 * Tests what the session engine does while guiding when the Moon stops being detected, using the
 * MountScript mount simulation. A loss opens at the first rejected frame, and ticks decide what
 * follows. After a 3 s entry delay the engine either reports why position cannot be held, or
 * starts an episode that predicts the Moon from the drift estimated before the loss and sends
 * pulses against it. An episode ends on reacquisition near or far from the prediction, on its time
 * limit, or when guiding is stopped. A loss with no episode stops guiding once its tolerance
 * passes. The formatting of durations in user messages is checked as well.
 */
#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "core/Format.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// The decision a hidden frame is expected to log while guiding: no measured offset and no action,
// skipped for low confidence, since noMoon reports a confidence of 0.
EngineEffect hiddenDecision(const LunarDetection& d) {
    return logged(SessionEvent::guidingDecision(
        GuidingDecision{d.frameSequence, std::nullopt, GuidingAction::none(SkipReason::lowConfidence), gains}));
}

// Durations are rounded to the nearest whole second before formatting. So 59 500 ms becomes 60 s
// and prints as 1 min with the zero seconds left out, while 2 499 ms becomes 2 s.
TEST(DurationText, WholeSecondsAndMinutes) {
    EXPECT_EQ(SessionEngine::durationText(Duration::seconds(42)), "42 s");
    EXPECT_EQ(SessionEngine::durationText(Duration::seconds(600)), "10 min");
    EXPECT_EQ(SessionEngine::durationText(Duration::seconds(90)), "1 min 30 s");
    EXPECT_EQ(SessionEngine::durationText(Duration::milliseconds(59500)), "1 min");
    EXPECT_EQ(SessionEngine::durationText(Duration::milliseconds(2499)), "2 s");
}

// Too little guiding to know the drift: the loss is reported once, the Moon comes back within the
// tolerance and guiding goes on.
TEST(HoldingPosition, ShortLossWithTooLittleHistory) {
    MountScript m;
    m.startGuiding(10);
    m.guideFor(10, 20);
    m.session.clearRecord();

    // Frames at 10 to 19 were taken with the Moon on target. The first hidden frame, at 20, opens
    // the loss and marks it as a hidden Moon.
    const auto first = m.hiddenFrame(20);
    EXPECT_EQ(first, (EngineEffects{detectionLog(*m.last), hiddenDecision(*m.last)}));
    EXPECT_EQ(m.engine().detectionLossSince(), MonotonicTime{20});
    EXPECT_TRUE(m.engine().lossIsHiddenMoon());

    EXPECT_TRUE(m.session.tick(22.9).empty());  // before the entry delay of 3 s
    // At 23, 3 s into the loss, the engine refuses to hold position. The refusal carries the
    // duration 120 s less 8 s and raises a warning message.
    const auto refused = m.session.tick(23);
    const CoastingUnavailable building = CoastingBuilding{Duration::seconds(120) - Duration::seconds(8)};
    EXPECT_EQ(refused, EngineEffects{logged(SessionEvent::coastingUnavailable(building))});
    EXPECT_EQ(m.engine().messages().back(),
              message(m.engine().messages().back().id, Level::warning,
                      "The Moon is hidden and its position cannot be held: not enough guiding yet to know the drift. "
                      "Guiding stops if the Moon stays hidden.",
                      23));
    // Reported once per loss, however many frames and ticks ask again.
    const auto messages = m.engine().messages().size();
    // The loss began at 20, so the final tick at 30 is exactly 10 s into it, and guiding still
    // goes on.
    for (double t = 23.5; t < 30; t += 1) {
        const auto again = m.hiddenFrame(t);
        EXPECT_EQ(again, (EngineEffects{detectionLog(*m.last), hiddenDecision(*m.last)}));
        EXPECT_TRUE(m.session.tick(t + 0.5).empty());  // the last tick is exactly at the tolerance
    }
    EXPECT_EQ(m.engine().messages().size(), messages);

    // A detection on target ends the loss.
    m.frame(30);
    EXPECT_EQ(m.engine().state(), S::guiding());
    EXPECT_FALSE(m.engine().detectionLossSince().has_value());
}

TEST(HoldingPosition, LossLongerThanTheToleranceStopsGuiding) {
    MountScript m;
    m.startGuiding(10);
    m.guideFor(10, 20);
    // Hidden frames alone do not stop guiding, even past 10 s of loss.
    for (double t = 20; t < 31; t += 1) m.hiddenFrame(t);
    EXPECT_EQ(m.engine().state(), S::guiding());
    m.session.clearRecord();
    // The tick at 30.25 is 10.25 s after the loss began at 20. It passes the tolerance that the
    // tick at 30 in the previous test did not, so guiding stops with a warning.
    const auto stop = m.session.tick(30.25);
    EXPECT_EQ(stop, (EngineEffects{logged(SessionEvent::stateChanged(
                                       S::guiding(), S::stopped(StopReason::detectionLost()), "detection lost")),
                                   EngineEffect::releaseAll("stopped")}));
    EXPECT_EQ(m.engine().messages().back().text, userMessage(StopReason::detectionLost()));
    EXPECT_EQ(m.engine().messages().back().level, Level::warning);
}

TEST(HoldingPosition, TurnedOffIsLoggedOnceWithoutAMessage) {
    GuidingConfiguration c = guidingConfiguration();
    c.coasting.enabled = false;
    MountScript m(c);
    m.startGuiding(10);
    m.guideFor(10, 20);
    const auto messages = m.engine().messages().size();
    m.hiddenFrame(20);
    m.session.clearRecord();
    // The loss began at 20, so the tick at 23 is 3 s in and logs the unavailability with no user
    // message. The next tick, at 24, adds nothing.
    m.hiddenFrame(22);
    EXPECT_EQ(m.session.tick(23), EngineEffects{logged(SessionEvent::coastingUnavailable(CoastingDisabled{}))});
    m.hiddenFrame(24);
    EXPECT_TRUE(m.session.tick(24).empty());
    EXPECT_EQ(m.engine().messages().size(), messages);

    // A new loss reports it again.
    m.frame(25);
    m.hiddenFrame(26);
    m.hiddenFrame(28);
    EXPECT_EQ(m.session.tick(29), EngineEffects{logged(SessionEvent::coastingUnavailable(CoastingDisabled{}))});
}

TEST(HoldingPosition, StaleOrJumpingFramesNeverStartAnEpisode) {
    MountScript m;
    m.startGuiding(10);
    m.guideFor(10, 140);
    // A jump of 40 px is rejected as implausible; the newest rejection decides.
    m.frame(140, ImagePoint{540, 400});
    // The rejected jump opens a loss at 140, but not as a hidden Moon.
    EXPECT_EQ(m.engine().detectionLossSince(), MonotonicTime{140});
    EXPECT_FALSE(m.engine().lossIsHiddenMoon());
    m.frame(142, ImagePoint{540, 400});
    // The tick at 144 is 4 s into the loss, past the entry delay, yet no episode starts because
    // the loss is not a hidden Moon.
    m.session.tick(144);
    EXPECT_FALSE(m.engine().coasting().has_value());
    // A hidden frame then marks the loss as a hidden Moon but keeps its start at 140.
    m.hiddenFrame(144);
    EXPECT_TRUE(m.engine().lossIsHiddenMoon());
    EXPECT_EQ(m.engine().detectionLossSince(), MonotonicTime{140});
}

// Guided long enough to know the drift, the Moon hides: position is held from the drift, pulses
// keep it on target, and three frames near the prediction end the episode.
class Holding : public ::testing::Test {
protected:
    void SetUp() override {
        // The Moon drifts 0.25 px/s to the right. Guiding from 10 to 140 keeps correcting it,
        // which gives the drift estimator its history.
        m.drift = ImageVector{0.25, 0};
        m.startGuiding(10);
        m.guideFor(10, 140);
        ASSERT_EQ(m.engine().state(), S::guiding());
        // The loss opens at 140 and the tick 3 s later starts the episode. The tick's effects are
        // kept for the first test.
        m.hiddenFrame(140);
        m.session.clearRecord();
        started = m.session.tick(143);
        ASSERT_TRUE(m.engine().coasting().has_value());
    }

    MountScript m;
    EngineEffects started;
};

TEST_F(Holding, StartsAfterTheEntryDelayFromTheDriftBeforeTheLoss) {
    const auto& episode = *m.engine().coasting();
    EXPECT_EQ(episode.startedAt, MonotonicTime{143});
    EXPECT_EQ(episode.lossBegan, MonotonicTime{140});
    // The estimate leaves out the last 5 s before the loss.
    EXPECT_EQ(episode.estimate, *m.engine().driftEstimator().estimate(MonotonicTime{135}));
    EXPECT_NEAR(episode.estimate.rate.dx, 0.25, 1e-9);
    // The started event carries the 600 s limit, the loss start at 140 and the predicted position
    // at 143. The message prints the 600 s as 10 min.
    EXPECT_EQ(started, (EngineEffects{logged(SessionEvent::coastingStarted(
                           episode.estimate, Duration::seconds(600), MonotonicTime{140},
                           *m.engine().expectedPosition(MonotonicTime{143})))}));
    EXPECT_EQ(m.engine().messages().back(),
              message(m.engine().messages().back().id, Level::info,
                      "The Moon is hidden: holding its position from the measured drift for up to 10 min.", 143));
    // The tolerance no longer stops guiding while holding.
    for (double t = 144; t < 156; t += 1) m.hiddenFrame(t);
    // By 155.5 the loss is 15.5 s old, beyond the 10 s at which a loss without an episode stops
    // guiding.
    m.session.tick(155.5);
    EXPECT_EQ(m.engine().state(), S::guiding());
}

TEST_F(Holding, PulsesOnFramesThenReacquiresNearThePrediction) {
    // Hidden frames plan pulses that cancel the predicted drift.
    int pulses = 0;
    // The drift is towards +x, so each coasting pulse must go west, whose rate moves the image by
    // −10 px/s. The simulated mount applies each pulse 0.1 s after its frame.
    for (double t = 144; t < 170; t += 1) {
        const auto effects = m.hiddenFrame(t);
        if (m.session.runningPulse()) {
            ++pulses;
            EXPECT_EQ(m.session.runningPulse()->origin(), PulseOrigin::coasting);
            EXPECT_EQ(m.session.runningPulse()->direction(), GuideDirection::west);
            m.pulseDone(t + 0.1);
        }
    }
    ASSERT_GT(pulses, 0);
    EXPECT_EQ(m.engine().coasting()->pulseCount, pulses);
    // After the hidden frames from 144 to 169, the simulated Moon is held within 2.5 px of the
    // target's x of 500.
    EXPECT_NEAR(m.moon.x, 500, 2.5);

    // Back near the prediction: the third usable frame reacquires.
    m.frame(170);
    // The second near frame logs only its detection and raises the near count to 2.
    const auto second = m.frame(171);
    EXPECT_EQ(second, EngineEffects{detectionLog(*m.last)});
    EXPECT_EQ(m.engine().coasting()->inWindowCount, 2);
    // The expected position and a copy of the episode are taken before the third frame, because
    // that frame ends the episode.
    const ImagePoint expected = *m.engine().expectedPosition(MonotonicTime{172});
    const auto episode = *m.engine().coasting();
    const auto third = m.frame(172);
    const auto& d = *m.last;
    const ImagePoint center = d.disk()->center;
    ASSERT_GE(third.size(), 3u);
    EXPECT_EQ(third[0], detectionLog(d));
    // 29 s is 172 − 143, counted from the episode's start and not from the loss at 140. The
    // message shows the same figure.
    EXPECT_EQ(third[1], logged(SessionEvent::coastingEnded("reacquired", Duration::seconds(29), episode.pulseCount,
                                                           episode.pulseTime, expected, center)));
    // Then the guiding step runs on the same frame.
    EXPECT_EQ(eventTypesOf({third[2]}), std::vector<std::string>{"guidingDecision"});
    EXPECT_FALSE(m.engine().coasting().has_value());
    EXPECT_FALSE(m.engine().detectionLossSince().has_value());
    EXPECT_EQ(m.engine().controller()->lastUsableCenter(), center);
    EXPECT_EQ(m.engine().messages().back(),
              message(m.engine().messages().back().id, Level::info,
                      "The Moon is visible again after 29 s, " + formatFixed(expected.distance(center), 0) +
                          " px from the expected position. Guiding continues.",
                      172));
    // A near reacquisition keeps the drift history.
    EXPECT_FALSE(m.engine().driftEstimator().samples().empty());
}

TEST_F(Holding, ARejectedFrameResetsTheNearCount) {
    // Frames where the simulated mount has put the Moon count as near the prediction.
    m.frame(144);
    m.frame(145);
    EXPECT_EQ(m.engine().coasting()->inWindowCount, 2);
    // One hidden frame resets the near count to 0.
    m.hiddenFrame(146);
    EXPECT_EQ(m.engine().coasting()->inWindowCount, 0);
    // The hidden frame may plan a coasting pulse. Finishing it lets the simulated mount apply the
    // pulse before the next frames.
    if (m.session.runningPulse()) m.pulseDone(146.1);
    m.frame(147);
    m.frame(148);
    EXPECT_TRUE(m.engine().coasting().has_value());
    // Only the third near frame after the reset ends the episode.
    m.frame(149);
    EXPECT_FALSE(m.engine().coasting().has_value());
}

TEST_F(Holding, ReacquiresFarOnlyAfterTheMoonStaysPutForTheConfirmation) {
    // A point 60 px below the Moon counts as far from the prediction. The first far frame opens a
    // run at 144 with this point as its reference.
    const ImagePoint far{m.moon.x, m.moon.y + 60};
    m.frame(144, far);
    EXPECT_EQ(m.engine().coasting()->farSince, MonotonicTime{144});
    EXPECT_EQ(m.engine().coasting()->farReference, far);
    // A far frame that jumps from the first far centre starts the run again.
    const ImagePoint elsewhere{far.x, far.y + 40};
    // A point 40 px from the reference restarts the run at 145.
    m.frame(145, elsewhere);
    EXPECT_EQ(m.engine().coasting()->farSince, MonotonicTime{145});
    // Frames at 146 to 154 stay at the new point, up to 9 s into the run, and the episode stays
    // open.
    for (double t = 146; t < 155; t += 1) {
        const auto effects = m.frame(t, elsewhere);
        EXPECT_EQ(effects, EngineEffects{detectionLog(*m.last)}) << t;  // no pulses while a run is open
    }
    const auto episode = *m.engine().coasting();
    const ImagePoint expected = *m.engine().expectedPosition(MonotonicTime{155});
    // At 155 the run that began at 145 is 10 s old. The episode ends as reacquiredFar after 12 s,
    // counted from 143.
    const auto done = m.frame(155, elsewhere);
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(done[1], logged(SessionEvent::coastingEnded("reacquiredFar", Duration::seconds(12), episode.pulseCount,
                                                          episode.pulseTime, expected, elsewhere)));
    EXPECT_FALSE(m.engine().coasting().has_value());
    EXPECT_EQ(m.engine().messages().back(),
              message(m.engine().messages().back().id, Level::warning,
                      "The Moon reappeared after 12 s, " + formatFixed(expected.distance(elsewhere), 0) +
                          " px from the expected position. Guiding continues; check the mount if this was not "
                          "expected.",
                      155));
    // The drift history starts again from the guiding step on this frame.
    EXPECT_LE(m.engine().driftEstimator().samples().size(), 1u);
    // The drift correction is reset to zero along with the samples.
    EXPECT_EQ(m.engine().driftEstimator().correction(), ImageVector{});
}

TEST(HoldingPosition, TheTimeLimitStopsGuiding) {
    GuidingConfiguration c = guidingConfiguration();
    // A 30 s limit makes the episode started at 143 run out at 173. The message prints the limit
    // as 30 s.
    c.coasting.limit = Duration::seconds(30);
    MountScript m(c);
    m.startGuiding(10);
    m.guideFor(10, 140);
    m.hiddenFrame(140);
    m.session.tick(143);
    ASSERT_TRUE(m.engine().coasting().has_value());
    EXPECT_EQ(m.engine().messages().back().text,
              "The Moon is hidden: holding its position from the measured drift for up to 30 s.");
    for (double t = 144; t < 173; t += 1) m.hiddenFrame(t);
    // At 172.75 the episode is 29.75 s old, still within the limit.
    EXPECT_TRUE(m.session.tick(172.75).empty());
    m.session.clearRecord();
    const auto stop = m.session.tick(173);
    // The script sets no drift here, and the episode ends as limit after 30 s with 0 pulses and no
    // pulse time. The stop and the release follow it.
    EXPECT_EQ(stop, (EngineEffects{logged(SessionEvent::coastingEnded("limit", Duration::seconds(30), 0, Duration{},
                                                                      std::nullopt, std::nullopt)),
                                   logged(SessionEvent::stateChanged(
                                       S::guiding(), S::stopped(StopReason::coastingLimitReached()), "coasting limit")),
                                   EngineEffect::releaseAll("stopped")}));
    EXPECT_FALSE(m.engine().coasting().has_value());
    EXPECT_EQ(m.engine().messages().back().text, userMessage(StopReason::coastingLimitReached()));
}

TEST(HoldingPosition, StoppingWhileHoldingEndsTheEpisode) {
    MountScript m;
    m.startGuiding(10);
    m.guideFor(10, 140);
    m.hiddenFrame(140);
    m.session.tick(143);
    ASSERT_TRUE(m.engine().coasting().has_value());
    // Stopping at 150 logs the state change first, then the episode end after 7 s (150 − 143),
    // then the release.
    EXPECT_EQ(m.apply(StateEvent::stopGuiding(StopReason::user()), "user", 150),
              (EngineEffects{logged(SessionEvent::stateChanged(S::guiding(), S::stopped(StopReason::user()), "user")),
                             logged(SessionEvent::coastingEnded("stopped", Duration::seconds(7), 0, Duration{},
                                                                std::nullopt, std::nullopt)),
                             EngineEffect::releaseAll("stopped")}));
}

}  // namespace
}  // namespace tessarune::testing
