#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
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
// version "unknown".
//
// Discovery is bounded in count and time: at most `maxCameras` indexes are read, and a caller
// waits for a discovery at most `discoveryBound` from its start. A library that does not answer in
// that time leaves the listing with one notice line in place of the cameras (and an opening
// refused); its discovery runs on unwatched, later callers share it rather than queue behind it,
// and dropping the provider never waits for it.
class ZWOCameraProvider final : public CameraProvider {
public:
    // `executor` runs the guide outputs of the sessions it opens; `wallClock` dates their frames
    // (the system clock when empty).
    ZWOCameraProvider(std::shared_ptr<AsiSdk> sdk, asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                      GuidingConfiguration configuration, WallClock wallClock = {});

    static constexpr std::int32_t maxCameras = 128;
    static constexpr Duration discoveryBound = Duration::seconds(1);
    // The notice listed while the library does not answer.
    static constexpr const char* notAnsweringText = "ZWO cameras: the camera library does not answer";

    ~ZWOCameraProvider() override;

    // The library's version text, or "unknown".
    std::string sdkVersion() const;

    // Never throws: a camera whose record cannot be read is left out; a library that does not
    // answer in time gives the notice alone (`CameraDescriptor::notice`).
    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override;
    // Throws CameraError::notFound for an id that is not a decimal 32-bit integer (before any
    // library call) or that no connected camera has; CameraError::openFailed when the library
    // does not answer the search in time or refuses to open or initialise the camera; otherwise
    // the session's own error. Once the camera was opened, a failure closes it again before the
    // error is thrown. All ST-4 lines of the returned session are released.
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override;

    // An optional sign and at least one decimal digit, nothing else, within the 32-bit range.
    static std::optional<std::int32_t> parseCameraID(std::string_view text);

private:
    struct Discovery;
    struct Discoveries;
    // The property records of the connected cameras in index order, or none when the library did
    // not answer in time.
    asio::awaitable<std::optional<std::vector<AsiCameraInfo>>> discover();

    const std::shared_ptr<AsiSdk> sdk_;
    const asio::any_io_executor executor_;
    const std::shared_ptr<TimeSource> time_;
    const GuidingConfiguration configuration_;
    const WallClock wallClock_;
    // Frame numbers continue across every session of this provider.
    const std::shared_ptr<std::atomic<std::uint64_t>> frameCounter_;
    const std::unique_ptr<SerialWorker> discovery_;
    const std::shared_ptr<Discoveries> discoveries_;
};

}  // namespace tessarune
