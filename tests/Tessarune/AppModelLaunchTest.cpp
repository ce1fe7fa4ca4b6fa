#include <QSignalSpy>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "tests/Tessarune/AppModelFixture.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

class AppModelLaunch : public ::testing::Test, public AppModelFixture {};

}  // namespace

TEST_F(AppModelLaunch, StartsTheSessionWithWhatItLoaded) {
    launch([](const fs::path& base) { writeText(base / "config.json", R"({"retainedSessions": 7})"); });

    ASSERT_EQ(launches.size(), 1u);
    const SessionLaunch& l = launches.front();
    EXPECT_EQ(l.locations.baseDirectory, folder.path() / "Tessarune");
    EXPECT_EQ(l.configurationStore.locations, l.locations);
    EXPECT_EQ(l.configuration.retainedSessions, 7);
    EXPECT_EQ(l.time, time);
    ASSERT_NE(l.logger, nullptr);
    EXPECT_TRUE(l.detector.measuresFocus);
    EXPECT_EQ(l.tickInterval, Duration::milliseconds(250));
    EXPECT_EQ(l.applicationVersion, "1.2.3");
    EXPECT_EQ(l.scenario, SimulationScenario::constantDrift());

    EXPECT_TRUE(model->startupWarnings().empty());
    EXPECT_EQ(model->currentSessionDirectory(), l.logger->sessionDirectory());
    EXPECT_TRUE(fs::is_directory(*model->currentSessionDirectory()));
    EXPECT_EQ(backend->startCount, 1);
    // This launch's own folder is listed (once the workers ran); no snapshot and no camera yet.
    ASSERT_EQ(model->sessions().size(), 1u);
    EXPECT_TRUE(model->isCurrentSession(model->sessions().front()));
    EXPECT_FALSE(model->snapshot());
    EXPECT_TRUE(model->previewImage().isNull());
    EXPECT_EQ(model->scenario(), SimulationScenario::constantDrift());

    // The camera list arrives later, on the main thread.
    QSignalSpy camerasChanged(model.get(), &AppModel::camerasChanged);
    ASSERT_EQ(backend->cameraRequests.size(), 1u);
    CameraDescriptor simulated{.id = "simulated-asi220mm-mini", .model = "Simulated", .isSimulated = true};
    backend->answerCameras({simulated});
    EXPECT_TRUE(model->cameras().empty());
    settle();
    EXPECT_EQ(model->cameras(), std::vector<CameraDescriptor>{simulated});
    EXPECT_EQ(camerasChanged.count(), 1);
}

// The camera list follows the newest listing as it goes: its reports while it searches, then its
// last one. A listing asked for earlier (the launch's, still waiting for the hardware, when a
// replay session is chosen) no longer changes the list once a newer one has begun.
TEST_F(AppModelLaunch, TheCameraListFollowsTheNewestListingAsItGoes) {
    launch();
    const CameraDescriptor simulated{.id = "simulated-asi220mm-mini", .model = "Simulated", .isSimulated = true};
    const CameraDescriptor replay{.id = "replay:night", .model = "Replay night", .isSimulated = true};
    const CameraDescriptor hardware{.id = "0", .model = "ZWO ASI120MM Mini"};
    using List = std::vector<CameraDescriptor>;
    EXPECT_TRUE(model->camerasSearching()) << "the launch's listing has begun";
    EXPECT_TRUE(model->cameras().empty());
    QSignalSpy changed(model.get(), &AppModel::camerasChanged);

    backend->reportCameras({simulated});
    settle();
    EXPECT_EQ(model->cameras(), List{simulated});
    EXPECT_TRUE(model->camerasSearching());
    EXPECT_EQ(changed.count(), 1);
    backend->reportCameras({simulated});  // nothing new: no change
    settle();
    EXPECT_EQ(changed.count(), 1);

    model->refreshCameras();  // as a replay choice does
    ASSERT_EQ(backend->cameraRequests.size(), 2u);
    backend->reportCameras({simulated, replay}, 1);
    settle();
    EXPECT_EQ(model->cameras(), (List{simulated, replay}));
    EXPECT_EQ(changed.count(), 2);

    // The launch's listing goes on, and ends, without a say.
    backend->reportCameras({hardware, simulated}, 0);
    backend->answerCameras({hardware, simulated});
    settle();
    EXPECT_EQ(model->cameras(), (List{simulated, replay}));
    EXPECT_TRUE(model->camerasSearching());
    EXPECT_EQ(changed.count(), 2);

    // The newest listing's last report ends the search.
    backend->answerCameras({hardware, simulated, replay});
    settle();
    EXPECT_EQ(model->cameras(), (List{hardware, simulated, replay}));
    EXPECT_FALSE(model->camerasSearching());
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(AppModelLaunch, UnwritableStoragePutsTheSessionLogWarningLast) {
    launch([](const fs::path& base) {
        writeText(base / "config.json", "{ this is not json");
        writeText(base / "Sessions", "a file where the sessions folder belongs");
    });

    ASSERT_EQ(model->startupWarnings().size(), 2u);
    EXPECT_EQ(model->startupWarnings()[0].rfind("Stored settings could not be read", 0), 0u)
        << model->startupWarnings()[0];
    EXPECT_EQ(model->startupWarnings()[1],
              "The session log could not be created (" + std::make_error_code(std::errc::not_a_directory).message() +
                  "). Guiding works, but this session will not be recorded.");
    EXPECT_FALSE(model->currentSessionDirectory());
    EXPECT_FALSE(model->isCurrentSession(sessionAt(folder.path())));
    // The session still runs, without a log and with the default settings.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches.front().logger, nullptr);
    EXPECT_EQ(launches.front().configuration, GuidingConfiguration{});
    EXPECT_EQ(backend->startCount, 1);
}

TEST_F(AppModelLaunch, PrunesOldSessionsButNeverThisOne) {
    const std::vector<std::string> old{"2025-01-01T20-00-00Z_aaaaaa", "2025-01-02T20-00-00Z_bbbbbb",
                                       "2999-01-03T20-00-00Z_cccccc"};
    launch([&](const fs::path& base) {
        writeText(base / "config.json", R"({"retainedSessions": 1})");
        for (const auto& name : old) writeText(base / "Sessions" / name / "session.jsonl", "");
    });
    // Keep 1: the newest name (dated in the future) stays, and so does the active folder.
    std::vector<std::string> left;
    for (const auto& s : model->sessions()) left.push_back(s.id);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], "2999-01-03T20-00-00Z_cccccc");
    EXPECT_EQ(fs::path(left[1]), model->currentSessionDirectory()->filename());
}

// Deleting old sessions and reading the recorded ones never hold up the main thread: they run on
// the workers, and the list arrives later. Refreshes asked for meanwhile are served by one more
// listing, and until it arrives the known list stays.
TEST_F(AppModelLaunch, SessionsAreDeletedAndListedOffTheMainThread) {
    asio::io_context workers;
    workerExecutor = workers.get_executor();
    const std::string old = "2025-01-01T20-00-00Z_aaaaaa";
    launch([&](const fs::path& base) {
        writeText(base / "config.json", R"({"retainedSessions": 1})");
        writeText(base / "Sessions" / old / "session.jsonl", "");
    });
    QSignalSpy changed(model.get(), &AppModel::sessionsChanged);
    const fs::path sessions = folder.path() / "Tessarune" / "Sessions";
    EXPECT_TRUE(model->sessions().empty());
    EXPECT_TRUE(fs::exists(sessions / old)) << "nothing deleted on the main thread";

    workers.run();
    workers.restart();
    settle();
    EXPECT_FALSE(fs::exists(sessions / old));
    ASSERT_EQ(model->sessions().size(), 1u);
    EXPECT_TRUE(model->isCurrentSession(model->sessions().front()));
    EXPECT_EQ(changed.count(), 1);

    const std::string recorded = "2999-01-01T20-00-00Z_bbbbbb";
    writeText(sessions / recorded / "session.jsonl", "");
    model->refreshSessions();
    model->refreshSessions();
    model->refreshSessions();
    EXPECT_EQ(model->sessions().size(), 1u) << "the known list until the fresh one arrives";
    EXPECT_EQ(workers.poll(), 1u);
    settle();
    EXPECT_EQ(model->sessions().size(), 2u);
    workers.restart();
    EXPECT_EQ(workers.poll(), 1u) << "the refreshes asked for meanwhile: one more listing";
    settle();
    workers.restart();
    EXPECT_EQ(workers.poll(), 0u);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(AppModelLaunch, VersionIsDevWhenTheBuildSetsNone) {
    version = "";
    launch();
    EXPECT_EQ(launches.front().applicationVersion, "dev");
    // This build sets its project version.
    EXPECT_FALSE(applicationVersion().empty());
    EXPECT_NE(applicationVersion(), "dev");
}

TEST_F(AppModelLaunch, SnapshotsFollowUntilTheStreamEnds) {
    launch();
    QSignalSpy changed(model.get(), &AppModel::snapshotChanged);
    QSignalSpy finished(model.get(), &AppModel::snapshotsFinished);
    publish(AppState::disconnected());
    publish(AppState::disconnected());  // equal: no signal
    publish(AppState::connected());
    EXPECT_EQ(changed.count(), 2);

    // Several publishes before the main thread looks are read as the newest one.
    backend->publish(snapshotIn(AppState::previewing()));
    backend->publish(snapshotIn(AppState::detecting()));
    settle();
    EXPECT_EQ(model->snapshot()->state, AppState::detecting());
    EXPECT_EQ(changed.count(), 3);

    backend->finishSnapshots();
    settle();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(model->snapshot()->state, AppState::detecting());  // the last one stays

    bool shutDown = false;
    model->shutdown(quitBudget, [&] { shutDown = true; });
    ASSERT_EQ(backend->shutdowns.size(), 1u);
    backend->shutdowns.front()();
    EXPECT_FALSE(shutDown);  // only on the main thread's next turn
    settle();
    EXPECT_TRUE(shutDown);
}
