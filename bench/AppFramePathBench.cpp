// The whole way of a frame through the application while it guides, against the detection of the
// same frame. The application model and the main window (1600×975, offscreen, with its hidden
// settings window) run a live session over the real coordinator, detector and guide output, on the
// simulator's "Constant drift" scenario in real time (recording off, the 0.25 s tick): connect,
// calibrate (some tens of seconds), guide; after 10 s of guiding the next frames are measured.
// Per frame:
//   - "snapshot": from the camera's yield of the frame to the publication of the snapshot that
//     carries its detection;
//   - "panels": from the yield to the end of the main thread's redraw for that snapshot (the model
//     took it, the views synced, the pending layout and paint ran);
//   - "cpu": the processor time of every thread of the process per frame interval (frame, pulses,
//     ticks, redraws), the simulator's rendering of the frames left out (it stands for the camera);
//     "snapshot_cpu" the same without the main thread (the session's side alone).
// The baseline is the detection with focus of the same frame, made again on the bench thread in
// the pause before the next frame, so that both see the same machine. Reported: the medians
// ("detect_ms", "snapshot_ms", "panels_ms"), their multiples of the detection ("snapshot_x_detect",
// "panels_x_detect"), the processor time per frame as a multiple of the detection's ("cpu_x_detect",
// "snapshot_cpu_x_detect"), and the snapshots the main thread took per frame ("snapshots_per_frame").

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "LatencySupport.hpp"
#include "QtBenchmarkMain.hpp"
#include "RelayedCamera.hpp"
#include "Simulation/SimulatedCameraSession.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "Tessarune/AppModel.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/SettingsView.hpp"
#include "core/QuitBudget.hpp"
#include "core/SystemTimeSource.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/SafeGuideOutput.hpp"
#include "session/CoordinatorBackend.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/SessionCoordinator.hpp"
#include "session/SessionMachinery.hpp"

using namespace tessarune;
using tessarune::bench::percentile;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int measuredFrames = 100;
constexpr auto settleAfterGuidingStarts = std::chrono::seconds(10);
constexpr const char* renderThreadName = "bench.render";

double millisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double processCpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double threadCpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The processor time of every thread of the process but the simulator's renderers (and, when
// asked, but the main thread), milliseconds.
double pathCpuMilliseconds(bool withMainThread = true) {
    const std::string main = std::to_string(getpid());
    double total = 0.0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0.0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        if (!withMainThread && entry->d_name == main) continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name == renderThreadName) continue;
        std::uint64_t runNanoseconds = 0;
        std::ifstream(base + "/schedstat") >> runNanoseconds;
        total += static_cast<double>(runNanoseconds) / 1e6;
    }
    closedir(tasks);
    return total;
}

// When each frame was yielded, and the frames themselves (for the baseline), by sequence number.
class FrameLog {
public:
    void yielded(const Frame& frame) {
        std::lock_guard lock(mutex_);
        yields_[frame.sequence()] = SteadyClock::now();
        frames_.insert_or_assign(frame.sequence(), frame);
        while (frames_.size() > 8) frames_.erase(frames_.begin());
    }
    void published(std::uint64_t sequence) {
        std::lock_guard lock(mutex_);
        published_.emplace(sequence, SteadyClock::now());
    }
    std::optional<SteadyClock::time_point> yieldOf(std::uint64_t sequence) {
        std::lock_guard lock(mutex_);
        auto it = yields_.find(sequence);
        return it == yields_.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<SteadyClock::time_point> publicationOf(std::uint64_t sequence) {
        std::lock_guard lock(mutex_);
        auto it = published_.find(sequence);
        return it == published_.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<Frame> frame(std::uint64_t sequence) {
        std::lock_guard lock(mutex_);
        auto it = frames_.find(sequence);
        return it == frames_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, SteadyClock::time_point> yields_;
    std::map<std::uint64_t, SteadyClock::time_point> published_;
    std::map<std::uint64_t, Frame> frames_;
};

// The coordinator's backend with the snapshots relayed through a mailbox of its own, so that the
// bench notes when each frame's detection was first published (on the session thread, before the
// application model hears of it).
class TimedBackend final : public SessionBackend {
public:
    TimedBackend(std::unique_ptr<CoordinatorBackend> inner, std::shared_ptr<FrameLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {
        inner_->snapshots().setNotifier([this] { relay(); });
    }
    ~TimedBackend() override { inner_->snapshots().setNotifier({}); }

    LatestValueMailbox<SessionSnapshot> snapshots() const override { return relayed_; }
    void start() override { inner_->start(); }
    void send(UserIntent intent, IntentPriority priority, SendCompletion done) override {
        inner_->send(std::move(intent), priority, std::move(done));
    }
    void availableCameras(ListingReport report) override { inner_->availableCameras(std::move(report)); }
    void chooseScenario(SimulationScenario) override {}
    void chooseReplaySession(std::optional<std::filesystem::path>) override {}
    void shutdown(Duration budget, Done done) override { inner_->shutdown(budget, std::move(done)); }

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
        if (snapshot->detection) log_->published(snapshot->detection->frameSequence);
        relayed_.publish(std::move(*snapshot));
    }

    std::unique_ptr<CoordinatorBackend> inner_;
    std::shared_ptr<FrameLog> log_;
    LatestValueMailbox<SessionSnapshot> relayed_;
};

// Runs the main thread's events until `done` holds (false when `limit` passes first). Sleeps
// between events, so that the waiting costs no processor time.
template <class Done>
bool runEventsUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool late = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] { late = true; });
    timer.start(limit);
    while (!done()) {
        if (late) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void runEventsFor(std::chrono::milliseconds span) {
    const auto end = SteadyClock::now() + span;
    runEventsUntil([end] { return SteadyClock::now() >= end; }, span + std::chrono::seconds(1));
}

void BM_FramePath(benchmark::State& state) {
    const std::filesystem::path base = std::filesystem::temp_directory_path() / "tessarune-frame-path-bench";
    std::filesystem::create_directories(base);
    auto log = std::make_shared<FrameLog>();
    // The simulator's renderers, named so that their time can be left out.
    asio::thread_pool renderPool(2);
    {
        std::latch named(2);
        for (int i = 0; i < 2; ++i) {
            asio::post(renderPool, [&named] {
                prctl(PR_SET_NAME, renderThreadName);
                named.arrive_and_wait();
            });
        }
        named.wait();
    }
    std::shared_ptr<SessionMachinery> machinery;
    std::shared_ptr<bench::RelayedCameraSession> camera;

    AppModel::Environment environment;
    environment.storageLocations = [base] { return StorageLocations{base}; };
    environment.openSessionLog = [](const StorageLocations&, std::shared_ptr<TimeSource>,
                                    Date) -> std::shared_ptr<SessionLogger> {
        throw std::runtime_error("no session log in the benchmark");
    };
    environment.makeBackend = [&](SessionLaunch launch) -> std::unique_ptr<SessionBackend> {
        machinery = std::make_shared<SessionMachinery>(launch.time, SessionMachinery::Options{});
        auto simulated = std::make_shared<SimulatedCameraSession>(SimulationScenario::constantDrift(), launch.time,
                                                                  launch.configuration, machinery->sessionExecutor(),
                                                                  renderPool.get_executor());
        camera = std::make_shared<bench::RelayedCameraSession>(simulated, machinery->sessionExecutor(),
                                                               [log](const Frame& frame) { log->yielded(frame); });
        SessionCoordinator::Dependencies deps;
        deps.cameraProvider = std::make_shared<bench::OneCameraProvider>(camera);
        deps.time = launch.time;
        deps.analyzer = std::make_shared<WorkerFrameAnalyzer>(machinery->detectionWorker());
        deps.fileExecutor = machinery->fileExecutor();
        deps.tickInterval = launch.tickInterval;
        auto coordinator =
            SessionCoordinator::create(machinery->sessionExecutor(), std::move(deps), launch.configuration);
        return std::make_unique<TimedBackend>(
            std::make_unique<CoordinatorBackend>(machinery, std::move(coordinator), nullptr), log);
    };
    auto model = std::make_unique<AppModel>(std::move(environment));
    auto window = std::make_unique<MainWindow>(*model);
    auto* settings = new SettingsView(model.get(), window.get());  // hidden, as in the application
    settings->hide();
    window->resize(1600, 975);
    window->show();

    auto inState = [&](auto is) { return model->snapshot() && is(model->snapshot()->state); };
    const char* problem = nullptr;
    model->connectCamera(camera->descriptor().id);  // then the preview and detection start
    if (!runEventsUntil([&] {
            return inState([](const AppState& s) { return s.is<AppState::Detecting>(); }) &&
                   model->snapshot()->detection && model->isEnabled(ControlKind::calibrate);
        }, std::chrono::seconds(30))) {
        problem = "the Moon was not found";
    } else {
        model->calibrateAndGuide();
        if (!runEventsUntil([&] { return inState([](const AppState& s) { return s.is<AppState::Guiding>(); }); },
                            std::chrono::seconds(300))) {
            problem = "guiding did not start";
        }
    }
    if (problem) {
        state.SkipWithError(problem);
        return;
    }
    runEventsFor(settleAfterGuidingStarts);

    std::vector<double> snapshotMillis, panelMillis, detectMillis;
    double pathCpu = 0.0, sessionCpu = 0.0, detectCpu = 0.0, detectMainCpu = 0.0;
    int snapshotsTaken = 0;
    QObject::connect(model.get(), &AppModel::snapshotChanged, [&] { ++snapshotsTaken; });
    const LunarDetector detector{.measuresFocus = true};
    for (auto _ : state) {
        auto drawnSequence = [&]() -> std::optional<std::uint64_t> {
            const auto& s = model->snapshot();
            if (!s || !s->detection) return std::nullopt;
            return s->detection->frameSequence;
        };
        std::uint64_t last = drawnSequence().value_or(0);
        const double cpuStart = pathCpuMilliseconds();
        const double sessionCpuStart = pathCpuMilliseconds(false);
        snapshotsTaken = 0;
        while (static_cast<int>(panelMillis.size()) < measuredFrames) {
            if (!runEventsUntil([&] { return drawnSequence().value_or(last) != last; })) {
                problem = "the frames stopped";
                break;
            }
            QCoreApplication::sendPostedEvents();  // the layout requests and the repaint
            const auto drawn = SteadyClock::now();
            const std::uint64_t sequence = *drawnSequence();
            last = sequence;
            const auto yielded = log->yieldOf(sequence);
            const auto published = log->publicationOf(sequence);
            const std::optional<Frame> frame = log->frame(sequence);
            if (!model->snapshot()->state.is<AppState::Guiding>()) {
                problem = "guiding ended";
                break;
            }
            if (!yielded || !published || !frame) continue;
            snapshotMillis.push_back(millisecondsBetween(*yielded, *published));
            panelMillis.push_back(millisecondsBetween(*yielded, drawn));
            // The baseline, in the pause before the next frame (the renderers are idle then).
            const double before = processCpuMilliseconds();
            const double beforeOnMain = threadCpuMilliseconds();
            const auto start = SteadyClock::now();
            const SessionSnapshot& shown = *model->snapshot();
            const GuidingConfiguration resolved = shown.configuration.resolved(
                shown.camera ? std::optional<double>(shown.camera->pixelSizeMicrons) : std::nullopt, frame->binning());
            LunarDetection detection = detector.detect(*frame, resolved);
            detectMillis.push_back(millisecondsBetween(start, SteadyClock::now()));
            detectCpu += processCpuMilliseconds() - before;
            detectMainCpu += threadCpuMilliseconds() - beforeOnMain;
            benchmark::DoNotOptimize(detection);
        }
        pathCpu = pathCpuMilliseconds() - cpuStart - detectCpu;
        sessionCpu = pathCpuMilliseconds(false) - sessionCpuStart - (detectCpu - detectMainCpu);
    }
    if (problem) {
        state.SkipWithError(problem);
    } else if (!panelMillis.empty()) {
        const double frames = static_cast<double>(panelMillis.size());
        const double detectMedian = percentile(detectMillis, 0.5);
        state.counters["detect_ms"] = detectMedian;
        state.counters["snapshot_ms"] = percentile(snapshotMillis, 0.5);
        state.counters["panels_ms"] = percentile(panelMillis, 0.5);
        state.counters["snapshot_x_detect"] = percentile(snapshotMillis, 0.5) / detectMedian;
        state.counters["panels_x_detect"] = percentile(panelMillis, 0.5) / detectMedian;
        state.counters["cpu_ms_per_frame"] = pathCpu / frames;
        state.counters["cpu_x_detect"] = pathCpu / detectCpu;
        state.counters["snapshot_cpu_x_detect"] = sessionCpu / detectCpu;
        state.counters["snapshots_per_frame"] = snapshotsTaken / frames;
    }

    bool over = false;
    model->shutdown(quitBudget, [&] { over = true; });
    runEventsUntil([&] { return over; });
    window.reset();
    model.reset();
    renderPool.join();
}
BENCHMARK(BM_FramePath)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessarune::bench::runWithQApplication(argc, argv); }
