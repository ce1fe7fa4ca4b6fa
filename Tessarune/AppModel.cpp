#include "Tessarune/AppModel.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <asio/post.hpp>
#include <climits>
#include <cstring>
#include <asio/thread_pool.hpp>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Tessarune/model/ControlAvailability.hpp"
#include "core/PixelBuffer.hpp"
#include "core/SystemTimeSource.hpp"
#include "session_log/FileErrorText.hpp"

#ifndef TESSARUNE_VERSION
#define TESSARUNE_VERSION ""
#endif

namespace tessarune {

namespace fs = std::filesystem;

std::string applicationVersion() {
    std::string version = TESSARUNE_VERSION;
    return version.empty() ? std::string("dev") : version;
}

namespace {

using Guard = std::shared_ptr<QPointer<AppModel>>;

// Queues `work` for the main thread; it runs there only while the model still exists. Callable
// from any thread as long as the application object exists; the guard is read on the main thread
// only.
void postToMain(Guard guard, std::function<void(AppModel&)> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [guard = std::move(guard), work = std::move(work)] {
            if (AppModel* model = guard->data()) work(*model);
        },
        Qt::QueuedConnection);
}

// The text of a failed file operation as the user sees it.
std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::function<std::shared_ptr<SessionLogger>(const StorageLocations&, std::shared_ptr<TimeSource>, Date)>
AppModel::Environment::sessionLogOn(asio::any_io_executor executor, asio::any_io_executor fileExecutor) {
    return [executor, fileExecutor](const StorageLocations& locations, std::shared_ptr<TimeSource> time, Date start) {
        SessionLogger::Options options;
        options.fileExecutor = fileExecutor;
        return SessionLogger::create(executor, locations, std::move(time), start, std::move(options));
    };
}

AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), scenario_(SimulationScenario::constantDrift()),
      guard_(std::make_shared<QPointer<AppModel>>(this)) {
    if (!environment_.makeBackend) throw std::invalid_argument("AppModel needs a session backend factory");
    if (!environment_.openSessionLog) throw std::invalid_argument("AppModel needs a session log factory");
    if (environment_.workerExecutor) {
        workers_ = environment_.workerExecutor;
    } else {
        ownPool_ = std::make_unique<asio::thread_pool>(2);
        workers_ = ownPool_->get_executor();
    }
    launch();
}

AppModel::~AppModel() {
    // The backend's threads end first, so no callback of theirs outlives the model. Of the own
    // pool's jobs only a running one is waited for; queued ones are dropped, and every result is
    // dropped anyway once the guard is cleared with this object.
    if (backend_) backend_->snapshots().setNotifier({});
    backend_.reset();
    if (ownPool_) {
        ownPool_->stop();
        ownPool_->join();
    }
}

void AppModel::launch() {
    // The current scenario (Constant drift) is already set: it is a member's initial value.
    // Where sessions and the configuration are stored.
    locations_ = environment_.storageLocations();
    // The configuration, with the warnings about the stored file first.
    ConfigurationStore store{locations_};
    LoadedConfiguration loaded = store.load();
    std::vector<std::string> warnings = loaded.warnings;
    // One time source for the whole launch.
    std::shared_ptr<TimeSource> time =
        environment_.makeTimeSource ? environment_.makeTimeSource() : std::make_shared<SystemTimeSource>();
    // No camera provider here: the backend makes it, with the scenario it is given below.
    // This launch's session log; without it guiding still works, and a warning says so.
    std::shared_ptr<SessionLogger> logger;
    std::optional<std::string> logFailure;
    try {
        logger = environment_.openSessionLog(locations_, time, environment_.wallClock());
    } catch (...) {
        logFailure = failureText(std::current_exception());
    }
    if (logger) {
        currentSessionDirectory_ = logger->sessionDirectory();
    } else {
        if (!logFailure) logFailure = "no session log";
        warnings.push_back("The session log could not be created (" + *logFailure +
                           "). Guiding works, but this session will not be recorded.");
    }
    // Old session folders are deleted with the first listing (at the end), off the main thread.
    // The warnings that the message list shows from the start.
    startupWarnings_ = std::move(warnings);
    // The version that the session log records and the About box shows.
    applicationVersion_ = environment_.applicationVersion.empty() ? "dev" : environment_.applicationVersion;
    // The session machinery: the backend with its camera provider and coordinator.
    SessionLaunch launch;
    launch.locations = locations_;
    launch.configurationStore = store;
    launch.configuration = loaded.configuration;
    launch.time = time;
    launch.wallClock = environment_.wallClock;
    launch.logger = logger;
    launch.applicationVersion = applicationVersion_;
    launch.scenario = scenario_;
    backend_ = environment_.makeBackend(std::move(launch));
    if (!backend_) throw std::runtime_error("the session backend could not be made");
    // Follow the snapshots: the notifier only queues one drain on the main thread.
    Guard guard = guard_;
    backend_->snapshots().setNotifier([guard] {
        postToMain(guard, [](AppModel& model) { model.drainSnapshots(); });
    });
    backend_->start();
    // Fill the camera list.
    refreshCameras();
    // The recorded sessions: listed on the workers after the old ones are deleted, so that
    // neither a full folder nor long logs hold up the window; they arrive through sessionsChanged.
    startListing(loaded.configuration.retainedSessions);
}

std::function<void(AppState)> AppModel::onMainThread(std::function<void(AppState)> done) const {
    Guard guard = guard_;
    return [guard, done = std::move(done)](AppState state) {
        if (!done) return;
        postToMain(guard, [done, state = std::move(state)](AppModel&) { done(state); });
    };
}

void AppModel::drainSnapshots() {
    std::optional<SessionSnapshot> next;
    try {
        next = backend_->snapshots().take();
    } catch (...) {
        // A session that ended with an error ends the snapshots just the same.
    }
    if (next) {
        apply(std::move(*next));
        return;
    }
    if (backend_->snapshots().isFinished() && !snapshotsFinished_) {
        snapshotsFinished_ = true;
        emit snapshotsFinished();
    }
}

void AppModel::apply(SessionSnapshot next) {
    std::optional<AppState> previous;
    if (snapshot_) previous = snapshot_->state;
    const bool changed = !snapshot_ || !(*snapshot_ == next);
    snapshot_ = std::move(next);
    if (changed) emit snapshotChanged();

    follow(followups::snapshot(followUps_, previous, *snapshot_, environment_.monotonicClock()));

    const std::optional<PreviewImage>& preview = snapshot_->preview;
    if (preview) {
        if (lastPreviewSequence_ != preview->frameSequence) {
            lastPreviewSequence_ = preview->frameSequence;
            emit lastPreviewSequenceChanged();
            QImage image = makePreviewImage(preview->width, preview->height, preview->pixels.eightBitSamples());
            const bool imageChanged = image != previewImage_ || image.isNull() != previewImage_.isNull();
            previewImage_ = std::move(image);
            if (imageChanged) emit previewImageChanged();
        }
    } else {
        if (lastPreviewSequence_) {
            lastPreviewSequence_.reset();
            emit lastPreviewSequenceChanged();
        }
        if (!previewImage_.isNull()) {
            previewImage_ = QImage();
            emit previewImageChanged();
        }
    }
}

void AppModel::follow(FollowUpDecision decision) {
    const FollowUps before = std::exchange(followUps_, std::move(decision.followUps));
    if (followUps_.startDetectionAfterConnect != before.startDetectionAfterConnect)
        emit startDetectionAfterConnectChanged();
    if (followUps_.guideAfterCalibration != before.guideAfterCalibration) emit guideAfterCalibrationChanged();
    for (OutgoingIntent& outgoing : decision.send) {
        std::function<void(AppState)> done;
        if (!outgoing.reply.is<StepReply::None>()) {
            done = [this, reply = outgoing.reply](const AppState& state) {
                follow(followups::stepOver(followUps_, reply, state));
            };
        }
        send(std::move(outgoing.intent), std::move(done));
    }
}

void AppModel::setCameraListing(CameraListing listing) {
    if (listing.cameras == cameras_ && listing.searching == camerasSearching_) return;
    cameras_ = std::move(listing.cameras);
    camerasSearching_ = listing.searching;
    emit camerasChanged();
}

// --- commands ---

void AppModel::send(UserIntent intent, std::function<void(AppState)> done) {
    backend_->send(std::move(intent), IntentPriority::normal, onMainThread(std::move(done)));
}

void AppModel::connectCamera(const std::string& cameraID) { follow(followups::connect(followUps_, cameraID)); }

void AppModel::calibrateAndGuide() {
    follow(followups::calibrateAndGuide(followUps_, snapshot_, environment_.monotonicClock()));
}

void AppModel::startGuiding(const SessionSnapshot& basis) { follow(followups::startGuiding(followUps_, basis)); }

void AppModel::stopGuiding(std::function<void(AppState)> done) {
    follow(FollowUpDecision{followups::stop(followUps_), {}});
    backend_->send(UserIntent::stopGuiding(), IntentPriority::ahead, onMainThread(std::move(done)));
}

bool AppModel::isEnabled(ControlKind control) const { return controlEnabled(snapshot_, control); }

std::string AppModel::disabledReason(ControlKind control) const { return controlDisabledReason(snapshot_, control); }

bool AppModel::isCurrentSession(const SessionInfo& session) const {
    if (!currentSessionDirectory_) return false;
    auto normal = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        // "a/b/" and "a/b" name the same folder.
        if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
        return n;
    };
    return normal(*currentSessionDirectory_) == normal(session.directory);
}

std::string AppModel::exportStatusLine(const SessionExporter::ExportResult& result, const fs::path& destination) {
    fs::path folder = destination;
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    std::string line = "Exported " + std::to_string(result.files.size()) + " item(s) to " + folder.filename().string();
    if (result.skippedLines > 0)
        line += " (" + std::to_string(result.skippedLines) + " incomplete line(s) skipped)";
    return line + ".";
}

std::string AppModel::runExport(const fs::path& sessionDirectory, const fs::path& destination, bool includeFrames,
                                std::stop_token stop) {
    try {
        return exportStatusLine(
            SessionExporter::exportSession(sessionDirectory, destination, includeFrames, std::move(stop)), destination);
    } catch (const ExportCancelled&) {
        return "Export cancelled.";
    } catch (const ExportError& e) {
        return "Export failed: " + e.userText() + ".";
    } catch (const fs::filesystem_error& e) {
        return "Export failed: " + fileErrorText(e.code()) + ".";
    } catch (...) {
        return "Export failed: " + failureText(std::current_exception()) + ".";
    }
}

void AppModel::exportSession(const SessionInfo& session, const fs::path& destination, bool includeFrames) {
    Guard guard = guard_;
    asio::post(workers_, [guard, directory = session.directory, destination, includeFrames,
                          stop = exportsStop_.get_token()] {
        std::string line = runExport(directory, destination, includeFrames, stop);
        postToMain(guard, [line = std::move(line)](AppModel& model) {
            emit model.exportFinished(QString::fromStdString(line));
        });
    });
}

void AppModel::setScenario(SimulationScenario scenario) {
    backend_->chooseScenario(scenario);
    if (scenario == scenario_) return;
    scenario_ = std::move(scenario);
    emit scenarioChanged();
}

void AppModel::setReplaySession(std::optional<SessionInfo> session) {
    // A fresh replay source on every choice, also the same one again.
    backend_->chooseReplaySession(session ? std::optional<fs::path>(session->directory) : std::nullopt);
    if (session == replaySession_) return;
    replaySession_ = std::move(session);
    emit replaySessionChanged();
}

void AppModel::refreshCameras() {
    const std::uint64_t number = ++cameraListings_;
    setCameraListing(CameraListing{cameras_, true});
    Guard guard = guard_;
    backend_->availableCameras([guard, number](CameraListing listing) {
        postToMain(guard, [number, listing = std::move(listing)](AppModel& model) {
            // An older listing (the launch's, say, still waiting for the hardware when a replay
            // session was chosen) would take back what the newer one offers.
            if (number == model.cameraListings_) model.setCameraListing(listing);
        });
    });
}

void AppModel::refreshSessions() { startListing(); }

void AppModel::startListing(std::optional<std::int64_t> keep) {
    if (listingInFlight_) {
        listAgain_ = true;
        return;
    }
    listingInFlight_ = true;
    Guard guard = guard_;
    asio::post(workers_, [guard, listing = listing_, locations = locations_, keep, active = currentSessionDirectory_] {
        std::optional<std::vector<SessionInfo>> sessions;
        try {
            // Failures while deleting are ignored there.
            if (keep) SessionRetention::prune(locations, *keep, active);
            sessions = listing->sessions(locations);
        } catch (...) {
            // Out of memory: the list stays as it was.
        }
        postToMain(guard, [sessions = std::move(sessions)](AppModel& model) mutable {
            model.listingFinished(std::move(sessions));
        });
    });
}

void AppModel::listingFinished(std::optional<std::vector<SessionInfo>> sessions) {
    listingInFlight_ = false;
    if (sessions && *sessions != sessions_) {
        sessions_ = std::move(*sessions);
        emit sessionsChanged();
    }
    if (std::exchange(listAgain_, false)) startListing();
}

void AppModel::shutdown(Duration budget, std::function<void()> done) {
    exportsStop_.request_stop();
    Guard guard = guard_;
    backend_->shutdown(budget, [guard, done = std::move(done)] {
        if (done) postToMain(guard, [done](AppModel&) { done(); });
    });
}

QImage AppModel::makePreviewImage(std::int64_t width, std::int64_t height, std::span<const std::uint8_t> pixels) {
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return {};
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) != pixels.size()) return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_Grayscale8);
    if (image.isNull()) return {};  // could not be allocated
    for (std::int64_t y = 0; y < height; ++y) {
        std::memcpy(image.scanLine(static_cast<int>(y)), pixels.data() + y * width, static_cast<std::size_t>(width));
    }
    return image;
}

}  // namespace tessarune
