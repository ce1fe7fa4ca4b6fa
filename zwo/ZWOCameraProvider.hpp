#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/GuidingConfiguration.hpp"
#include "core/SerialWorker.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "zwo/AsiSdk.hpp"
#include "zwo/ZWOCameraSession.hpp"

namespace tessarune {

// The provider of the connected ZWO cameras. Discovery (the camera count and property records)
// runs on the provider's own worker thread, never on the caller's strand and never on a camera's
// queue. Without the library (a null `sdk`) it lists no camera, opens none and reports the
// version "unknown". The version call runs there too, bounded like every other call.
//
// Discovery is bounded in count and, call by call, in time: at most `maxCameras` indexes are read,
// and each library call has `callBound` to return, counted from the moment the call before it
// returned. A library whose calls all return is waited for however long they take together; one
// whose call does not return within its bound leaves the listing with the cameras read before
// that call and one notice line in place of the rest (and an opening refused). One discovery runs
// at a time: callers that come while it runs (listings and openings) share it rather than start
// another or queue behind it, a hung one included, and dropping the provider never waits for it.
//
// The records of the last discovery that ended are kept: a camera listed there opens from its
// record without a new discovery, since the library gives camera ids only when it enumerates and
// nothing else enumerates. While a discovery runs, an opening waits for it instead.
//
// Opening is bounded the same way: the calls of the camera (the open, the init, the session's
// setup and the release of the lines that ends the open) run as a job of their own, and each has
// `callBound` to return, counted from the return of the one before it. When one does not, the
// opening fails; the job goes on alone and closes what it opened once it ends. Until then the
// camera is not opened again (two openings of one camera would call the library for it from two
// threads at once); other cameras open meanwhile.
class ZWOCameraProvider final : public CameraProvider {
public:
    // `executor` runs the openings and the guide outputs of the sessions it opens; `wallClock`
    // dates their frames (the system clock when empty).
    ZWOCameraProvider(std::shared_ptr<AsiSdk> sdk, asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                      GuidingConfiguration configuration, WallClock wallClock = {});

    static constexpr std::int32_t maxCameras = 128;
    // How long one library call of discovery may take before the library counts as not answering.
    // A healthy camera answers a call in well under a second, even behind hubs, and a slow
    // library in a second or two; a USB control transfer is commonly given up after 5 s (the
    // kernel's own default), so a call that has not returned after that waits for something other
    // than the hardware.
    static constexpr Duration callBound = Duration::seconds(5);
    // The notice listed while the library does not answer.
    static constexpr const char* notAnsweringText = "ZWO cameras: the camera library does not answer";

    ~ZWOCameraProvider() override;

    // The library's version text, or "unknown": without the library, without a text, when the
    // call has not returned within `callBound` of its start, or once `stopWaiting` was called (the
    // wait ends at once). The library is asked once; callers that come while it is asked share the
    // call, later ones get its text. A call that hangs keeps the discovery thread: discoveries
    // after it find the library not answering.
    asio::awaitable<std::string> sdkVersion();

    // Never throws: a camera whose record cannot be read is left out; a library call that does not
    // return within its bound ends the list with the notice (`CameraDescriptor::notice`).
    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override;
    // The same list, told as the discovery reads it: while it runs, the cameras whose records have
    // been read so far, each time they grow (a listing that joins a running discovery hears at
    // once what it has read), then the whole list.
    asio::awaitable<std::vector<CameraDescriptor>> listCameras(ListingObserver observer) override;
    // Throws CameraError::notFound for an id that is not a decimal 32-bit integer (before any
    // library call) or that no connected camera has; CameraError::openFailed when the library
    // does not answer the search or a call of the camera in time, refuses to open or initialise
    // the camera, or while an earlier opening of the same camera has not ended (at once, without
    // a library call); otherwise the session's own error. A camera of the last listing is opened
    // from its record; when the library refuses to open it, the camera is searched afresh (it may
    // have been plugged in again) and opened once more. Once the camera was opened, a failure
    // closes it again before the error is thrown. All ST-4 lines of the returned session are
    // released.
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override;

    // At quit: every wait for a discovery or the version ends at once, and every later one at its start, with what
    // was read so far, as from a library that does not answer; no new discovery starts. Every
    // opening that waits for its camera fails at once as one whose library does not answer (its
    // job closes what it opens), and no new opening starts.
    void stopWaiting() override;

    // An optional sign and at least one decimal digit, nothing else, within the 32-bit range.
    static std::optional<std::int32_t> parseCameraID(std::string_view text);

private:
    struct Discovery;
    struct Discoveries;
    struct Opening;
    struct Openings;
    struct Claim;
    struct VersionCall;
    // The property records read by a discovery, in index order; not complete when a call of the
    // library did not return within its bound (the records are then those read before it).
    struct Listing {
        std::vector<AsiCameraInfo> records;
        bool complete = false;
    };
    // Hears the records a discovery has read so far, each time they grow while it is waited for.
    using Progress = std::function<void(const std::vector<AsiCameraInfo>&)>;
    // Joins the discovery in progress or starts one, and waits for it call by call.
    asio::awaitable<Listing> discover(Progress progress = {});
    // The record of the camera with the id in a complete, fresh discovery: CameraError::notFound
    // when no camera has it, CameraError::openFailed when the library does not answer.
    asio::awaitable<AsiCameraInfo> search(std::int32_t cameraID);
    // The record of the camera with the id in the last discovery that ended, while no other runs.
    std::optional<AsiCameraInfo> listedRecord(std::int32_t cameraID) const;
    // The camera's place among the openings in progress: CameraError::openFailed while another
    // opening of it runs, or after `stopWaiting`.
    std::shared_ptr<Claim> claimCamera(std::int32_t cameraID);
    // Starts the job that opens the camera from its record and waits for it call by call: gives
    // the opening once its job has ended; throws CameraError::openFailed when a call of the camera
    // has not returned within its bound or the wait was stopped.
    asio::awaitable<std::shared_ptr<Opening>> startOpening(std::int32_t cameraID, AsiCameraInfo info,
                                                           std::shared_ptr<Claim> claim);
    // True once the job has ended; false when the caller gave up on it.
    asio::awaitable<bool> awaitOpening(std::shared_ptr<Opening> opening) const;
    // The job: open, initialise, build the session, release its lines; then hand the session over,
    // or close it when the caller gave up. Owns everything it works on.
    static asio::awaitable<void> runOpening(std::shared_ptr<ZWODevice> device, ZWOCameraSession::Context context,
                                            std::shared_ptr<Opening> opening, std::shared_ptr<Claim> claim);
    void stopOpenings();

    const std::shared_ptr<AsiSdk> sdk_;
    const asio::any_io_executor executor_;
    const std::shared_ptr<TimeSource> time_;
    const GuidingConfiguration configuration_;
    const WallClock wallClock_;
    // Frame numbers continue across every session of this provider.
    const std::shared_ptr<std::atomic<std::uint64_t>> frameCounter_;
    const std::unique_ptr<SerialWorker> discovery_;
    const std::shared_ptr<Discoveries> discoveries_;
    const std::shared_ptr<Openings> openings_;
    const std::shared_ptr<VersionCall> version_;
};

}  // namespace tessarune
