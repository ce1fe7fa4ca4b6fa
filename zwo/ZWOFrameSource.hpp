#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "core/CameraSettings.hpp"
#include "core/SerialWorker.hpp"
#include "core/Streams.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/ConnectionEvent.hpp"
#include "hardware_interfaces/FrameSource.hpp"
#include "zwo/ZWOCaptureState.hpp"
#include "zwo/ZWODevice.hpp"

namespace tessarune {

// The frame source of one ZWO camera. Frames are read on an acquisition thread of their own
// (AcquisitionLoop); start, stop and the session's capture-format change run one at a time, in
// the order called, as blocking jobs on the source's own control worker, which waits there for the
// camera's queue and for the end of the acquisition thread. No strand ever waits for either.
//
// Stopping clears the running flag, finishes the frame stream, stops capture and then waits for
// the acquisition thread to end, so no frame read overlaps a later start or the camera's close.
class ZWOFrameSource final : public FrameSource, public std::enable_shared_from_this<ZWOFrameSource> {
public:
    ZWOFrameSource(std::shared_ptr<ZWODevice> device, std::shared_ptr<TimeSource> time, WallClock wallClock,
                   std::shared_ptr<ZWOCaptureState> capture, UnboundedStream<ConnectionEvent> events,
                   std::int64_t errorTolerance, std::shared_ptr<std::atomic<std::uint64_t>> frameCounter);
    ~ZWOFrameSource() override;

    // Stops an earlier acquisition, starts capture (a refusal throws the ZWOError of
    // "ASIStartVideoCapture") and starts the acquisition thread.
    asio::awaitable<NewestOnlyStream<Frame>> start() override;
    asio::awaitable<void> stop() override;

    // The session's format change, serialised with start and stop. When binning, bit depth and
    // region of interest equal the stored ones and a format has been sent before, only stores
    // `settings`. Otherwise stops capture while acquiring, sends `format` at `settings`' binning and
    // bit depth, restarts capture if it was stopped, and stores `settings` only when the camera
    // accepted the format (before capture restarts, so the first frame read after it uses them).
    // Returns the result code of ASISetROIFormat (0 when none was sent).
    asio::awaitable<std::int32_t> applyFormat(CameraSettings settings, std::int32_t width, std::int32_t height);

private:
    // Everything the control worker's jobs touch. The jobs hold this, never the source itself, so
    // the source (and with it the worker) is never destroyed on the worker's own thread; its
    // destructor closes the worker, whose jobs still queued then run on without it.
    struct Core {
        std::shared_ptr<ZWODevice> device;
        std::shared_ptr<TimeSource> time;
        WallClock wallClock;
        std::shared_ptr<ZWOCaptureState> capture;
        UnboundedStream<ConnectionEvent> events;
        std::int64_t errorTolerance = 3;
        std::shared_ptr<std::atomic<std::uint64_t>> frameCounter;

        // Touched only by jobs of the control worker (and the destructor, after the last job).
        std::shared_ptr<std::atomic<bool>> running;
        std::thread thread;
        std::optional<NewestOnlyStream<Frame>> continuation;

        ~Core();
        NewestOnlyStream<Frame> start();
        void stop();
        std::int32_t applyFormat(const CameraSettings& settings, std::int32_t width, std::int32_t height);
    };

    const std::shared_ptr<Core> core_;
    const std::unique_ptr<SerialWorker> control_;
};

}  // namespace tessarune
