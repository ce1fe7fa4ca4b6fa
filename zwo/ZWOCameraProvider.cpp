#include "zwo/ZWOCameraProvider.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <mutex>
#include <stop_token>

#include "core/Wakeup.hpp"

#include "hardware_interfaces/CameraError.hpp"
#include "zwo/ZWOError.hpp"

namespace tessarune {

// One enumeration of the connected cameras on the discovery worker, shared by every caller that
// comes while it runs.
struct ZWOCameraProvider::Discovery {
    MonotonicTime began;
    std::mutex mutex;
    std::optional<std::vector<AsiCameraInfo>> records;  // set once the library has answered
    std::vector<std::shared_ptr<Wakeup>> waiters;        // woken by the answer

    void answer(std::vector<AsiCameraInfo> found) {
        std::vector<std::shared_ptr<Wakeup>> woken;
        {
            std::lock_guard lock(mutex);
            records = std::move(found);
            woken.swap(waiters);
        }
        for (auto& waiter : woken) waiter->wake();
    }
};

// The enumeration in progress, if any; shared with the discovery jobs, which may outlive the
// provider.
struct ZWOCameraProvider::Discoveries {
    std::mutex mutex;
    std::shared_ptr<Discovery> running;
};

namespace {

// The records of every index the library reports, at most `limit` of them, in index order; an
// index whose record cannot be read is left out.
std::vector<AsiCameraInfo> enumerate(AsiSdk& sdk, std::int32_t limit) {
    std::vector<AsiCameraInfo> records;
    const std::int32_t count = std::clamp(sdk.numberOfConnectedCameras(), std::int32_t{0}, limit);
    for (std::int32_t index = 0; index < count; ++index) {
        AsiCameraInfo info;
        if (sdk.cameraProperty(info, index) == asi::success) records.push_back(info);
    }
    return records;
}

asio::awaitable<void> wakeAfter(std::shared_ptr<TimeSource> time, Duration span, std::stop_token token,
                                std::shared_ptr<Wakeup> wakeup) {
    bool elapsed = true;
    try {
        elapsed = co_await time->sleep(span, token);
    } catch (...) {
    }
    if (elapsed) wakeup->wake();
}

}  // namespace

ZWOCameraProvider::ZWOCameraProvider(std::shared_ptr<AsiSdk> sdk, asio::any_io_executor executor,
                                     std::shared_ptr<TimeSource> time, GuidingConfiguration configuration,
                                     WallClock wallClock)
    : sdk_(std::move(sdk)),
      executor_(std::move(executor)),
      time_(std::move(time)),
      configuration_(std::move(configuration)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(systemWallClock)),
      frameCounter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      discovery_(std::make_unique<SerialWorker>("tessarune.zwo")),
      discoveries_(std::make_shared<Discoveries>()) {}

// A discovery that hangs in the library keeps its thread; closing lets the thread go on alone.
ZWOCameraProvider::~ZWOCameraProvider() { discovery_->close(); }

asio::awaitable<std::optional<std::vector<AsiCameraInfo>>> ZWOCameraProvider::discover() {
    std::shared_ptr<Discovery> discovery;
    {
        std::lock_guard lock(discoveries_->mutex);
        discovery = discoveries_->running;
        if (!discovery) {
            discovery = std::make_shared<Discovery>();
            discovery->began = time_->now();
            discoveries_->running = discovery;
            auto job = [sdk = sdk_, discovery, discoveries = discoveries_] {
                std::vector<AsiCameraInfo> found;
                try {
                    found = enumerate(*sdk, maxCameras);
                } catch (...) {
                    found.clear();
                }
                {
                    std::lock_guard lock(discoveries->mutex);
                    if (discoveries->running == discovery) discoveries->running.reset();
                }
                discovery->answer(std::move(found));
            };
            if (!discovery_->post(std::move(job))) {
                discoveries_->running.reset();
                co_return std::nullopt;  // the provider is going away
            }
        }
    }

    // Waits until the answer or the end of this discovery's bound, whichever comes first; a waiter
    // the answer did not wake is woken by the expiry, so none is left pending.
    auto wakeup = std::make_shared<Wakeup>();
    {
        std::lock_guard lock(discovery->mutex);
        if (discovery->records) co_return discovery->records;
        discovery->waiters.push_back(wakeup);
    }
    const Duration left = (discovery->began + discoveryBound) - time_->now();
    std::stop_source expiry;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor), wakeAfter(time_, left, expiry.get_token(), wakeup), asio::detached);
    co_await wakeup->wait();
    expiry.request_stop();
    std::lock_guard lock(discovery->mutex);
    std::erase(discovery->waiters, wakeup);
    co_return discovery->records;
}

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
    const std::optional<std::vector<AsiCameraInfo>> records = co_await discover();
    if (!records) co_return std::vector<CameraDescriptor>{CameraDescriptor::notice(notAnsweringText)};
    std::vector<CameraDescriptor> cameras;
    for (const AsiCameraInfo& info : *records) cameras.push_back(describe(info));
    co_return cameras;
}

asio::awaitable<std::shared_ptr<CameraSession>> ZWOCameraProvider::openCamera(std::string id) {
    const std::optional<std::int32_t> cameraID = parseCameraID(id);
    if (!cameraID || !sdk_) throw CameraError::notFound();

    // Every index is read; a later match replaces an earlier one.
    const std::optional<std::vector<AsiCameraInfo>> records = co_await discover();
    if (!records) throw CameraError::openFailed("the camera library does not answer");
    std::optional<AsiCameraInfo> info;
    for (const AsiCameraInfo& record : *records) {
        if (record.cameraID() == *cameraID) info = record;
    }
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
