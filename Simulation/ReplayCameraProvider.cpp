#include "Simulation/ReplayCameraProvider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "Simulation/SimulatedLineDriver.hpp"
#include "Simulation/SimulatedMount.hpp"
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

namespace {

// Runs on the decode executor: listing the folder blocks on the file system.
asio::awaitable<std::shared_ptr<ReplayFrameSource>> listFrames(std::filesystem::path directory,
                                                               std::shared_ptr<TimeSource> time,
                                                               asio::any_io_executor executor,
                                                               asio::any_io_executor decodeExecutor,
                                                               WallClock wallClock) {
    co_return ReplayFrameSource::create(directory, ReplayFrameSource::Timing::original, std::move(time),
                                        std::move(executor), std::move(decodeExecutor), std::move(wallClock));
}

}  // namespace

ReplayCameraProvider::ReplayCameraProvider(std::filesystem::path sessionDirectory, std::shared_ptr<TimeSource> time,
                                           GuidingConfiguration configuration, asio::any_io_executor executor,
                                           asio::any_io_executor decodeExecutor, WallClock wallClock)
    : sessionDirectory_(std::move(sessionDirectory)),
      time_(std::move(time)),
      configuration_(std::move(configuration)),
      executor_(executor),
      decodeExecutor_(decodeExecutor ? std::move(decodeExecutor) : executor),
      wallClock_(std::move(wallClock)) {}

std::string ReplayCameraProvider::cameraID() const {
    return std::string(idPrefix) + ReplayFrameSource::folderName(sessionDirectory_);
}

CameraDescriptor ReplayCameraProvider::descriptor() const {
    return CameraDescriptor{cameraID(), "Replay " + ReplayFrameSource::folderName(sessionDirectory_), 0, 0, 4.0,
                            true, true};
}

asio::awaitable<std::vector<CameraDescriptor>> ReplayCameraProvider::availableCameras() {
    co_return std::vector<CameraDescriptor>{descriptor()};
}

asio::awaitable<std::shared_ptr<CameraSession>> ReplayCameraProvider::openCamera(std::string id) {
    if (id != cameraID()) throw CameraError::notFound();
    // Copied first: nothing of the provider is touched after the first wait.
    const CameraDescriptor descriptor = this->descriptor();
    auto time = time_;
    auto executor = executor_;
    const Duration maxPulse = configuration_.maxPulseDuration;
    const Duration watchdogMargin = configuration_.watchdogMargin;

    std::shared_ptr<ReplayFrameSource> source = co_await asio::co_spawn(
        decodeExecutor_, listFrames(sessionDirectory_, time, executor, decodeExecutor_, wallClock_),
        asio::use_awaitable);
    if (source->frameCount() == 0) throw CameraError::openFailed("the session has no recorded frames");

    // A mount without rates: pulses are carried out and logged, and nothing moves.
    auto mount = std::make_shared<SimulatedMount>(MountModel{});
    auto driver = std::make_shared<SimulatedLineDriver>(mount, time, std::nullopt);
    auto output = SafeGuideOutput::create(executor, driver, time, maxPulse, watchdogMargin);
    co_return std::make_shared<ReplayCameraSession>(descriptor, source, output);
}

}  // namespace tessarune
