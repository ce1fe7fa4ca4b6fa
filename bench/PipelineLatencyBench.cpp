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

#include "BenchCamera.hpp"
#include "LatencySupport.hpp"
#include "core/SerialWorker.hpp"
#include "core/SystemTimeSource.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/SessionCoordinator.hpp"

using namespace tessarune;
using tessarune::bench::percentile;
using tessarune::bench::runOn;
using namespace tessarune::bench;

namespace {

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
    renderedPixels();

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });

    auto time = std::make_shared<SystemTimeSource>();
    auto camera = std::make_shared<BenchCameraSession>();
    SessionCoordinator::Dependencies deps;
    deps.cameraProvider = std::make_shared<OneCameraProvider>(camera);
    deps.time = time;
    deps.analyzer = std::make_shared<WorkerFrameAnalyzer>(std::make_shared<SerialWorker>("tessarune.detect"));
    deps.tickInterval = Duration::seconds(3600);  // no tick snapshots between frames
    GuidingConfiguration configuration;
    configuration.moonSizeFromFocalLength = false;  // the stored radius range, which holds the rendered disk
    auto coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), configuration);
    DetectionWatch watch(coordinator->snapshots());

    runOn(io, coordinator->start());
    runOn(io, coordinator->send(UserIntent::connect(benchCameraID)));
    runOn(io, coordinator->send(UserIntent::startPreview()));
    const AppState reached = runOn(io, coordinator->send(UserIntent::enableDetection()));
    if (!reached.is<AppState::Detecting>()) state.SkipWithError("the session did not reach detecting");

    std::vector<double> latencies;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        if (!reached.is<AppState::Detecting>()) break;
        ++sequence;
        watch.expect(sequence);
        const auto yielded = camera->source->yield(benchFrame(sequence, time->now()));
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
