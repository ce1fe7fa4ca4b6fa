#include "zwo/ZWOCameraProvider.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "core/AsyncEvent.hpp"

#include "hardware_interfaces/CameraError.hpp"
#include "zwo/ZWOError.hpp"

namespace tessarune {

// One enumeration of the connected cameras on the discovery worker, shared by every caller that
// comes while it runs. The worker reports every answer of the library as it comes; the callers
// watch the time from one answer to the next.
struct ZWOCameraProvider::Discovery {
    std::mutex mutex;
    std::vector<AsiCameraInfo> records;  // read so far, in index order
    MonotonicTime lastAnswer;            // when the discovery began or the library last answered
    std::uint64_t answers = 0;
    bool overdue = false;   // the call in progress has outlasted its bound (until it returns)
    bool finished = false;  // every call has returned
    bool stopped = false;   // its waiters were told to stop waiting (at quit)
    AsyncEvent answered;    // set, then replaced, at every answer, at the end and at a stop

    // On the worker: one call has returned, with the record it read, if any.
    void answer(const AsiCameraInfo* record, MonotonicTime now) {
        AsyncEvent event;
        {
            std::lock_guard lock(mutex);
            if (record) records.push_back(*record);
            lastAnswer = now;
            ++answers;
            overdue = false;
            event = std::exchange(answered, AsyncEvent{});
        }
        event.set();
    }
};

// The discovery in progress, if any, and what the last one found; shared with the discovery jobs,
// which may outlive the provider.
struct ZWOCameraProvider::Discoveries {
    std::mutex mutex;  // taken before a discovery's own mutex, never after
    std::shared_ptr<Discovery> running;
    std::optional<std::vector<AsiCameraInfo>> last;  // none before the first discovery ended
    bool stopped = false;                             // no waiting any more (at quit)

    // On the worker: the discovery has ended (without cameras when the library failed).
    void finish(const std::shared_ptr<Discovery>& discovery, bool failed) {
        AsyncEvent event;
        {
            std::lock_guard lock(mutex);
            std::lock_guard own(discovery->mutex);
            if (failed) discovery->records.clear();
            discovery->finished = true;
            last = discovery->records;
            if (running == discovery) running.reset();
            event = discovery->answered;
        }
        event.set();
    }
};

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

asio::awaitable<ZWOCameraProvider::Listing> ZWOCameraProvider::discover(Progress progress) {
    std::shared_ptr<Discovery> discovery;
    {
        std::lock_guard lock(discoveries_->mutex);
        if (discoveries_->stopped) co_return Listing{};
        discovery = discoveries_->running;
        if (!discovery) {
            discovery = std::make_shared<Discovery>();
            discovery->lastAnswer = time_->now();
            discoveries_->running = discovery;
            // At most `maxCameras` indexes are read; an index whose record cannot be read is left
            // out.
            auto job = [sdk = sdk_, time = time_, discovery, discoveries = discoveries_] {
                bool failed = false;
                try {
                    const std::int32_t count =
                        std::clamp(sdk->numberOfConnectedCameras(), std::int32_t{0}, maxCameras);
                    discovery->answer(nullptr, time->now());
                    for (std::int32_t index = 0; index < count; ++index) {
                        AsiCameraInfo info;
                        const bool read = sdk->cameraProperty(info, index) == asi::success;
                        discovery->answer(read ? &info : nullptr, time->now());
                    }
                } catch (...) {
                    failed = true;  // a library that throws counts as one without cameras
                }
                discoveries->finish(discovery, failed);
            };
            if (!discovery_->post(std::move(job))) {
                discoveries_->running.reset();
                co_return Listing{};  // the provider is going away
            }
        }
    }

    // Waits answer by answer; each call has its bound from the answer before it.
    std::size_t reported = 0;  // records told to `progress`
    for (;;) {
        AsyncEvent answered;
        Duration left;
        std::uint64_t answers = 0;
        std::optional<std::vector<AsiCameraInfo>> grown;
        {
            std::lock_guard lock(discovery->mutex);
            if (discovery->finished) co_return Listing{discovery->records, true};
            if (discovery->stopped) co_return Listing{discovery->records, false};
            left = (discovery->lastAnswer + callBound) - time_->now();
            if (discovery->overdue || left <= Duration::zero()) {
                discovery->overdue = true;
                co_return Listing{discovery->records, false};
            }
            answered = discovery->answered;
            answers = discovery->answers;
            if (progress && discovery->records.size() > reported) {
                grown = discovery->records;
                reported = discovery->records.size();
            }
        }
        // Told outside the lock; an answer meanwhile sets the event taken above.
        if (grown) progress(*grown);
        const bool woken = co_await answered.waitFor(time_, left);
        if (woken) continue;
        std::lock_guard lock(discovery->mutex);
        // The bound has passed without an answer (a late one is taken up by the next turn).
        if (!discovery->finished && discovery->answers == answers) {
            discovery->overdue = true;
            co_return Listing{discovery->records, false};
        }
    }
}

void ZWOCameraProvider::stopWaiting() {
    std::shared_ptr<Discovery> running;
    {
        std::lock_guard lock(discoveries_->mutex);
        discoveries_->stopped = true;
        running = discoveries_->running;
    }
    if (!running) return;
    AsyncEvent event;
    {
        std::lock_guard lock(running->mutex);
        running->stopped = true;
        event = running->answered;
    }
    event.set();
}

asio::awaitable<AsiCameraInfo> ZWOCameraProvider::search(std::int32_t cameraID) {
    // Every index is read; a later match replaces an earlier one.
    const Listing listing = co_await discover();
    if (!listing.complete) throw CameraError::openFailed("the camera library does not answer");
    std::optional<AsiCameraInfo> info;
    for (const AsiCameraInfo& record : listing.records) {
        if (record.cameraID() == cameraID) info = record;
    }
    if (!info) throw CameraError::notFound();
    co_return *info;
}

std::optional<AsiCameraInfo> ZWOCameraProvider::listedRecord(std::int32_t cameraID) const {
    std::lock_guard lock(discoveries_->mutex);
    if (discoveries_->running || !discoveries_->last) return std::nullopt;
    std::optional<AsiCameraInfo> info;
    for (const AsiCameraInfo& record : *discoveries_->last) {
        if (record.cameraID() == cameraID) info = record;
    }
    return info;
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

asio::awaitable<std::vector<CameraDescriptor>> ZWOCameraProvider::availableCameras() { return listCameras({}); }

asio::awaitable<std::vector<CameraDescriptor>> ZWOCameraProvider::listCameras(ListingObserver observer) {
    auto describeAll = [](const std::vector<AsiCameraInfo>& records) {
        std::vector<CameraDescriptor> cameras;
        for (const AsiCameraInfo& info : records) cameras.push_back(describe(info));
        return cameras;
    };
    std::vector<CameraDescriptor> cameras;
    if (sdk_) {
        Progress progress;
        if (observer) {
            progress = [&observer, &describeAll](const std::vector<AsiCameraInfo>& records) {
                observer(CameraListing{describeAll(records), true});
            };
        }
        const Listing listing = co_await discover(progress);
        cameras = describeAll(listing.records);
        if (!listing.complete) cameras.push_back(CameraDescriptor::notice(notAnsweringText));
    }
    if (observer) observer(CameraListing{cameras, false});
    co_return cameras;
}

asio::awaitable<std::shared_ptr<CameraSession>> ZWOCameraProvider::openCamera(std::string id) {
    const std::optional<std::int32_t> cameraID = parseCameraID(id);
    if (!cameraID || !sdk_) throw CameraError::notFound();

    // A camera of the last listing needs no new discovery; any other is searched for.
    std::optional<AsiCameraInfo> info = listedRecord(*cameraID);
    const bool listed = info.has_value();
    if (!info) info = co_await search(*cameraID);

    auto open = [](AsiSdk& sdk, std::int32_t camera) { return sdk.openCamera(camera); };
    std::shared_ptr<ZWODevice> device;
    std::int32_t opened = asi::success;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Refused before the camera is opened: every frame read would need a buffer of that size.
        if (auto problem = unusableSensorProblem(*info)) throw CameraError::openFailed(std::move(*problem));
        device = std::make_shared<ZWODevice>(sdk_, *cameraID, *info);
        opened = co_await device->call(open);
        if (opened == asi::success || !listed || attempt > 0) break;
        // The listing may be out of date (the camera was unplugged, or plugged in again): the
        // library is asked afresh.
        info = co_await search(*cameraID);
    }
    if (opened != asi::success) throw CameraError::openFailed(ZWOError(opened, "ASIOpenCamera").description());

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
