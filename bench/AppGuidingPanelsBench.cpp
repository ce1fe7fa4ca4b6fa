// What one snapshot costs the main thread: the application model taking it in plus the redraw of
// the guiding panels (preview, status column, error plot, messages, stop button), for full
// snapshots of a guiding session. Reports the median and the 99th percentile per snapshot.
// Argument 0: every snapshot brings a new frame. Argument 1: the 4 Hz tick between frames, the
// same session a quarter second later (only the calibration's age moves on).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "QtBenchmarkMain.hpp"
#include "Tessarune/AppModel.hpp"
#include "Tessarune/ErrorPlot.hpp"
#include "Tessarune/MessagesView.hpp"
#include "Tessarune/PreviewView.hpp"
#include "Tessarune/StatusPanel.hpp"
#include "Tessarune/StopButton.hpp"
#include "tests/support/RecordingSessionBackend.hpp"

using namespace tessarune;

namespace {

constexpr int defaultSnapshotCount = 1000;
// TESSARUNE_BENCH_SNAPSHOTS overrides the count for a quick look.
int snapshotCount() {
    const int n = qEnvironmentVariableIntValue("TESSARUNE_BENCH_SNAPSHOTS");
    return n > 0 ? n : defaultSnapshotCount;
}

SessionSnapshot fullSnapshot(int index) {
    const double now = 1000.0 + index * 0.25;
    SessionSnapshot s;
    s.state = AppState::guiding();
    s.camera = CameraDescriptor{};
    s.camera->model = "Bench camera";
    s.guideOutputConnected = true;
    s.frameInfo = FrameInfo(1920, 1080, Duration::milliseconds(5), 0, FrameOrigin::simulated("bench"), 1, std::nullopt);
    std::vector<std::uint8_t> pixels(960 * 540);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i + index) % 251);
    s.preview = PreviewImage{.width = 960, .height = 540, .scale = 2.0, .pixels = PixelBuffer::eight(std::move(pixels)),
                             .frameSequence = static_cast<std::uint64_t>(index + 1)};
    LunarDisk disk;
    disk.center = {960 + (index % 7) * 0.1, 540 - (index % 5) * 0.1};
    disk.radius = 400;
    SkyMeasurement sky;
    sky.contrastRatio = 12;
    sky.unevenness = 0.05;
    s.detection = LunarDetection(index, Timestamp{}, DetectionResult::detected(disk), 0.93, Duration::milliseconds(9),
                                 false, sky, SkyCondition::night, std::nullopt);
    s.target = GuidingTarget{ImagePoint{960, 540}};
    s.trackingError = disk.center - s.target->position;
    s.calibration.isValid = true;
    s.calibration.age = Duration::seconds(600 + index);
    s.calibration.axisAngleDegrees = 90.2;
    for (GuideDirection d : allGuideDirections) s.calibration.rates[d] = ImageVector{3.0, 1.0 * static_cast<int>(d)};
    std::vector<ErrorSample> errors;
    std::vector<PulseRecord> pulses;
    for (int i = 0; i < 600; ++i) {
        const double t = now - (600 - i) * 0.25;
        errors.push_back({MonotonicTime{t}, ImageVector{0.3 * std::sin(t), 0.2 * std::cos(t)}});
        pulses.push_back({MonotonicTime{t}, allGuideDirections[i % 4], Duration::milliseconds(40),
                          i % 3 == 0 ? PulseOrigin::coasting : PulseOrigin::guiding, "completed"});
    }
    s.recentErrors = std::move(errors);
    s.recentPulses = std::move(pulses);
    s.lastPulse = s.recentPulses.back();
    // The last 30 messages, a new one every 20 snapshots.
    const int newest = index / 20;
    std::vector<UserMessage> messages;
    for (int i = 0; i < 30; ++i) {
        const int id = newest + i;
        messages.push_back({static_cast<std::uint64_t>(id + 1), UserMessage::Level(id % 3),
                            "Message number " + std::to_string(id), Date{1.7e9 + id}});
    }
    s.messages = std::move(messages);
    for (int i = 0; i < 60; ++i) s.focus.history.push_back({MonotonicTime{now - 60 + i}, 2.5 + 0.01 * (i % 9)});
    s.focus.current = 2.55;
    s.focus.best = 2.5;
    s.focus.fromBestPercent = 2;
    s.focus.isAtBest = true;
    s.focus.isSettling = false;
    s.coasting.phase = CoastingStatus::Phase::ready();
    return s;
}

void BM_ApplyAndRedrawPanels(benchmark::State& state) {
    const std::filesystem::path base = std::filesystem::temp_directory_path() / "tessarune-panels-bench";
    std::filesystem::create_directories(base);
    AppModel::Environment environment;
    environment.storageLocations = [base] { return StorageLocations{base}; };
    environment.openSessionLog = [](const StorageLocations&, std::shared_ptr<TimeSource>,
                                    Date) -> std::shared_ptr<SessionLogger> {
        throw std::runtime_error("no session log in the benchmark");
    };
    environment.makeBackend = [](SessionLaunch) { return std::make_unique<RecordingSessionBackend>(); };
    AppModel model(std::move(environment));

    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* preview = new PreviewView(&model, &window);
    auto* stop = new StopButton(&model, &window);
    auto* status = new StatusPanel(&model, &window);
    auto* plot = new ErrorPlot(&model, &window);
    auto* messages = new MessagesView(&model, &window);
    // Laid out as the main window does: the preview on the left, a right-hand column of fixed
    // width with the stop button above the scrolling status panel, the plot and messages below.
    auto* left = new QVBoxLayout;
    left->addWidget(preview, 1);
    auto* bottom = new QHBoxLayout;
    plot->setFixedHeight(190);
    messages->setFixedHeight(190);
    bottom->addWidget(plot, 2);
    bottom->addWidget(messages, 1);
    left->addLayout(bottom);
    row->addLayout(left, 1);
    auto* rightColumn = new QWidget(&window);
    rightColumn->setFixedWidth(320);
    auto* right = new QVBoxLayout(rightColumn);
    right->addWidget(stop);
    auto* scroll = new QScrollArea(rightColumn);
    scroll->setWidgetResizable(true);
    scroll->setWidget(status);
    right->addWidget(scroll, 1);
    row->addWidget(rightColumn);
    window.resize(1600, 1000);
    window.show();
    QCoreApplication::processEvents();

    std::vector<SessionSnapshot> snapshots;
    const int count = snapshotCount();
    const bool ticks = state.range(0) == 1;
    snapshots.reserve(count);
    const SessionSnapshot first = fullSnapshot(0);
    for (int i = 0; i < count; ++i) {
        if (ticks) {
            snapshots.push_back(first);
            snapshots.back().calibration.age = *first.calibration.age + Duration::milliseconds(250 * i);
        } else {
            snapshots.push_back(fullSnapshot(i));
        }
    }
    if (ticks) {
        model.apply(first);
        QCoreApplication::sendPostedEvents();
    }

    // The whole step (the model takes the snapshot, the panels sync, then the pending layout and
    // paint run), and its first part alone.
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // Processor time of the whole process too (Qt scales images on pooled threads): on a shared,
    // loaded machine the wall time overstates the cost.
    auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    };
    std::vector<double> millis, applyMillis, cpuMillis;
    for (auto _ : state) {
        for (SessionSnapshot& snapshot : snapshots) {
            SessionSnapshot copy = snapshot;  // apply takes its own copy, as from the mailbox
            const double cpuStart = cpuNow();
            const auto start = Clock::now();
            model.apply(std::move(copy));
            applyMillis.push_back(since(start));
            QCoreApplication::sendPostedEvents();  // layout requests and the repaint
            millis.push_back(since(start));
            cpuMillis.push_back(cpuNow() - cpuStart);
        }
    }
    auto percentile = [](std::vector<double> v, int p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
    };
    state.counters["median_ms"] = percentile(millis, 50);
    state.counters["p99_ms"] = percentile(millis, 99);
    state.counters["cpu_median_ms"] = percentile(cpuMillis, 50);
    state.counters["cpu_p99_ms"] = percentile(cpuMillis, 99);
    state.counters["apply_and_sync_median_ms"] = percentile(applyMillis, 50);
}
BENCHMARK(BM_ApplyAndRedrawPanels)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessarune::bench::runWithQApplication(argc, argv); }
