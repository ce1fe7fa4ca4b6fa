/*
 * Merges three camera sources into one provider: a simulated camera built afresh from the chosen
 * scenario, an optional replay provider for a recorded session directory, and an optional hardware
 * provider made once by the factory. Listing and opening are static coroutines that take the
 * shared state by shared_ptr, so it outlives the provider during an await. The scenario and the
 * replay provider sit under one lock and are copied out before any await. Listings put hardware
 * cameras first and the offline ones after; opening picks its source by id.
 */
#include "session/CompositeCameraProvider.hpp"

#include <utility>

#include "Simulation/SimulatedCameraProvider.hpp"
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

CompositeCameraProvider::Shared::Shared(std::shared_ptr<TimeSource> time_, GuidingConfiguration configuration_,
                                        asio::any_io_executor executor_, asio::any_io_executor workExecutor_,
                                        WallClock wallClock_)
    : time(std::move(time_)),
      configuration(std::move(configuration_)),
      executor(std::move(executor_)),
      workExecutor(std::move(workExecutor_)),
      wallClock(std::move(wallClock_)),
      state(State{SimulationScenario::constantDrift(), nullptr}) {}

// Called for each listing and each simulated opening, so a scenario chosen later applies from the
// next call on.
std::shared_ptr<CameraProvider> CompositeCameraProvider::Shared::makeSimulated() const {
    auto scenario = state.withLock([](const State& s) { return s.scenario; });
    return std::make_shared<SimulatedCameraProvider>(std::move(scenario), time, configuration, true, executor,
                                                     workExecutor, wallClock);
}

CompositeCameraProvider::CompositeCameraProvider(std::shared_ptr<TimeSource> time, GuidingConfiguration configuration,
                                                 HardwareFactory makeHardware, asio::any_io_executor executor,
                                                 asio::any_io_executor workExecutor, WallClock wallClock)
    : shared_(std::make_shared<Shared>(std::move(time), std::move(configuration), std::move(executor),
                                       std::move(workExecutor), std::move(wallClock))) {
    // Without a factory `hardware` stays null: listings then hold only offline cameras, and any id
    // that is neither simulated nor an available replay id throws notFound.
    if (makeHardware) shared_->hardware = makeHardware(shared_->time, shared_->configuration);
}

asio::awaitable<std::vector<CameraDescriptor>> CompositeCameraProvider::availableCameras() {
    return list(shared_, {});
}

asio::awaitable<std::vector<CameraDescriptor>> CompositeCameraProvider::listCameras(ListingObserver observer) {
    return list(shared_, std::move(observer));
}

asio::awaitable<std::shared_ptr<CameraSession>> CompositeCameraProvider::openCamera(std::string id) {
    return open(shared_, std::move(id));
}

asio::awaitable<std::vector<CameraDescriptor>> CompositeCameraProvider::list(std::shared_ptr<Shared> shared,
                                                                               ListingObserver observer) {
    // The simulated and replay cameras come first in time (they wait for nothing), last in the
    // list; the hardware cameras go before them in every report.
    auto simulated = shared->makeSimulated();
    // Copied under the lock, so a chooseReplaySession during the awaits below cannot change or
    // release the provider this listing uses.
    auto replay = shared->state.withLock([](const State& s) { return s.replay; });
    std::vector<CameraDescriptor> offline = co_await simulated->availableCameras();
    if (replay) {
        auto replayCameras = co_await replay->availableCameras();
        offline.insert(offline.end(), replayCameras.begin(), replayCameras.end());
    }
    auto before = [&offline](std::vector<CameraDescriptor> hardware) {
        hardware.insert(hardware.end(), offline.begin(), offline.end());
        return hardware;
    };

    std::vector<CameraDescriptor> hardware;
    if (shared->hardware) {
        // Before the hardware search starts, the observer hears the offline cameras with searching
        // set. For example, with the simulated camera and two replay cameras it gets those three
        // at once.
        if (observer) observer(CameraListing{offline, true});
        // The lambda captures `observer` and `before` by reference; both live in this coroutine
        // frame, which stays alive while the hardware listing is awaited.
        ListingObserver found;
        if (observer) {
            // Only the hardware's reports while it searches: its last one is told below, with the
            // list this listing returns.
            found = [&observer, &before](const CameraListing& listing) {
                if (listing.searching) observer(CameraListing{before(listing.cameras), true});
            };
        }
        // Without a usable hardware library the list simply holds no hardware camera.
        try {
            hardware = co_await shared->hardware->listCameras(found);
        } catch (...) {
            // Any exception from the hardware listing leaves the hardware part empty; the offline
            // cameras are still returned and reported.
            hardware.clear();
        }
    }
    std::vector<CameraDescriptor> cameras = before(std::move(hardware));
    // The last report has searching cleared and holds exactly the list returned.
    if (observer) observer(CameraListing{cameras, false});
    co_return cameras;
}

asio::awaitable<std::shared_ptr<CameraSession>> CompositeCameraProvider::open(std::shared_ptr<Shared> shared,
                                                                               std::string id) {
    // Checked before the replay prefix, so the simulated id never reaches the replay or hardware
    // provider.
    if (id == SimulatedCameraProvider::cameraID) {
        auto simulated = shared->makeSimulated();
        co_return co_await simulated->openCamera(std::move(id));
    }
    if (id.starts_with(ReplayCameraProvider::idPrefix)) {
        auto replay = shared->state.withLock([](const State& s) { return s.replay; });
        // With no replay session chosen, a replay id falls through to the hardware provider.
        if (replay) co_return co_await replay->openCamera(std::move(id));
    }
    // Any other id, and a replay id while no recorded session is chosen: the hardware provider
    // refuses what is not one of its cameras.
    if (!shared->hardware) throw CameraError::notFound();
    co_return co_await shared->hardware->openCamera(std::move(id));
}

void CompositeCameraProvider::stopWaiting() {
    // Only the hardware provider is told; the simulated and replay providers are not.
    if (shared_->hardware) shared_->hardware->stopWaiting();
}

void CompositeCameraProvider::chooseScenario(SimulationScenario scenario) {
    shared_->state.withLock([&scenario](State& s) { s.scenario = std::move(scenario); });
}

void CompositeCameraProvider::chooseReplaySession(std::optional<std::filesystem::path> directory) {
    std::shared_ptr<ReplayCameraProvider> replay;
    if (directory) {
        // A null `directory` leaves `replay` null, so the swap below clears the replay session.
        replay = std::make_shared<ReplayCameraProvider>(std::move(*directory), shared_->time, shared_->configuration,
                                                        shared_->executor, shared_->workExecutor, shared_->wallClock);
    }
    // The provider replaced here is released after the lock, by `replay` going out of scope (an
    // opening that took it keeps it until it is done).
    shared_->state.withLock([&replay](State& s) { s.replay.swap(replay); });
}

SimulationScenario CompositeCameraProvider::scenario() const {
    return shared_->state.withLock([](const State& s) { return s.scenario; });
}

std::optional<std::filesystem::path> CompositeCameraProvider::replaySession() const {
    auto replay = shared_->state.withLock([](const State& s) { return s.replay; });
    if (!replay) return std::nullopt;
    // Asked outside the lock, on the copied pointer, so a concurrent replacement cannot release
    // the provider during the call.
    return replay->sessionDirectory();
}

}  // namespace tessarune
