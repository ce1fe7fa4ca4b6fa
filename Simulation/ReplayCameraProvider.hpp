#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Simulation/ReplayCameraSession.hpp"
#include "core/GuidingConfiguration.hpp"
#include "hardware_interfaces/CameraProvider.hpp"

namespace tessarune {

// Offers the one replay camera of a recorded session folder, listed as "replay:" + the folder's
// name, and opens it: the folder's frames played with their recorded spacing, settings that cannot
// change, and a guide output over simulated lines and a mount that never moves. Unlike the other
// cameras, opening releases no lines.
//
// `executor` is where the session's guide output and replay run (the session thread in
// production); `decodeExecutor` lists and decodes the files (a small thread pool in production).
// Tests pass their polled io_context for both.
class ReplayCameraProvider final : public CameraProvider {
public:
    static constexpr std::string_view idPrefix = replayCameraIDPrefix;

    ReplayCameraProvider(std::filesystem::path sessionDirectory, std::shared_ptr<TimeSource> time,
                         GuidingConfiguration configuration, asio::any_io_executor executor,
                         asio::any_io_executor decodeExecutor, WallClock wallClock = systemWallClock);

    std::string cameraID() const;
    // As listed: the id, "Replay " + the folder's name, no sensor size, 4.0 µm pixels, ST-4, simulated.
    CameraDescriptor descriptor() const;

    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override;
    // The opened session's descriptor takes the pixel size recorded in the first frame file
    // (ZRPIXSZ); without one it keeps the listed 4.0 µm. Throws CameraError::notFound for another id, the listing error when "frames" cannot be
    // listed, and CameraError::openFailed("the session has no recorded frames") when it holds no
    // frame file.
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override;

    const std::filesystem::path& sessionDirectory() const { return sessionDirectory_; }

private:
    const std::filesystem::path sessionDirectory_;
    const std::shared_ptr<TimeSource> time_;
    const GuidingConfiguration configuration_;
    const asio::any_io_executor executor_;
    const asio::any_io_executor decodeExecutor_;
    const WallClock wallClock_;
};

}  // namespace tessarune
