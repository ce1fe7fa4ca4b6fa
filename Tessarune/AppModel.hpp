#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "Simulation/SimulationScenario.hpp"
#include "Tessarune/model/FollowUps.hpp"
#include "session/ControlKind.hpp"
#include "core/QuitBudget.hpp"
#include "session/SessionBackend.hpp"
#include "session/SessionSnapshot.hpp"
#include "session/UserIntent.hpp"
#include "session_log/SessionExporter.hpp"
#include "session_log/SessionLogger.hpp"
#include "session_log/SessionRetention.hpp"
#include "session_log/StorageLocations.hpp"

namespace asio {
class thread_pool;
}

namespace tessarune {

// The version the build was given ("dev" when it was given none).
std::string applicationVersion();

// The application model: launches the session machinery, follows its snapshots and turns the
// user's actions into intents. Lives on the main thread for the whole run of the application;
// every member is used there only. Each observed property has a change signal that is emitted only
// when the value really changed.
class AppModel : public QObject {
    Q_OBJECT

public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // What the launch builds on. Tests replace the clocks, the storage folder, the session log and
    // the backend; the production entry gives the session runtime's factories.
    struct Environment {
        std::function<StorageLocations()> storageLocations = [] { return StorageLocations::defaultLocations(); };
        std::function<std::shared_ptr<TimeSource>()> makeTimeSource;  // empty: the system time source
        WallClock wallClock = systemWallClock;
        // Ages of pending requests are measured on this clock, never on the wall clock.
        MonotonicClock monotonicClock = [] { return std::chrono::steady_clock::now(); };
        // Creates this launch's session log; throws std::filesystem::filesystem_error when it cannot.
        std::function<std::shared_ptr<SessionLogger>(const StorageLocations&, std::shared_ptr<TimeSource>, Date)>
            openSessionLog;
        // Builds the session machinery (camera provider, coordinator and their threads).
        std::function<std::unique_ptr<SessionBackend>(SessionLaunch)> makeBackend;
        std::string applicationVersion = tessarune::applicationVersion();
        // Runs blocking work (export) off the main thread; empty: a small pool of the model's own.
        asio::any_io_executor workerExecutor;

        // The production session log: the logger runs on `executor` (the session thread) and
        // writes its file on `fileExecutor`.
        static std::function<std::shared_ptr<SessionLogger>(const StorageLocations&, std::shared_ptr<TimeSource>, Date)>
        sessionLogOn(asio::any_io_executor executor, asio::any_io_executor fileExecutor);
    };

    // A pending "Calibrate & Guide" request.
    using PendingGuide = tessarune::PendingGuide;

    // The longest a request waits for its calibration to be seen.
    static constexpr std::chrono::milliseconds requestLifetime = followups::requestLifetime;

    // Performs the launch. `environment.makeBackend` must be set.
    explicit AppModel(Environment environment, QObject* parent = nullptr);
    ~AppModel() override;

    // --- observed properties ---
    const std::optional<SessionSnapshot>& snapshot() const { return snapshot_; }
    // The preview of the latest snapshot; a null image when there is none.
    const QImage& previewImage() const { return previewImage_; }
    // The cameras found so far by the newest camera listing (the last list while none runs).
    const std::vector<CameraDescriptor>& cameras() const { return cameras_; }
    // True while the newest camera listing still looks for cameras (waits for the hardware).
    bool camerasSearching() const { return camerasSearching_; }
    const std::vector<SessionInfo>& sessions() const { return sessions_; }
    const std::vector<std::string>& startupWarnings() const { return startupWarnings_; }
    const SimulationScenario& scenario() const { return scenario_; }
    const std::optional<SessionInfo>& replaySession() const { return replaySession_; }
    std::optional<std::uint64_t> lastPreviewSequence() const { return lastPreviewSequence_; }
    bool startDetectionAfterConnect() const { return followUps_.startDetectionAfterConnect; }
    const std::optional<PendingGuide>& guideAfterCalibration() const { return followUps_.guideAfterCalibration; }

    // --- set once at launch ---
    const StorageLocations& locations() const { return locations_; }
    const std::optional<std::filesystem::path>& currentSessionDirectory() const { return currentSessionDirectory_; }
    const std::string& applicationVersionText() const { return applicationVersion_; }

    // --- commands ---
    // Hands an intent to the session; `done` (optional) runs on the main thread with the state the
    // step ended in.
    void send(UserIntent intent, std::function<void(AppState)> done = {});
    // Connects a camera, then starts the preview and Moon detection as the states come in.
    void connectCamera(const std::string& cameraID);
    void calibrateAndGuide();
    // Sets the target on the current lunar centre first when `basis` has none, then starts guiding.
    void startGuiding(const SessionSnapshot& basis);
    // The user's last word: the follow-ups of commands given before it (the guiding after a target
    // or after a calibration) are no longer sent.
    void stopGuiding(std::function<void(AppState)> done = {});
    bool isEnabled(ControlKind control) const;
    std::string disabledReason(ControlKind control) const;
    bool isCurrentSession(const SessionInfo& session) const;
    // Exports on the worker pool; the status line arrives through `exportFinished`. The quit stops
    // an export still running.
    void exportSession(const SessionInfo& session, const std::filesystem::path& destination, bool includeFrames);
    void setScenario(SimulationScenario scenario);
    void setReplaySession(std::optional<SessionInfo> session);
    // Lists the cameras again: the list keeps what is known and searches until the listing's
    // reports arrive, each as soon as it is made; a listing asked for earlier is no longer heard.
    void refreshCameras();
    // Reads the recorded sessions again, off the main thread: `sessions` keeps what is known until
    // the fresh list arrives (then `sessionsChanged` if it differs). Requests made while a listing
    // runs are served by one more listing after it.
    void refreshSessions();
    // Cancels every export, waiting or running, and shuts the session down within `budget` (what
    // the quit leaves it); `done` runs on the main thread once it is over.
    void shutdown(Duration budget, std::function<void()> done);

    // Applies one snapshot (the snapshot-following drain calls it; public for tests).
    void apply(SessionSnapshot next);

    // A grey 8-bit copy of `pixels`; a null image unless there are exactly width × height bytes.
    static QImage makePreviewImage(std::int64_t width, std::int64_t height, std::span<const std::uint8_t> pixels);
    // "Exported 4 item(s) to <folder> (2 incomplete line(s) skipped)."
    static std::string exportStatusLine(const SessionExporter::ExportResult& result,
                                        const std::filesystem::path& destination);
    // Runs the export on the calling thread and returns its status line; never throws.
    static std::string runExport(const std::filesystem::path& sessionDirectory,
                                 const std::filesystem::path& destination, bool includeFrames,
                                 std::stop_token stop = {});

signals:
    void snapshotChanged();
    void previewImageChanged();
    void camerasChanged();  // the cameras or whether they are still searched for
    void sessionsChanged();
    void startupWarningsChanged();
    void scenarioChanged();
    void replaySessionChanged();
    void lastPreviewSequenceChanged();
    void startDetectionAfterConnectChanged();
    void guideAfterCalibrationChanged();  // on every change: each new request is one
    void exportFinished(const QString& statusLine);
    // The session's snapshots have ended (at the end of the shutdown).
    void snapshotsFinished();

private:
    void launch();
    void drainSnapshots();
    // Takes what the follow-up rules decided: the follow-ups they leave (each change notified),
    // then their intents in order, each step's end handed back to the rules when they ask for it.
    void follow(FollowUpDecision decision);
    void setCameraListing(CameraListing listing);
    // Lists the recorded sessions on the workers, after deleting old ones when `keep` is given.
    void startListing(std::optional<std::int64_t> keep = std::nullopt);
    void listingFinished(std::optional<std::vector<SessionInfo>> sessions);
    // A completion that may be called on any thread and runs `done` on the main thread, unless the
    // model is gone by then.
    std::function<void(AppState)> onMainThread(std::function<void(AppState)> done) const;

    Environment environment_;
    std::unique_ptr<asio::thread_pool> ownPool_;
    asio::any_io_executor workers_;
    std::unique_ptr<SessionBackend> backend_;
    // Stopped when the shutdown begins: every export, waiting or running, ends then.
    std::stop_source exportsStop_;

    std::optional<SessionSnapshot> snapshot_;
    QImage previewImage_;
    std::vector<CameraDescriptor> cameras_;
    bool camerasSearching_ = false;
    std::uint64_t cameraListings_ = 0;  // how many listings were asked for: the newest one's number
    std::vector<SessionInfo> sessions_;
    // Remembers what it read of each session, so that listing again reads only what changed.
    std::shared_ptr<SessionListing> listing_ = std::make_shared<SessionListing>();
    bool listingInFlight_ = false;
    bool listAgain_ = false;
    std::vector<std::string> startupWarnings_;
    SimulationScenario scenario_;
    std::optional<SessionInfo> replaySession_;
    std::optional<std::uint64_t> lastPreviewSequence_;
    FollowUps followUps_;
    bool snapshotsFinished_ = false;

    StorageLocations locations_;
    std::optional<std::filesystem::path> currentSessionDirectory_;
    std::string applicationVersion_;

    // Copied into callbacks that other threads hold; read on the main thread only, where it
    // turns null once the model is gone.
    std::shared_ptr<QPointer<AppModel>> guard_;
};

}  // namespace tessarune
