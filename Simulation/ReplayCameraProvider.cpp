#include "Simulation/ReplayCameraProvider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <utility>

#include "Simulation/SimulatedLineDriver.hpp"
#include "Simulation/SimulatedMount.hpp"
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

namespace {

struct ListedFrames {
    std::shared_ptr<ReplayFrameSource> source;
    double pixelSizeMicrons = 0.0;  // from the first file; 0 when it names none or cannot be read
};

// Runs on the decode executor: listing the folder and reading the first file's header block on
// the file system.
asio::awaitable<ListedFrames> listFrames(std::filesystem::path directory, std::shared_ptr<TimeSource> time,
                                         asio::any_io_executor executor, asio::any_io_executor decodeExecutor,
                                         WallClock wallClock) {
    ListedFrames listed;
    listed.source = ReplayFrameSource::create(directory, ReplayFrameSource::Timing::original, std::move(time),
                                              std::move(executor), std::move(decodeExecutor), std::move(wallClock));
    if (listed.source->frameCount() > 0) {
        // Only the header is read, however large the frame. A first file that cannot be decoded
        // does not stop the opening: the replay reports it when it reaches that file.
        try {
            const double size = FITS::readHeader(listed.source->files().front()).metadata.pixelSizeMicrons;
            if (std::isfinite(size) && size > 0.0) listed.pixelSizeMicrons = size;
        } catch (...) {
        }
    }
    co_return listed;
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
    CameraDescriptor descriptor = this->descriptor();
    auto time = time_;
    auto executor = executor_;
    const Duration maxPulse = configuration_.maxPulseDuration;
    const Duration watchdogMargin = configuration_.watchdogMargin;

    ListedFrames listed = co_await asio::co_spawn(
        decodeExecutor_, listFrames(sessionDirectory_, time, executor, decodeExecutor_, wallClock_),
        asio::use_awaitable);
    std::shared_ptr<ReplayFrameSource> source = std::move(listed.source);
    if (source->frameCount() == 0) throw CameraError::openFailed("the session has no recorded frames");
    // The opened camera has the pixels of the camera that recorded the session, when it says so.
    if (listed.pixelSizeMicrons > 0.0) descriptor.pixelSizeMicrons = listed.pixelSizeMicrons;

    // A mount without rates: pulses are carried out and logged, and nothing moves.
    auto mount = std::make_shared<SimulatedMount>(MountModel{});
    auto driver = std::make_shared<SimulatedLineDriver>(mount, time, std::nullopt);
    auto output = SafeGuideOutput::create(executor, driver, time, maxPulse, watchdogMargin);
    co_return std::make_shared<ReplayCameraSession>(descriptor, source, output);
}

}  // namespace tessarune
