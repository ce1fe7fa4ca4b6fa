// Frame to pulse while guiding "Constant drift" on the system clock: from the frame source's
// yield of a frame to the start of the pulse that frame's correction issues (the pulse task's
// call into the guide output), through the real coordinator, engine, detector and simulated
// camera, with the production's render pool and detection worker.
//
// One run guides for `guideSeconds` of real time. The deadband is lowered so that nearly every
// correction interval issues a pulse; the median and the 99th percentile are reported as counters
// (milliseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "Simulation/SimulatedCameraProvider.hpp"
#include "core/Runtime.hpp"
#include "core/SerialWorker.hpp"
#include "core/SystemTimeSource.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/SessionCoordinator.hpp"

namespace tessarune {
namespace {

constexpr double guideSeconds = 45.0;

// The moment of the newest yield, and the latencies measured so far.
struct Latencies {
    std::mutex mutex;
    std::optional<double> lastYield;
    std::vector<double> seconds;
};

// Passes the frames on, noting when each one is yielded to the coordinator.
class TimedFrameSource final : public FrameSource {
public:
    TimedFrameSource(std::shared_ptr<FrameSource> inner, asio::any_io_executor executor,
                     std::shared_ptr<TimeSource> time, std::shared_ptr<Latencies> latencies)
        : inner_(std::move(inner)), executor_(std::move(executor)), time_(std::move(time)),
          latencies_(std::move(latencies)) {}

    asio::awaitable<NewestOnlyStream<Frame>> start() override {
        NewestOnlyStream<Frame> frames = co_await inner_->start();
        NewestOnlyStream<Frame> relayed;
        asio::co_spawn(executor_, relay(frames, relayed, time_, latencies_), asio::detached);
        co_return relayed;
    }
    asio::awaitable<void> stop() override { co_await inner_->stop(); }

private:
    static asio::awaitable<void> relay(NewestOnlyStream<Frame> from, NewestOnlyStream<Frame> to,
                                       std::shared_ptr<TimeSource> time, std::shared_ptr<Latencies> latencies) {
        try {
            while (auto frame = co_await from.next(std::stop_token{})) {
                {
                    std::lock_guard lock(latencies->mutex);
                    latencies->lastYield = time->now().seconds;
                }
                to.push(std::move(*frame));
            }
            to.finish();
        } catch (...) {
            to.finish(std::current_exception());
        }
    }

    std::shared_ptr<FrameSource> inner_;
    asio::any_io_executor executor_;
    std::shared_ptr<TimeSource> time_;
    std::shared_ptr<Latencies> latencies_;
};

// Notes the start of every guiding pulse against the newest yield.
class TimedGuideOutput final : public GuideOutputProvider {
public:
    TimedGuideOutput(std::shared_ptr<GuideOutputProvider> inner, std::shared_ptr<TimeSource> time,
                     std::shared_ptr<Latencies> latencies)
        : inner_(std::move(inner)), time_(std::move(time)), latencies_(std::move(latencies)) {}

    asio::awaitable<bool> isConnected() override { co_return co_await inner_->isConnected(); }
    asio::awaitable<Duration> maxPulseDuration() override { co_return co_await inner_->maxPulseDuration(); }
    asio::awaitable<std::optional<GuideOutputError>> setMaxPulse(Duration limit) override {
        co_return co_await inner_->setMaxPulse(limit);
    }
    asio::awaitable<PulseOutcome> pulse(GuidePulse pulse, std::stop_token cancel) override {
        if (pulse.origin() == PulseOrigin::guiding) {
            const double now = time_->now().seconds;
            std::lock_guard lock(latencies_->mutex);
            if (latencies_->lastYield) latencies_->seconds.push_back(now - *latencies_->lastYield);
        }
        co_return co_await inner_->pulse(pulse, cancel);
    }
    asio::awaitable<ReleaseReport> releaseAll() override { co_return co_await inner_->releaseAll(); }

private:
    std::shared_ptr<GuideOutputProvider> inner_;
    std::shared_ptr<TimeSource> time_;
    std::shared_ptr<Latencies> latencies_;
};

class TimedSession final : public CameraSession {
public:
    TimedSession(std::shared_ptr<CameraSession> inner, asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                 std::shared_ptr<Latencies> latencies)
        : inner_(inner),
          source_(std::make_shared<TimedFrameSource>(inner->makeFrameSource(), executor, time, latencies)),
          output_(std::make_shared<TimedGuideOutput>(inner->guideOutput(), time, latencies)) {}

    CameraDescriptor descriptor() const override { return inner_->descriptor(); }
    CameraLimits limits() const override { return inner_->limits(); }
    asio::awaitable<void> apply(CameraSettings settings) override { co_await inner_->apply(settings); }
    asio::awaitable<CameraSettings> currentSettings() override { co_return co_await inner_->currentSettings(); }
    std::shared_ptr<FrameSource> makeFrameSource() override { return source_; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return output_; }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return inner_->connectionEvents(); }
    asio::awaitable<void> close() override { co_await inner_->close(); }
    bool supportsSettings() const override { return inner_->supportsSettings(); }

private:
    std::shared_ptr<CameraSession> inner_;
    std::shared_ptr<TimedFrameSource> source_;
    std::shared_ptr<TimedGuideOutput> output_;
};

class TimedProvider final : public CameraProvider {
public:
    TimedProvider(std::shared_ptr<CameraProvider> inner, asio::any_io_executor executor,
                  std::shared_ptr<TimeSource> time, std::shared_ptr<Latencies> latencies)
        : inner_(std::move(inner)), executor_(std::move(executor)), time_(std::move(time)),
          latencies_(std::move(latencies)) {}

    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override {
        co_return co_await inner_->availableCameras();
    }
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override {
        std::shared_ptr<CameraSession> session = co_await inner_->openCamera(std::move(id));
        co_return std::make_shared<TimedSession>(session, executor_, time_, latencies_);
    }

private:
    std::shared_ptr<CameraProvider> inner_;
    asio::any_io_executor executor_;
    std::shared_ptr<TimeSource> time_;
    std::shared_ptr<Latencies> latencies_;
};

asio::awaitable<void> script(std::shared_ptr<SessionCoordinator> coordinator, std::shared_ptr<TimeSource> time,
                             std::shared_ptr<std::atomic<bool>> guided) {
    co_await coordinator->start();
    co_await coordinator->send(UserIntent::connect(std::string(SimulatedCameraProvider::cameraID)));
    co_await coordinator->send(UserIntent::startPreview());
    co_await coordinator->send(UserIntent::enableDetection());
    co_await time->sleep(Duration::seconds(3), std::stop_token{});
    AppState state = co_await coordinator->send(UserIntent::startCalibration());
    for (int i = 0; i < 600 && state.is<AppState::Calibrating>(); ++i) {
        co_await time->sleep(Duration::milliseconds(250), std::stop_token{});
        state = co_await coordinator->state();
    }
    co_await coordinator->send(UserIntent::setTarget(TargetChoice::currentLunarCenter()));
    state = co_await coordinator->send(UserIntent::startGuiding());
    if (state.is<AppState::Guiding>()) {
        guided->store(true);
        co_await time->sleep(Duration::fromSeconds(guideSeconds), std::stop_token{});
    }
    co_await coordinator->shutdown();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void BM_FrameToPulseConstantDrift(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        asio::thread_pool renderPool(2);
        auto time = std::make_shared<SystemTimeSource>();
        auto latencies = std::make_shared<Latencies>();
        GuidingConfiguration configuration;
        configuration.deadbandPixels = 0.1;
        auto simulated = std::make_shared<SimulatedCameraProvider>(SimulationScenario::constantDrift(), time,
                                                                   configuration, true, io.get_executor(),
                                                                   renderPool.get_executor());
        SessionCoordinator::Dependencies deps;
        deps.cameraProvider = std::make_shared<TimedProvider>(simulated, io.get_executor(), time, latencies);
        deps.time = time;
        deps.analyzer = std::make_shared<WorkerFrameAnalyzer>(
            std::make_shared<SerialWorker>(Runtime::detectionWorkerName));
        auto coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), configuration);
        auto guided = std::make_shared<std::atomic<bool>>(false);
        bool done = false;
        asio::co_spawn(io, script(coordinator, time, guided), [&done](std::exception_ptr) { done = true; });
        while (!done) io.run_one();
        coordinator.reset();
        io.poll();
        renderPool.join();

        if (!guided->load() || latencies->seconds.empty()) {
            state.SkipWithError("guiding did not start or issued no pulse");
            return;
        }
        state.counters["median_ms"] = 1000.0 * percentile(latencies->seconds, 0.5);
        state.counters["p99_ms"] = 1000.0 * percentile(latencies->seconds, 0.99);
        state.counters["pulses"] = static_cast<double>(latencies->seconds.size());
    }
}
BENCHMARK(BM_FrameToPulseConstantDrift)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tessarune

BENCHMARK_MAIN();
