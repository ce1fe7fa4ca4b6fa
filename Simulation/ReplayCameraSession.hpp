#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "Simulation/ReplayFrameSource.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"

namespace tessarune {

// An opened replay camera: its frames are the recorded ones, its settings cannot be changed, and
// its guide output pulses simulated lines over a mount that never moves. Nothing is ever sent on
// its event stream. Every field is set at construction.
class ReplayCameraSession final : public CameraSession {
public:
    ReplayCameraSession(CameraDescriptor descriptor, std::shared_ptr<ReplayFrameSource> source,
                        std::shared_ptr<SafeGuideOutput> output);

    // Exposure 1 µs … 3600 s, gain 0 … 10000.
    static CameraLimits cameraLimits();
    // What `currentSettings` always reports: exposure 5 ms, gain 0, 8 bits, no binning, no region.
    static CameraSettings fixedSettings();

    CameraDescriptor descriptor() const override { return descriptor_; }
    CameraLimits limits() const override { return cameraLimits(); }
    // Always throws CameraError::settingOutOfRange("camera settings cannot be changed during replay").
    asio::awaitable<void> apply(CameraSettings settings) override;
    asio::awaitable<CameraSettings> currentSettings() override;
    std::shared_ptr<FrameSource> makeFrameSource() override { return source_; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return output_; }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return events_; }
    // Releases all lines, stops the replay, then finishes the event stream.
    asio::awaitable<void> close() override;
    bool supportsSettings() const override { return false; }

    const std::shared_ptr<ReplayFrameSource>& source() const { return source_; }
    const std::shared_ptr<SafeGuideOutput>& output() const { return output_; }

private:
    const CameraDescriptor descriptor_;
    const std::shared_ptr<ReplayFrameSource> source_;
    const std::shared_ptr<SafeGuideOutput> output_;
    const UnboundedStream<ConnectionEvent> events_;
};

}  // namespace tessarune
