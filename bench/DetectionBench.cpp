// Detection cost against the memory floor: (a) one read pass over the raw frame, (b) detect
// without focus, (c) detect with focus, on synthetic frames with a known disk, each on the calling
// thread alone and with the detection's worker threads. The detect benchmarks report their time
// as a multiple of the floor ("x_floor") and the heap allocations of one detection after the first
// ("allocs_per_frame", which must stay 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <vector>

#include "core/Frame.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/SeededGenerator.hpp"
#include "detection/FocusMeter.hpp"
#include "detection/LunarDetector.hpp"
#include "detection/WorkerPool.hpp"

using namespace tessarune;

// Every heap allocation of the process is counted, so that the benchmark can show that a
// detection allocates nothing once its buffers exist. The replaced operators pair malloc with
// free, which GCC cannot see through where it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct FrameShape {
    int width;
    int height;
    bool sixteen;
};

constexpr FrameShape shapes[] = {{1920, 1080, true}, {1280, 960, false}, {640, 480, false}, {1279, 960, false}};

// A full Moon of radius 170 px (120 px in frames narrower than 1000 px) slightly off the frame's centre, limb blurred by 1.2 px, on a sky of
// 0.03 with a gentle gradient and seeded Gaussian noise.
Frame makeFrame(const FrameShape& shape) {
    const double cx = shape.width / 2.0 + 17.3, cy = shape.height / 2.0 - 11.6, r = shape.width < 1000 ? 120.0 : 170.0;
    const double full = shape.sixteen ? 65535.0 : 255.0;
    SeededGenerator noise(2024);
    std::vector<std::uint16_t> wide;
    std::vector<std::uint8_t> narrow;
    const std::size_t n = static_cast<std::size_t>(shape.width) * shape.height;
    if (shape.sixteen) wide.resize(n);
    else narrow.resize(n);
    for (int y = 0; y < shape.height; ++y)
        for (int x = 0; x < shape.width; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            double v = 0.03 + 0.00002 * x + 0.7 * 0.5 * std::erfc((d - r) / (1.2 * std::sqrt(2.0)));
            v += 0.004 * noise.nextGaussian();
            const double s = std::clamp(std::round(v * full), 0.0, full);
            const std::size_t i = static_cast<std::size_t>(y) * shape.width + x;
            if (shape.sixteen) wide[i] = static_cast<std::uint16_t>(s);
            else narrow[i] = static_cast<std::uint8_t>(s);
        }
    PixelBuffer pixels = shape.sixteen ? PixelBuffer::sixteen(std::move(wide)) : PixelBuffer::eight(std::move(narrow));
    return *Frame::make(42, Timestamp{}, Duration::milliseconds(10), 0, shape.width, shape.height, std::move(pixels),
                        FrameOrigin::simulated("bench"), 1, std::nullopt);
}

const Frame& frameFor(int index) {
    static std::map<int, Frame> frames;
    auto it = frames.find(index);
    if (it == frames.end()) it = frames.emplace(index, makeFrame(shapes[index])).first;
    return it->second;
}

// Sums every sample once. Sums of blocks of 4096 samples fit 32 bits, so the compiler can keep
// the inner loop in wide vector registers: the pass runs at memory speed, a true floor.
template <typename Sample>
__attribute__((optimize("O3"))) std::uint64_t sumSamples(const Sample* s, std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t start = 0; start < n; start += 4096) {
        const std::size_t end = std::min(n, start + 4096);
        std::uint32_t block = 0;
        for (std::size_t i = start; i < end; ++i) block += s[i];
        total += block;
    }
    return total;
}

std::uint64_t readPass(const Frame& frame) {
    if (frame.pixels().isEight()) return sumSamples(frame.pixels().eightBitSamples().data(), frame.sampleCount());
    return sumSamples(frame.pixels().sixteenBitSamples().data(), frame.sampleCount());
}

// A plain one-sample-at-a-time read pass (std::accumulate into 64 bits), for comparison: the
// "x_plain_read" counter relates detection to this slower, compute-bound loop.
std::uint64_t plainReadPass(const Frame& frame) {
    if (frame.pixels().isEight()) {
        auto s = frame.pixels().eightBitSamples();
        return std::accumulate(s.begin(), s.end(), std::uint64_t{0});
    }
    auto s = frame.pixels().sixteenBitSamples();
    return std::accumulate(s.begin(), s.end(), std::uint64_t{0});
}

// Median time of one read pass, seconds.
double floorSeconds(int index, bool plain = false) {
    static std::map<std::pair<int, bool>, double> cache;
    if (auto it = cache.find({index, plain}); it != cache.end()) return it->second;
    const Frame& frame = frameFor(index);
    std::vector<double> times;
    for (int i = 0; i < 201; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain ? plainReadPass(frame) : readPass(frame));
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + 100, times.end());
    return cache[{index, plain}] = times[100];
}

GuidingConfiguration configuration(int index) {
    GuidingConfiguration c;
    c.radiusMin = shapes[index].width < 1000 ? 90.0 : 140.0;
    c.radiusMax = 200.0;
    return c;
}

void setLabel(benchmark::State& state, int index) {
    const FrameShape& s = shapes[index];
    state.SetLabel(std::to_string(s.width) + "x" + std::to_string(s.height) + (s.sixteen ? " 16-bit" : " 8-bit"));
}

void BM_ReadPass(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const Frame& frame = frameFor(index);
    for (auto _ : state) benchmark::DoNotOptimize(readPass(frame));
    setLabel(state, index);
}

void detectBenchmark(benchmark::State& state, bool focus) {
    const int index = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    WorkerPool::setThreadLimit(threads);
    const Frame& frame = frameFor(index);
    const GuidingConfiguration config = configuration(index);
    const LunarDetector detector{focus};
    const LunarDetection check = detector.detect(frame, config);
    if (!check.disk()) state.SkipWithError("the synthetic disk was not detected");
    if (focus && !(check.focus && check.focus->edgeWidth)) state.SkipWithError("focus was not measured");
    double total = 0.0;
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        const std::uint64_t before = allocations.load(std::memory_order_relaxed);
        const auto t0 = std::chrono::steady_clock::now();
        LunarDetection detection = detector.detect(frame, config);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(detection);
        allocated += allocations.load(std::memory_order_relaxed) - before;
    }
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double mean = total / iterations;
    state.counters["allocs_per_frame"] = static_cast<double>(allocated) / iterations;
    state.counters["x_floor"] = mean / floorSeconds(index);
    state.counters["x_plain_read"] = mean / floorSeconds(index, true);
    state.counters["threads"] = threads;
    setLabel(state, index);
}

void BM_DetectWithoutFocus(benchmark::State& state) { detectBenchmark(state, false); }

// What one WorkerPool::run of four tiny parts costs: the hand-over to the workers and the wait
// for the last part, which a detection pays a dozen times per frame.
void BM_Dispatch(benchmark::State& state) {
    WorkerPool::setThreadLimit(static_cast<int>(state.range(0)));
    std::array<std::uint64_t, 4> sums{};
    for (auto _ : state) {
        WorkerPool::run(sums.size(), [&](std::size_t part) { sums[part] += part + 1; });
        benchmark::DoNotOptimize(sums);
    }
    state.counters["threads"] = static_cast<double>(state.range(0));
}
void BM_DetectWithFocus(benchmark::State& state) { detectBenchmark(state, true); }

// The focus measurement alone, on the disk that detection finds.
void BM_Focus(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    WorkerPool::setThreadLimit(static_cast<int>(state.range(1)));
    const Frame& frame = frameFor(index);
    const LunarDetection detection = LunarDetector{false}.detect(frame, configuration(index));
    if (!detection.disk()) {
        state.SkipWithError("the synthetic disk was not detected");
        return;
    }
    const LunarDisk disk = *detection.disk();
    for (auto _ : state) benchmark::DoNotOptimize(FocusMeter::measure(frame, disk));
    state.counters["threads"] = static_cast<double>(state.range(1));
    setLabel(state, index);
}

}  // namespace

BENCHMARK(BM_ReadPass)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
// Second argument: the most threads detection may use (1: the calling thread alone; 4: the
// default on machines with at least four hardware threads).
BENCHMARK(BM_DetectWithoutFocus)->ArgsProduct({{0, 1, 2, 3}, {1, 4}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectWithFocus)->ArgsProduct({{0, 1, 2, 3}, {1, 4}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Focus)->ArgsProduct({{0, 1, 2, 3}, {1, 4}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
