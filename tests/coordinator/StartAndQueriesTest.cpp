// Start, the tick task, the snapshot stream and the small queries of the coordinator.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "CoordinatorRig.hpp"

namespace tessarune::testing {
namespace {

int count(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<int>(std::count(list.begin(), list.end(), item));
}

TEST(CoordinatorStart, SecondStartDoesNothingAndTicksRunFourTimesASecond) {
    CoordinatorRig rig;
    rig.start();
    ASSERT_TRUE(rig.latest().has_value()) << "start publishes the first snapshot";
    rig.start();
    EXPECT_FALSE(rig.latest().has_value()) << "a second start publishes nothing";
    EXPECT_EQ(rig.clock->sleeperCount(), 1u) << "one tick task";

    // Each tick is a step with its own snapshot; count them through a notifier.
    int published = 0;
    rig.coordinator->snapshots().setNotifier([&] { ++published; });
    rig.advance(1.0);
    EXPECT_EQ(published, 4);
    rig.coordinator->snapshots().setNotifier({});

    rig.shutdown();
    const auto types = rig.logTypes();
    EXPECT_EQ(count(types, "sessionStarted"), 1);
    const auto started = rig.logLines().front();
    EXPECT_EQ(started["type"], "sessionStarted");
    EXPECT_EQ(started["app_version"], "1.2.3");
    EXPECT_EQ(started["sdk_version"], "sdk 9");
    EXPECT_EQ(started["os_version"], "Test OS");
    EXPECT_EQ(started["source"], "app");
    EXPECT_TRUE(started["config"].is_object());
}

TEST(CoordinatorStart, WithoutLoggerTicksRunAndRecordingIsRefusedAloud) {
    CoordinatorRig rig(CoordinatorRig::Options{.withLogger = false});
    rig.start();
    ASSERT_TRUE(rig.latest().has_value());
    rig.advance(0.5);
    EXPECT_TRUE(rig.latest().has_value()) << "ticks step and publish without a log";

    // No recorder: switching recording on is answered at once, so no snapshot claims a recording.
    rig.send(UserIntent::connect("sim"));
    rig.send(UserIntent::startPreview());
    rig.send(UserIntent::setFrameRecording(true));
    const SessionSnapshot s = rig.snapshotNow();
    EXPECT_FALSE(s.isRecordingFrames);
    ASSERT_FALSE(s.messages.empty());
    EXPECT_EQ(s.messages.back().text, SessionCoordinator::noRecorderText);
    EXPECT_EQ(std::string(SessionCoordinator::noRecorderText),
              "Frame recording stopped: the session folder could not be created. Guiding continues.");

    rig.shutdown();
    EXPECT_TRUE(rig.coordinator->snapshots().isFinished());
}

TEST(CoordinatorStart, SlowReaderGetsOnlyTheNewestSnapshot) {
    CoordinatorRig rig;
    rig.start();
    rig.advance(1.0);  // the first snapshot and four ticks, none read
    const auto first = rig.latest();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(rig.latest().has_value()) << "no backlog behind the newest";
    // The newest is the one of the last tick: its messages and state match a snapshot built now.
    EXPECT_EQ(first->state, rig.snapshotNow().state);
    rig.shutdown();
}

TEST(CoordinatorQueries, AvailableCamerasListsOrAnswersEmptyOnFailure) {
    CoordinatorRig rig;
    const auto cameras = rig.run(rig.coordinator->availableCameras());
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].id, "sim");

    rig.provider->listError = std::make_exception_ptr(std::runtime_error("USB gone"));
    EXPECT_TRUE(rig.run(rig.coordinator->availableCameras()).empty());
    EXPECT_FALSE(rig.latest().has_value()) << "listing steps nothing";
}

TEST(CoordinatorQueries, SendReturnsTheStateAfterTheStepAndItsEffects) {
    CoordinatorRig rig;
    rig.start();
    // The connected state comes from the camera-connected step fed back inside the connect step.
    EXPECT_EQ(rig.send(UserIntent::connect("sim")), AppState::connected());
    EXPECT_EQ(rig.send(UserIntent::startPreview()), AppState::previewing());
    EXPECT_EQ(rig.state(), AppState::previewing());
    rig.shutdown();
}

TEST(CoordinatorQueries, ReachesGuidingThroughCalibration) {
    CoordinatorRig rig;
    rig.reachGuiding();
    EXPECT_EQ(rig.state(), AppState::guiding());
    rig.shutdown();
}

}  // namespace
}  // namespace tessarune::testing
