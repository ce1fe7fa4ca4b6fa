#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/GuidingConfiguration.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "zwo/ZWOCaptureState.hpp"
#include "zwo/ZWODevice.hpp"
#include "zwo/ZWOFrameSource.hpp"

namespace tessarune {

// One opened ZWO camera: its limits read from the library, the settings last applied (shared with
// the frame source and its acquisition thread), the frame source, the connection events and, when
// the camera has an ST-4 port, a SafeGuideOutput over its lines. Every library call runs on the
// camera's queue.
class ZWOCameraSession final : public CameraSession {
public:
    // What a session needs besides the camera; the provider hands the same to every session.
    struct Context {
        asio::any_io_executor executor;  // the guide output's
        std::shared_ptr<TimeSource> time;
        WallClock wallClock;
        GuidingConfiguration configuration;
        std::shared_ptr<std::atomic<std::uint64_t>> frameCounter;
    };

    // The exposure and gain the session starts with: 5 ms, the lowest gain of the limits (0 when it
    // is below 1), 8-bit samples, binning 1, the whole sensor.
    static CameraSettings initialSettings(const CameraLimits& limits);

    // Reads the limits and applies the initial settings; throws what either throws (a ZWOError or
    // CameraError::settingOutOfRange). The camera stays open in the library on failure: the
    // caller closes it.
    static asio::awaitable<std::shared_ptr<ZWOCameraSession>> create(std::shared_ptr<ZWODevice> device,
                                                                      Context context);

    // Exposure 32 µs … 10 s and gain 0 … 600, narrowed by the camera's exposure and gain controls
    // (a later control of the same type wins; a control whose maximum lies below its minimum is
    // ignored). Throws the ZWOError of "ASIGetNumOfControls".
    static asio::awaitable<CameraLimits> readLimits(std::shared_ptr<ZWODevice> device);

    CameraDescriptor descriptor() const override { return descriptor_; }
    CameraLimits limits() const override { return limits_; }
    // Validates against the limits (also refusing a binning below 1 or one that leaves no image),
    // sends exposure and gain, then the capture format when binning, bit depth or region of interest
    // changed (or none was sent yet). Throws CameraError::settingOutOfRange, or the ZWOError of the
    // refused call; the stored settings change only when everything was accepted.
    asio::awaitable<void> apply(CameraSettings settings) override;
    asio::awaitable<CameraSettings> currentSettings() override;
    std::shared_ptr<FrameSource> makeFrameSource() override { return source_; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return output_; }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return events_; }
    // Releases all lines, stops the frame source (waiting for its thread), closes the camera and
    // finishes the event stream. Never throws; nothing reaches the camera afterwards.
    asio::awaitable<void> close() override;
    bool supportsSettings() const override { return true; }

    const std::shared_ptr<ZWODevice>& device() const { return device_; }
    std::shared_ptr<SafeGuideOutput> safeGuideOutput() const { return output_; }

private:
    ZWOCameraSession(std::shared_ptr<ZWODevice> device, CameraLimits limits, Context context);

    const std::shared_ptr<ZWODevice> device_;
    const CameraDescriptor descriptor_;
    const CameraLimits limits_;
    const std::shared_ptr<ZWOCaptureState> capture_;
    const UnboundedStream<ConnectionEvent> events_;
    const std::shared_ptr<ZWOFrameSource> source_;
    std::shared_ptr<SafeGuideOutput> output_;
};

// The descriptor of a camera's property record.
CameraDescriptor describe(const AsiCameraInfo& info);

// Why no frame can be read from a camera's sensor: its capture format at binning 1 leaves no
// pixel, or holds more samples than any frame may have (maxFrameSamples). Nothing when it is
// usable.
std::optional<std::string> unusableSensorProblem(const AsiCameraInfo& info);

}  // namespace tessarune
