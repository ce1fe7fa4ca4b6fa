/*
 * Times a single next() call on a generator seeded with 42, repeated by the benchmark runner.
 */
#include <benchmark/benchmark.h>

#include "core/SeededGenerator.hpp"

static void BM_SeededGeneratorNext(benchmark::State& state) {
    tessarune::SeededGenerator g(42);
    for (auto _ : state) benchmark::DoNotOptimize(g.next());
}
BENCHMARK(BM_SeededGeneratorNext);

BENCHMARK_MAIN();
