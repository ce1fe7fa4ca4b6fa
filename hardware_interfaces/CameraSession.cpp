#include "hardware_interfaces/CameraSession.hpp"

#include <utility>

namespace tessarune {

asio::awaitable<void> closeSessionParts(std::shared_ptr<GuideOutputProvider> output,
                                        std::shared_ptr<FrameSource> frames, asio::awaitable<void> closeDevice,
                                        UnboundedStream<ConnectionEvent> events) {
    // A failing step must not keep the later ones from running: the lines come first, and the
    // event stream's end is what tells the session's consumer that the camera is gone.
    if (output) {
        try {
            const ReleaseReport ignored = co_await output->releaseAll();
            (void)ignored;
        } catch (...) {
        }
    }
    if (frames) {
        try {
            co_await frames->stop();
        } catch (...) {
        }
    }
    if (closeDevice.valid()) {
        try {
            co_await std::move(closeDevice);
        } catch (...) {
        }
    }
    events.finish();
}

}  // namespace tessarune
