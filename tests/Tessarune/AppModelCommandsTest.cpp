/*
 * Tests how the application model turns user commands into intents on a recording backend, which
 * controls it enables before and after snapshots arrive, how it recognises its current session,
 * and how exports run on worker executors and report back. Each test launches the model through
 * the fixture, then publishes snapshots or completes recorded sends, and calls settle so that work
 * queued for the main thread runs before the checks. The export tests give the model their own
 * io_context as its worker executor, so they decide when export work runs. They then check that a
 * finished line reaches the main thread only once settle pumps its events.
 */
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

#include "tests/Tessarune/AppModelFixture.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// Adds no members of its own: each test gets the fixture's launch, publish, settle and backend
// handles, with a fresh temporary folder per test.
class AppModelCommands : public ::testing::Test, public AppModelFixture {};

// A recorded session: a start line, two torn lines and an end line.
fs::path recordedSession(const fs::path& base, const std::string& id) {
    fs::path dir = base / "recorded" / id;
    // Two of the four lines are unusable records: one is not JSON, and one is valid JSON but an
    // array rather than an object; the export tests expect both to be counted as skipped.
    writeText(dir / "session.jsonl",
              R"({"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"sessionStarted","v":1})" "\n"
              "torn li\n"
              "[1, 2]\n"
              R"({"reason":"quit","seq":1,"t":"2025-01-02T21:03:22.000Z","type":"sessionEnded","v":1})" "\n");
    return dir;
}

}  // namespace

TEST_F(AppModelCommands, BeforeTheFirstSnapshotOnlyConnectIsEnabled) {
    launch();
    for (ControlKind kind : allControlKinds) {
        SCOPED_TRACE(rawValue(kind));
        // With no snapshot yet, connect is the only enabled control, and no control carries a
        // disabled reason.
        EXPECT_EQ(model->isEnabled(kind), kind == ControlKind::connect);
        EXPECT_EQ(model->disabledReason(kind), "");
    }
    model->calibrateAndGuide();  // nothing to go on yet
    EXPECT_TRUE(backend->sent.empty());
    EXPECT_FALSE(model->guideAfterCalibration());

    SessionSnapshot snapshot = snapshotIn(AppState::detecting());
    // Disabled reasons come only from the snapshot; connect stays enabled with an empty reason
    // even though the snapshot lists no reason for it.
    snapshot.disabledReasons[ControlKind::stopGuiding] = "Guiding and calibration are not active.";
    publish(snapshot);
    EXPECT_FALSE(model->isEnabled(ControlKind::stopGuiding));
    EXPECT_EQ(model->disabledReason(ControlKind::stopGuiding), "Guiding and calibration are not active.");
    EXPECT_TRUE(model->isEnabled(ControlKind::connect));
    EXPECT_EQ(model->disabledReason(ControlKind::connect), "");
}

TEST_F(AppModelCommands, CalibrateAndGuideWithAValidCalibrationGuidesAtOnce) {
    launch();
    SessionSnapshot snapshot = snapshotIn(AppState::detecting());
    snapshot.calibration.isValid = true;
    publish(snapshot);
    model->calibrateAndGuide();
    // With a valid calibration no pending guide is recorded; the model goes straight to setting
    // the lunar target and then guiding.
    EXPECT_FALSE(model->guideAfterCalibration());
    backend->completeAll(AppState::detecting());
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setTarget(TargetChoice::currentLunarCenter()),
                                                           UserIntent::startGuiding()}));
}

TEST_F(AppModelCommands, StopGoesAheadAndReportsOnTheMainThread) {
    launch();
    model->send(UserIntent::startPreview());
    std::optional<AppState> after;
    model->stopGuiding([&](AppState state) {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        after = state;
    });
    // The startPreview sent just before keeps normal priority, while the stop is queued ahead of
    // it.
    ASSERT_EQ(backend->sent.size(), 2u);
    EXPECT_EQ(backend->sent[0].priority, IntentPriority::normal);
    EXPECT_EQ(backend->sent[1].intent, UserIntent::stopGuiding());
    EXPECT_EQ(backend->sent[1].priority, IntentPriority::ahead);

    // A completion from the session thread is handed over to the main thread.
    std::thread session([&] { backend->complete(1, AppState::stopped(StopReason::user())); });
    session.join();
    EXPECT_FALSE(after);
    settle();
    EXPECT_EQ(after, AppState::stopped(StopReason::user()));
}

TEST_F(AppModelCommands, CurrentSessionComparesNormalisedPaths) {
    launch();
    const fs::path current = *model->currentSessionDirectory();
    const fs::path sessions = current.parent_path();
    struct Row {
        const char* name;
        fs::path directory;
        bool current;
    };
    // The first four rows spell the current folder with ".", "x/..", or a trailing slash and must
    // still match; a sibling session and the parent folder must not.
    for (const Row& row : {Row{"same", current, true},
                           Row{"with /./", sessions / "." / current.filename(), true},
                           Row{"with x/../x", sessions / "x" / ".." / current.filename(), true},
                           Row{"with a trailing slash", fs::path(current.string() + "/"), true},
                           Row{"another session", sessions / "2025-01-01T20-00-00Z_aaaaaa", false},
                           Row{"its parent", sessions, false}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(model->isCurrentSession(sessionAt(row.directory)), row.current);
    }
}

TEST_F(AppModelCommands, ScenarioAndReplayChoicesReachTheBackendEveryTime) {
    launch();
    QSignalSpy scenarioChanged(model.get(), &AppModel::scenarioChanged);
    QSignalSpy replayChanged(model.get(), &AppModel::replaySessionChanged);
    const SimulationScenario other = SimulationScenario::builtIn().front();
    ASSERT_NE(other, SimulationScenario::constantDrift());
    model->setScenario(other);
    model->setScenario(other);
    // Setting the same scenario twice reaches the backend both times, but scenarioChanged fires
    // only on the real change.
    EXPECT_EQ(backend->scenarios, (std::vector<SimulationScenario>{other, other}));
    EXPECT_EQ(model->scenario(), other);
    EXPECT_EQ(scenarioChanged.count(), 1);

    const SessionInfo recorded = sessionAt("/data/2025-01-01T20-00-00Z_aaaaaa");
    model->setReplaySession(recorded);
    model->setReplaySession(recorded);  // a fresh replay camera again
    model->setReplaySession(std::nullopt);
    EXPECT_EQ(backend->replayChoices,
              (std::vector<std::optional<fs::path>>{recorded.directory, recorded.directory, std::nullopt}));
    EXPECT_FALSE(model->replaySession());
    // Three choices reach the backend, but only two change the stored value: the repeat of the
    // same session emits nothing.
    EXPECT_EQ(replayChanged.count(), 2);
}

TEST(AppModelExport, StatusLines) {
    SessionExporter::ExportResult four{.files = {"a", "b", "c", "d"}, .skippedLines = 2};
    // The line names only the last path component and adds the skipped clause when skippedLines is
    // nonzero.
    EXPECT_EQ(AppModel::exportStatusLine(four, "/home/u/Tessarune-2025-01-02T21-03-04Z_3fa9c1"),
              "Exported 4 item(s) to Tessarune-2025-01-02T21-03-04Z_3fa9c1 (2 incomplete line(s) skipped).");
    four.skippedLines = 0;
    // A trailing slash still yields the folder name, and zero skipped lines drop the parenthesis.
    EXPECT_EQ(AppModel::exportStatusLine(four, "/home/u/night/"), "Exported 4 item(s) to night.");
}

TEST_F(AppModelCommands, ExportRunsOffTheMainThreadAndReportsOnIt) {
    asio::io_context worker;
    workerExecutor = worker.get_executor();
    launch();
    const std::string id = "2025-01-02T21-03-04Z_3fa9c1";
    fs::path session = recordedSession(folder.path(), id);
    fs::path destination = folder.path() / "out" / ("Tessarune-" + id);

    QStringList lines;
    QObject::connect(model.get(), &AppModel::exportFinished, [&](const QString& line) {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        lines << line;
    });
    // Both exports are only queued on the test's io_context; nothing runs until that context is
    // run.
    model->exportSession(sessionAt(session), destination, true);
    // A file where the destination's parent folder belongs.
    writeText(folder.path() / "blocked", "");
    model->exportSession(sessionAt(session), folder.path() / "blocked" / "x", false);
    settle();
    EXPECT_TRUE(lines.isEmpty());  // the main thread went on; nothing ran yet

    // Running the worker on another thread finishes both exports, yet their lines wait for settle
    // on the main thread; they arrive in request order.
    std::thread pool([&] { worker.run(); });
    pool.join();
    EXPECT_TRUE(lines.isEmpty());
    settle();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].toStdString(),
              "Exported 4 item(s) to Tessarune-" + id + " (2 incomplete line(s) skipped).");
    EXPECT_EQ(lines[1].toStdString(), "Export failed: a part of the destination's path is a file, not a folder.");
    EXPECT_TRUE(fs::exists(destination / "calibrations.csv"));
}

// The export sheet's chooser allows any folder: one inside the session itself is refused in words
// the user understands.
TEST_F(AppModelCommands, AnExportIntoItsOwnSessionIsRefusedInPlainWords) {
    asio::io_context worker;
    workerExecutor = worker.get_executor();
    launch();
    fs::path session = recordedSession(folder.path(), "2025-01-02T21-03-04Z_3fa9c1");
    QStringList lines;
    QObject::connect(model.get(), &AppModel::exportFinished, [&](const QString& line) { lines << line; });
    // The destination lies under the session folder, so the export must fail with the refusal line
    // rather than copy into itself.
    model->exportSession(sessionAt(session), session / "frames" / "Tessarune-2025-01-02T21-03-04Z_3fa9c1", true);
    worker.run();
    settle();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].toStdString(),
              "Export failed: the destination is inside the recorded session's own folder. Choose a folder outside "
              "it.");
}

// The shutdown cancels an export still waiting or running; it leaves nothing half-written.
TEST_F(AppModelCommands, TheShutdownCancelsARunningExport) {
    asio::io_context worker;
    workerExecutor = worker.get_executor();
    launch();
    fs::path session = recordedSession(folder.path(), "2025-01-02T21-03-04Z_3fa9c1");
    QStringList lines;
    QObject::connect(model.get(), &AppModel::exportFinished, [&](const QString& line) { lines << line; });
    model->exportSession(sessionAt(session), folder.path() / "late", true);
    // Shutdown comes before the worker has run the queued export, so the export reports
    // cancellation and leaves no session.jsonl at the destination.
    model->shutdown(quitBudget, {});
    worker.run();
    settle();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].toStdString(), "Export cancelled.");
    EXPECT_FALSE(fs::exists(folder.path() / "late" / "session.jsonl"));
}

TEST_F(AppModelCommands, ExportOnTheModelsOwnPool) {
    // With ownPool set and no test executor, the fixture leaves workerExecutor empty and the model
    // runs exports on its own threads; the test therefore waits on the signal for up to ten
    // seconds.
    ownPool = true;
    launch();
    const std::string id = "2025-01-02T21-03-04Z_3fa9c1";
    fs::path session = recordedSession(folder.path(), id);
    QSignalSpy finished(model.get(), &AppModel::exportFinished);
    model->exportSession(sessionAt(session), folder.path() / "night", false);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished.front().front().toString().toStdString(),
              "Exported 4 item(s) to night (2 incomplete line(s) skipped).");
}

// Results that arrive after the model is gone are dropped, not delivered to a dead object.
TEST_F(AppModelCommands, LateResultsAfterTheModelIsGoneAreDropped) {
    asio::io_context worker;
    workerExecutor = worker.get_executor();
    launch();
    fs::path session = recordedSession(folder.path(), "2025-01-02T21-03-04Z_3fa9c1");
    model->exportSession(sessionAt(session), folder.path() / "late", false);
    bool completed = false;
    model->send(UserIntent::disconnect(), [&](AppState) { completed = true; });
    // The backend belongs to the model, so its pending callbacks are moved out before the reset
    // destroys it.
    auto camerasDone = std::move(backend->cameraRequests.front());
    auto sendDone = std::move(backend->sent.front().done);
    model.reset();

    worker.run();        // the export finishes after the model is gone
    camerasDone({});     // and so do the backend's answers
    sendDone(AppState::disconnected());
    settle();
    // The send's callback never runs after the model is gone, but the export's files are still
    // written by the worker.
    EXPECT_FALSE(completed);
    EXPECT_TRUE(fs::exists(folder.path() / "late" / "session.jsonl"));
}
