/*
 * Assembles one simulated camera from a scenario. It builds the fixed descriptor, limits and
 * initial settings, a mount placed at the scenario origin, and a line driver and SafeGuideOutput
 * over that mount. It then builds the frame source, which shares the settings, the event stream,
 * the line driver and the origin. Member initializers run in declaration order, so scenarioOrigin_
 * is read from the time source first and every later part sees the same origin.
 */
#include "Simulation/SimulatedCameraSession.hpp"

#include <set>
#include <utility>

#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

namespace {

// The directions are collected into a set, so a direction listed twice counts once.
std::shared_ptr<SimulatedMount> makeMount(const SimulationScenario& scenario, double origin) {
    auto mount = std::make_shared<SimulatedMount>(scenario.mount, origin);
    mount->setUnresponsive(
        std::set<GuideDirection>(scenario.unresponsiveDirections.begin(), scenario.unresponsiveDirections.end()));
    return mount;
}

}  // namespace

CameraDescriptor SimulatedCameraSession::cameraDescriptor(const SimulationScenario& scenario) {
    // Id, model and pixel size are fixed; only the width and height come from the scenario.
    return CameraDescriptor{std::string(cameraID), std::string(modelName), scenario.width, scenario.height, 4.0,
                            true, true};
}

CameraLimits SimulatedCameraSession::cameraLimits() {
    // apply validates every settings change against these ranges: exposure from 32 µs to 10 s,
    // gain from 0 to 600.
    return CameraLimits{{Duration::microseconds(32), Duration::seconds(10)}, {0, 600}};
}

CameraSettings SimulatedCameraSession::initialSettings() {
    return CameraSettings{Duration::milliseconds(5), 0, BitDepth::eight, 1, std::nullopt};
}

// The mount, line driver and frame source share one origin, so the scenario's times count from
// this construction.
SimulatedCameraSession::SimulatedCameraSession(const SimulationScenario& scenario, std::shared_ptr<TimeSource> time,
                                               const GuidingConfiguration& configuration,
                                               asio::any_io_executor executor, asio::any_io_executor renderExecutor,
                                               WallClock wallClock)
    : scenarioOrigin_(time->now().seconds),
      limits_(cameraLimits()),
      settings_(std::make_shared<LockedValue<CameraSettings>>(initialSettings())),
      descriptor_(cameraDescriptor(scenario)),
      mount_(makeMount(scenario, scenarioOrigin_)),
      lineDriver_(std::make_shared<SimulatedLineDriver>(mount_, time, scenario.guideFailureAfterPulses)),
      output_(SafeGuideOutput::create(executor, lineDriver_, time, configuration.maxPulseDuration,
                                      configuration.watchdogMargin)),
      events_(),
      source_(SimulatedFrameSource::create(executor, std::move(renderExecutor), scenario, mount_, time,
                                           std::move(wallClock), settings_, events_, lineDriver_, scenarioOrigin_)) {}

asio::awaitable<void> SimulatedCameraSession::apply(CameraSettings settings) {
    // The check comes before the store, so a rejected change leaves the old settings in place for
    // the frame source's next round.
    if (auto problem = limits_.validate(settings)) throw CameraError::settingOutOfRange(*problem);
    settings_->set(std::move(settings));
    co_return;
}

asio::awaitable<CameraSettings> SimulatedCameraSession::currentSettings() { co_return settings_->get(); }

asio::awaitable<void> SimulatedCameraSession::close() {
    co_await closeSessionParts(output_, source_, asio::awaitable<void>{}, events_);
}

asio::awaitable<void> SimulatedCameraSession::simulateDisconnect() {
    // A local copy keeps the source alive in the coroutine frame across the await.
    auto source = source_;
    co_await source->simulateDisconnect();
}

}  // namespace tessarune
