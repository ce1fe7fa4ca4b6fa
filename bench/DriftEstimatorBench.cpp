#include <benchmark/benchmark.h>

#include <cmath>

#include "core/DriftEstimator.hpp"

using namespace tessarune;

// A guiding history of `count` samples 0.5 s apart: steady drift plus seeing wobble, the shape the
// engine fits every frame while guiding. 1201 samples fill the default 600 s window; 7201 fill
// the longest window (3600 s).
static DriftEstimator history(int count) {
    DriftEstimator e(Duration::seconds(count));
    for (int i = 0; i < count; ++i) {
        double t = 0.5 * i;
        e.record({320 + 0.02 * t + 0.7 * std::sin(0.9 * t), 240 - 0.01 * t + 0.5 * std::cos(1.3 * t)},
                 MonotonicTime{t});
    }
    return e;
}

static void BM_DriftEstimate(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    DriftEstimator e = history(count);
    if (static_cast<int>(e.samples().size()) != count) state.SkipWithError("history not filled");
    for (auto _ : state) benchmark::DoNotOptimize(e.estimate());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DriftEstimate)->Arg(1201)->Arg(7201);

// Fitting only the samples before the Moon was lost (the holding-position case).
static void BM_DriftEstimateUpTo(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    DriftEstimator e = history(count);
    MonotonicTime cutoff{0.5 * (count - 1) - 5.0};
    for (auto _ : state) benchmark::DoNotOptimize(e.estimate(cutoff));
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DriftEstimateUpTo)->Arg(1201)->Arg(7201);

BENCHMARK_MAIN();
