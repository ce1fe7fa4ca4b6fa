#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/ReplayCameraProvider.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/LockedValue.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/CameraProvider.hpp"

namespace tessarune {

// The application's one camera provider: the connected hardware cameras, then the simulated
// camera of the chosen scenario, then the replay camera of the chosen recorded session (when one
// is chosen). An opening request goes to the provider that owns the id.
//
// The hardware provider is made once, at construction, by `makeHardware` from the launch's time
// source and configuration, and used for the whole run; without one (an empty factory or a null
// result) no hardware camera is listed and every id that is neither simulated nor a chosen replay
// is refused with CameraError::notFound. A fresh simulated provider is made for every listing and
// every opening, from the scenario chosen at that moment, so an open simulated camera keeps the
// scenario it was opened with.
//
// The choices are written from any thread (the application's main thread) while listings and
// openings run on `executor`; they live behind one lock that is held only to copy or replace
// them, never across an awaited call.
class CompositeCameraProvider final : public CameraProvider {
public:
    using HardwareFactory =
        std::function<std::shared_ptr<CameraProvider>(std::shared_ptr<TimeSource>, const GuidingConfiguration&)>;

    // `executor` runs the simulated and replay sessions (the session thread); `workExecutor`
    // renders simulated frames and decodes recorded ones (the worker pool). The scenario starts as
    // "Constant drift", with no recorded session chosen.
    CompositeCameraProvider(std::shared_ptr<TimeSource> time, GuidingConfiguration configuration,
                            HardwareFactory makeHardware, asio::any_io_executor executor,
                            asio::any_io_executor workExecutor, WallClock wallClock = systemWallClock);

    // Hardware cameras (a failing hardware listing counts as none), the simulated camera, then the
    // replay camera; a failing simulated or replay listing fails the whole listing. The scenario
    // and the replay choice are read once, when the listing starts.
    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override;
    // The same list, told as it goes: the simulated and replay cameras at once (searching while
    // there is a hardware provider), then again whenever the hardware provider reports more
    // cameras, and last the whole list. The simulated and replay cameras never wait for the
    // hardware.
    asio::awaitable<std::vector<CameraDescriptor>> listCameras(ListingObserver observer) override;
    // Throws what the chosen provider throws.
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override;

    // Passed on to the hardware provider (the simulated and replay cameras wait for no hardware).
    void stopWaiting() override;

    // The scenario of the simulated camera for the next listings and openings.
    void chooseScenario(SimulationScenario scenario);
    // The recorded session offered as the replay camera: a new replay provider on every call (also
    // for the same folder), none without a folder. The folder is not read here.
    void chooseReplaySession(std::optional<std::filesystem::path> directory);

    SimulationScenario scenario() const;
    std::optional<std::filesystem::path> replaySession() const;
    // The hardware provider made at construction, or null.
    std::shared_ptr<CameraProvider> hardware() const { return shared_->hardware; }

private:
    struct State {
        SimulationScenario scenario;
        std::shared_ptr<ReplayCameraProvider> replay;
    };
    // Everything a running listing or opening reads, shared with it so that it may outlive the
    // provider.
    struct Shared {
        Shared(std::shared_ptr<TimeSource> time, GuidingConfiguration configuration, asio::any_io_executor executor,
               asio::any_io_executor workExecutor, WallClock wallClock);

        std::shared_ptr<TimeSource> time;
        GuidingConfiguration configuration;
        std::shared_ptr<CameraProvider> hardware;
        asio::any_io_executor executor;
        asio::any_io_executor workExecutor;
        WallClock wallClock;
        LockedValue<State> state;

        std::shared_ptr<CameraProvider> makeSimulated() const;
    };

    static asio::awaitable<std::vector<CameraDescriptor>> list(std::shared_ptr<Shared> shared,
                                                               ListingObserver observer);
    static asio::awaitable<std::shared_ptr<CameraSession>> open(std::shared_ptr<Shared> shared, std::string id);

    const std::shared_ptr<Shared> shared_;
};

}  // namespace tessarune
