#include "zwo/ZWOFrameSource.hpp"

#include <pthread.h>

#include "zwo/AcquisitionLoop.hpp"
#include "zwo/ZWOError.hpp"

namespace tessarune {

ZWOFrameSource::ZWOFrameSource(std::shared_ptr<ZWODevice> device, std::shared_ptr<TimeSource> time,
                               WallClock wallClock, std::shared_ptr<ZWOCaptureState> capture,
                               UnboundedStream<ConnectionEvent> events, std::int64_t errorTolerance,
                               std::shared_ptr<std::atomic<std::uint64_t>> frameCounter)
    : core_(std::make_shared<Core>()),
      control_(std::make_unique<SerialWorker>("tessarune.zwoctl." + std::to_string(device->cameraID()))) {
    core_->device = std::move(device);
    core_->time = std::move(time);
    core_->wallClock = std::move(wallClock);
    core_->capture = std::move(capture);
    core_->events = std::move(events);
    core_->errorTolerance = errorTolerance;
    core_->frameCounter = std::move(frameCounter);
}

// The worker is closed, never joined: a job still waiting for the camera or the acquisition
// thread ends on the worker's thread, holding the core, and the thread then ends by itself.
ZWOFrameSource::~ZWOFrameSource() { control_->close(); }

ZWOFrameSource::Core::~Core() {
    // A thread still running owns its own state and ends by itself at its next look at the flag.
    if (running) running->store(false);
    if (continuation) continuation->finish();
    if (thread.joinable()) thread.detach();
}

asio::awaitable<NewestOnlyStream<Frame>> ZWOFrameSource::start() {
    auto self = shared_from_this();  // alive until the job is done
    auto job = [core = core_] { return core->start(); };
    co_return co_await control_->run(std::move(job));
}

asio::awaitable<void> ZWOFrameSource::stop() {
    auto self = shared_from_this();  // alive until the job is done
    auto job = [core = core_] { core->stop(); };
    co_await control_->run(std::move(job));
}

asio::awaitable<std::int32_t> ZWOFrameSource::applyFormat(CameraSettings settings, std::int32_t width,
                                                           std::int32_t height) {
    auto self = shared_from_this();  // alive until the job is done
    auto job = [core = core_, settings, width, height] { return core->applyFormat(settings, width, height); };
    co_return co_await control_->run(std::move(job));
}

void ZWOFrameSource::Core::stop() {
    if (running) running->store(false);
    running.reset();
    if (continuation) {
        continuation->finish();
        continuation.reset();
    }
    auto stopCapture = [](AsiSdk& sdk, std::int32_t id) { sdk.stopVideoCapture(id); };
    try {
        device->callBlocking(std::move(stopCapture));
    } catch (...) {
        // Result ignored; a closed camera has nothing to stop.
    }
    // Stopping capture ends a read in progress early; the thread then sees the cleared flag.
    if (thread.joinable()) thread.join();
}

NewestOnlyStream<Frame> ZWOFrameSource::Core::start() {
    stop();
    auto startCapture = [](AsiSdk& sdk, std::int32_t id) { return sdk.startVideoCapture(id); };
    const std::int32_t rc = device->callBlocking(std::move(startCapture));
    if (rc != asi::success) throw ZWOError(rc, "ASIStartVideoCapture");

    NewestOnlyStream<Frame> frames;
    continuation = frames;
    running = std::make_shared<std::atomic<bool>>(true);
    const AsiCameraInfo& info = device->info();
    auto loop = std::make_shared<AcquisitionLoop>(AcquisitionLoop::Parameters{
        device->sdk(), device->cameraID(), device->name(), info.isColor(), info.maxWidth(), info.maxHeight(), time,
        wallClock, capture, events, frames, running, errorTolerance, frameCounter});
    try {
        thread = std::thread([loop] {
            // Named by itself before its first read: a new thread starts with the name of the one
            // that made it (this control worker's), and a name given from outside may come late.
            pthread_setname_np(pthread_self(), "Tessarune ZWO a");  // the kernel keeps 15 bytes
            loop->run();
        });
    } catch (...) {
        // No thread to read: nothing is left running and the start fails.
        stop();
        throw;
    }
    return frames;
}

std::int32_t ZWOFrameSource::Core::applyFormat(const CameraSettings& settings, std::int32_t width,
                                               std::int32_t height) {
    const CameraSettings stored = capture->settings();
    if (capture->formatApplied() && stored.binning == settings.binning && stored.bitDepth == settings.bitDepth &&
        stored.roi == settings.roi) {
        capture->store(settings, true);
        return asi::success;
    }
    const bool wasRunning = running && running->load();
    // Marked from before capture stops until it has started again, however the change ends.
    capture->beginFormatChange();
    struct ChangeEnds {
        ZWOCaptureState& capture;
        ~ChangeEnds() { capture.endFormatChange(); }
    } changeEnds{*capture};
    if (wasRunning) {
        auto stopCapture = [](AsiSdk& sdk, std::int32_t id) { sdk.stopVideoCapture(id); };
        device->callBlocking(std::move(stopCapture));
    }
    const std::int32_t binning = static_cast<std::int32_t>(settings.binning);
    const std::int32_t type = settings.bitDepth == BitDepth::sixteen ? asi::imageRaw16 : asi::imageRaw8;
    auto setFormat = [width, height, binning, type](AsiSdk& sdk, std::int32_t id) {
        return sdk.setROIFormat(id, width, height, binning, type);
    };
    const std::int32_t rc = device->callBlocking(std::move(setFormat));
    // Stored before capture restarts, so that the first read after the restart uses them.
    if (rc == asi::success) capture->store(settings, true);
    if (wasRunning) {
        auto startCapture = [](AsiSdk& sdk, std::int32_t id) { sdk.startVideoCapture(id); };
        device->callBlocking(std::move(startCapture));  // result ignored
    }
    return rc;
}

}  // namespace tessarune
