#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zwo/AsiSdk.hpp"

namespace tessarune::testing {

// An in-process camera library: scripted cameras with their controls, scripted result codes per
// function and scripted frame reads. Every call is recorded with its arguments and the name of the
// thread it ran on. A frame read returns the next scripted read once one is there while capturing.
// It returns 11 (timeout) when capture stops or the camera closes while it waits, and when its
// wait has passed if `readsTimeOut` is set, or after at most 20 ms if capture was stopped as it
// began. A read whose buffer does not fit the format last set returns 13 at once.
class FakeAsiSdk final : public AsiSdk {
public:
    struct Call {
        std::string function;
        std::vector<std::int64_t> args;
        std::string thread;
    };
    struct Camera {
        AsiCameraInfo info;
        std::vector<AsiControlCaps> controls;
    };
    struct Read {
        std::int32_t result = 0;
        std::vector<std::uint8_t> bytes;  // copied to the start of the buffer (as much as fits)
    };

    // Setup; may also change while the driver runs.
    void setVersion(std::optional<std::string> version);
    void addCamera(Camera camera);
    // The next calls of `function` return these codes, in order; later ones return `setResult`'s
    // code (0 by default). "ASIGetCameraProperty" and "ASIGetControlCaps" count per call.
    void script(const std::string& function, std::vector<std::int32_t> results);
    void setResult(const std::string& function, std::int32_t result);
    void pushRead(Read read);
    // The next read throws `thrown` where a scripted read would be delivered.
    void pushThrowingRead(std::exception_ptr thrown);
    void setReadsTimeOut(bool on);
    // When false, stopping capture leaves a blocked read blocked (it then needs a scripted read).
    void setStopEndsReads(bool on);
    // While a function is stalled, each of its calls blocks (after it was recorded) until the
    // stall is lifted: a library call that does not return.
    void stall(const std::string& function);
    // The same for the calls of `function` to one camera only (the first argument); the calls to
    // other cameras go through. `unstall` and `releaseStalled` lift it as they lift a whole stall.
    void stall(const std::string& function, std::int32_t cameraID);
    void unstall(const std::string& function);
    // Lets the calls of `function` blocked in its stall right now return; the function stays
    // stalled, so its next call blocks again: a library call that takes as long as the test says.
    void releaseStalled(const std::string& function);
    // Calls blocked in a stall right now.
    int stalledCalls() const;
    // Waits (bounded, real time) until exactly `count` calls are blocked in a stall.
    bool waitForStalled(int count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // The camera count the library reports in place of the cameras added; none: their number.
    void setReportedCount(std::optional<std::int32_t> count);
    // Property reads of an index from `unrecordedIndex` on fail with 1 and are only counted.
    static constexpr std::int32_t unrecordedIndex = 4096;
    std::int64_t unrecordedPropertyCalls() const;

    // Inspection.
    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& function) const;
    std::vector<std::string> functionNames() const;
    void clearCalls();
    // Waits (bounded, real time) until `function` has been called at least `count` times in all.
    bool waitForCalls(const std::string& function, std::size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // Waits (bounded, real time) until the recorded calls satisfy `condition`.
    bool waitUntil(const std::function<bool(const std::vector<Call>&)>& condition,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // The buffer each frame read was given, in call order, with its first byte as the read began.
    struct ReadBuffer {
        const std::uint8_t* address = nullptr;
        std::uint8_t firstByte = 0;
    };
    std::vector<ReadBuffer> readBuffers() const;
    // Waits (bounded) until a frame read is blocked waiting for a scripted read.
    bool waitForBlockedRead(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // Problems the fake saw: a read overlapping another read or a close of its camera, or any call
    // to a camera after its close other than opening it again.
    std::vector<std::string> violations() const;

    std::optional<std::string> sdkVersion() override;
    std::int32_t numberOfConnectedCameras() override;
    std::int32_t cameraProperty(AsiCameraInfo& info, std::int32_t index) override;
    std::int32_t openCamera(std::int32_t cameraID) override;
    std::int32_t initCamera(std::int32_t cameraID) override;
    std::int32_t numberOfControls(std::int32_t cameraID, std::int32_t& count) override;
    std::int32_t controlCaps(std::int32_t cameraID, std::int32_t index, AsiControlCaps& caps) override;
    std::int32_t setControlValue(std::int32_t cameraID, std::int32_t controlType, std::int64_t value,
                                 std::int32_t automatic) override;
    std::int32_t setROIFormat(std::int32_t cameraID, std::int32_t width, std::int32_t height, std::int32_t binning,
                              std::int32_t imageType) override;
    std::int32_t startVideoCapture(std::int32_t cameraID) override;
    std::int32_t stopVideoCapture(std::int32_t cameraID) override;
    std::int32_t videoData(std::int32_t cameraID, std::uint8_t* buffer, std::int64_t size,
                           std::int32_t waitMilliseconds) override;
    std::int32_t pulseGuideOn(std::int32_t cameraID, std::int32_t direction) override;
    std::int32_t pulseGuideOff(std::int32_t cameraID, std::int32_t direction) override;
    std::int32_t closeCamera(std::int32_t cameraID) override;

private:
    // Records the call and returns its scripted result, first blocking while the function is
    // stalled; `lock` holds the fake's mutex.
    std::int32_t record(std::unique_lock<std::mutex>& lock, const std::string& function,
                        std::vector<std::int64_t> args);
    const Camera* camera(std::int32_t cameraID) const;
    // Whether a call of `function` with these arguments blocks now; the fake's mutex is held.
    bool stalls(const std::string& function, const std::vector<std::int64_t>& args) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::string> version_ = std::string("1.31");
    std::vector<Camera> cameras_;
    std::map<std::string, std::deque<std::int32_t>> scripted_;
    std::map<std::string, std::int32_t> fixed_;
    struct Queued {
        Read read;
        std::exception_ptr thrown;
    };
    std::deque<Queued> reads_;
    bool readsTimeOut_ = false;
    bool stopEndsReads_ = true;
    std::set<std::string> stalled_;
    std::map<std::string, std::int32_t> stalledCamera_;  // functions stalled for one camera only
    std::map<std::string, std::uint64_t> releases_;  // per function: how often its stall let go
    int stalledCalls_ = 0;
    std::optional<std::int32_t> reportedCount_;
    std::int64_t unrecordedPropertyCalls_ = 0;
    std::map<std::int32_t, bool> capturing_;
    std::map<std::int32_t, std::uint64_t> stops_;
    std::map<std::int32_t, std::int64_t> formatBytes_;
    std::map<std::int32_t, int> readsInFlight_;
    int blockedReads_ = 0;
    std::map<std::int32_t, bool> closed_;
    std::vector<Call> calls_;
    std::vector<ReadBuffer> readBuffers_;
    std::vector<std::string> violations_;
};

// A camera record: id, name, size, pixel size, ST-4 port and colour flag.
AsiCameraInfo cameraInfo(std::int32_t id, const std::string& name, std::int64_t width, std::int64_t height,
                         double pixelSize = 2.9, bool st4 = true, bool color = false);
// A control record of a type (0 gain, 1 exposure) with its range.
AsiControlCaps controlCaps(std::int32_t type, std::int64_t minimum, std::int64_t maximum);

}  // namespace tessarune::testing
