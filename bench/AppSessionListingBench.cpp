// What a storage folder full of long nights costs the main thread: the launch of the application
// model (the window appears right after it), opening the replay submenu, showing the export
// sheet, and the longest the main thread's event loop is held up while the sessions are read,
// which is how late a STOP would be handled. Also how long the workers take to list the sessions
// the first time and again.
//
// The folder holds 20 sessions (the default number kept) of one long night each: 60 MB of log
// (about 233,000 lines) and a few frames. It is made once under the temporary folder, or at
// TESSARUNE_BENCH_STORAGE, and kept there for the next run (delete it by hand); making it writes
// 1.2 GB.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/ExportSheet.hpp"
#include "Tessarune/SimulationMenu.hpp"
#include "core/SystemTimeSource.hpp"
#include "tests/support/RecordingSessionBackend.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

constexpr int sessionCount = 20;
constexpr std::int64_t logBytes = 60'000'000;

fs::path storageFolder() {
    const QString given = qEnvironmentVariable("TESSARUNE_BENCH_STORAGE");
    return given.isEmpty() ? fs::temp_directory_path() / "tessarune-long-nights" : fs::path(given.toStdString());
}

std::string timeText(int day, long second) {
    char text[40];
    std::snprintf(text, sizeof text, "2025-01-%02dT%02ld:%02ld:%02ld.%03ldZ", day, 18 + second / 3600 % 12,
                  second / 60 % 60, second % 60, second * 7 % 1000);
    return text;
}

// One night's log: the start, detections and decisions every quarter second, the end.
void writeNight(const fs::path& folder, int day) {
    fs::create_directories(folder / "frames");
    for (int frame = 1; frame <= 3; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "%06d.fits", frame);
        std::ofstream(folder / "frames" / name) << std::string(2880 * 2, ' ');
    }
    std::ofstream log(folder / "session.jsonl", std::ios::binary);
    long seq = 0;
    log << R"({"app_version":"1.0.0","config":{"gain":0.7,"retainedSessions":20},"mono":0.0,"seq":)" << seq++
        << R"(,"t":")" << timeText(day, 0) << R"(","type":"sessionStarted","v":1})" << '\n';
    std::int64_t written = 0;
    for (long frame = 1; written < logBytes; ++frame) {
        const long second = frame / 4;
        char line[512];
        const int n = std::snprintf(
            line, sizeof line,
            R"({"confidence":0.934,"cx":%ld.5,"cy":540.25,"failure":null,"frame":%ld,"frame_t":%ld.25,"gain":120,"mono":%ld.3,"ok":true,"proc_ms":8.75,"r":402.5,"rms":0.31,"seq":%ld,"sky_condition":"night","t":"%s","type":"detection","v":1})"
            "\n",
            960 + frame % 7, frame, second, second, seq++, timeText(day, second).c_str());
        log.write(line, n);
        written += n;
    }
    log << R"({"mono":50000.0,"reason":"quit","seq":)" << seq << R"(,"t":")" << timeText(day, 43199)
        << R"(","type":"sessionEnded","v":1})" << '\n';
}

fs::path preparedStorage() {
    const fs::path base = storageFolder();
    const fs::path ready = base / ".complete";
    if (fs::exists(ready)) return base;
    for (int day = 1; day <= sessionCount; ++day) {
        char id[64];
        std::snprintf(id, sizeof id, "2025-01-%02dT18-00-00Z_a%05d", day, day);
        writeNight(base / "Sessions" / id, day);
    }
    std::ofstream(ready) << "made by the benchmark\n";
    return base;
}

std::unique_ptr<AppModel> launchModel(const fs::path& base) {
    AppModel::Environment environment;
    environment.storageLocations = [base] { return StorageLocations{base}; };
    auto time = std::make_shared<SystemTimeSource>();
    environment.makeTimeSource = [time] { return time; };
    // The launch's own session goes elsewhere, so that runs do not add sessions to the folder.
    environment.openSessionLog = [](const StorageLocations&, std::shared_ptr<TimeSource>, Date) -> std::shared_ptr<SessionLogger> {
        throw fs::filesystem_error("no log in the benchmark", std::make_error_code(std::errc::read_only_file_system));
    };
    environment.makeBackend = [](SessionLaunch) { return std::make_unique<RecordingSessionBackend>(); };
    return std::make_unique<AppModel>(std::move(environment));
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs the event loop until the model holds the sessions, noting the longest gap between two
// turns of a 5 ms timer: how long an input (a STOP) would have waited.
double longestStallUntilListed(AppModel& model) {
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    auto last = std::chrono::steady_clock::now();
    double longest = 0;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longest = std::max(longest, millisecondsSince(last));
        last = std::chrono::steady_clock::now();
    });
    beat.start(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (static_cast<int>(model.sessions().size()) < sessionCount && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    longest = std::max(longest, millisecondsSince(last));
    return longest;
}

void BM_LaunchAndList(benchmark::State& state) {
    const fs::path base = preparedStorage();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto model = launchModel(base);
        const double launch = millisecondsSince(start);
        const double stall = longestStallUntilListed(*model);
        const double listed = millisecondsSince(start);

        SimulationMenu menu(*model);
        auto opened = std::chrono::steady_clock::now();
        emit menu.replayMenu()->aboutToShow();
        const double menuOpen = millisecondsSince(opened);

        ExportSheet sheet(*model);
        opened = std::chrono::steady_clock::now();
        sheet.show();
        const double sheetShow = millisecondsSince(opened);
        QCoreApplication::processEvents();
        sheet.hide();

        state.SetIterationTime(launch / 1000.0);
        state.counters["launch_ms"] = launch;
        state.counters["listed_ms"] = listed;
        state.counters["stall_while_listing_ms"] = stall;
        state.counters["menu_open_ms"] = menuOpen;
        state.counters["sheet_show_ms"] = sheetShow;
    }
}
BENCHMARK(BM_LaunchAndList)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
