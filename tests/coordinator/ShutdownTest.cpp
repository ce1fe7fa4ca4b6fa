// The power activity over a session's states, and the orderly shutdown at quit.

#include <gtest/gtest.h>

#include <algorithm>

#include "CoordinatorRig.hpp"

namespace tessarune::testing {
namespace {

const std::string reason = SessionCoordinator::activityReason;

// Entries of the journal from `mark` on that start with one of the prefixes.
std::vector<std::string> journalSince(const CoordinatorRig& rig, std::size_t mark,
                                      std::initializer_list<std::string> prefixes) {
    std::vector<std::string> out;
    for (std::size_t i = mark; i < rig.journal->size(); ++i) {
        const std::string& entry = (*rig.journal)[i];
        for (const auto& p : prefixes) {
            if (entry.rfind(p, 0) == 0) {
                out.push_back(entry);
                break;
            }
        }
    }
    return out;
}

std::vector<nlohmann::json> linesOfType(const CoordinatorRig& rig, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& line : rig.logLines())
        if (line["type"] == type) out.push_back(line);
    return out;
}

TEST(CoordinatorActivity, HeldExactlyWhileCalibratingOrGuidingOneAtATime) {
    CoordinatorRig rig;
    rig.reachGuiding();
    // Calibrating begins one; the end of the calibration (back to detecting) ends it; guiding
    // begins a new one.
    EXPECT_EQ(rig.power->calls, (std::vector<std::string>{"begin 1 " + reason, "end 1", "begin 2 " + reason}));

    rig.send(UserIntent::stopGuiding());
    EXPECT_EQ(rig.power->calls.back(), "end 2");
    rig.send(UserIntent::acknowledge());
    rig.live(0.5);
    ASSERT_EQ(rig.state(), AppState::ready());
    rig.send(UserIntent::startGuiding());
    EXPECT_EQ(rig.power->calls.back(), "begin 3 " + reason);

    rig.shutdown();
    EXPECT_EQ(rig.power->calls.back(), "end 3");
    EXPECT_EQ(rig.power->held(), 0);
    EXPECT_EQ(rig.power->mostHeld(), 1);
}

TEST(CoordinatorShutdown, WhileGuidingWithAPulseInFlight) {
    CoordinatorRig rig;
    rig.reachGuiding();
    rig.moon.x += 5;  // 5 px off target: a correction of 0.25 s west
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    ASSERT_EQ(rig.camera->driver->linesOn().size(), 1u);
    (void)rig.latest();
    const std::size_t mark = rig.journal->size();

    rig.shutdown();

    // The cancelled pulse lets go of its line and all four lines are released (the pulse's line
    // first) before any event of the stop is written; the release is logged with the trigger
    // "quit", the camera closed, and the session's end written last.
    const auto order = journalSince(rig, mark, {"release", "log stateChanged", "log guideOutputReleased",
                                                "close", "log sessionEnded", "log closed"});
    ASSERT_GE(order.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 8),
              (std::vector<std::string>{"release W", "release W", "release N", "release S", "release E",
                                        "log stateChanged", "log guideOutputReleased", "close sim"}));
    EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
              (std::vector<std::string>{"log sessionEnded", "log closed"}));
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());

    const auto stopped = linesOfType(rig, "stateChanged").back();
    EXPECT_EQ(stopped["from"], "Guiding");
    EXPECT_EQ(stopped["to"], "Stopped");
    // The stop's own release is not carried out: only the "quit" release is logged at the end.
    const auto releases = linesOfType(rig, "guideOutputReleased");
    EXPECT_EQ(releases.back()["trigger"], "quit");
    EXPECT_EQ(releases.back()["per_line"], (nlohmann::json{{"N", true}, {"S", true}, {"E", true}, {"W", true}}));
    EXPECT_TRUE(std::none_of(releases.begin(), releases.end(),
                             [](const nlohmann::json& r) { return r["trigger"] == "stopped"; }));
    const auto last = rig.logLines().back();
    EXPECT_EQ(last["type"], "sessionEnded");
    EXPECT_EQ(last["reason"], "quit");

    EXPECT_FALSE(rig.latest().has_value()) << "no snapshot after the shutdown began";
    EXPECT_TRUE(rig.coordinator->snapshots().isFinished());
    EXPECT_EQ(rig.camera->closes, 1);
    EXPECT_EQ(rig.power->held(), 0);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "every task has ended";
}

TEST(CoordinatorShutdown, WithoutCameraStillLogsTheQuitRelease) {
    CoordinatorRig rig;
    rig.start();
    rig.shutdown();
    EXPECT_EQ(rig.logTypes(), (std::vector<std::string>{"sessionStarted", "guideOutputReleased", "sessionEnded"}));
    const auto release = rig.logLines()[1];
    EXPECT_EQ(release["trigger"], "quit");
    EXPECT_EQ(release["per_line"], nlohmann::json::object());
    EXPECT_TRUE(rig.coordinator->snapshots().isFinished());
}

TEST(CoordinatorShutdown, LogsEventsStillHeldForCoalescingBeforeTheEnd) {
    CoordinatorRig rig;
    rig.reachDetecting();
    CameraSettings settings = rig.snapshotNow().cameraSettings.value();
    settings.gain = 100;
    rig.send(UserIntent::applyCameraSettings(settings));
    settings.gain = 200;
    rig.send(UserIntent::applyCameraSettings(settings));  // within 2 s: held back
    rig.shutdown();

    const auto changes = linesOfType(rig, "settingsChanged");
    ASSERT_EQ(changes.size(), 2u) << "the held change is not lost at quit";
    const auto types = rig.logTypes();
    const auto held = std::find(types.rbegin(), types.rend(), "settingsChanged");
    EXPECT_LT(std::distance(held, types.rend()), static_cast<long>(types.size())) << "before the session's end";
    EXPECT_EQ(types.back(), "sessionEnded");
}

TEST(CoordinatorShutdown, LateInputsOnlyLogWhileTheLogIsOpen) {
    CoordinatorRig rig;
    rig.reachGuiding();
    rig.moon.x += 5;
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    (void)rig.latest();
    rig.shutdown();
    // The aborted pulse reported back after the shutdown began: logged, no snapshot.
    const auto pulses = linesOfType(rig, "guidePulse");
    ASSERT_FALSE(pulses.empty());
    EXPECT_EQ(pulses.back()["outcome"], "aborted");
    // An intent after the end: nothing is written, nothing published, the state stays.
    const auto before = rig.logLines().size();
    rig.send(UserIntent::stopPreview());
    EXPECT_EQ(rig.logLines().size(), before);
    EXPECT_FALSE(rig.latest().has_value());
}

TEST(CoordinatorShutdown, TickTaskEndsOnceTheCoordinatorIsGone) {
    CoordinatorRig rig;
    rig.start();
    ASSERT_EQ(rig.clock->sleeperCount(), 1u);
    rig.coordinator.reset();
    rig.advance(1.0);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u);
}

}  // namespace
}  // namespace tessarune::testing
