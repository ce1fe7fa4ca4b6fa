#pragma once

#include <QCoreApplication>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Tessarune/AppModel.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/RecordingSessionBackend.hpp"

namespace tessarune {

// A listed session with only its folder and name filled in.
inline SessionInfo sessionAt(const std::filesystem::path& directory) {
    SessionInfo info;
    info.id = directory.filename().string();
    info.directory = directory;
    return info;
}

// An application model launched on a recording backend, a temporary storage folder, a real
// session log and clocks that only the test moves.
class AppModelFixture {
public:
    using Clock = std::chrono::steady_clock;

    // Storage inside a fresh temporary folder; `prepare` may put files there before the launch.
    void launch(std::function<void(const std::filesystem::path& base)> prepare = {}) {
        model = std::make_unique<AppModel>(environment(std::move(prepare)));
        settle();
    }

    // The environment `launch` gives the model, for a test that makes the model itself.
    AppModel::Environment environment(std::function<void(const std::filesystem::path& base)> prepare = {}) {
        std::filesystem::path base = folder.path() / "Tessarune";
        std::filesystem::create_directories(base);
        if (prepare) prepare(base);
        AppModel::Environment environment;
        environment.storageLocations = [base] { return StorageLocations{base}; };
        environment.makeTimeSource = [this] { return time; };
        environment.wallClock = [this] { return wallNow; };
        environment.monotonicClock = [this] { return monotonicNow; };
        environment.openSessionLog = AppModel::Environment::sessionLogOn(io.get_executor(), io.get_executor());
        environment.makeBackend = [this](SessionLaunch launch) {
            launches.push_back(launch);
            auto made = std::make_unique<RecordingSessionBackend>();
            backend = made.get();
            return made;
        };
        environment.applicationVersion = version;
        if (workerExecutor) {
            environment.workerExecutor = *workerExecutor;
        } else if (!ownPool) {
            environment.workerExecutor = work.get_executor();
        }
        return environment;
    }

    // Delivers everything queued for the main thread, including what that queues in turn, and
    // runs the work the model queued for its workers (unless the test holds its own workers).
    void settle() {
        for (int i = 0; i < 10; ++i) {
            work.restart();
            work.poll();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    void publish(SessionSnapshot snapshot) {
        backend->publish(std::move(snapshot));
        settle();
    }
    void publish(AppState state) { publish(snapshotIn(std::move(state))); }

    void advance(std::chrono::milliseconds span) { monotonicNow += span; }

    TempFolder folder;
    asio::io_context io;
    std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
    Date wallNow{1'765'000'000.0};
    Clock::time_point monotonicNow{std::chrono::hours(1000)};
    std::string version = "1.2.3";
    // The model's workers: the test's own (run by the test), else `work` (run by `settle`), or with
    // `ownPool` the model's own threads.
    std::optional<asio::any_io_executor> workerExecutor;
    asio::io_context work;
    bool ownPool = false;
    std::vector<SessionLaunch> launches;
    RecordingSessionBackend* backend = nullptr;  // owned by the model
    std::unique_ptr<AppModel> model;
};

}  // namespace tessarune
