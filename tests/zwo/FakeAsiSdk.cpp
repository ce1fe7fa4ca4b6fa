/*
 * Implements the AsiSdk interface in memory for tests. All state sits behind one mutex, and a
 * single condition variable is notified on each change, so the blocking SDK calls and the
 * test-side waitFor… helpers wake on the same signal. Each SDK override locks the mutex and passes
 * through record(). record() checks for use after close, logs the call with its thread, blocks
 * while a stall applies, then yields the scripted or fixed result code. videoData adds capture
 * state: it waits for a queued read while capturing and gives up with 11 on a stop, a close or an
 * expired bound.
 */
#include "tests/zwo/FakeAsiSdk.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace tessarune::testing {

namespace {
std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}
}  // namespace

AsiCameraInfo cameraInfo(std::int32_t id, const std::string& name, std::int64_t width, std::int64_t height,
                         double pixelSize, bool st4, bool color) {
    AsiCameraInfo info;
    info.setName(name);
    info.setCameraID(id);
    info.setMaxWidth(width);
    info.setMaxHeight(height);
    info.setPixelSize(pixelSize);
    info.setST4Port(st4);
    info.setIsColor(color);
    return info;
}

AsiControlCaps controlCaps(std::int32_t type, std::int64_t minimum, std::int64_t maximum) {
    AsiControlCaps caps;
    caps.setControlType(type);
    caps.setMinValue(minimum);
    caps.setMaxValue(maximum);
    return caps;
}

void FakeAsiSdk::setVersion(std::optional<std::string> version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
}

void FakeAsiSdk::addCamera(Camera camera) {
    std::lock_guard lock(mutex_);
    cameras_.push_back(std::move(camera));
}

// Appends to any codes still queued, so two script calls add up rather than replace each other.
void FakeAsiSdk::script(const std::string& function, std::vector<std::int32_t> results) {
    std::lock_guard lock(mutex_);
    auto& queue = scripted_[function];
    queue.insert(queue.end(), results.begin(), results.end());
}

// Consulted only once the function's scripted queue is empty.
void FakeAsiSdk::setResult(const std::string& function, std::int32_t result) {
    std::lock_guard lock(mutex_);
    fixed_[function] = result;
}

void FakeAsiSdk::pushRead(Read read) {
    {
        std::lock_guard lock(mutex_);
        // The notify, sent after the lock is released, wakes reads blocked in videoData, which
        // then find the new entry.
        reads_.push_back(Queued{std::move(read), nullptr});
    }
    changed_.notify_all();
}

void FakeAsiSdk::pushThrowingRead(std::exception_ptr thrown) {
    {
        std::lock_guard lock(mutex_);
        // An empty Read carries the exception; videoData rethrows it at the point where it would
        // deliver data.
        reads_.push_back(Queued{Read{}, std::move(thrown)});
    }
    changed_.notify_all();
}

void FakeAsiSdk::setReadsTimeOut(bool on) {
    std::lock_guard lock(mutex_);
    readsTimeOut_ = on;
}

void FakeAsiSdk::setStopEndsReads(bool on) {
    std::lock_guard lock(mutex_);
    stopEndsReads_ = on;
}

void FakeAsiSdk::stall(const std::string& function) {
    std::lock_guard lock(mutex_);
    // Leaves any one-camera restriction set by the other overload in place.
    stalled_.insert(function);
}

void FakeAsiSdk::stall(const std::string& function, std::int32_t cameraID) {
    std::lock_guard lock(mutex_);
    stalled_.insert(function);
    // A later camera replaces an earlier one for the same function, so only one camera per
    // function can be singled out.
    stalledCamera_[function] = cameraID;
}

void FakeAsiSdk::unstall(const std::string& function) {
    {
        std::lock_guard lock(mutex_);
        stalled_.erase(function);
        stalledCamera_.erase(function);
    }
    changed_.notify_all();
}

void FakeAsiSdk::releaseStalled(const std::string& function) {
    {
        std::lock_guard lock(mutex_);
        // Blocked calls compare this counter with the value they saw on entry, so only calls
        // already waiting return; a call arriving later reads the new value and blocks again.
        ++releases_[function];
    }
    changed_.notify_all();
}

int FakeAsiSdk::stalledCalls() const {
    std::lock_guard lock(mutex_);
    return stalledCalls_;
}

bool FakeAsiSdk::waitForStalled(int count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The test is exact equality: with more calls blocked than `count`, this waits until enough of
    // them have been released.
    return changed_.wait_for(lock, bound, [&] { return stalledCalls_ == count; });
}

std::int64_t FakeAsiSdk::unrecordedPropertyCalls() const {
    std::lock_guard lock(mutex_);
    return unrecordedPropertyCalls_;
}

void FakeAsiSdk::setReportedCount(std::optional<std::int32_t> count) {
    std::lock_guard lock(mutex_);
    reportedCount_ = count;
}

std::vector<FakeAsiSdk::Call> FakeAsiSdk::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeAsiSdk::Call> FakeAsiSdk::calls(const std::string& function) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [&](const Call& c) { return c.function == function; });
    return out;
}

std::vector<std::string> FakeAsiSdk::functionNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.function);
    return out;
}

void FakeAsiSdk::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Counts every matching call since the last clearCalls, not only calls made after this wait began.
bool FakeAsiSdk::waitForCalls(const std::string& function, std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
                   return c.function == function;
               })) >= count;
    });
}

bool FakeAsiSdk::waitUntil(const std::function<bool(const std::vector<Call>&)>& condition,
                           std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return condition(calls_); });
}

bool FakeAsiSdk::waitForBlockedRead(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return blockedReads_ > 0; });
}

std::vector<FakeAsiSdk::ReadBuffer> FakeAsiSdk::readBuffers() const {
    std::lock_guard lock(mutex_);
    return readBuffers_;
}

std::vector<std::string> FakeAsiSdk::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::int32_t FakeAsiSdk::record(std::unique_lock<std::mutex>& lock, const std::string& function,
                               std::vector<std::int64_t> args) {
    // Opening a closed camera again (a reconnect) is allowed; it ends the closed mark.
    if (!args.empty() && function != "ASIGetCameraProperty" && function != "ASIOpenCamera" && closed_[static_cast<std::int32_t>(args[0])]) {
        violations_.push_back(function + " after the camera was closed");
    }
    const bool stalled = stalls(function, args);
    // Logged before any stall wait, so waitForCalls and waitUntil already see a call that is still
    // blocked.
    calls_.push_back(Call{function, std::move(args), currentThreadName()});
    changed_.notify_all();
    if (stalled) {
        ++stalledCalls_;
        changed_.notify_all();
        // Snapshot of the release counter: releaseStalled bumps it and unstall removes the
        // function, and either ends the wait. changed_.wait releases the mutex meanwhile, so other
        // calls and the test go on.
        const std::uint64_t releases = releases_[function];
        changed_.wait(lock, [&] { return stalled_.count(function) == 0 || releases_[function] != releases; });
        --stalledCalls_;
        changed_.notify_all();
    }
    // The result is picked after the stall ends, so codes scripted while the call was blocked
    // apply to it.
    auto scripted = scripted_.find(function);
    if (scripted != scripted_.end() && !scripted->second.empty()) {
        std::int32_t rc = scripted->second.front();
        scripted->second.pop_front();
        return rc;
    }
    auto fixed = fixed_.find(function);
    // Neither scripted nor fixed: success, 0.
    return fixed == fixed_.end() ? 0 : fixed->second;
}

bool FakeAsiSdk::stalls(const std::string& function, const std::vector<std::int64_t>& args) const {
    if (stalled_.count(function) == 0) return false;
    const auto only = stalledCamera_.find(function);
    // With a one-camera stall, only calls whose first argument matches block; calls without
    // arguments never do.
    return only == stalledCamera_.end() || (!args.empty() && args[0] == only->second);
}

const FakeAsiSdk::Camera* FakeAsiSdk::camera(std::int32_t cameraID) const {
    // Looks up by camera ID, not by position in the list; the first match wins.
    for (const auto& c : cameras_) {
        if (c.info.cameraID() == cameraID) return &c;
    }
    return nullptr;
}

std::optional<std::string> FakeAsiSdk::sdkVersion() {
    std::unique_lock lock(mutex_);
    // Any scripted code is recorded but not returned; only the version is.
    record(lock, "ASIGetSDKVersion", {});
    return version_;
}

std::int32_t FakeAsiSdk::numberOfConnectedCameras() {
    std::unique_lock lock(mutex_);
    record(lock, "ASIGetNumOfConnectedCameras", {});
    // A set reported count is returned even when it differs from the number of cameras added.
    return reportedCount_ ? *reportedCount_ : static_cast<std::int32_t>(cameras_.size());
}

std::int32_t FakeAsiSdk::cameraProperty(AsiCameraInfo& info, std::int32_t index) {
    std::unique_lock lock(mutex_);
    // Checked before record, so these reads never reach the log, the stall or the scripted codes.
    if (index >= unrecordedIndex) {
        // Only counted: a runaway enumeration would otherwise fill the memory with its calls.
        ++unrecordedPropertyCalls_;
        return 1;
    }
    const std::int32_t rc = record(lock, "ASIGetCameraProperty", {index});
    // A scripted failure returns before info is touched.
    if (rc != 0) return rc;
    // An index past the cameras added fails with 1, as does a negative one; with two cameras,
    // index 2 fails.
    if (index < 0 || index >= static_cast<std::int32_t>(cameras_.size())) return 1;
    info = cameras_[static_cast<std::size_t>(index)].info;
    return 0;
}

std::int32_t FakeAsiSdk::openCamera(std::int32_t cameraID) {
    std::unique_lock lock(mutex_);
    const std::int32_t rc = record(lock, "ASIOpenCamera", {cameraID});
    // Only a successful open clears the closed mark that record checks.
    if (rc == 0) closed_[cameraID] = false;
    return rc;
}

std::int32_t FakeAsiSdk::initCamera(std::int32_t cameraID) {
    std::unique_lock lock(mutex_);
    return record(lock, "ASIInitCamera", {cameraID});
}

std::int32_t FakeAsiSdk::numberOfControls(std::int32_t cameraID, std::int32_t& count) {
    std::unique_lock lock(mutex_);
    const std::int32_t rc = record(lock, "ASIGetNumOfControls", {cameraID});
    const Camera* c = camera(cameraID);
    // The count is written even when rc is non-zero; an unknown camera gives 0.
    count = c ? static_cast<std::int32_t>(c->controls.size()) : 0;
    return rc;
}

std::int32_t FakeAsiSdk::controlCaps(std::int32_t cameraID, std::int32_t index, AsiControlCaps& caps) {
    std::unique_lock lock(mutex_);
    const std::int32_t rc = record(lock, "ASIGetControlCaps", {cameraID, index});
    if (rc != 0) return rc;
    const Camera* c = camera(cameraID);
    // Returns 3 for an unknown camera or for a control index outside its list.
    if (!c || index < 0 || index >= static_cast<std::int32_t>(c->controls.size())) return 3;
    caps = c->controls[static_cast<std::size_t>(index)];
    return 0;
}

std::int32_t FakeAsiSdk::setControlValue(std::int32_t cameraID, std::int32_t controlType, std::int64_t value,
                                         std::int32_t automatic) {
    std::unique_lock lock(mutex_);
    // Every control type other than 1 is logged under the gain name.
    return record(lock, controlType == 1 ? "ASISetControlValue(exposure)" : "ASISetControlValue(gain)",
                  {cameraID, controlType, value, automatic});
}

std::int32_t FakeAsiSdk::setROIFormat(std::int32_t cameraID, std::int32_t width, std::int32_t height,
                                      std::int32_t binning, std::int32_t imageType) {
    std::unique_lock lock(mutex_);
    const std::int32_t rc = record(lock, "ASISetROIFormat", {cameraID, width, height, binning, imageType});
    // Frame size in bytes: 2 bytes a sample for image type 2, else 1, with binning not counted;
    // 1944 × 1096 with type 2 gives 4,261,248. The width is widened to 64 bits before multiplying.
    if (rc == 0) formatBytes_[cameraID] = std::int64_t{width} * height * (imageType == 2 ? 2 : 1);
    return rc;
}

std::int32_t FakeAsiSdk::startVideoCapture(std::int32_t cameraID) {
    std::unique_lock lock(mutex_);
    const std::int32_t rc = record(lock, "ASIStartVideoCapture", {cameraID});
    // Only a successful start marks the camera as capturing.
    if (rc == 0) capturing_[cameraID] = true;
    return rc;
}

std::int32_t FakeAsiSdk::stopVideoCapture(std::int32_t cameraID) {
    std::unique_lock lock(mutex_);
    const std::int32_t rc = record(lock, "ASIStopVideoCapture", {cameraID});
    // State changes whatever rc is; the bumped stop counter is what a blocked read compares
    // against.
    if (stopEndsReads_) {
        capturing_[cameraID] = false;
        ++stops_[cameraID];
    }
    changed_.notify_all();
    return rc;
}

std::int32_t FakeAsiSdk::videoData(std::int32_t cameraID, std::uint8_t* buffer, std::int64_t size,
                                   std::int32_t waitMilliseconds) {
    std::unique_lock lock(mutex_);
    // The code returned comes from the delivered Read or from the checks below, not from script or
    // setResult; a stall on ASIGetVideoData still blocks here.
    record(lock, "ASIGetVideoData", {cameraID, size, waitMilliseconds});
    // The first byte is taken before anything is copied into the buffer.
    readBuffers_.push_back(ReadBuffer{buffer, size > 0 ? buffer[0] : std::uint8_t{0}});
    // Like the library, a buffer that does not fit the capture format is refused at once.
    auto format = formatBytes_.find(cameraID);
    // Refused before the read counts as in flight, so a mismatched size never raises the overlap
    // violation.
    if (format != formatBytes_.end() && format->second != size) return 13;
    // Post-increment: a second read of the same camera finds 1 and is flagged.
    if (readsInFlight_[cameraID]++ > 0) violations_.push_back("two frame reads at once");
    // Snapshot: a stop during the wait changes stops_ and ends the wait.
    const std::uint64_t stops = stops_[cameraID];
    // A read that starts while capture is stopped fails soon (capture may restart meanwhile).
    const bool stopped = !capturing_[cameraID];
    const bool timed = readsTimeOut_ || stopped;
    // A 510 ms wait while stopped becomes 20 ms, and a 5 ms wait stays 5; untimed reads ignore
    // waitMilliseconds altogether.
    const auto bound = std::chrono::milliseconds(stopped ? std::min(waitMilliseconds, 20) : waitMilliseconds);
    auto deliverable = [&] { return !reads_.empty() && capturing_[cameraID]; };
    auto ready = [&] { return deliverable() || stops_[cameraID] != stops || closed_[cameraID]; };
    // Counted while waiting, so waitForBlockedRead can see it.
    ++blockedReads_;
    changed_.notify_all();
    if (timed) {
        changed_.wait_for(lock, bound, ready);
    } else {
        changed_.wait(lock, ready);
    }
    --blockedReads_;
    --readsInFlight_[cameraID];
    // Timeout code 11: no deliverable read, capture stopped, or camera closed during the wait.
    if (!deliverable() || stops_[cameraID] != stops || closed_[cameraID]) return 11;
    Queued queued = std::move(reads_.front());
    reads_.pop_front();
    // The counters are already restored, so a throwing read leaves no read in flight.
    if (queued.thrown) std::rethrow_exception(queued.thrown);
    const Read& read = queued.read;
    // Copies at most `size` bytes; a negative size counts as zero.
    const auto n = std::min<std::size_t>(read.bytes.size(), static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    if (n > 0) std::memcpy(buffer, read.bytes.data(), n);
    return read.result;
}

std::int32_t FakeAsiSdk::pulseGuideOn(std::int32_t cameraID, std::int32_t direction) {
    std::unique_lock lock(mutex_);
    return record(lock, "ASIPulseGuideOn", {cameraID, direction});
}

std::int32_t FakeAsiSdk::pulseGuideOff(std::int32_t cameraID, std::int32_t direction) {
    std::unique_lock lock(mutex_);
    return record(lock, "ASIPulseGuideOff", {cameraID, direction});
}

std::int32_t FakeAsiSdk::closeCamera(std::int32_t cameraID) {
    std::unique_lock lock(mutex_);
    const std::int32_t rc = record(lock, "ASICloseCamera", {cameraID});
    // Checked before the closed mark is set; blocked reads then wake on the notify and return 11.
    if (readsInFlight_[cameraID] > 0) violations_.push_back("camera closed during a frame read");
    // Marked closed whatever the result code.
    closed_[cameraID] = true;
    changed_.notify_all();
    return rc;
}

}  // namespace tessarune::testing
