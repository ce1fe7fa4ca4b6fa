/*
 * Produces simulated frames on one strand. start, stop and the disconnect hop to that strand
 * through co_spawn. start launches run as a TaskHandle task that holds only a weak pointer, so
 * destroying the source ends the loop. Each pass of the loop sleeps one frame interval. produce
 * then locks the source, asks nextRound for the failures, sequence number and scene, renders the
 * pixels on the render executor and pushes the stamped frame. The task, the open stream, the
 * sequence and the disconnected flag are touched only on the strand.
 */
#include "Simulation/SimulatedFrameSource.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <utility>

#include "Simulation/SyntheticDiskRenderer.hpp"
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

namespace {

// One text for both the connection event and the frame stream's error, so the two match.
constexpr const char* disconnectText = "simulated USB disconnect";

// Runs on the render executor; a plain function so that co_spawn gets its arguments by value.
asio::awaitable<PixelBuffer> renderPixels(LunarScene scene, std::int64_t width, std::int64_t height, BitDepth depth,
                                          std::uint64_t seed) {
    co_return SyntheticDiskRenderer::render(scene, width, height, depth, seed);
}

}  // namespace

// What a round that produces a frame renders and stamps.
struct SimulatedFrameSource::Round {
    LunarScene scene;
    // Both the frame's sequence number and the render seed.
    std::uint64_t sequence = 0;
    double exposureStart = 0.0;  // s on the time source
    CameraSettings settings;
};

std::shared_ptr<SimulatedFrameSource> SimulatedFrameSource::create(
    asio::any_io_executor executor, asio::any_io_executor renderExecutor, SimulationScenario scenario,
    std::shared_ptr<SimulatedMount> mount, std::shared_ptr<TimeSource> time, WallClock wallClock,
    std::shared_ptr<LockedValue<CameraSettings>> settings, UnboundedStream<ConnectionEvent> events,
    std::shared_ptr<SimulatedLineDriver> lineDriver, double scenarioOrigin) {
    // Built with new because the constructor is private; shared ownership is needed for
    // shared_from_this in start, stop and the disconnect.
    return std::shared_ptr<SimulatedFrameSource>(new SimulatedFrameSource(
        std::move(executor), std::move(renderExecutor), std::move(scenario), std::move(mount), std::move(time),
        std::move(wallClock), std::move(settings), std::move(events), std::move(lineDriver), scenarioOrigin));
}

// An empty render executor falls back to the session executor, and an empty wall clock falls back
// to systemWallClock.
SimulatedFrameSource::SimulatedFrameSource(asio::any_io_executor executor, asio::any_io_executor renderExecutor,
                                           SimulationScenario scenario, std::shared_ptr<SimulatedMount> mount,
                                           std::shared_ptr<TimeSource> time, WallClock wallClock,
                                           std::shared_ptr<LockedValue<CameraSettings>> settings,
                                           UnboundedStream<ConnectionEvent> events,
                                           std::shared_ptr<SimulatedLineDriver> lineDriver, double scenarioOrigin)
    : strand_(asio::make_strand(executor)),
      renderExecutor_(renderExecutor ? std::move(renderExecutor) : executor),
      scenario_(std::move(scenario)),
      mount_(std::move(mount)),
      time_(std::move(time)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(systemWallClock)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      lineDriver_(std::move(lineDriver)),
      scenarioOrigin_(scenarioOrigin) {}

double SimulatedFrameSource::brightnessScale(const CameraSettings& settings) {
    // Example: 5 ms at gain 0 gives 1; 10 ms at gain 200 gives 2 · 10 = 20.
    return settings.exposure.secondsValue() / 0.005 * std::pow(10.0, static_cast<double>(settings.gain) / 200.0);
}

asio::awaitable<NewestOnlyStream<Frame>> SimulatedFrameSource::start() {
    // shared_from_this keeps the source alive until the strand work completes.
    co_return co_await asio::co_spawn(strand_, startOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> SimulatedFrameSource::stop() {
    co_await asio::co_spawn(strand_, stopOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> SimulatedFrameSource::simulateDisconnect() {
    co_await asio::co_spawn(strand_, disconnectOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<NewestOnlyStream<Frame>> SimulatedFrameSource::startOnStrand(std::shared_ptr<SimulatedFrameSource> self) {
    // A disconnect is permanent: every later start throws.
    if (self->disconnected_) throw CameraError::disconnected("simulated camera is disconnected");
    self->task_.cancel();
    // The consumer of the replaced stream learns that it ended before the new one begins.
    if (self->continuation_) self->continuation_->finish();
    NewestOnlyStream<Frame> frames;
    self->continuation_ = frames;
    // The loop never keeps the source alive; produce locks it for one round at a time.
    std::weak_ptr<SimulatedFrameSource> weak = self;
    auto time = self->time_;
    Duration interval = self->scenario_.frameInterval;
    // The loop receives copies of the time source, the interval and the stream, so its sleep needs
    // nothing from the source.
    self->task_ = TaskHandle::spawn(self->strand_, [&](std::stop_token token) {
        return run(weak, time, interval, frames, token);
    });
    co_return frames;
}

asio::awaitable<void> SimulatedFrameSource::stopOnStrand(std::shared_ptr<SimulatedFrameSource> self) {
    // The loop's handle is replaced by an empty one. The stream is then finished and forgotten, so
    // a repeated stop finds nothing left to finish.
    self->task_ = TaskHandle();
    if (self->continuation_) {
        self->continuation_->finish();
        self->continuation_.reset();
    }
    co_return;
}

asio::awaitable<void> SimulatedFrameSource::disconnectOnStrand(std::shared_ptr<SimulatedFrameSource> self) {
    self->disconnectNow();
    co_return;
}

void SimulatedFrameSource::disconnectNow() {
    // Both the scripted disconnect and the scenario's disconnectAt land here; after the first,
    // every call returns at once.
    if (disconnected_) return;
    disconnected_ = true;
    lineDriver_->setConnected(false);
    events_.push(ConnectionEvent::disconnected(disconnectText));
    if (continuation_) {
        // The consumer sees CameraError::disconnected carrying the same text as the event.
        continuation_->finish(std::make_exception_ptr(CameraError::disconnected(disconnectText)));
        continuation_.reset();
    }
    // Also reached from nextRound inside the loop's own round; produce then gets no round and
    // delivers nothing.
    task_ = TaskHandle();
}

std::optional<SimulatedFrameSource::Round> SimulatedFrameSource::nextRound() {
    const double now = time_->now().seconds;
    // Example: origin 100 s and now 130.5 s give t = 30.5; with disconnectAt 30 the source
    // disconnects.
    const double t = now - scenarioOrigin_;  // the scenario's own clock
    if (scenario_.disconnectAt && t >= *scenario_.disconnectAt) {
        disconnectNow();
        return std::nullopt;
    }
    // A stall never ends: the sequence stands still and nothing is reported.
    if (scenario_.stallAt && t >= *scenario_.stallAt) return std::nullopt;

    // The number is taken before the drop and timeout checks, so those leave gaps. With
    // dropEveryNthFrame 3, frames 1, 2, 4, 5, 7 are delivered. A stall takes no number.
    const std::uint64_t n = ++sequence_;
    // A value below 1 turns dropping off and keeps the modulo away from zero.
    if (scenario_.dropEveryNthFrame >= 1 && n % static_cast<std::uint64_t>(scenario_.dropEveryNthFrame) == 0) {
        return std::nullopt;
    }
    const auto& timeouts = scenario_.transientTimeoutsAtFrames;
    // Negative entries never match.
    if (std::any_of(timeouts.begin(), timeouts.end(),
                    [n](std::int64_t k) { return k >= 0 && static_cast<std::uint64_t>(k) == n; })) {
        events_.push(ConnectionEvent::transientError("simulated frame timeout"));
        return std::nullopt;
    }

    Round round;
    round.sequence = n;
    // The settings are read once, so the stamp, the brightness and the bit depth of a frame all
    // come from one set, even if apply runs during the render.
    round.settings = settings_->get();
    // Example: now 50 s, frameDelay 0.1 s and exposure 5 ms give an exposure start of 49.895 s.
    round.exposureStart = now - scenario_.frameDelay.secondsValue() - round.settings.exposure.secondsValue();
    const ImagePoint position = mount_->position(round.exposureStart);
    // The scene is taken at the round time t, while the Moon sits where the mount was at the
    // exposure start.
    round.scene = scenario_.scene(t, position, brightnessScale(round.settings));
    return round;
}

asio::awaitable<void> SimulatedFrameSource::run(std::weak_ptr<SimulatedFrameSource> weak,
                                                std::shared_ptr<TimeSource> time, Duration interval,
                                                NewestOnlyStream<Frame> frames, std::stop_token token) {
    for (;;) {
        // Checked before every sleep: a requested stop or a destroyed source ends the loop.
        if (token.stop_requested() || weak.expired()) co_return;
        const bool elapsed = co_await time->sleep(interval, token);
        // A sleep cut short by the token ends the loop without a frame.
        if (!elapsed) co_return;
        // An exception from a round (the render or Frame::make) finishes the stream with that
        // exception and ends the loop, so later rounds never run.
        std::exception_ptr failure;
        try {
            co_await produce(weak, frames, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Nothing may escape the task; the consumer learns why the frames ended.
            frames.finish(failure);
            co_return;
        }
    }
}

asio::awaitable<void> SimulatedFrameSource::produce(std::weak_ptr<SimulatedFrameSource> weak,
                                                    NewestOnlyStream<Frame> frames, std::stop_token token) {
    auto self = weak.lock();
    // The source is gone; this round yields nothing, and the next loop check sees the expired
    // pointer.
    if (!self) co_return;
    std::optional<Round> round = self->nextRound();
    if (!round) co_return;
    const auto& scenario = self->scenario_;
    // The strand stays free while this awaits. The scene, sizes, depth and seed are passed by
    // value, so the render never touches the source.
    PixelBuffer pixels = co_await asio::co_spawn(
        self->renderExecutor_,
        renderPixels(round->scene, scenario.width, scenario.height, round->settings.bitDepth, round->sequence),
        asio::use_awaitable);
    // Stopped, restarted or disconnected while rendering: this frame belongs to no one.
    if (token.stop_requested()) co_return;
    const CameraSettings& s = round->settings;
    // The monotonic part is the computed exposure start, but the wall-clock part is read now, at
    // delivery, with nothing subtracted.
    Timestamp exposureStart{MonotonicTime{round->exposureStart}, self->wallClock_()};
    auto frame = Frame::make(round->sequence, exposureStart, s.exposure, s.gain, scenario.width, scenario.height,
                             std::move(pixels), FrameOrigin::simulated(scenario.name), s.binning, s.roi);
    if (frame) frames.push(std::move(*frame));  // a frame that fails validation is skipped
}

}  // namespace tessarune
