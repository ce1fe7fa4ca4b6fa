// Frame pipeline latency of a live session on the system clock: a real coordinator on its own
// io_context thread, the real detector on the detection worker, recording off, 1920×1080 16-bit
// frames. Measured per frame from the moment the frame source yields it to the end of the step that
// takes its detection (the snapshot that step publishes carries the frame's detection). One frame
// is in flight at a time; the median and the 99th percentile are reported as counters
// ("median_ms", "p99_ms"), with the number of frames whose disk was found ("detected").

#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "LatencySupport.hpp"
#include "Simulation/SimulatedCameraSession.hpp"
#include "Simulation/SyntheticDiskRenderer.hpp"
#include "core/SerialWorker.hpp"
#include "core/SystemTimeSource.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/FrameSource.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/SessionCoordinator.hpp"

using namespace tessarune;
using tessarune::bench::percentile;
using tessarune::bench::runOn;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t width = 1920;
constexpr std::int64_t height = 1080;
constexpr const char* cameraID = "bench";

// A few pre-rendered frames' pixels (a slightly different disk each), rendered once.
const std::vector<PixelBuffer>& renderedPixels() {
    static const std::vector<PixelBuffer> pixels = [] {
        std::vector<PixelBuffer> out;
        for (int i = 0; i < 4; ++i) {
            LunarScene scene(ImagePoint{960.0 + 3.0 * i, 540.0 - 2.0 * i}, 170.0, 1.0, 0.0, 0.8, 0.02, 0.01, 8.0,
                             0.02, 1.0, {});
            out.push_back(SyntheticDiskRenderer::render(scene, width, height, BitDepth::sixteen,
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

class BenchCameraSession final : public CameraSession {
public:
    CameraDescriptor descriptor() const override {
        return CameraDescriptor{cameraID, "Bench camera", width, height, 2.9, false, false};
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
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return nullptr; }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return events_; }
    asio::awaitable<void> close() override {
        co_await source->stop();
        events_.finish();
    }
    bool supportsSettings() const override { return true; }

    const std::shared_ptr<BenchFrameSource> source = std::make_shared<BenchFrameSource>();

private:
    std::mutex mutex_;
    CameraSettings settings_{Duration::milliseconds(5), 0, BitDepth::sixteen, 1, std::nullopt};
    UnboundedStream<ConnectionEvent> events_;
};

class BenchCameraProvider final : public CameraProvider {
public:
    explicit BenchCameraProvider(std::shared_ptr<BenchCameraSession> session) : session_(std::move(session)) {}
    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override {
        co_return std::vector<CameraDescriptor>{session_->descriptor()};
    }
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string) override { co_return session_; }

private:
    std::shared_ptr<BenchCameraSession> session_;
};

// Waits (from the bench thread) for the snapshot that carries a given frame's detection; the
// mailbox's notifier runs on the coordinator's thread right after each publish.
class DetectionWatch {
public:
    explicit DetectionWatch(const LatestValueMailbox<SessionSnapshot>& mailbox) : mailbox_(mailbox) {
        mailbox_.setNotifier([this] { onPublish(); });
    }
    ~DetectionWatch() { mailbox_.setNotifier({}); }

    void expect(std::uint64_t sequence) {
        std::lock_guard lock(mutex_);
        expected_ = sequence;
        seenAt_.reset();
    }
    // When the snapshot with the expected frame's detection was published.
    SteadyClock::time_point wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return seenAt_.has_value(); }))
            throw std::runtime_error("no detection arrived for the frame");
        return *seenAt_;
    }
    // How many of the awaited frames gave a detected disk.
    std::uint64_t detected() {
        std::lock_guard lock(mutex_);
        return detected_;
    }

private:
    void onPublish() {
        const auto at = SteadyClock::now();
        auto snapshot = mailbox_.take();
        if (!snapshot || !snapshot->detection) return;
        std::lock_guard lock(mutex_);
        if (snapshot->detection->frameSequence != expected_ || seenAt_) return;
        seenAt_ = at;
        if (snapshot->detection->result.is<DetectionResult::Detected>()) ++detected_;
        changed_.notify_all();
    }

    LatestValueMailbox<SessionSnapshot> mailbox_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t expected_ = 0;
    std::optional<SteadyClock::time_point> seenAt_;
    std::uint64_t detected_ = 0;
};

void BM_PipelineLatency(benchmark::State& state) {
    const auto& pixels = renderedPixels();

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });

    auto time = std::make_shared<SystemTimeSource>();
    auto camera = std::make_shared<BenchCameraSession>();
    SessionCoordinator::Dependencies deps;
    deps.cameraProvider = std::make_shared<BenchCameraProvider>(camera);
    deps.time = time;
    deps.analyzer = std::make_shared<WorkerFrameAnalyzer>(std::make_shared<SerialWorker>("tessarune.detect"));
    deps.tickInterval = Duration::seconds(3600);  // no tick snapshots between frames
    GuidingConfiguration configuration;
    configuration.moonSizeFromFocalLength = false;  // the stored radius range, which holds the rendered disk
    auto coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), configuration);
    DetectionWatch watch(coordinator->snapshots());

    runOn(io, coordinator->start());
    runOn(io, coordinator->send(UserIntent::connect(cameraID)));
    runOn(io, coordinator->send(UserIntent::startPreview()));
    const AppState reached = runOn(io, coordinator->send(UserIntent::enableDetection()));
    if (!reached.is<AppState::Detecting>()) state.SkipWithError("the session did not reach detecting");

    std::vector<double> latencies;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        if (!reached.is<AppState::Detecting>()) break;
        ++sequence;
        const MonotonicTime now = time->now();
        auto frame = Frame::make(sequence, Timestamp{now, systemWallClock()}, Duration::milliseconds(5), 0, width,
                                 height, pixels[sequence % pixels.size()], FrameOrigin::hardware("Bench camera"),
                                 1, std::nullopt);
        watch.expect(sequence);
        const auto yielded = camera->source->yield(*frame);
        if (!yielded) {
            state.SkipWithError("the frame source is not running");
            break;
        }
        const auto detected = watch.wait();
        const double ms = std::chrono::duration<double, std::milli>(detected - *yielded).count();
        state.SetIterationTime(ms / 1000.0);
        latencies.push_back(ms);
    }
    if (!latencies.empty()) {
        state.counters["median_ms"] = percentile(latencies, 0.5);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["frames"] = static_cast<double>(latencies.size());
        state.counters["detected"] = static_cast<double>(watch.detected());
    }

    runOn(io, coordinator->shutdown());
    coordinator.reset();
    guard.reset();
    io.stop();
    ioThread.join();
}

}  // namespace

BENCHMARK(BM_PipelineLatency)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
