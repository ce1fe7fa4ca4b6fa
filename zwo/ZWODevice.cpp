/*
 * Wraps one camera for queued library calls. A device keeps the library, the camera id, its
 * property record, a shared closed flag and a serial worker thread named after the id. When an
 * `answered` callback is given, calls made through the queue go to a wrapper that invokes it after
 * each library call returns or throws, which lets a waiter time each call from the return of the
 * one before. close runs the library's close on the queue and marks the state closed.
 */
#include "zwo/ZWODevice.hpp"

#include <optional>
#include <string>
#include <type_traits>

namespace tessarune {

namespace {

// The library, telling `answered` after each call has returned (also by an exception).
class AnsweringSdk final : public AsiSdk {
public:
    // Every override below forwards unchanged to `library_` through `told`, so the arguments and
    // the result code pass through as they are.
    AnsweringSdk(std::shared_ptr<AsiSdk> library, std::function<void()> answered)
        : library_(std::move(library)), answered_(std::move(answered)) {}

    std::optional<std::string> sdkVersion() override {
        return told([&] { return library_->sdkVersion(); });
    }
    std::int32_t numberOfConnectedCameras() override {
        return told([&] { return library_->numberOfConnectedCameras(); });
    }
    std::int32_t cameraProperty(AsiCameraInfo& info, std::int32_t index) override {
        return told([&] { return library_->cameraProperty(info, index); });
    }
    std::int32_t openCamera(std::int32_t cameraID) override {
        return told([&] { return library_->openCamera(cameraID); });
    }
    std::int32_t initCamera(std::int32_t cameraID) override {
        return told([&] { return library_->initCamera(cameraID); });
    }
    std::int32_t numberOfControls(std::int32_t cameraID, std::int32_t& count) override {
        return told([&] { return library_->numberOfControls(cameraID, count); });
    }
    std::int32_t controlCaps(std::int32_t cameraID, std::int32_t index, AsiControlCaps& caps) override {
        return told([&] { return library_->controlCaps(cameraID, index, caps); });
    }
    std::int32_t setControlValue(std::int32_t cameraID, std::int32_t controlType, std::int64_t value,
                                 std::int32_t automatic) override {
        return told([&] { return library_->setControlValue(cameraID, controlType, value, automatic); });
    }
    std::int32_t setROIFormat(std::int32_t cameraID, std::int32_t width, std::int32_t height, std::int32_t binning,
                              std::int32_t imageType) override {
        return told([&] { return library_->setROIFormat(cameraID, width, height, binning, imageType); });
    }
    std::int32_t startVideoCapture(std::int32_t cameraID) override {
        return told([&] { return library_->startVideoCapture(cameraID); });
    }
    std::int32_t stopVideoCapture(std::int32_t cameraID) override {
        return told([&] { return library_->stopVideoCapture(cameraID); });
    }
    std::int32_t videoData(std::int32_t cameraID, std::uint8_t* buffer, std::int64_t size,
                           std::int32_t waitMilliseconds) override {
        return told([&] { return library_->videoData(cameraID, buffer, size, waitMilliseconds); });
    }
    std::int32_t pulseGuideOn(std::int32_t cameraID, std::int32_t direction) override {
        return told([&] { return library_->pulseGuideOn(cameraID, direction); });
    }
    std::int32_t pulseGuideOff(std::int32_t cameraID, std::int32_t direction) override {
        return told([&] { return library_->pulseGuideOff(cameraID, direction); });
    }
    std::int32_t closeCamera(std::int32_t cameraID) override {
        return told([&] { return library_->closeCamera(cameraID); });
    }

private:
    template <typename Call>
    std::invoke_result_t<Call&> told(Call call) {
        struct Told {
            const std::function<void()>& answered;
            // A destructor is implicitly noexcept, so an exception from `answered` leaving it
            // would end the program; it is swallowed instead.
            ~Told() {
                try {
                    answered();
                } catch (...) {
                    // Only news for a waiter: the call's own result stands.
                }
            }
        };
        // Constructed before the call, so its destructor runs after the call has returned or
        // thrown.
        const Told toldOnReturn{answered_};
        return call();
    }

    const std::shared_ptr<AsiSdk> library_;
    const std::function<void()> answered_;
};

}  // namespace

ZWODevice::ZWODevice(std::shared_ptr<AsiSdk> sdk, std::int32_t cameraID, AsiCameraInfo info,
                     std::function<void()> answered)
    : sdk_(std::move(sdk)),
      queueSdk_(answered ? std::make_shared<AnsweringSdk>(sdk_, std::move(answered)) : sdk_),
      cameraID_(cameraID),
      info_(info),
      state_(std::make_shared<State>()),
      worker_(std::make_unique<SerialWorker>("tessarune.zwo." + std::to_string(cameraID))) {}

ZWODevice::~ZWODevice() { worker_->close(); }

asio::awaitable<void> ZWODevice::close() {
    // The work captures its own reference to the state, so it does not reach the device's members
    // while running on the worker.
    auto work = [state = state_](AsiSdk& sdk, std::int32_t id) {
        // The state is marked closed whatever the library returns.
        sdk.closeCamera(id);  // result ignored
        std::lock_guard lock(state->mutex);
        state->closed = true;
    };
    try {
        // Any exception from the queued call ends here, so close never throws.
        co_await call(std::move(work));
    } catch (...) {
        // Already closed: nothing to do.
    }
}

}  // namespace tessarune
