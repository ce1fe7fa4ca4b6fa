#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "Simulation/SimulatedFrameSource.hpp"
#include "Simulation/SimulatedLineDriver.hpp"
#include "Simulation/SimulatedMount.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/LockedValue.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"

namespace tessarune {

// One opened simulated camera: fixed limits (exposure 32 µs … 10 s, gain 0 … 600), settings
// that the frame source reads for its next frame (one locked value shared by both), the scenario's
// mount with its unresponsive directions, a line driver that fails after the scenario's number of
// pulses, a SafeGuideOutput bounded by the configuration's longest pulse and watchdog margin, and
// the connection-event stream that the frame source reports on. The simulator ignores
// `cameraErrorTolerance`.
//
// The scenario's times (drift, clouds, jumps, the disconnect and the stall) count from the
// session's construction, that is from the camera's opening: every connection plays the scenario
// from its beginning.
//
// The guide output and the frame source run on `executor`; the pixels are rendered on
// `renderExecutor`. Every field is set at construction; the session is safe to share.
class SimulatedCameraSession final : public CameraSession {
public:
    SimulatedCameraSession(const SimulationScenario& scenario, std::shared_ptr<TimeSource> time,
                           const GuidingConfiguration& configuration, asio::any_io_executor executor,
                           asio::any_io_executor renderExecutor, WallClock wallClock = systemWallClock);

    static constexpr std::string_view cameraID = "simulated-asi220mm-mini";
    static constexpr std::string_view modelName = "Simulated ASI220MM Mini";

    // The scenario's camera: its frame size, 4.0 µm pixels, an ST-4 port, simulated.
    static CameraDescriptor cameraDescriptor(const SimulationScenario& scenario);
    static CameraLimits cameraLimits();
    // Exposure 5 ms, gain 0, 8 bits, no binning, no region of interest.
    static CameraSettings initialSettings();

    CameraDescriptor descriptor() const override { return descriptor_; }
    CameraLimits limits() const override { return limits_; }
    // Throws CameraError::settingOutOfRange with the text of CameraLimits::validate and keeps the
    // settings; otherwise stores all of them (exposure, gain, depth, binning, region).
    asio::awaitable<void> apply(CameraSettings settings) override;
    asio::awaitable<CameraSettings> currentSettings() override;
    std::shared_ptr<FrameSource> makeFrameSource() override { return source_; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return output_; }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return events_; }
    // Releases all lines, stops the frame source, then finishes the event stream.
    asio::awaitable<void> close() override;
    bool supportsSettings() const override { return true; }

    // The simulated USB disconnect of the frame source (scripting; the application never calls it).
    asio::awaitable<void> simulateDisconnect();

    // Inspection for the run checks of tests.
    const std::shared_ptr<SimulatedMount>& mount() const { return mount_; }
    const std::shared_ptr<SimulatedLineDriver>& lineDriver() const { return lineDriver_; }
    const std::shared_ptr<SafeGuideOutput>& output() const { return output_; }
    const std::shared_ptr<SimulatedFrameSource>& source() const { return source_; }
    // The time-source reading at which the scenario's time is 0.
    double scenarioOrigin() const { return scenarioOrigin_; }

private:
    const double scenarioOrigin_;
    const CameraLimits limits_;
    const std::shared_ptr<LockedValue<CameraSettings>> settings_;
    const CameraDescriptor descriptor_;
    const std::shared_ptr<SimulatedMount> mount_;
    const std::shared_ptr<SimulatedLineDriver> lineDriver_;
    const std::shared_ptr<SafeGuideOutput> output_;
    const UnboundedStream<ConnectionEvent> events_;
    const std::shared_ptr<SimulatedFrameSource> source_;
};

}  // namespace tessarune
