/*
 * Implements the scripted camera fakes. A gate parks coroutines on wakeups until the test releases
 * them. The frame source hands out a fresh stream on each start. A session checks settings against
 * its limits and wraps the scripted line driver in its guide output. The provider finds sessions
 * by id. Each step a test may want to order is added to the shared journal when there is one, and
 * gates let a test hold apply, stop, close or open partway through.
 */
#include "tests/support/ScriptedCamera.hpp"

#include "hardware_interfaces/CameraError.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"

namespace tessarune::testing {

namespace {
void note(const std::shared_ptr<Journal>& journal, std::string entry) {
    if (journal) journal->push_back(std::move(entry));
}
}  // namespace

// `closed` is read only on entry: a call that is already waiting stays parked until `release`,
// even if the gate is opened without releasing it.
asio::awaitable<void> Gate::pass() {
    if (!closed) co_return;
    auto wakeup = std::make_shared<Wakeup>();
    waiting_.push_back(wakeup);
    co_await wakeup->wait();
}

// The list is swapped out before waking, so a call reaching the gate after this point waits for a
// later release rather than this one.
void Gate::release() {
    for (auto& w : std::exchange(waiting_, {})) w->wake();
}

// The start is counted and journalled even when it then throws `startError`. The previous stream
// is finished before it is replaced, so its readers see it end.
asio::awaitable<NewestOnlyStream<Frame>> ScriptedFrameSource::start() {
    ++starts;
    note(journal_, "frames start");
    if (startError) std::rethrow_exception(startError);
    if (stream_) stream_->finish();
    stream_.emplace();
    co_return *stream_;
}

// Counting happens after the gate, so `stops` counts only stops that got through. The stream is
// finished before `stopError` is thrown.
asio::awaitable<void> ScriptedFrameSource::stop() {
    co_await stopGate.pass();
    ++stops;
    note(journal_, "frames stop");
    if (stream_) stream_->finish();
    if (stopError) std::rethrow_exception(stopError);
    co_return;
}

// Before any start this gives false; otherwise it gives what the stream's push reports.
bool ScriptedFrameSource::push(Frame frame) { return stream_ && stream_->push(std::move(frame)); }

void ScriptedFrameSource::fail(std::exception_ptr error) {
    if (stream_) stream_->finish(std::move(error));
}

void ScriptedFrameSource::end() {
    if (stream_) stream_->finish();
}

// Without an ST-4 port `output` stays null, so `guideOutput` gives null.
ScriptedCameraSession::ScriptedCameraSession(asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                                             Options options, std::shared_ptr<Journal> journal)
    : source(std::make_shared<ScriptedFrameSource>(journal)), options_(std::move(options)), journal_(journal) {
    if (options_.descriptor.hasST4) {
        output = SafeGuideOutput::create(executor, driver, std::move(time), options_.maxPulse, options_.watchdogMargin);
    }
    // Every line call lands in the journal: "activate N", "release S", ...
    driver->script = [journal](const ScriptedLineDriver::Call& call) {
        // isConnected calls carry no direction and are not journalled. Calls decided by a one-shot
        // rule never reach this script.
        if (journal && call.direction) {
            const char* kind = call.kind == ScriptedLineDriver::Kind::activate ? "activate " : "release ";
            journal->push_back(kind + std::string(letter(*call.direction)));
        }
        return ScriptedLineDriver::Reply{};
    };
}

// "apply" is journalled before the gate, so a held apply already shows. `applyError` takes
// precedence over validation, and a rejected setting leaves the current settings unchanged.
asio::awaitable<void> ScriptedCameraSession::apply(CameraSettings settings) {
    note(journal_, "apply");
    co_await applyGate.pass();
    if (applyError) std::rethrow_exception(applyError);
    if (auto problem = options_.limits.validate(settings)) throw CameraError::settingOutOfRange(*problem);
    applied.push_back(settings);
    options_.settings = settings;
}

asio::awaitable<CameraSettings> ScriptedCameraSession::currentSettings() { co_return options_.settings; }

// The close is counted and journalled before the gate. "closed" is added only once the parts have
// closed without throwing.
asio::awaitable<void> ScriptedCameraSession::close() {
    ++closes;
    note(journal_, "close " + options_.descriptor.id);
    co_await closeGate.pass();
    co_await closeSessionParts(output, source, asio::awaitable<void>{}, events);
    note(journal_, "closed " + options_.descriptor.id);
}

// Descriptors come in the order the sessions were added, duplicates included.
asio::awaitable<std::vector<CameraDescriptor>> ScriptedCameraProvider::availableCameras() {
    if (listError) std::rethrow_exception(listError);
    std::vector<CameraDescriptor> list;
    for (const auto& s : sessions_) list.push_back(s->descriptor());
    co_return list;
}

// The id is recorded before the gate and the error, so failed opens show too. The first session
// with a matching id wins.
asio::awaitable<std::shared_ptr<CameraSession>> ScriptedCameraProvider::openCamera(std::string id) {
    opens.push_back(id);
    note(journal_, "open " + id);
    co_await openGate.pass();
    if (openError) std::rethrow_exception(openError);
    for (const auto& s : sessions_) {
        if (s->descriptor().id == id) co_return s;
    }
    throw CameraError::notFound();
}

void ScriptedCameraProvider::add(std::shared_ptr<ScriptedCameraSession> session) {
    sessions_.push_back(std::move(session));
}

CameraDescriptor testCamera(std::string id, bool hasST4) {
    return CameraDescriptor{std::move(id), "Test camera", 1920, 1080, 2.9, hasST4, true};
}

}  // namespace tessarune::testing
