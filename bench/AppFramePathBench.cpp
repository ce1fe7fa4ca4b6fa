// The whole way of one frame through the application, against the detection of the same frame.
// A live session (the real coordinator on its session thread, the real detector on the detection
// worker, recording off, the 0.25 s tick) runs on the bench camera's 1920×1080 16-bit frames with
// a target set, under the application model and the main window (1600×975, offscreen) with its
// hidden settings window, as the application has them. Before the measured frames the histories
// are full, as after ten minutes of guiding: 600 error samples, 600 pulses (one manual pulse per
// frame on a guide output that completes at once) and 30 messages. The measured frames come one
// every 0.5 s, the simulator's rate, each followed by one pulse, so the ticks between them count
// too. Per frame:
//   - "snapshot": from the camera's yield to the publication of the snapshot that carries the
//     frame's detection;
//   - "panels": from the yield to the end of the main thread's redraw for that snapshot (the model
//     took it, the views synced, the pending layout and paint ran);
//   - "cpu": the processor time of the whole process (every thread) per frame, ticks and pulses
//     included.
// The baseline is the detection with focus of the same frames on the bench thread alone, measured
// first, in the same process. Reported: the medians ("detect_ms", "snapshot_ms", "panels_ms"),
// their multiples of the detection ("snapshot_x_detect", "panels_x_detect") and the processor time
// per frame as a multiple of the detection's ("cpu_x_detect").

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "BenchCamera.hpp"
#include "LatencySupport.hpp"
#include "Tessarune/AppModel.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/SettingsView.hpp"
#include "core/SystemTimeSource.hpp"
#include "session/CoordinatorBackend.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/SessionCoordinator.hpp"
#include "session/SessionMachinery.hpp"

using namespace tessarune;
using namespace tessarune::bench;

namespace {

constexpr int warmUpFrames = 610;  // fills the 600 error samples and pulses
constexpr int measuredFrames = 120;
constexpr auto frameInterval = std::chrono::milliseconds(500);

double millisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double processCpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The coordinator's backend with the snapshots relayed through a mailbox of its own, so that the
// bench notes when the snapshot with an awaited frame's detection was published (on the session
// thread, before the application model hears of it).
class TimedBackend final : public SessionBackend {
public:
    explicit TimedBackend(std::unique_ptr<CoordinatorBackend> inner) : inner_(std::move(inner)) {
        inner_->snapshots().setNotifier([this] { relay(); });
    }
    ~TimedBackend() override { inner_->snapshots().setNotifier({}); }

    LatestValueMailbox<SessionSnapshot> snapshots() const override { return relayed_; }
    void start() override { inner_->start(); }
    void send(UserIntent intent, IntentPriority priority, SendCompletion done) override {
        inner_->send(std::move(intent), priority, std::move(done));
    }
    void availableCameras(CamerasCompletion done) override { inner_->availableCameras(std::move(done)); }
    void chooseScenario(SimulationScenario) override {}
    void chooseReplaySession(std::optional<std::filesystem::path>) override {}
    void shutdown(Done done) override { inner_->shutdown(std::move(done)); }

    void expect(std::uint64_t sequence) {
        std::lock_guard lock(mutex_);
        expected_ = sequence;
        publishedAt_.reset();
    }
    std::optional<SteadyClock::time_point> publishedAt() {
        std::lock_guard lock(mutex_);
        return publishedAt_;
    }

private:
    void relay() {
        std::optional<SessionSnapshot> snapshot;
        try {
            snapshot = inner_->snapshots().take();
        } catch (...) {
        }
        if (!snapshot) {
            if (inner_->snapshots().isFinished()) relayed_.finish();
            return;
        }
        if (snapshot->detection) {
            const auto at = SteadyClock::now();
            std::lock_guard lock(mutex_);
            if (snapshot->detection->frameSequence == expected_ && !publishedAt_) publishedAt_ = at;
        }
        relayed_.publish(std::move(*snapshot));
    }

    std::unique_ptr<CoordinatorBackend> inner_;
    LatestValueMailbox<SessionSnapshot> relayed_;
    std::mutex mutex_;
    std::uint64_t expected_ = 0;
    std::optional<SteadyClock::time_point> publishedAt_;
};

GuidingConfiguration benchConfiguration() {
    GuidingConfiguration configuration;
    configuration.moonSizeFromFocalLength = false;  // the stored radius range, which holds the rendered disk
    return configuration;
}

// The detection with focus of one frame on this thread: milliseconds, and the processor time of
// the process meanwhile.
std::pair<double, double> timeDetection(const Frame& frame) {
    static const GuidingConfiguration configuration = benchConfiguration();
    const LunarDetector detector{.measuresFocus = true};
    const double cpuStart = processCpuMilliseconds();
    const auto start = SteadyClock::now();
    LunarDetection detection = detector.detect(frame, configuration);
    const double millis = millisecondsBetween(start, SteadyClock::now());
    const double cpu = processCpuMilliseconds() - cpuStart;
    if (!detection.disk()) throw std::runtime_error("the bench disk was not detected");
    benchmark::DoNotOptimize(detection);
    return {millis, cpu};
}

// Runs the main thread's events until `done` holds (false when 10 s pass first). Sleeps between
// events, so that the waiting costs no processor time.
template <class Done>
bool runEventsUntil(Done done) {
    bool late = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] { late = true; });
    limit.start(10000);
    while (!done()) {
        if (late) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the main thread's events until `at`.
void runEventsUntilTime(SteadyClock::time_point at) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - SteadyClock::now());
    if (wait.count() <= 0) return;
    QTimer::singleShot(wait, Qt::PreciseTimer, [] {});
    runEventsUntil([at] { return SteadyClock::now() >= at; });
}

void BM_FramePath(benchmark::State& state) {
    renderedPixels();

    const std::filesystem::path base = std::filesystem::temp_directory_path() / "tessarune-frame-path-bench";
    std::filesystem::create_directories(base);
    auto camera = std::make_shared<BenchCameraSession>(/*withGuideOutput=*/true);
    std::shared_ptr<SessionMachinery> machinery;
    TimedBackend* timed = nullptr;

    AppModel::Environment environment;
    environment.storageLocations = [base] { return StorageLocations{base}; };
    environment.openSessionLog = [](const StorageLocations&, std::shared_ptr<TimeSource>,
                                    Date) -> std::shared_ptr<SessionLogger> {
        throw std::runtime_error("no session log in the benchmark");
    };
    environment.makeBackend = [&](SessionLaunch launch) -> std::unique_ptr<SessionBackend> {
        machinery = std::make_shared<SessionMachinery>(launch.time, SessionMachinery::Options{});
        SessionCoordinator::Dependencies deps;
        deps.cameraProvider = std::make_shared<BenchCameraProvider>(camera);
        deps.time = launch.time;
        deps.analyzer = std::make_shared<WorkerFrameAnalyzer>(machinery->detectionWorker());
        deps.fileExecutor = machinery->fileExecutor();
        deps.tickInterval = launch.tickInterval;
        auto coordinator =
            SessionCoordinator::create(machinery->sessionExecutor(), std::move(deps), benchConfiguration());
        auto made = std::make_unique<TimedBackend>(
            std::make_unique<CoordinatorBackend>(machinery, std::move(coordinator), nullptr));
        timed = made.get();
        return made;
    };
    auto model = std::make_unique<AppModel>(std::move(environment));
    auto window = std::make_unique<MainWindow>(*model);
    auto* settings = new SettingsView(model.get(), window.get());  // hidden, as in the application
    settings->hide();
    window->resize(1600, 975);
    window->show();

    auto sendAndWait = [&](UserIntent intent) {
        std::optional<AppState> reached;
        model->send(std::move(intent), [&](AppState s) { reached = std::move(s); });
        runEventsUntil([&] { return reached.has_value(); });
        return reached;
    };
    sendAndWait(UserIntent::connect(benchCameraID));
    sendAndWait(UserIntent::startPreview());
    const std::optional<AppState> detecting = sendAndWait(UserIntent::enableDetection());
    if (!detecting || !detecting->is<AppState::Detecting>()) {
        state.SkipWithError("the session did not reach detecting");
        return;
    }
    auto time = std::make_shared<SystemTimeSource>();
    std::uint64_t sequence = 0;
    auto drawnFor = [&](std::uint64_t wanted) {
        const auto& s = model->snapshot();
        return s && s->detection && s->detection->frameSequence == wanted;
    };
    // One frame through the whole path; the yield, publication and redraw times.
    struct Timing {
        SteadyClock::time_point yielded, published, drawn;
    };
    auto runFrame = [&]() -> std::optional<Timing> {
        ++sequence;
        timed->expect(sequence);
        const auto yielded = camera->source->yield(benchFrame(sequence, time->now()));
        if (!yielded) return std::nullopt;
        if (!runEventsUntil([&] { return drawnFor(sequence); })) return std::nullopt;
        QCoreApplication::sendPostedEvents();  // the layout requests and the repaint
        const auto drawn = SteadyClock::now();
        const auto published = timed->publishedAt();
        if (!published) return std::nullopt;
        return Timing{*yielded, *published, drawn};
    };
    // One pulse, as guiding sends after a frame; waits until the model has seen its record.
    std::size_t pulses = 0;
    auto pulse = [&] {
        model->send(UserIntent::manualPulse(allGuideDirections[pulses % 4]));
        ++pulses;
        return runEventsUntil([&] {
            const auto& s = model->snapshot();
            return s && !s->pulseInFlight && s->lastPulse && s->recentPulses.size() >= std::min<std::size_t>(pulses, 600);
        });
    };

    // A first frame finds the Moon; the target goes on it, then the histories fill. A refused stop
    // every twentieth frame leaves a message.
    if (!runFrame()) {
        state.SkipWithError("the first frame went nowhere");
        return;
    }
    sendAndWait(UserIntent::setTarget(TargetChoice::imageCenter()));
    for (int i = 0; i < warmUpFrames; ++i) {
        if (!runFrame() || !pulse()) {
            state.SkipWithError("a warm-up frame went nowhere");
            return;
        }
        if (i % 20 == 0) sendAndWait(UserIntent::stopGuiding());
    }

    // Between two measured frames (the rate leaves most of the time free) the bench thread detects
    // the frame just measured on its own, so that both see the same machine.
    std::vector<double> snapshotMillis, panelMillis, detectMillis;
    double cpu = 0.0, detectCpu = 0.0;
    for (auto _ : state) {
        auto next = SteadyClock::now();
        double intervalStart = processCpuMilliseconds();
        double intervalDetectCpu = 0.0;
        for (int i = 0; i <= measuredFrames; ++i) {
            // The rest of the interval: the ticks, the redraws. The detection measured in it
            // does not count.
            runEventsUntilTime(next);
            const double now = processCpuMilliseconds();
            if (i > 0) cpu += now - intervalStart - intervalDetectCpu;
            if (i == measuredFrames) break;
            intervalStart = now;
            next += frameInterval;
            const std::optional<Timing> t = runFrame();
            if (!t || !pulse()) {
                state.SkipWithError("a measured frame went nowhere");
                break;
            }
            snapshotMillis.push_back(millisecondsBetween(t->yielded, t->published));
            panelMillis.push_back(millisecondsBetween(t->yielded, t->drawn));
            const auto [millis, processor] = timeDetection(benchFrame(sequence, time->now()));
            detectMillis.push_back(millis);
            intervalDetectCpu = processor;
            detectCpu += processor;
        }
    }
    if (!snapshotMillis.empty()) {
        const double detectMedian = percentile(detectMillis, 0.5);
        const double snapshotMedian = percentile(snapshotMillis, 0.5);
        const double panelMedian = percentile(panelMillis, 0.5);
        state.counters["detect_ms"] = detectMedian;
        state.counters["snapshot_ms"] = snapshotMedian;
        state.counters["panels_ms"] = panelMedian;
        state.counters["snapshot_x_detect"] = snapshotMedian / detectMedian;
        state.counters["panels_x_detect"] = panelMedian / detectMedian;
        state.counters["cpu_x_detect"] = cpu / detectCpu;
        if (const auto& s = model->snapshot()) {
            state.counters["errors"] = static_cast<double>(s->recentErrors.size());
            state.counters["pulses"] = static_cast<double>(s->recentPulses.size());
            state.counters["messages"] = static_cast<double>(s->messages.size());
        }
    }

    bool over = false;
    model->shutdown([&] { over = true; });
    runEventsUntil([&] { return over; });
    window.reset();
    model.reset();
}
BENCHMARK(BM_FramePath)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
