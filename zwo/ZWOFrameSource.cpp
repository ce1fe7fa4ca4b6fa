#include "zwo/ZWOFrameSource.hpp"

#include <pthread.h>

#include "zwo/AcquisitionLoop.hpp"
#include "zwo/ZWOError.hpp"

namespace tessarune {

ZWOFrameSource::ZWOFrameSource(std::shared_ptr<ZWODevice> device, std::shared_ptr<TimeSource> time,
                               WallClock wallClock, std::shared_ptr<ZWOCaptureState> capture,
                               UnboundedStream<ConnectionEvent> events, std::int64_t errorTolerance,
                               std::shared_ptr<std::atomic<std::uint64_t>> frameCounter)
    : device_(std::move(device)),
      time_(std::move(time)),
      wallClock_(std::move(wallClock)),
      capture_(std::move(capture)),
      events_(std::move(events)),
      errorTolerance_(errorTolerance),
      frameCounter_(std::move(frameCounter)),
      control_(std::make_unique<SerialWorker>("tessarune.zwoctl." + std::to_string(device_->cameraID()))) {}

ZWOFrameSource::~ZWOFrameSource() {
    // Jobs hold the source, so none is left when this runs (possibly on the control thread itself).
    // A thread still running owns its state and ends by itself at its next look at the flag.
    control_.reset();
    if (running_) running_->store(false);
    if (continuation_) continuation_->finish();
    if (thread_.joinable()) thread_.detach();
}

bool ZWOFrameSource::isAcquiring() const { return acquiring_.load(); }

asio::awaitable<NewestOnlyStream<Frame>> ZWOFrameSource::start() {
    auto job = [self = shared_from_this()] { return self->startNow(); };
    co_return co_await control_->run(std::move(job));
}

asio::awaitable<void> ZWOFrameSource::stop() {
    auto job = [self = shared_from_this()] { self->stopNow(); };
    co_await control_->run(std::move(job));
}

asio::awaitable<std::int32_t> ZWOFrameSource::applyFormat(CameraSettings settings, std::int32_t width,
                                                           std::int32_t height) {
    auto job = [self = shared_from_this(), settings, width, height] {
        return self->applyFormatNow(settings, width, height);
    };
    co_return co_await control_->run(std::move(job));
}

void ZWOFrameSource::stopNow() {
    if (running_) running_->store(false);
    running_.reset();
    acquiring_.store(false);
    if (continuation_) {
        continuation_->finish();
        continuation_.reset();
    }
    auto stopCapture = [](AsiSdk& sdk, std::int32_t id) { sdk.stopVideoCapture(id); };
    try {
        device_->callBlocking(std::move(stopCapture));
    } catch (...) {
        // Result ignored; a closed camera has nothing to stop.
    }
    // Stopping capture ends a read in progress early; the thread then sees the cleared flag.
    if (thread_.joinable()) thread_.join();
}

NewestOnlyStream<Frame> ZWOFrameSource::startNow() {
    stopNow();
    auto startCapture = [](AsiSdk& sdk, std::int32_t id) { return sdk.startVideoCapture(id); };
    const std::int32_t rc = device_->callBlocking(std::move(startCapture));
    if (rc != asi::success) throw ZWOError(rc, "ASIStartVideoCapture");

    NewestOnlyStream<Frame> frames;
    continuation_ = frames;
    running_ = std::make_shared<std::atomic<bool>>(true);
    const AsiCameraInfo& info = device_->info();
    auto loop = std::make_shared<AcquisitionLoop>(AcquisitionLoop::Parameters{
        device_->sdk(), device_->cameraID(), device_->name(), info.isColor(), info.maxWidth(), info.maxHeight(),
        time_, wallClock_, capture_, events_, frames, running_, errorTolerance_, frameCounter_});
    thread_ = std::thread([loop] { loop->run(); });
    pthread_setname_np(thread_.native_handle(), "Tessarune ZWO a");  // the kernel keeps 15 bytes
    acquiring_.store(true);
    return frames;
}

std::int32_t ZWOFrameSource::applyFormatNow(const CameraSettings& settings, std::int32_t width,
                                            std::int32_t height) {
    const CameraSettings stored = capture_->settings();
    if (capture_->formatApplied() && stored.binning == settings.binning && stored.bitDepth == settings.bitDepth &&
        stored.roi == settings.roi) {
        capture_->store(settings, true);
        return asi::success;
    }
    const bool wasRunning = running_ && running_->load();
    if (wasRunning) {
        auto stopCapture = [](AsiSdk& sdk, std::int32_t id) { sdk.stopVideoCapture(id); };
        device_->callBlocking(std::move(stopCapture));
    }
    const std::int32_t binning = static_cast<std::int32_t>(settings.binning);
    const std::int32_t type = settings.bitDepth == BitDepth::sixteen ? asi::imageRaw16 : asi::imageRaw8;
    auto setFormat = [width, height, binning, type](AsiSdk& sdk, std::int32_t id) {
        return sdk.setROIFormat(id, width, height, binning, type);
    };
    const std::int32_t rc = device_->callBlocking(std::move(setFormat));
    if (rc == asi::success) capture_->store(settings, true);
    if (wasRunning) {
        auto startCapture = [](AsiSdk& sdk, std::int32_t id) { sdk.startVideoCapture(id); };
        device_->callBlocking(std::move(startCapture));  // result ignored
    }
    return rc;
}

}  // namespace tessarune
