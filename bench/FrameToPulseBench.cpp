// Frame to pulse while guiding the simulator's "Constant drift" scenario on the system clock: a
// real coordinator on its own io_context thread, the real detector on the detection worker,
// recording off. The simulated camera's frames pass through a relay that notes when it yields each
// one to the coordinator; a wrapping line driver notes when a guiding pulse activates its line.
// Each guiding pulse task is measured from the yield of the newest frame before its first line
// (the frame whose detection asked for it); a second line of the same task is not counted. The session calibrates first (some tens of seconds of real time), then
// guides until enough pulses were measured. Reported as counters: "median_ms", "p99_ms", "pulses".

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "LatencySupport.hpp"
#include "RelayedCamera.hpp"
#include "Simulation/SimulatedCameraProvider.hpp"
#include "Simulation/SimulatedCameraSession.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "core/SerialWorker.hpp"
#include "core/SystemTimeSource.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/GuideLineDriver.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/SessionCoordinator.hpp"

using namespace tessarune;
using tessarune::bench::percentile;
using tessarune::bench::runOn;

namespace {

using SteadyClock = std::chrono::steady_clock;

// How many guiding pulses are measured.
constexpr std::size_t pulsesToMeasure = 40;

// The yields of frames and the activations of guiding pulses, paired as they come.
class PulseTimings {
public:
    void frameYielded(SteadyClock::time_point at) {
        std::lock_guard lock(mutex_);
        lastYield_ = at;
    }
    void lineActivated(SteadyClock::time_point at) {
        std::lock_guard lock(mutex_);
        // Only the first line of a pulse task counts (a correction on both axes asserts a second
        // line once the first pulse has ended), and only once per frame.
        if (!measuring_ || !lastYield_) return;
        latencies_.push_back(std::chrono::duration<double, std::milli>(at - *lastYield_).count());
        lastYield_.reset();
        changed_.notify_all();
    }
    void startMeasuring() {
        std::lock_guard lock(mutex_);
        measuring_ = true;
    }
    // Waits until `count` pulses were measured or the time is up; the latencies measured.
    std::vector<double> waitFor(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return latencies_.size() >= count; });
        measuring_ = false;
        return latencies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<SteadyClock::time_point> lastYield_;
    bool measuring_ = false;
    std::vector<double> latencies_;
};

// Passes the driver's calls through and notes each activation.
class TimingLineDriver final : public GuideLineDriver {
public:
    TimingLineDriver(std::shared_ptr<GuideLineDriver> inner, std::shared_ptr<PulseTimings> timings)
        : inner_(std::move(inner)), timings_(std::move(timings)) {}
    asio::awaitable<bool> isConnected() override { co_return co_await inner_->isConnected(); }
    asio::awaitable<void> activate(GuideDirection direction) override {
        timings_->lineActivated(SteadyClock::now());
        co_await inner_->activate(direction);
    }
    asio::awaitable<void> release(GuideDirection direction) override { co_await inner_->release(direction); }

private:
    std::shared_ptr<GuideLineDriver> inner_;
    std::shared_ptr<PulseTimings> timings_;
};

// The simulated camera with its frames relayed, noting when each is yielded, and a guide output
// over the timing driver.
class TimingCameraSession final : public bench::RelayedCameraSession {
public:
    TimingCameraSession(std::shared_ptr<SimulatedCameraSession> inner, asio::any_io_executor executor,
                        std::shared_ptr<TimeSource> time, const GuidingConfiguration& configuration,
                        std::shared_ptr<PulseTimings> timings)
        : RelayedCameraSession(std::move(inner), executor,
                               [timings](const Frame&) { timings->frameYielded(SteadyClock::now()); }),
          output_(SafeGuideOutput::create(executor, std::make_shared<TimingLineDriver>(inner_->lineDriver(), timings),
                                          std::move(time), configuration.maxPulseDuration,
                                          configuration.watchdogMargin)) {}

    std::shared_ptr<GuideOutputProvider> guideOutput() override { return output_; }
    asio::awaitable<void> close() override {
        auto output = output_;
        auto source = source_;
        auto inner = inner_;
        co_await output->releaseAll();
        co_await source->stop();
        co_await inner->close();
    }

private:
    std::shared_ptr<SafeGuideOutput> output_;
};

// Asks for the state every 100 ms until `done` holds or the time is up.
template <class Done>
bool waitForState(asio::io_context& io, SessionCoordinator& coordinator, Done done, std::chrono::seconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
        if (done(runOn(io, coordinator.state()))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void BM_FrameToPulse(benchmark::State& state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    asio::thread_pool renderPool(2);

    const SimulationScenario scenario = SimulationScenario::constantDrift();
    const GuidingConfiguration configuration;
    auto time = std::make_shared<SystemTimeSource>();
    auto timings = std::make_shared<PulseTimings>();
    auto simulated = std::make_shared<SimulatedCameraSession>(scenario, time, configuration, io.get_executor(),
                                                              renderPool.get_executor());
    auto camera = std::make_shared<TimingCameraSession>(simulated, io.get_executor(), time, configuration, timings);

    SessionCoordinator::Dependencies deps;
    deps.cameraProvider = std::make_shared<bench::OneCameraProvider>(camera);
    deps.time = time;
    deps.analyzer = std::make_shared<WorkerFrameAnalyzer>(std::make_shared<SerialWorker>("tessarune.detect"));
    auto coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), configuration);

    std::vector<double> latencies;
    const char* problem = nullptr;
    runOn(io, coordinator->start());
    runOn(io, coordinator->send(UserIntent::connect(camera->descriptor().id)));
    runOn(io, coordinator->send(UserIntent::startPreview()));
    runOn(io, coordinator->send(UserIntent::enableDetection()));
    if (!waitForState(io, *coordinator, [](const AppState& s) { return s.is<AppState::Detecting>(); },
                      std::chrono::seconds(10))) {
        problem = "the session did not reach detecting";
    } else {
        // A few frames so that the target has a detection to take.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        runOn(io, coordinator->send(UserIntent::setTarget(TargetChoice::currentLunarCenter())));
        runOn(io, coordinator->send(UserIntent::startCalibration()));
        if (!waitForState(io, *coordinator, [](const AppState& s) { return s.is<AppState::Ready>(); },
                          std::chrono::seconds(180))) {
            problem = "calibration did not finish";
        } else {
            timings->startMeasuring();
            const AppState guiding = runOn(io, coordinator->send(UserIntent::startGuiding()));
            if (!guiding.is<AppState::Guiding>()) {
                problem = "guiding did not start";
            } else {
                latencies = timings->waitFor(pulsesToMeasure, std::chrono::seconds(300));
            }
        }
    }
    for (auto _ : state) {
        // The session runs once; the figures are its counters.
    }
    if (problem) {
        state.SkipWithError(problem);
    } else if (latencies.empty()) {
        state.SkipWithError("no guiding pulse was issued");
    } else {
        state.counters["median_ms"] = percentile(latencies, 0.5);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["pulses"] = static_cast<double>(latencies.size());
    }

    runOn(io, coordinator->shutdown());
    coordinator.reset();
    guard.reset();
    io.stop();
    ioThread.join();
    renderPool.join();
}

}  // namespace

BENCHMARK(BM_FrameToPulse)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
