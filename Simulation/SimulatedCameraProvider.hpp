#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Simulation/SimulatedCameraSession.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/LockedValue.hpp"
#include "hardware_interfaces/CameraProvider.hpp"

namespace tessarune {

// Offers the one simulated camera of a scenario (when `present`) and opens it. Opening builds a
// new SimulatedCameraSession, releases all four lines of its guide output and remembers the
// session as `lastSession` for the run checks of tests.
//
// `executor` is where the sessions' guide outputs and frame sources run (the session thread in
// production); `renderExecutor` renders the pixels (a small thread pool in production). Tests pass
// their polled io_context for both.
class SimulatedCameraProvider final : public CameraProvider {
public:
    // The one camera it offers and opens.
    static constexpr std::string_view cameraID = SimulatedCameraSession::cameraID;

    SimulatedCameraProvider(SimulationScenario scenario, std::shared_ptr<TimeSource> time,
                            GuidingConfiguration configuration, bool present, asio::any_io_executor executor,
                            asio::any_io_executor renderExecutor, WallClock wallClock = systemWallClock);

    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override;
    // Throws CameraError::notFound for any other id and while the camera is not present.
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override;

    // The session opened last, or null.
    std::shared_ptr<SimulatedCameraSession> lastSession() const;

    const SimulationScenario& scenario() const { return scenario_; }

private:
    const SimulationScenario scenario_;
    const std::shared_ptr<TimeSource> time_;
    const GuidingConfiguration configuration_;
    const bool present_;
    const asio::any_io_executor executor_;
    const asio::any_io_executor renderExecutor_;
    const WallClock wallClock_;
    // Shared with a running openCamera, which may outlive the provider.
    const std::shared_ptr<LockedValue<std::shared_ptr<SimulatedCameraSession>>> lastSession_;
};

}  // namespace tessarune
