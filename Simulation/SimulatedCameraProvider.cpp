/*
 * Builds the sessions of the simulated camera. availableCameras reports the scenario's one camera
 * only while it is present. Each openCamera call makes a fresh SimulatedCameraSession, releases
 * the lines of its guide output and only then records it as the last session. The record is kept
 * in a shared locked value that a running openCamera holds, so it can still be written if the
 * provider is destroyed during the await.
 */
#include "Simulation/SimulatedCameraProvider.hpp"

#include <utility>

#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

SimulatedCameraProvider::SimulatedCameraProvider(SimulationScenario scenario, std::shared_ptr<TimeSource> time,
                                                 GuidingConfiguration configuration, bool present,
                                                 asio::any_io_executor executor, asio::any_io_executor renderExecutor,
                                                 WallClock wallClock)
    : scenario_(std::move(scenario)),
      time_(std::move(time)),
      configuration_(std::move(configuration)),
      present_(present),
      executor_(std::move(executor)),
      renderExecutor_(std::move(renderExecutor)),
      wallClock_(std::move(wallClock)),
      lastSession_(std::make_shared<LockedValue<std::shared_ptr<SimulatedCameraSession>>>(nullptr)) {}

asio::awaitable<std::vector<CameraDescriptor>> SimulatedCameraProvider::availableCameras() {
    // An absent camera lists nothing, and openCamera refuses it with notFound, so the two calls
    // agree.
    if (!present_) co_return std::vector<CameraDescriptor>{};
    co_return std::vector<CameraDescriptor>{SimulatedCameraSession::cameraDescriptor(scenario_)};
}

asio::awaitable<std::shared_ptr<CameraSession>> SimulatedCameraProvider::openCamera(std::string id) {
    if (!present_ || id != cameraID) throw CameraError::notFound();
    auto session = std::make_shared<SimulatedCameraSession>(scenario_, time_, configuration_, executor_,
                                                            renderExecutor_, wallClock_);
    // Copied into the coroutine frame before the suspension, so the record survives the provider.
    auto lastSession = lastSession_;
    auto output = session->output();
    co_await output->releaseAll();  // the report is of no interest: nothing can be held yet
    // Recorded only after releaseAll returns; if that throws, the exception reaches the caller and
    // no session is remembered.
    lastSession->set(session);
    co_return session;
}

std::shared_ptr<SimulatedCameraSession> SimulatedCameraProvider::lastSession() const { return lastSession_->get(); }

}  // namespace tessarune
