// The backend over the coordinator on real threads: the session thread of the machinery runs the
// coordinator over scripted fakes, and the test thread plays the application's main thread. The
// scripted fakes are single-threaded, so the test touches them only on the session thread (or once
// that thread has been joined). Waits for the other threads are bounded.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AsyncEvent.hpp"
#include "core/QuitBudget.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "session/CoordinatorBackend.hpp"
#include "session/ProductionBackend.hpp"
#include "session/SessionMachinery.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/ScriptedCamera.hpp"
#include "tests/support/SessionFakes.hpp"

namespace tessarune::testing {
namespace {

constexpr auto bound = std::chrono::seconds(10);

// What the callbacks saw, written from the session thread and read on the test thread.
class Observed {
public:
    void note(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
            threads_.push_back(std::this_thread::get_id());
        }
        changed_.notify_all();
    }
    // Waits (bounded) until `count` entries have come; gives them.
    std::vector<std::string> await(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return entries_.size() >= count; });
        return entries_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
    std::vector<std::thread::id> threads_;
};

std::string stateName(const AppState& state) {
    if (state.is<AppState::Disconnected>()) return "disconnected";
    if (state.is<AppState::Connected>()) return "connected";
    if (state.is<AppState::Previewing>()) return "previewing";
    if (state.is<AppState::Detecting>()) return "detecting";
    if (state.is<AppState::Stopped>()) return "stopped";
    if (state.is<AppState::Error>()) return "error";
    return "other";
}

// Runs `work` on the session thread and gives its result (bounded wait).
template <typename F>
auto onSession(SessionMachinery& machinery, F work) {
    using R = decltype(work());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    asio::post(machinery.sessionExecutor(), [promise, work]() mutable {
        if constexpr (std::is_void_v<R>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("the session thread did not answer");
    return future.get();
}

// Polls `condition` on the session thread until it holds (bounded).
template <typename F>
bool becomesTrueOnSession(SessionMachinery& machinery, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (onSession(machinery, condition)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct BackendRig {
    BackendRig() {
        ScriptedCameraSession::Options cameraOptions;
        cameraOptions.descriptor = testCamera("sim", true);
        camera = std::make_shared<ScriptedCameraSession>(machinery->sessionExecutor(), clock, cameraOptions, journal);
        provider->add(camera);
        SessionCoordinator::Dependencies deps;
        deps.cameraProvider = provider;
        deps.time = clock;
        deps.wallClock = manualWallClock(clock);
        deps.analyzer = analyzer;
        deps.power = power;
        coordinator = SessionCoordinator::create(machinery->sessionExecutor(), std::move(deps), GuidingConfiguration{});
        backend = std::make_unique<CoordinatorBackend>(machinery, coordinator, nullptr);
    }
    // The session thread ends before what its callbacks write into.
    ~BackendRig() { backend.reset(); }

    SessionBackend::SendCompletion noting(std::string label) {
        return [this, label](AppState state) { observed.note(label + " " + stateName(state)); };
    }

    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    std::shared_ptr<SessionMachinery> machinery = std::make_shared<SessionMachinery>(clock, SessionMachinery::Options{});
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<ScriptedCameraProvider> provider = std::make_shared<ScriptedCameraProvider>(journal);
    std::shared_ptr<ScriptedCameraSession> camera;
    std::shared_ptr<ScriptedFrameAnalyzer> analyzer = std::make_shared<ScriptedFrameAnalyzer>();
    std::shared_ptr<RecordingPowerActivity> power = std::make_shared<RecordingPowerActivity>();
    std::shared_ptr<SessionCoordinator> coordinator;
    std::unique_ptr<CoordinatorBackend> backend;
    Observed observed;
};

TEST(CoordinatorBackend, CompletionsAndSnapshotsComeFromTheSessionThreadWithTheStateOfTheirStep) {
    Observed notified;  // outlives the backend, whose thread notifies it
    BackendRig rig;
    rig.backend->snapshots().setNotifier([&notified] { notified.note("snapshot"); });
    rig.backend->start();
    // Each intent is sent once the one before has completed, as the application does when one
    // depends on the other (the preview needs the connected camera).
    rig.backend->send(UserIntent::connect("sim"), IntentPriority::normal, rig.noting("connect"));
    ASSERT_EQ(rig.observed.await(1).size(), 1u);
    rig.backend->send(UserIntent::startPreview(), IntentPriority::normal, rig.noting("preview"));
    ASSERT_EQ(rig.observed.await(2).size(), 2u);
    rig.backend->send(UserIntent::connect("nowhere"), IntentPriority::normal, rig.noting("refused connect"));

    // A refused intent still completes, with the state the session stayed in.
    EXPECT_EQ(rig.observed.await(3),
              (std::vector<std::string>{"connect connected", "preview previewing", "refused connect previewing"}));
    const auto sessionThread = onSession(*rig.machinery, [] { return std::this_thread::get_id(); });
    for (auto id : rig.observed.threads()) EXPECT_EQ(id, sessionThread);

    // The snapshot of each step is published before its completion runs; the notifier only
    // signals, and the newest snapshot is taken here, on this thread.
    ASSERT_GE(notified.await(4).size(), 4u);
    for (auto id : notified.threads()) EXPECT_NE(id, std::this_thread::get_id());
    std::optional<SessionSnapshot> latest = rig.backend->snapshots().take();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->state.is<AppState::Previewing>());

    std::vector<CameraDescriptor> listed;
    std::promise<void> listedPromise;
    rig.backend->availableCameras([&](CameraListing listing) {
        listed = std::move(listing.cameras);
        listedPromise.set_value();
    });
    ASSERT_EQ(listedPromise.get_future().wait_for(bound), std::future_status::ready);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "sim");
}

TEST(CoordinatorBackend, IntentsReachTheEngineInTheOrderSentAndNoneWaitsForAnOpeningCamera) {
    BackendRig rig;
    rig.backend->start();
    onSession(*rig.machinery, [&] { rig.provider->openGate.closed = true; });
    rig.backend->send(UserIntent::connect("sim"), IntentPriority::normal, rig.noting("connect"));
    ASSERT_TRUE(becomesTrueOnSession(*rig.machinery, [&] { return rig.provider->openGate.waiting() == 1; }));

    // While the camera opens, the user asks to guide and then to stop: both are handled at once,
    // in that order (here both are refused: no camera yet), and the stop comes last.
    rig.backend->send(UserIntent::startGuiding(), IntentPriority::normal, rig.noting("guide"));
    rig.backend->send(UserIntent::stopGuiding(), IntentPriority::ahead, rig.noting("stop"));
    EXPECT_EQ(rig.observed.await(2), (std::vector<std::string>{"guide disconnected", "stop disconnected"}));
    EXPECT_EQ(onSession(*rig.machinery, [&] { return rig.provider->openGate.waiting(); }), 1u)
        << "the camera is still opening";
    const auto refusals = onSession(*rig.machinery, [&] {
        std::vector<std::string> texts;
        for (const auto& m : rig.coordinator->snapshots().take().value_or(SessionSnapshot{}).messages) {
            texts.push_back(m.text.substr(0, m.text.find(':')));
        }
        return texts;
    });
    EXPECT_EQ(refusals, (std::vector<std::string>{"Start Guiding", "Stop Guiding"}));

    onSession(*rig.machinery, [&] {
        rig.provider->openGate.closed = false;
        rig.provider->openGate.release();
    });
    EXPECT_EQ(rig.observed.await(3).back(), "connect connected");
}

TEST(CoordinatorBackend, ShutdownEndsTheSessionJoinsItsThreadAndThenCallsDone) {
    BackendRig rig;
    rig.backend->start();
    rig.backend->send(UserIntent::connect("sim"), IntentPriority::normal, rig.noting("connect"));
    ASSERT_EQ(rig.observed.await(1).size(), 1u);

    std::promise<bool> done;
    auto machinery = rig.machinery;
    rig.backend->shutdown(quitBudget, [&done, machinery] {
        // By now the session thread has ended: its io context has nothing left and stays stopped.
        done.set_value(machinery->runtime().io().stopped());
    });
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    EXPECT_TRUE(rig.backend->snapshots().isFinished());
    // The session thread is joined, so its fakes may be read here.
    EXPECT_EQ(rig.camera->closes, 1);

    // Intents after the shutdown are dropped without a completion, and nothing breaks.
    rig.backend->send(UserIntent::startPreview(), IntentPriority::normal, rig.noting("late"));
    rig.backend.reset();
    EXPECT_EQ(rig.observed.await(1).size(), 1u);
}

TEST(CoordinatorBackend, DestroyingABackendThatWasNotShutDownStillEndsTheSessionAndItsThread) {
    BackendRig rig;
    rig.backend->start();
    rig.backend->send(UserIntent::connect("sim"), IntentPriority::normal, rig.noting("connect"));
    ASSERT_EQ(rig.observed.await(1).size(), 1u);
    auto snapshots = rig.backend->snapshots();
    rig.backend.reset();
    EXPECT_TRUE(rig.machinery->runtime().io().stopped());
    EXPECT_TRUE(snapshots.isFinished());
    EXPECT_EQ(rig.camera->closes, 1);
}

// The production wiring with the session log made on the same machinery, as the application's
// launch does: the simulated camera is the only one without hardware, the log is written on the
// file thread, and the shutdown closes it.
TEST(ProductionBackend, RunsTheSimulatedCameraAndWritesTheSessionLogThroughTheFileThread) {
    TempFolder folder;
    auto clock = std::make_shared<ManualTimeSource>();
    auto machinery = std::make_shared<SessionMachinery>(clock, SessionMachinery::Options{});
    StorageLocations locations(folder.path());
    SessionLogger::Options logOptions;
    logOptions.fileExecutor = machinery->fileExecutor();
    auto logger = SessionLogger::create(machinery->sessionExecutor(), locations, clock, Date{1767225600.0},
                                        std::move(logOptions));

    SessionLaunch launch;
    launch.locations = locations;
    launch.configurationStore = ConfigurationStore{locations};
    launch.time = clock;
    launch.wallClock = manualWallClock(clock);
    launch.logger = logger;
    launch.applicationVersion = "4.5.6";
    auto power = std::make_shared<RecordingPowerActivity>();
    std::unique_ptr<SessionBackend> backend = makeProductionBackend(machinery, launch, ProductionParts{{}, power});

    Observed observed;
    backend->start();
    auto listing = [&](CameraListing listed) {
        std::string ids;
        for (const auto& camera : listed.cameras) ids += camera.id + ";";
        observed.note(ids);
    };
    backend->availableCameras(listing);
    EXPECT_EQ(observed.await(1), std::vector<std::string>{"simulated-asi220mm-mini;"});
    backend->send(UserIntent::connect("simulated-asi220mm-mini"), IntentPriority::normal,
                  [&](AppState state) { observed.note(stateName(state)); });
    EXPECT_EQ(observed.await(2).back(), "connected");

    // The camera choices reach the composite provider: a chosen recorded session is listed last.
    backend->chooseReplaySession(folder.path() / "2026-01-01_000000");
    backend->availableCameras(listing);
    EXPECT_EQ(observed.await(3).back(), "simulated-asi220mm-mini;replay:2026-01-01_000000;");
    backend->chooseReplaySession(std::nullopt);
    backend->availableCameras(listing);
    EXPECT_EQ(observed.await(4).back(), "simulated-asi220mm-mini;");

    std::promise<void> done;
    backend->shutdown(quitBudget, [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(bound), std::future_status::ready);
    backend.reset();

    std::ifstream file(logger->logFile());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("4.5.6"), std::string::npos) << text;
    EXPECT_NE(text.find("sessionEnded"), std::string::npos) << text;
}

// A hardware provider that has found camera "0" at once and then waits for its library until the
// test lets it go (or the quit tells it to stop waiting), when it finds camera "1" too.
struct WaitingHardware final : CameraProvider {
    AsyncEvent letGo;

    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override { return listCameras({}); }
    asio::awaitable<std::vector<CameraDescriptor>> listCameras(ListingObserver observer) override {
        std::vector<CameraDescriptor> found{CameraDescriptor{"0", "ZWO ASI120MM Mini"}};
        if (observer) observer(CameraListing{found, true});
        co_await letGo.wait();
        found.push_back(CameraDescriptor{"1", "ZWO ASI290MM Mini"});
        if (observer) observer(CameraListing{found, false});
        co_return found;
    }
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string) override { throw CameraError::notFound(); }
    void stopWaiting() override { letGo.set(); }
};

// The application hears a camera listing as it goes: the simulated camera at once, the hardware
// cameras found so far while the hardware is still asked, and last the whole list, in that order.
TEST(ProductionBackend, ACameraListingReachesTheApplicationAsItGoes) {
    TempFolder folder;
    auto clock = std::make_shared<ManualTimeSource>();
    auto machinery = std::make_shared<SessionMachinery>(clock, SessionMachinery::Options{});
    StorageLocations locations(folder.path());
    SessionLaunch launch;
    launch.locations = locations;
    launch.configurationStore = ConfigurationStore{locations};
    launch.time = clock;
    launch.wallClock = manualWallClock(clock);
    auto hardware = std::make_shared<WaitingHardware>();
    ProductionParts parts;
    parts.makeHardware = [hardware](std::shared_ptr<TimeSource>, const GuidingConfiguration&) { return hardware; };
    std::unique_ptr<SessionBackend> backend = makeProductionBackend(machinery, launch, std::move(parts));

    Observed observed;
    backend->start();
    backend->availableCameras([&observed](CameraListing listing) {
        std::string line;
        for (const auto& camera : listing.cameras) line += camera.id + ";";
        observed.note(line + (listing.searching ? " searching" : " done"));
    });
    EXPECT_EQ(observed.await(2), (std::vector<std::string>{"simulated-asi220mm-mini; searching",
                                                           "0;simulated-asi220mm-mini; searching"}));
    hardware->letGo.set();
    EXPECT_EQ(observed.await(3).back(), "0;1;simulated-asi220mm-mini; done");
    const auto sessionThread = onSession(*machinery, [] { return std::this_thread::get_id(); });
    for (auto id : observed.threads()) EXPECT_EQ(id, sessionThread);

    std::promise<void> done;
    backend->shutdown(quitBudget, [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(bound), std::future_status::ready);
    backend.reset();
    EXPECT_EQ(observed.await(3).size(), 3u);
}

}  // namespace
}  // namespace tessarune::testing
