// How long the first listing of a storage folder of damaged and hostile sessions takes: what the
// Replay menu and the export sheet wait for at launch. The folder holds 22 sessions, among them a
// log that ends in 20 MB without a line feed (what a power cut can leave), a binary file in the
// log's place, logs whose sequence numbers span far more events than the file can hold, a log
// whose one line is several megabytes long, and the running session. It is made afresh under the
// temporary folder (or TESSARUNE_BENCH_STORAGE) for the run and removed afterwards.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/SeededGenerator.hpp"
#include "session_log/SessionRetention.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

fs::path storageFolder() {
    const char* given = std::getenv("TESSARUNE_BENCH_STORAGE");
    return given && *given ? fs::path(given) : fs::temp_directory_path() / "tessarune-hostile-sessions";
}

std::string record(std::int64_t seq, const char* type, const char* time = "2025-01-02T21:03:04.123Z") {
    return R"({"mono":1.5,"seq":)" + std::to_string(seq) + R"(,"t":")" + time + R"(","type":")" + type +
           R"(","v":1})" "\n";
}

// One session's log, written as it is made, a piece at a time: the listing then runs in a heap
// like that of a fresh launch, which has never held megabytes at once.
class Log {
public:
    Log(const fs::path& base, int index, int frames = 0) {
        char id[64];
        std::snprintf(id, sizeof id, "2025-01-%02dT21-03-04Z_a%05d", index, index);
        const fs::path folder = base / "Sessions" / id;
        fs::create_directories(folder / "frames");
        for (int frame = 1; frame <= frames; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "%06d.fits", frame);
            std::ofstream(folder / "frames" / name) << "frame";
        }
        out_.open(folder / "session.jsonl", std::ios::binary);
    }
    Log& text(const std::string& text) {
        out_ << text;
        return *this;
    }
    Log& repeat(const std::string& piece, std::int64_t bytes) {
        for (std::int64_t written = 0; written < bytes; written += static_cast<std::int64_t>(piece.size())) out_ << piece;
        return *this;
    }
    // Ordinary detection lines from `from` on, about `bytes` of them.
    Log& detections(std::int64_t from, std::int64_t bytes) {
        std::int64_t written = 0;
        for (std::int64_t seq = from; written < bytes; ++seq) {
            const std::string line = R"({"confidence":0.934,"cx":960.5,"cy":540.25,"frame":)" + std::to_string(seq) +
                                     R"(,"mono":12.25,"ok":true,"proc_ms":8.75,"r":402.5,"seq":)" +
                                     std::to_string(seq) +
                                     R"(,"t":"2025-01-02T21:04:00.000Z","type":"detection","v":1})" "\n";
            out_ << line;
            written += static_cast<std::int64_t>(line.size());
        }
        return *this;
    }
    // Random bytes; without line feeds unless `lineFeeds`.
    Log& noise(std::int64_t bytes, std::uint64_t seed, bool lineFeeds = false) {
        SeededGenerator random(seed);
        std::string piece(64 * 1024, '\0');
        for (std::int64_t written = 0; written < bytes; written += static_cast<std::int64_t>(piece.size())) {
            for (char& c : piece) {
                c = static_cast<char>(random.next() % 256);
                if (c == '\n' && !lineFeeds) c = ' ';
            }
            out_ << piece;
        }
        return *this;
    }

private:
    std::ofstream out_;
};

constexpr int sessionCount = 22;

void makeHostileFolder(const fs::path& base) {
    const std::int64_t mb = 1024 * 1024;
    int index = 0;
    // The whole file without a line feed.
    Log(base, ++index).noise(8 * mb, 2);
    // A binary file in the log's place.
    Log(base, ++index).noise(8 * mb, 3, true);
    // A start that cannot be found: megabytes without a line feed first.
    Log(base, ++index).noise(4 * mb, 4).text("\n").detections(1, mb).text(record(99, "sessionEnded"));
    // Sequence numbers that span more events than the file can hold.
    Log(base, ++index).text(record(0, "sessionStarted")).detections(1, 400 * 1024).text(record(INT64_MAX, "sessionEnded"));
    Log(base, ++index)
        .text(record(0, "sessionStarted"))
        .detections(1, 400 * 1024)
        .text(record(1'000'000'000'000'000, "sessionEnded"));
    Log(base, ++index).text(record(INT64_MAX, "sessionStarted")).detections(1, 400 * 1024).text(record(0, "sessionEnded"));
    // One line of several megabytes, and deep nesting.
    Log(base, ++index).text(R"({"seq":0,"padding":")").repeat(std::string(1024, 'x'), 6 * mb).text("\"}\n").text(record(1, "sessionEnded"));
    Log(base, ++index).repeat(std::string(1024, '['), 3 * mb).text("\n").repeat(std::string(1024, '{'), 3 * mb).text("\n");
    // Many tiny lines that look like objects.
    Log(base, ++index).repeat("{}\n", 4 * mb);
    // Lines without sequence numbers.
    Log(base, ++index).repeat(R"({"t":"2025-01-02T21:03:04.123Z","type":"detection","padding":"................"})" "\n", 3 * mb);
    // Empty, missing.
    Log(base, ++index);
    char missing[64];
    std::snprintf(missing, sizeof missing, "2025-01-%02dT21-03-04Z_a%05d", index + 1, index + 1);
    fs::create_directories(base / "Sessions" / missing);
    ++index;
    // Ordinary long nights, some cut short.
    while (index < sessionCount - 2) {
        const bool ended = index % 2 == 0;
        Log(base, ++index, 2)
            .text(record(0, "sessionStarted"))
            .detections(1, 3 * mb)
            .text(ended ? record(40000, "sessionEnded") : std::string(R"({"seq":40000,"t":"2025-01)"));
    }
    // The last launch, cut by a power cut during a long night: 20 MB without a line feed at the end.
    Log(base, ++index, 3).text(record(0, "sessionStarted")).detections(1, 2 * mb).noise(20 * mb, 1);
    // The running session.
    Log(base, ++index).text(record(0, "sessionStarted")).detections(1, 20 * 1024);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One listing, as at launch (nothing known yet, a heap that never held megabytes); then the
// slowest single session, read again on its own.
void BM_ListHostileSessions(benchmark::State& state) {
    const fs::path base = storageFolder();
    fs::remove_all(base);
    makeHostileFolder(base);
    std::int64_t listed = 0;
    for (auto _ : state) {
        SessionListing listing;
        const auto sessions = listing.sessions(base);
        listed = static_cast<std::int64_t>(sessions.size());
        benchmark::DoNotOptimize(sessions.data());
    }
    double slowest = 0;
    for (const auto& entry : fs::directory_iterator(base / "Sessions")) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(SessionInfo::read(entry.path()));
        slowest = std::max(slowest, millisecondsSince(start));
    }
    state.counters["sessions"] = static_cast<double>(listed);
    state.counters["slowest_session_ms"] = slowest;
    fs::remove_all(base);
}
BENCHMARK(BM_ListHostileSessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
