// Time to render one full-size simulated frame (1920×1080) for representative scenes: a night
// Moon, a noisy half Moon, a daylight sky with gradient and glow, an aircraft crossing, and a
// blurred disk. Render time adds to every simulated frame interval (0.5 s); the goal is well
// under 50 ms per frame.
#include <benchmark/benchmark.h>

#include "Simulation/SimulatedMount.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "Simulation/SyntheticDiskRenderer.hpp"

using namespace tessarune;

namespace {

LunarScene sceneOf(std::size_t index, double blurSigma = 0.0) {
    const SimulationScenario& scenario = SimulationScenario::builtIn()[index];
    SimulatedMount mount(scenario.mount);
    constexpr double t = 11.5;
    LunarScene scene = scenario.scene(t, mount.position(t), 1.0);
    scene.blurSigma = blurSigma;
    return scene;
}

void renderScene(benchmark::State& state, LunarScene scene, BitDepth depth) {
    std::uint64_t sequence = 1;
    for (auto _ : state) {
        PixelBuffer pixels = SyntheticDiskRenderer::render(scene, 1920, 1080, depth, SyntheticDiskRenderer::frameSeed(sequence++));
        benchmark::DoNotOptimize(pixels);
    }
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

}  // namespace

BENCHMARK_CAPTURE(renderScene, PerfectTracking_8bit, sceneOf(0), BitDepth::eight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, PerfectTracking_16bit, sceneOf(0), BitDepth::sixteen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, NoisyDetection_8bit, sceneOf(3), BitDepth::eight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, NoisyDetection_16bit, sceneOf(3), BitDepth::sixteen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, DaytimeGradient_8bit, sceneOf(15), BitDepth::eight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, DaytimeGradient_16bit, sceneOf(15), BitDepth::sixteen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, AircraftCrossing_8bit, sceneOf(18), BitDepth::eight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, AircraftCrossing_16bit, sceneOf(18), BitDepth::sixteen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, BlurSigma2_8bit, sceneOf(0, 2.0), BitDepth::eight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderScene, BlurSigma2_16bit, sceneOf(0, 2.0), BitDepth::sixteen)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
