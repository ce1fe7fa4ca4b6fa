// Per-frame work of a ZWO camera's acquisition thread at 1936 × 1096, after the library has filled
// the read buffer: the floor (a fresh zero-filled buffer and one copy of the frame's bytes into it),
// then the same read turned into the frame's pixels: mono 8 and 16 bit (no copy, 16-bit samples
// already in host order) and the Bayer luminance of colour sensors, once into a fresh buffer per
// read and once as the loop reads, into the recycled buffer of a frame that is gone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/SeededGenerator.hpp"
#include "zwo/AcquisitionLoop.hpp"

using namespace tessarune;

namespace {

constexpr std::int64_t width = 1936;
constexpr std::int64_t height = 1096;

// Seeded bytes standing in for what the camera delivers.
const std::vector<std::uint8_t>& cameraBytes(std::size_t bytesPerSample) {
    static std::vector<std::uint8_t> data[3];
    auto& bytes = data[bytesPerSample];
    if (bytes.empty()) {
        bytes.resize(static_cast<std::size_t>(width * height) * bytesPerSample);
        SeededGenerator rng(19);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng.next());
    }
    return bytes;
}

// A fresh zero-filled buffer filled by the "library", as each read starts.
AcquisitionLoop::ReadBuffer readBuffer(const std::vector<std::uint8_t>& source, BitDepth depth) {
    AcquisitionLoop::ReadBuffer buffer(depth, source.size() / (depth == BitDepth::sixteen ? 2 : 1));
    std::memcpy(buffer.bytes(), source.data(), source.size());
    return buffer;
}

void BM_ReadFloor(benchmark::State& state) {
    const auto& source = cameraBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::uint8_t> buffer(source.size());
        std::memcpy(buffer.data(), source.data(), source.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_Pixels(benchmark::State& state) {
    const std::size_t bytesPerSample = static_cast<std::size_t>(state.range(0));
    const bool color = state.range(1) != 0;
    const auto& source = cameraBytes(bytesPerSample);
    const BitDepth depth = bytesPerSample == 2 ? BitDepth::sixteen : BitDepth::eight;
    for (auto _ : state) {
        auto pixels = readBuffer(source, depth).takePixels(color, width, height);
        benchmark::DoNotOptimize(pixels);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// As the acquisition loop reads: the buffer comes from its ReadBuffers, and returns there when the
// frame (here the pixels) is dropped, before the next read.
void BM_RecycledPixels(benchmark::State& state) {
    const std::size_t bytesPerSample = static_cast<std::size_t>(state.range(0));
    const bool color = state.range(1) != 0;
    const auto& source = cameraBytes(bytesPerSample);
    const BitDepth depth = bytesPerSample == 2 ? BitDepth::sixteen : BitDepth::eight;
    AcquisitionLoop::ReadBuffers buffers;
    for (auto _ : state) {
        AcquisitionLoop::ReadBuffer buffer = buffers.take(depth, source.size() / bytesPerSample);
        std::memcpy(buffer.bytes(), source.data(), source.size());
        auto pixels = buffer.takePixels(color, width, height);
        benchmark::DoNotOptimize(pixels);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

}  // namespace

BENCHMARK(BM_ReadFloor)->ArgName("bytesPerSample")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pixels)
    ->ArgNames({"bytesPerSample", "colour"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecycledPixels)
    ->ArgNames({"bytesPerSample", "colour"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
