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

asio::awaitable<std::string> versionOnceAnswered(AsyncEvent answered, std::string text) {
    co_await answered.wait();
    co_return text;
}

// A session whose start waits for the camera library's version until the test answers it, and a
// connection stepped meanwhile.
struct ConnectWhileTheVersionIsAwaited {
    AsyncEvent answered;
    CoordinatorRig rig{[this] {
        CoordinatorRig::Options options;
        options.readSdkVersion = [answered = answered] { return versionOnceAnswered(answered, "sdk 10"); };
        return options;
    }()};
    std::shared_ptr<std::optional<bool>> started = rig.begin(rig.coordinator->start());
    AppState connected = rig.send(UserIntent::connect("sim"));
};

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

// The start waits for its first log line to be written; what the user asks meanwhile already finds
// the session ready (the frame recorder among it), and a quit meanwhile leaves nothing running once
// that write has ended.
TEST(CoordinatorStart, IntentsAndAQuitWhileTheFirstLogWriteWaitsForTheDisk) {
    asio::io_context disk;  // the log's writes, polled only when the disk may go on
    CoordinatorRig::Options options;
    options.logFileExecutor = disk.get_executor();
    CoordinatorRig rig(options);
    auto started = rig.begin(rig.coordinator->start());
    ASSERT_FALSE(started->has_value()) << "the start waits for the disk";

    std::vector<AppState> done;
    rig.coordinator->submit(UserIntent::setFrameRecording(true), [&done](AppState state) { done.push_back(state); });
    rig.poll();
    ASSERT_EQ(done.size(), 1u);
    const SessionSnapshot s = rig.snapshotNow();
    EXPECT_TRUE(s.isRecordingFrames);
    EXPECT_TRUE(std::none_of(s.messages.begin(), s.messages.end(), [](const UserMessage& m) {
        return m.text == SessionCoordinator::noRecorderText;
    }));

    auto quit = rig.begin(rig.coordinator->shutdown());
    for (int round = 0; round < 100 && !(quit->has_value() && started->has_value()); ++round) {
        disk.restart();
        disk.poll();
        rig.poll();
    }
    ASSERT_TRUE(quit->has_value());
    ASSERT_TRUE(started->has_value());
    EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "no tick task outlives the quit";
    EXPECT_TRUE(rig.coordinator->snapshots().isFinished());
    const auto types = rig.logTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "sessionStarted");
    EXPECT_EQ(types.back(), "sessionEnded");
}

// The application hands its first intent over right after asking for the start: the connection
// is stepped while the start still waits for the log, and its lines follow the start line.
TEST(CoordinatorStart, AConnectHandedOverWithTheStartIsLoggedAfterTheStartLine) {
    CoordinatorRig rig;
    auto started = startOperation(rig.io, rig.coordinator->start());
    std::vector<AppState> done;
    rig.coordinator->submit(UserIntent::connect("sim"), [&done](AppState state) { done.push_back(state); });
    rig.poll();
    ASSERT_TRUE(started->has_value());
    ASSERT_EQ(done, std::vector<AppState>{AppState::connected()});
    rig.shutdown();

    const auto types = rig.logTypes();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), "sessionStarted");
    EXPECT_EQ(count(types, "sessionStarted"), 1);
    EXPECT_EQ(count(types, "cameraConnected"), 1);
    EXPECT_EQ(types.back(), "sessionEnded");
}

// The user connects while the start waits for the library's version: the connection's lines are
// held, and follow the start line once the version is known, with the dates they had.
TEST(CoordinatorStart, AConnectWhileTheVersionIsAwaitedIsLoggedAfterTheStartLine) {
    ConnectWhileTheVersionIsAwaited session;
    auto& rig = session.rig;
    ASSERT_FALSE(session.started->has_value()) << "the start waits for the version";
    EXPECT_EQ(session.connected, AppState::connected());
    rig.advance(2.0);
    EXPECT_TRUE(rig.logLines().empty()) << "a line was written before the start line";

    session.answered.set();
    rig.poll();
    ASSERT_TRUE(session.started->has_value());
    rig.shutdown();
    const auto lines = rig.logLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "sessionStarted");
    EXPECT_EQ(lines[0]["sdk_version"], "sdk 10");
    std::size_t connected = 1;
    while (connected < lines.size() && lines[connected]["type"] != "cameraConnected") ++connected;
    ASSERT_LT(connected, lines.size());
    for (std::size_t i = 1; i <= connected; ++i) {
        EXPECT_LT(lines[i]["t"].get<std::string>(), lines[0]["t"].get<std::string>()) << lines[i].dump();
        EXPECT_EQ(lines[i]["seq"], lines[i - 1]["seq"].get<std::int64_t>() + 1) << lines[i].dump();
    }
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
}

// A quit while the start waits for the version: the start line comes first, with the version
// unknown, then the connection's lines and the quit's; the start, answered later, writes nothing
// more and starts no tick.
TEST(CoordinatorStart, AQuitWhileTheVersionIsAwaitedWritesTheStartLineFirst) {
    ConnectWhileTheVersionIsAwaited session;
    auto& rig = session.rig;
    EXPECT_EQ(session.connected, AppState::connected());
    rig.shutdown();
    const auto lines = rig.logLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "sessionStarted");
    EXPECT_EQ(lines[0]["sdk_version"], "unknown");
    EXPECT_EQ(lines[1]["type"], "cameraConnected");
    EXPECT_EQ(lines.back()["type"], "sessionEnded");

    session.answered.set();
    rig.poll();
    ASSERT_TRUE(session.started->has_value());
    EXPECT_EQ(rig.logLines(), lines);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "no tick task after the quit";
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
