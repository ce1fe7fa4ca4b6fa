/*
 * Tests when the session moves between detecting and ready, and when the drift estimate is logged
 * during guiding. The readiness tests set the state, the target and the calibration directly
 * through Access on a MountScript session. They then call updateReadiness, or drive frames, ticks
 * and user intents, and check the logged transitions and the user messages. The drift-log tests
 * run a guiding session frame by frame. They feed a separate DriftEstimator the same centers so
 * that the expected estimate and its trusted flag can be compared with each logged driftEstimate
 * effect.
 */
#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// ---- Readiness ------------------------------------------------------------------------------------

enum class Stored { none, valid, invalid };

// Readiness looks at the state, the target and the stored calibration, nothing else: the target is
// checked before the calibration, and only detecting and ready move.
TEST(Readiness, EveryOutcome) {
    struct Case {
        AppState state;
        bool target;
        Stored calibration;
        // The expected move: the new state and its logged reason, or nullopt when the state must
        // stay as it is.
        std::optional<std::pair<AppState, std::string>> move;
    };
    const AppState stopped = S::stopped(StopReason::user());
    const std::pair<AppState, std::string> becameReady{S::ready(), "target and calibration valid"};
    const std::pair<AppState, std::string> targetCleared{S::detecting(), "target cleared"};
    const std::pair<AppState, std::string> calibrationInvalid{S::detecting(), "calibration invalid"};
    const std::vector<Case> cases{
        {S::detecting(), true, Stored::valid, becameReady},
        {S::detecting(), false, Stored::valid, std::nullopt},
        {S::detecting(), true, Stored::invalid, std::nullopt},
        {S::detecting(), true, Stored::none, std::nullopt},
        {S::ready(), true, Stored::valid, std::nullopt},
        {S::ready(), false, Stored::valid, targetCleared},
        {S::ready(), false, Stored::invalid, targetCleared},
        {S::ready(), false, Stored::none, targetCleared},
        {S::ready(), true, Stored::invalid, calibrationInvalid},
        {S::ready(), true, Stored::none, calibrationInvalid},
        {stopped, true, Stored::valid, std::nullopt},
        {stopped, false, Stored::none, std::nullopt},
        {S::guiding(), false, Stored::invalid, std::nullopt},
        {S::calibrating(), true, Stored::valid, std::nullopt},
        {S::previewing(), true, Stored::valid, std::nullopt},
        {S::connected(), true, Stored::valid, std::nullopt},
    };
    for (const Case& c : cases) {
        // The trace prints the Stored value as an integer: 0 none, 1 valid, 2 invalid.
        SCOPED_TRACE(std::string(title(c.state)) + (c.target ? ", target" : ", no target") + ", calibration " +
                     std::to_string(static_cast<int>(c.calibration)));
        MountScript m;
        m.connectAndDetect(0);
        // The state is forced after connectAndDetect, so the cases can use states the script would
        // not reach this way.
        Access::state(m.engine()) = c.state;
        if (c.target)
            Access::target(m.engine()) = GuidingTarget{ImagePoint{500, 400}, TargetOrigin::manual, at(0).wall};
        if (c.calibration != Stored::none) {
            Calibration calibration = validCalibration();
            if (c.calibration == Stored::invalid) {
                // The invalid case uses a user-requested invalidation while keeping the valid
                // geometry.
                calibration.status = CalibrationStatus::invalid(CalibrationInvalidation::userRequested());
            }
            Access::calibration(m.engine()) = calibration;
        }
        // The count is taken so the test can show that no readiness move posts a user message.
        const std::size_t messages = m.engine().messages().size();
        EngineEffects effects;
        SessionEngineTestAccess::updateReadiness(m.engine(), at(1), effects);
        if (c.move) {
            EXPECT_EQ(effects,
                      EngineEffects{logged(SessionEvent::stateChanged(c.state, c.move->first, c.move->second))});
            EXPECT_EQ(m.engine().state(), c.move->first);
        } else {
            EXPECT_TRUE(effects.empty());
            EXPECT_EQ(m.engine().state(), c.state);
        }
        EXPECT_EQ(m.engine().messages().size(), messages);
    }
}

// The calibration's geometry is the validity check's business, not readiness's.
TEST(Readiness, DoesNotCompareTheCalibrationGeometry) {
    MountScript m;
    m.connectAndDetect(0);
    Calibration binned = validCalibration();
    // Binning 2 does not match the camera, yet updateReadiness alone still moves to ready.
    binned.geometry.binning = 2;
    Access::calibration(m.engine()) = binned;
    Access::target(m.engine()) = GuidingTarget{ImagePoint{500, 400}, TargetOrigin::manual, at(0).wall};
    EngineEffects effects;
    SessionEngineTestAccess::updateReadiness(m.engine(), at(1), effects);
    EXPECT_EQ(m.engine().state(), S::ready());
}

// Through the session: the first frame with a target and a valid calibration makes it ready,
// resetting the target falls back with "target cleared", a frame changes nothing then, and a new
// target makes it ready again.
TEST(Readiness, TargetClearedAndSetAgain) {
    EngineEffects fx;
    MountScript m;
    m.connectAndDetect(0);
    Access::calibration(m.engine()) = validCalibration();
    const GuidingTarget target{ImagePoint{500, 400}, TargetOrigin::manual, at(0).wall};
    Access::target(m.engine()) = target;

    // The first frame logs its detection and then makes the session ready, because the target and
    // the calibration were set beforehand.
    const auto first = m.frame(1);
    EXPECT_EQ(first,
              (EngineEffects{detectionLog(*m.last), logged(SessionEvent::stateChanged(
                                                        S::detecting(), S::ready(), "target and calibration valid"))}));

    const std::size_t messages = m.engine().messages().size();
    // Resetting the target logs the change to no target, then falls back to detecting; no user
    // message is added.
    EXPECT_EQ(m.session.intent(UserIntent::resetTarget(), 2),
              (EngineEffects{logged(SessionEvent::targetChanged(std::nullopt)),
                             logged(SessionEvent::stateChanged(S::ready(), S::detecting(), "target cleared"))}));
    EXPECT_EQ(m.engine().state(), S::detecting());
    EXPECT_EQ(m.engine().messages().size(), messages);
    fx = m.frame(3);
    // Without a target, a frame in detecting only logs its detection.
    EXPECT_EQ(fx, EngineEffects{detectionLog(*m.last)});
    EXPECT_EQ(m.engine().state(), S::detecting());

    // The new target carries the wall time of the intent at 4 s.
    const GuidingTarget again{ImagePoint{510, 400}, TargetOrigin::manual, at(4).wall};
    EXPECT_EQ(m.session.intent(UserIntent::setTarget(TargetChoice::manual(ImagePoint{510, 400})), 4),
              (EngineEffects{
                  logged(SessionEvent::targetChanged(again)),
                  logged(SessionEvent::stateChanged(S::detecting(), S::ready(), "target and calibration valid"))}));
    EXPECT_EQ(m.engine().target(), again);
}

// Outside guiding and calibrating, each frame tests the stored calibration against the camera
// before readiness is looked at: a calibration made elsewhere never makes the session ready.
TEST(Readiness, FramesTestTheCalibrationBeforeReadiness) {
    // tail holds any effects expected after the invalidation; only the ready case adds one, its
    // fall back to detecting.
    struct Case {
        std::string name;
        AppState state;
        CalibrationGeometry geometry;
        CalibrationInvalidation invalidation;
        std::string text;
        EngineEffects tail;
    };
    const std::vector<Case> cases{
        {"detecting, other binning", S::detecting(), CalibrationGeometry{simulatedCamera().id, 2, std::nullopt},
         CalibrationInvalidation::configurationChanged(), "Camera binning or region of interest changed. Recalibrate.",
         {}},
        {"ready, other camera", S::ready(), CalibrationGeometry{"asi-7", 1, std::nullopt},
         CalibrationInvalidation::cameraReconnected(), "The camera was reconnected. Recalibrate.",
         {logged(SessionEvent::stateChanged(S::ready(), S::detecting(), "calibration invalid"))}},
        {"stopped, other region", S::stopped(StopReason::user()),
         CalibrationGeometry{simulatedCamera().id, 1, ImageRect{0, 0, 640, 480}},
         CalibrationInvalidation::configurationChanged(), "Camera binning or region of interest changed. Recalibrate.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MountScript m;
        m.connectAndDetect(0);
        Access::state(m.engine()) = c.state;
        Calibration calibration = validCalibration();
        calibration.geometry = c.geometry;
        Access::calibration(m.engine()) = calibration;
        Access::target(m.engine()) = GuidingTarget{ImagePoint{500, 400}, TargetOrigin::manual, at(0).wall};
        const std::size_t messages = m.engine().messages().size();
        const EngineEffects effects = m.frame(1);
        // Expected order: the detection, then the invalidation, then the tail.
        EngineEffects expected{detectionLog(*m.last), logged(SessionEvent::calibrationInvalidated(c.invalidation))};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(effects, expected);
        EXPECT_EQ(m.engine().calibration()->status, CalibrationStatus::invalid(c.invalidation));
        // Each invalidation posts exactly one message, with the text for its reason.
        EXPECT_EQ(m.engine().messages().size(), messages + 1);
        EXPECT_EQ(m.engine().messages().back().text, c.text);
        // Only ready changes state, falling back to detecting; detecting and stopped stay where
        // they are.
        EXPECT_EQ(m.engine().state(), c.state.is<S::Ready>() ? S::detecting() : c.state);
    }
}

// A tick in ready notices a target that went away as well.
TEST(Readiness, TickFallsBackWhenTheTargetIsGone) {
    MountScript m;
    m.connectAndDetect(0);
    Access::calibration(m.engine()) = validCalibration();
    Access::state(m.engine()) = S::ready();
    // No target was set, so the tick alone moves ready back to detecting.
    EXPECT_EQ(m.session.tick(1),
              EngineEffects{logged(SessionEvent::stateChanged(S::ready(), S::detecting(), "target cleared"))});
}

// ---- The drift log while guiding --------------------------------------------------------------------

// The drift estimate is logged at the first frame that has one, then again only once 30 s have
// passed since the last log: 29.9 s later not, 30 s later yes, 30.1 s after that yes. The estimate
// turns trusted once two minutes of history exist.
TEST(DriftLog, AtMostOnceEvery30Seconds) {
    MountScript m;
    m.startGuiding(10);
    // An estimator with the engine's window and the same centers gives the expected estimate at
    // each logged frame.
    DriftEstimator drift(m.engine().configuration().coasting.estimateWindow);

    std::vector<double> times;
    // Frames every second from 10.5 s to 40.5 s.
    for (double t = 10.5; t < 41; t += 1) times.push_back(t);
    // 41.4 s is 29.9 s after the log at 11.5 s, and 41.5 s is exactly 30 s after it.
    times.push_back(41.4);
    times.push_back(41.5);
    for (double t = 42.5; t < 71; t += 1) times.push_back(t);
    // 71.4 s is 29.9 s after the log at 41.5 s; 71.6 s, 30.1 s after it, follows.
    times.push_back(71.4);
    for (double t = 71.6; t < 132; t += 1) times.push_back(t);

    std::vector<std::pair<double, bool>> logs;
    for (double t : times) {
        const EngineEffects effects = m.frame(t);
        drift.record(m.last->disk()->center, MonotonicTime{t});
        // The quiet effects of a frame: its detection and a no-action decision inside the
        // deadband, with a zero error.
        const auto quiet = EngineEffects{
            detectionLog(*m.last),
            logged(SessionEvent::guidingDecision(GuidingDecision{m.last->frameSequence,
                                                                 ImageVector{0, 0},
                                                                 GuidingAction::none(SkipReason::insideDeadband),
                                                                 {{GuideAxis::ns, 0.5}, {GuideAxis::ew, 0.5}}}))};
        // A frame with no log must match the quiet pair exactly.
        if (effects.size() == quiet.size()) {
            EXPECT_EQ(effects, quiet) << "at " << t;
            continue;
        }
        ASSERT_EQ(effects.size(), 3u) << "at " << t;
        // A logging frame must start with the same quiet pair, followed by the estimate as its
        // third effect.
        EXPECT_EQ(EngineEffects(effects.begin(), effects.begin() + 2), quiet) << "at " << t;
        const auto estimate = drift.estimate();
        ASSERT_TRUE(estimate.has_value());
        // History counts from the first frame at 10.5 s. 101.6 s gives 91.1 s and is not trusted;
        // 131.6 s gives 121.1 s and is.
        const bool trusted = t - 10.5 >= 120;
        EXPECT_EQ(effects[2], logged(SessionEvent::driftEstimate(*estimate, trusted))) << "at " << t;
        EXPECT_EQ(m.engine().lastDriftLogAt(), MonotonicTime{t});
        logs.emplace_back(t, trusted);
    }
    // No log at 10.5 s: the first logged estimate is at 11.5 s.
    EXPECT_EQ(logs, (std::vector<std::pair<double, bool>>{
                        {11.5, false}, {41.5, false}, {71.6, false}, {101.6, false}, {131.6, true}}));
}

// Frames whose decision adds no drift sample do not log the estimate, even when it is due.
TEST(DriftLog, OnlyFramesThatAddASampleLogIt) {
    MountScript m;
    m.startGuiding(10);
    m.frame(10.5);
    m.frame(11.5);
    // The first estimate was logged at 11.5 s, so the next is due at 41.5 s.
    ASSERT_EQ(m.engine().lastDriftLogAt(), MonotonicTime{11.5});
    for (double t = 12.5; t < 41; t += 1) m.frame(t);
    // Due at 41.5, but the Moon is not found with confidence.
    const auto hidden = m.frame(41.5, std::nullopt, 0.3);
    // The low-confidence frame still gets a guiding decision but logs no estimate, and the last
    // log time stays at 11.5 s.
    EXPECT_EQ(eventTypesOf(hidden), (std::vector<std::string>{"detection", "guidingDecision"}));
    EXPECT_EQ(m.engine().lastDriftLogAt(), MonotonicTime{11.5});
    // The next confident frame, at 42.0 s, is past due, so it logs and becomes the new last log
    // time.
    const auto seen = m.frame(42.0);
    EXPECT_EQ(eventTypesOf(seen), (std::vector<std::string>{"detection", "guidingDecision", "driftEstimate"}));
    EXPECT_EQ(m.engine().lastDriftLogAt(), MonotonicTime{42.0});
}

}  // namespace
}  // namespace tessarune::testing
