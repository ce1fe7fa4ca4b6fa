#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "Simulation/SimulatedLineDriver.hpp"
#include "Simulation/SimulatedMount.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "core/CameraSettings.hpp"
#include "core/LockedValue.hpp"
#include "core/Streams.hpp"
#include "core/TaskHandle.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/ConnectionEvent.hpp"
#include "hardware_interfaces/FrameSource.hpp"

namespace tessarune {

// The simulated camera's frame producer: one synthetic frame of the scenario every frame
// interval, showing the simulated mount's Moon with the camera's current settings, and the
// scenario's camera failures (a USB disconnect, a stall, dropped frames, transient timeouts).
//
// An actor: start, stop, the disconnect and every round of the generation loop run on one strand
// of the session's executor. The pixels are rendered on the render executor (a small thread pool
// in production) and awaited, so the strand stays free meanwhile; the state that must survive
// that wait is the loop's own stream and stop token, both re-checked after it.
//
// Each round, after sleeping the frame interval: at or after `disconnectAt` the source
// disconnects for good; at or after `stallAt` it produces nothing more; otherwise it takes the
// next sequence number (never reset, also across restarts), drops every `dropEveryNthFrame`-th
// number, turns the numbers of `transientTimeoutsAtFrames` into a transient error event, and
// renders the rest with that number as the seed. The image shows the mount where it was at the
// exposure start t − frameDelay − exposure; the scene (clouds, sky, aircraft) is the one at t, and
// the frame carries the current wall-clock date, unshifted. Scenario times (the disconnect, the
// stall, the scene) are the time source's reading minus `scenarioOrigin`; frame times stay on the
// time source's clock.
class SimulatedFrameSource final : public FrameSource, public std::enable_shared_from_this<SimulatedFrameSource> {
public:
    static std::shared_ptr<SimulatedFrameSource> create(asio::any_io_executor executor,
                                                        asio::any_io_executor renderExecutor,
                                                        SimulationScenario scenario,
                                                        std::shared_ptr<SimulatedMount> mount,
                                                        std::shared_ptr<TimeSource> time, WallClock wallClock,
                                                        std::shared_ptr<LockedValue<CameraSettings>> settings,
                                                        UnboundedStream<ConnectionEvent> events,
                                                        std::shared_ptr<SimulatedLineDriver> lineDriver,
                                                        double scenarioOrigin = 0.0);

    SimulatedFrameSource(const SimulatedFrameSource&) = delete;
    SimulatedFrameSource& operator=(const SimulatedFrameSource&) = delete;

    // Stops a running generation (finishing its stream) and starts a new one; the first frame
    // comes one frame interval later. Throws CameraError::disconnected("simulated camera is
    // disconnected") once the simulated disconnect has happened.
    asio::awaitable<NewestOnlyStream<Frame>> start() override;
    asio::awaitable<void> stop() override;

    // The simulated USB disconnect, effective once: the line driver stops accepting activations,
    // the event stream reports "simulated USB disconnect", the open frame stream fails with
    // CameraError::disconnected("simulated USB disconnect") and generation ends.
    asio::awaitable<void> simulateDisconnect();

    // (exposure / 5 ms) · 10^(gain / 200): how much brighter than the reference the Moon and sky are.
    static double brightnessScale(const CameraSettings& settings);

private:
    struct Round;

    SimulatedFrameSource(asio::any_io_executor executor, asio::any_io_executor renderExecutor,
                         SimulationScenario scenario, std::shared_ptr<SimulatedMount> mount,
                         std::shared_ptr<TimeSource> time, WallClock wallClock,
                         std::shared_ptr<LockedValue<CameraSettings>> settings, UnboundedStream<ConnectionEvent> events,
                         std::shared_ptr<SimulatedLineDriver> lineDriver, double scenarioOrigin);

    static asio::awaitable<NewestOnlyStream<Frame>> startOnStrand(std::shared_ptr<SimulatedFrameSource> self);
    static asio::awaitable<void> stopOnStrand(std::shared_ptr<SimulatedFrameSource> self);
    static asio::awaitable<void> disconnectOnStrand(std::shared_ptr<SimulatedFrameSource> self);
    static asio::awaitable<void> run(std::weak_ptr<SimulatedFrameSource> weak, std::shared_ptr<TimeSource> time,
                                     Duration interval, NewestOnlyStream<Frame> frames, std::stop_token token);
    // The round after one sleep: renders and delivers its frame, if it has one.
    static asio::awaitable<void> produce(std::weak_ptr<SimulatedFrameSource> weak, NewestOnlyStream<Frame> frames,
                                         std::stop_token token);

    // One round after the sleep, on the strand: the failures, the sequence number and what to
    // render; nothing when the round produces no frame.
    std::optional<Round> nextRound();
    void disconnectNow();

    asio::strand<asio::any_io_executor> strand_;
    const asio::any_io_executor renderExecutor_;
    const SimulationScenario scenario_;
    const std::shared_ptr<SimulatedMount> mount_;
    const std::shared_ptr<TimeSource> time_;
    const WallClock wallClock_;
    const std::shared_ptr<LockedValue<CameraSettings>> settings_;
    const UnboundedStream<ConnectionEvent> events_;
    const std::shared_ptr<SimulatedLineDriver> lineDriver_;
    const double scenarioOrigin_;

    // On the strand only.
    TaskHandle task_;
    std::optional<NewestOnlyStream<Frame>> continuation_;
    std::uint64_t sequence_ = 0;
    bool disconnected_ = false;
};

}  // namespace tessarune
