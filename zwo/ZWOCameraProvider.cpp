#include "zwo/ZWOCameraProvider.hpp"

#include <exception>
#include <limits>

#include "hardware_interfaces/CameraError.hpp"
#include "zwo/ZWOError.hpp"

namespace tessarune {

ZWOCameraProvider::ZWOCameraProvider(std::shared_ptr<AsiSdk> sdk, asio::any_io_executor executor,
                                     std::shared_ptr<TimeSource> time, GuidingConfiguration configuration,
                                     WallClock wallClock)
    : sdk_(std::move(sdk)),
      executor_(std::move(executor)),
      time_(std::move(time)),
      configuration_(std::move(configuration)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(systemWallClock)),
      frameCounter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      discovery_(std::make_unique<SerialWorker>("tessarune.zwo")) {}

std::string ZWOCameraProvider::sdkVersion() const {
    if (!sdk_) return "unknown";
    auto version = sdk_->sdkVersion();
    return version ? *version : "unknown";
}

std::optional<std::int32_t> ZWOCameraProvider::parseCameraID(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

asio::awaitable<std::vector<CameraDescriptor>> ZWOCameraProvider::availableCameras() {
    if (!sdk_) co_return std::vector<CameraDescriptor>{};
    auto work = [sdk = sdk_] {
        std::vector<CameraDescriptor> cameras;
        const std::int32_t count = sdk->numberOfConnectedCameras();
        for (std::int32_t index = 0; index < count; ++index) {
            AsiCameraInfo info;
            if (sdk->cameraProperty(info, index) != asi::success) continue;
            cameras.push_back(describe(info));
        }
        return cameras;
    };
    co_return co_await discovery_->run(std::move(work));
}

asio::awaitable<std::shared_ptr<CameraSession>> ZWOCameraProvider::openCamera(std::string id) {
    const std::optional<std::int32_t> cameraID = parseCameraID(id);
    if (!cameraID || !sdk_) throw CameraError::notFound();

    // Every index is read; a later match replaces an earlier one.
    auto search = [sdk = sdk_, wanted = *cameraID]() -> std::optional<AsiCameraInfo> {
        std::optional<AsiCameraInfo> match;
        const std::int32_t count = sdk->numberOfConnectedCameras();
        for (std::int32_t index = 0; index < count; ++index) {
            AsiCameraInfo info;
            if (sdk->cameraProperty(info, index) == asi::success && info.cameraID() == wanted) match = info;
        }
        return match;
    };
    const std::optional<AsiCameraInfo> info = co_await discovery_->run(std::move(search));
    if (!info) throw CameraError::notFound();
    // Refused before the camera is opened: every frame read would need a buffer of that size.
    if (auto problem = unusableSensorProblem(*info)) throw CameraError::openFailed(std::move(*problem));

    auto device = std::make_shared<ZWODevice>(sdk_, *cameraID, *info);
    auto open = [](AsiSdk& sdk, std::int32_t camera) {
        const std::int32_t rc = sdk.openCamera(camera);
        if (rc != asi::success) throw CameraError::openFailed(ZWOError(rc, "ASIOpenCamera").description());
    };
    co_await device->call(std::move(open));

    // From here on the camera is open in the library: a failure closes it before it is reported.
    std::exception_ptr failure;
    std::shared_ptr<ZWOCameraSession> session;
    try {
        auto init = [](AsiSdk& sdk, std::int32_t camera) {
            const std::int32_t rc = sdk.initCamera(camera);
            if (rc != asi::success) throw CameraError::openFailed(ZWOError(rc, "ASIInitCamera").description());
        };
        co_await device->call(std::move(init));
        ZWOCameraSession::Context context{executor_, time_, wallClock_, configuration_, frameCounter_};
        session = co_await ZWOCameraSession::create(device, std::move(context));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await device->close();
        std::rethrow_exception(failure);
    }

    if (auto output = session->safeGuideOutput()) co_await output->releaseAll();
    co_return session;
}

}  // namespace tessarune
