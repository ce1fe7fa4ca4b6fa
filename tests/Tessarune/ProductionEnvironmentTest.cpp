// The application model launched on the production environment (real threads, the system clock,
// the simulated camera), with only the storage folder moved into a temporary one: the snapshots
// and completions reach the main thread, and the quit ends the session and its log in order.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/ProductionEnvironment.hpp"
#include "tests/session_log/TempFolder.hpp"

namespace tessarune {
namespace {

// Runs the main thread's events until `condition` holds (bounded).
bool runUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

TEST(ProductionEnvironment, TheModelRunsTheSimulatedCameraOnTheSessionThreadsAndQuitsInOrder) {
    TempFolder folder;
    // No hardware provider, so that a camera library installed here changes nothing.
    AppModel::Environment environment =
        productionEnvironment([](std::shared_ptr<TimeSource>, const GuidingConfiguration&) { return nullptr; });
    const auto base = folder.path() / "Tessarune";
    environment.storageLocations = [base] { return StorageLocations{base}; };
    auto model = std::make_unique<AppModel>(std::move(environment));
    ASSERT_TRUE(model->currentSessionDirectory());
    EXPECT_TRUE(model->startupWarnings().empty());

    ASSERT_TRUE(runUntil([&] { return !model->cameras().empty(); }));
    ASSERT_EQ(model->cameras().size(), 1u);  // the simulated camera only
    EXPECT_EQ(model->cameras()[0].id, "simulated-asi220mm-mini");

    // Connecting follows with the preview and detection, each step's completion on this thread.
    model->connectCamera("simulated-asi220mm-mini");
    ASSERT_TRUE(runUntil([&] { return model->snapshot() && model->snapshot()->state.isDetectionRunning(); }));
    ASSERT_TRUE(runUntil([&] { return !model->previewImage().isNull(); }));

    // A stop goes through while the session runs; its completion comes back on this thread.
    bool stopCompleted = false;
    bool onMainThread = false;
    model->stopGuiding([&](AppState) {
        stopCompleted = true;
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    ASSERT_TRUE(runUntil([&] { return stopCompleted; }));
    EXPECT_TRUE(onMainThread);

    bool quit = false;
    bool snapshotsFinished = false;
    QObject::connect(model.get(), &AppModel::snapshotsFinished, [&] { snapshotsFinished = true; });
    model->shutdown(quitBudget, [&] { quit = true; });
    ASSERT_TRUE(runUntil([&] { return quit && snapshotsFinished; }));
    const auto logFile = *model->currentSessionDirectory() / "session.jsonl";
    model.reset();

    std::ifstream file(logFile);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("sessionStarted"), std::string::npos) << text;
    EXPECT_NE(text.find("sessionEnded"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessarune
