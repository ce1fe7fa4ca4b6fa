#include "zwo/ZWODevice.hpp"

namespace tessarune {

ZWODevice::ZWODevice(std::shared_ptr<AsiSdk> sdk, std::int32_t cameraID, AsiCameraInfo info)
    : sdk_(std::move(sdk)),
      cameraID_(cameraID),
      info_(info),
      state_(std::make_shared<State>()),
      worker_(std::make_unique<SerialWorker>("tessarune.zwo." + std::to_string(cameraID))) {}

ZWODevice::~ZWODevice() { worker_->close(); }

asio::awaitable<void> ZWODevice::close() {
    auto work = [state = state_](AsiSdk& sdk, std::int32_t id) {
        sdk.closeCamera(id);  // result ignored
        std::lock_guard lock(state->mutex);
        state->closed = true;
    };
    try {
        co_await call(std::move(work));
    } catch (...) {
        // Already closed: nothing to do.
    }
}

}  // namespace tessarune
