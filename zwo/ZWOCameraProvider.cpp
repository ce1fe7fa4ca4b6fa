#include "zwo/ZWOCameraProvider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "core/AsyncEvent.hpp"

#include "hardware_interfaces/CameraError.hpp"
#include "zwo/ZWOError.hpp"

namespace tessarune {

namespace {
// Why an opening was given up on: a call of its camera did not return within its bound.
constexpr const char* notAnsweringDetail = "the camera library does not answer";
// Why an opening is refused while an earlier one of the same camera still runs.
constexpr const char* previousOpeningText = "the camera's previous opening has not finished";
}  // namespace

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

// One opening of a camera, from ASIOpenCamera to the release of its lines: a job of its own that owns
// what it opens, watched by its caller answer by answer. A caller that stops waiting (a call did
// not return within its bound, or the quit came) takes nothing: the job runs on and closes what it
// opened once it ends.
struct ZWOCameraProvider::Opening {
    std::mutex mutex;
    MonotonicTime lastAnswer;  // when the opening began or a call of its camera last returned
    std::uint64_t answers = 0;
    bool ended = false;                   // the job is over; its outcome is below unless the caller gave up
    bool abandoned = false;               // the caller stopped waiting
    bool stopped = false;                 // the caller was told to stop waiting (at quit)
    std::int32_t refusal = asi::success;  // ASIOpenCamera's code when it refused (nothing opened)
    std::shared_ptr<ZWOCameraSession> session;
    std::exception_ptr error;
    AsyncEvent news;  // set, then replaced, at every answer, at the end and at a stop

    // On the camera's queue: a call has returned.
    void answer(MonotonicTime now) {
        AsyncEvent event;
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            lastAnswer = now;
            ++answers;
            event = std::exchange(news, AsyncEvent{});
        }
        event.set();
    }

    // The job's outcome: false when the caller has given up and takes nothing.
    bool end(std::int32_t code, std::shared_ptr<ZWOCameraSession> opened, std::exception_ptr failure) {
        AsyncEvent event;
        {
            std::lock_guard lock(mutex);
            ended = true;
            if (abandoned) return false;
            refusal = code;
            session = std::move(opened);
            error = std::move(failure);
            event = news;
        }
        event.set();
        return true;
    }

    void stop() {
        AsyncEvent event;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            event = news;
        }
        event.set();
    }
};

// The cameras whose opening runs (its caller waits, or its job runs on alone) and the openings
// waited for; shared with the jobs, which may outlive the provider.
struct ZWOCameraProvider::Openings {
    std::mutex mutex;
    std::set<std::int32_t> cameras;
    std::vector<std::weak_ptr<Opening>> awaited;
    bool stopped = false;  // no waiting any more (at quit)
};

// A camera's place in `Openings::cameras`, held by an opening and by every job it starts.
struct ZWOCameraProvider::Claim {
    Claim(std::shared_ptr<Openings> openings, std::int32_t cameraID)
        : openings(std::move(openings)), cameraID(cameraID) {}
    ~Claim() {
        std::lock_guard lock(openings->mutex);
        openings->cameras.erase(cameraID);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    const std::shared_ptr<Openings> openings;
    const std::int32_t cameraID;
};

// The library's version call, asked once on the discovery worker and shared by every caller; shared
// with the job, which may outlive the provider.
struct ZWOCameraProvider::VersionCall {
    std::mutex mutex;
    std::optional<MonotonicTime> asked;  // when the call was handed to the worker
    bool answered = false;               // the call has returned (or thrown)
    std::optional<std::string> text;     // its text, when it gave one
    bool stopped = false;                // its waiters were told to stop waiting (at quit)
    AsyncEvent done;                     // set at the answer or at the stop

    // On the worker.
    void answer(std::optional<std::string> version) {
        settle([&] {
            answered = true;
            text = std::move(version);
        });
    }

    void stop() {
        settle([&] { stopped = true; });
    }

private:
    // Makes the change under the lock, then wakes the waiters outside it.
    template <typename Change>
    void settle(Change change) {
        AsyncEvent event;
        {
            std::lock_guard lock(mutex);
            change();
            event = done;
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
      discoveries_(std::make_shared<Discoveries>()),
      openings_(std::make_shared<Openings>()),
      version_(std::make_shared<VersionCall>()) {}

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
    stopOpenings();
    version_->stop();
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

void ZWOCameraProvider::stopOpenings() {
    std::vector<std::shared_ptr<Opening>> awaited;
    {
        std::lock_guard lock(openings_->mutex);
        openings_->stopped = true;
        for (const auto& opening : openings_->awaited) {
            if (auto held = opening.lock()) awaited.push_back(std::move(held));
        }
        openings_->awaited.clear();
    }
    for (const auto& opening : awaited) opening->stop();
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

asio::awaitable<std::string> ZWOCameraProvider::sdkVersion() {
    constexpr const char* unknown = "unknown";
    if (!sdk_) co_return unknown;
    // Only these are used after the wait: the provider may be gone by then.
    const std::shared_ptr<VersionCall> call = version_;
    const std::shared_ptr<TimeSource> time = time_;
    AsyncEvent done;
    MonotonicTime asked;
    {
        std::lock_guard lock(call->mutex);
        if (call->answered) co_return call->text.value_or(unknown);
        if (call->stopped) co_return unknown;
        if (!call->asked) {
            auto job = [sdk = sdk_, call] {
                std::optional<std::string> text;
                try {
                    text = sdk->sdkVersion();
                } catch (...) {
                    // A library that throws gives no text.
                }
                call->answer(std::move(text));
            };
            // Not queued: the provider is going away.
            if (!discovery_->post(std::move(job))) co_return unknown;
            call->asked = time->now();
        }
        asked = *call->asked;
        done = call->done;
    }
    const Duration left = (asked + callBound) - time->now();
    if (left > Duration::zero()) (void)co_await done.waitFor(time, left);
    std::lock_guard lock(call->mutex);
    // A call that answers after its bound is taken by the callers after it.
    if (call->answered) co_return call->text.value_or(unknown);
    co_return unknown;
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
    // Held until this opening and every job it starts have ended.
    const std::shared_ptr<Claim> claim = claimCamera(*cameraID);

    // A camera of the last listing needs no new discovery; any other is searched for.
    std::optional<AsiCameraInfo> info = listedRecord(*cameraID);
    const bool listed = info.has_value();
    if (!info) info = co_await search(*cameraID);

    for (int attempt = 0;; ++attempt) {
        // Refused before the camera is opened: every frame read would need a buffer of that size.
        if (auto problem = unusableSensorProblem(*info)) throw CameraError::openFailed(std::move(*problem));
        const std::shared_ptr<Opening> opening = co_await startOpening(*cameraID, *info, claim);
        std::int32_t refusal = asi::success;
        {
            std::lock_guard lock(opening->mutex);
            if (opening->session) co_return std::move(opening->session);
            if (opening->error) std::rethrow_exception(opening->error);
            refusal = opening->refusal;
        }
        if (!listed || attempt > 0) throw CameraError::openFailed(ZWOError(refusal, "ASIOpenCamera").description());
        // The listing may be out of date (the camera was unplugged, or plugged in again): the
        // library is asked afresh.
        info = co_await search(*cameraID);
    }
}

std::shared_ptr<ZWOCameraProvider::Claim> ZWOCameraProvider::claimCamera(std::int32_t cameraID) {
    std::lock_guard lock(openings_->mutex);
    if (openings_->stopped) throw CameraError::openFailed(notAnsweringDetail);
    if (!openings_->cameras.insert(cameraID).second) throw CameraError::openFailed(previousOpeningText);
    return std::make_shared<Claim>(openings_, cameraID);
}

asio::awaitable<std::shared_ptr<ZWOCameraProvider::Opening>> ZWOCameraProvider::startOpening(
    std::int32_t cameraID, AsiCameraInfo info, std::shared_ptr<Claim> claim) {
    auto opening = std::make_shared<Opening>();
    opening->lastAnswer = time_->now();
    {
        std::lock_guard lock(openings_->mutex);
        if (openings_->stopped) throw CameraError::openFailed(notAnsweringDetail);
        std::erase_if(openings_->awaited, [](const std::weak_ptr<Opening>& awaited) { return awaited.expired(); });
        openings_->awaited.push_back(opening);
    }
    // Every call of the camera that returns is news for the wait below; the session keeps the
    // device, so the device must not keep the opening.
    auto answered = [weak = std::weak_ptr<Opening>(opening), time = time_] {
        if (const auto watched = weak.lock()) watched->answer(time->now());
    };
    auto device = std::make_shared<ZWODevice>(sdk_, cameraID, info, std::move(answered));
    ZWOCameraSession::Context context{executor_, time_, wallClock_, configuration_, frameCounter_};
    asio::co_spawn(executor_, runOpening(std::move(device), std::move(context), opening, std::move(claim)),
                   asio::detached);
    const bool ended = co_await awaitOpening(opening);
    if (!ended) throw CameraError::openFailed(notAnsweringDetail);
    co_return opening;
}

asio::awaitable<bool> ZWOCameraProvider::awaitOpening(std::shared_ptr<Opening> opening) const {
    for (;;) {
        AsyncEvent news;
        Duration left;
        std::uint64_t answers = 0;
        {
            std::lock_guard lock(opening->mutex);
            if (opening->ended) co_return true;
            left = (opening->lastAnswer + callBound) - time_->now();
            if (opening->stopped || left <= Duration::zero()) {
                opening->abandoned = true;
                co_return false;
            }
            news = opening->news;
            answers = opening->answers;
        }
        const bool woken = co_await news.waitFor(time_, left);
        if (woken) continue;
        std::lock_guard lock(opening->mutex);
        // The bound has passed without an answer (a late one is taken up by the next turn).
        if (!opening->ended && opening->answers == answers) {
            opening->abandoned = true;
            co_return false;
        }
    }
}

asio::awaitable<void> ZWOCameraProvider::runOpening(std::shared_ptr<ZWODevice> device,
                                                    ZWOCameraSession::Context context, std::shared_ptr<Opening> opening,
                                                    std::shared_ptr<Claim> claim) {
    std::int32_t refusal = asi::success;
    std::shared_ptr<ZWOCameraSession> session;
    std::exception_ptr error;
    bool opened = false;
    try {
        auto open = [](AsiSdk& sdk, std::int32_t camera) { return sdk.openCamera(camera); };
        refusal = co_await device->call(open);
        if (refusal == asi::success) {
            opened = true;
            auto init = [](AsiSdk& sdk, std::int32_t camera) {
                const std::int32_t rc = sdk.initCamera(camera);
                if (rc != asi::success) throw CameraError::openFailed(ZWOError(rc, "ASIInitCamera").description());
            };
            co_await device->call(std::move(init));
            session = co_await ZWOCameraSession::create(device, std::move(context));
            // All ST-4 lines start released.
            if (auto output = session->safeGuideOutput()) (void)co_await output->releaseAll();
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error && opened) {
        // Once the camera was opened, a failure closes it again before the error is reported.
        if (session) {
            co_await session->close();
        } else {
            co_await device->close();
        }
        session.reset();
    }
    // A caller that gave up takes nothing: what was opened for it is closed here.
    const bool taken = opening->end(refusal, session, error);
    if (!taken && session) co_await session->close();
    // Only now may the camera be opened again.
    claim.reset();
}

}  // namespace tessarune
