/*
 * Supplies the replay session's fixed limits and settings, refuses any change of settings, and
 * closes by handing its guide output, frame source and event stream to closeSessionParts.
 */
#include "Simulation/ReplayCameraSession.hpp"

#include <utility>

#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

ReplayCameraSession::ReplayCameraSession(CameraDescriptor descriptor, std::shared_ptr<ReplayFrameSource> source,
                                         std::shared_ptr<SafeGuideOutput> output)
    : descriptor_(std::move(descriptor)), source_(std::move(source)), output_(std::move(output)) {}

CameraLimits ReplayCameraSession::cameraLimits() {
    return CameraLimits{{Duration::microseconds(1), Duration::seconds(3600)}, {0, 10000}};
}

CameraSettings ReplayCameraSession::fixedSettings() {
    return CameraSettings{Duration::milliseconds(5), 0, BitDepth::eight, 1, std::nullopt};
}

asio::awaitable<void> ReplayCameraSession::apply(CameraSettings) {
    // The trailing co_return makes this a coroutine, so the error reaches the caller when the
    // result is awaited, not when apply is called.
    throw CameraError::settingOutOfRange("camera settings cannot be changed during replay");
    co_return;
}

asio::awaitable<CameraSettings> ReplayCameraSession::currentSettings() { co_return fixedSettings(); }

asio::awaitable<void> ReplayCameraSession::close() {
    co_await closeSessionParts(output_, source_, asio::awaitable<void>{}, events_);
}

}  // namespace tessarune
