#pragma once

// The camera of the live benchmarks: a session whose frame source yields exactly the frames the
// bench hands it, noting when it yielded each, with pre-rendered 1920×1080 16-bit Moon frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RelayedCamera.hpp"
#include "Simulation/SimulatedCameraSession.hpp"
#include "Simulation/SyntheticDiskRenderer.hpp"
#include "core/Streams.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/FrameSource.hpp"
#include "hardware_interfaces/GuideOutputProvider.hpp"

namespace tessarune::bench {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::int64_t frameWidth = 1920;
inline constexpr std::int64_t frameHeight = 1080;
inline constexpr const char* benchCameraID = "bench";

// A few pre-rendered frames' pixels (a slightly different disk each), rendered once.
inline const std::vector<PixelBuffer>& renderedPixels() {
    static const std::vector<PixelBuffer> pixels = [] {
        std::vector<PixelBuffer> out;
        for (int i = 0; i < 4; ++i) {
            LunarScene scene(ImagePoint{960.0 + 3.0 * i, 540.0 - 2.0 * i}, 170.0, 1.0, 0.0, 0.8, 0.02, 0.01, 8.0,
                             0.02, 1.0, {});
            out.push_back(SyntheticDiskRenderer::render(scene, frameWidth, frameHeight, BitDepth::sixteen,
                                                        SyntheticDiskRenderer::frameSeed(i + 1)));
        }
        return out;
    }();
    return pixels;
}

// Yields the frames the bench hands it and notes when it yielded each.
class BenchFrameSource final : public FrameSource {
public:
    asio::awaitable<NewestOnlyStream<Frame>> start() override {
        std::lock_guard lock(mutex_);
        stream_.finish();
        stream_ = NewestOnlyStream<Frame>();
        co_return stream_;
    }
    asio::awaitable<void> stop() override {
        std::lock_guard lock(mutex_);
        stream_.finish();
        co_return;
    }
    // Pushes the frame into the running stream; the yield time when it was taken in.
    std::optional<SteadyClock::time_point> yield(Frame frame) {
        std::lock_guard lock(mutex_);
        const auto at = SteadyClock::now();
        if (!stream_.push(std::move(frame))) return std::nullopt;
        return at;
    }

private:
    std::mutex mutex_;
    NewestOnlyStream<Frame> stream_;
};

// A guide output whose pulses complete at once, as long as they were asked for.
class InstantGuideOutput final : public GuideOutputProvider {
public:
    asio::awaitable<bool> isConnected() override { co_return true; }
    asio::awaitable<Duration> maxPulseDuration() override { co_return Duration::seconds(2); }
    asio::awaitable<std::optional<GuideOutputError>> setMaxPulse(Duration) override { co_return std::nullopt; }
    asio::awaitable<PulseOutcome> pulse(GuidePulse pulse, std::stop_token) override {
        co_return PulseOutcome::completed(pulse.requested());
    }
    asio::awaitable<ReleaseReport> releaseAll() override { co_return ReleaseReport{}; }
    std::set<GuideDirection> unreleasedLines() const override { return {}; }
};

class BenchCameraSession final : public CameraSession {
public:
    // With a guide output, manual pulses fill the pulse history as guiding would.
    explicit BenchCameraSession(bool withGuideOutput = false)
        : output_(withGuideOutput ? std::make_shared<InstantGuideOutput>() : nullptr) {}

    CameraDescriptor descriptor() const override {
        return CameraDescriptor{benchCameraID, "Bench camera", frameWidth, frameHeight, 2.9, output_ != nullptr, false};
    }
    CameraLimits limits() const override { return SimulatedCameraSession::cameraLimits(); }
    asio::awaitable<void> apply(CameraSettings settings) override {
        std::lock_guard lock(mutex_);
        settings_ = settings;
        co_return;
    }
    asio::awaitable<CameraSettings> currentSettings() override {
        std::lock_guard lock(mutex_);
        co_return settings_;
    }
    std::shared_ptr<FrameSource> makeFrameSource() override { return source; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return output_; }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return events_; }
    asio::awaitable<void> close() override {
        co_await source->stop();
        events_.finish();
    }
    bool supportsSettings() const override { return true; }

    const std::shared_ptr<BenchFrameSource> source = std::make_shared<BenchFrameSource>();

private:
    std::shared_ptr<GuideOutputProvider> output_;
    std::mutex mutex_;
    CameraSettings settings_{Duration::milliseconds(5), 0, BitDepth::sixteen, 1, std::nullopt};
    UnboundedStream<ConnectionEvent> events_;
};

// The bench camera's frame `sequence` taken now.
inline Frame benchFrame(std::uint64_t sequence, MonotonicTime now) {
    const auto& pixels = renderedPixels();
    auto frame = Frame::make(sequence, Timestamp{now, systemWallClock()}, Duration::milliseconds(5), 0, frameWidth,
                             frameHeight, pixels[sequence % pixels.size()], FrameOrigin::hardware("Bench camera"), 1,
                             std::nullopt);
    return *frame;
}

}  // namespace tessarune::bench
