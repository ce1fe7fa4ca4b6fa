// Cost of making the preview of one frame (it runs on every frame) at the sizes cameras deliver.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Frame.hpp"
#include "core/SeededGenerator.hpp"
#include "session/PreviewImageMaker.hpp"

using namespace tessarune;

namespace {

// One frame size to benchmark; `sixteen` picks 16-bit samples over 8-bit ones.
struct FrameShape {
    int width;
    int height;
    bool sixteen;
};

// Indexed by the benchmark argument, so the DenseRange at the bottom must cover exactly these
// entries.
constexpr FrameShape shapes[] = {{1920, 1080, true}, {4000, 3000, true}, {1280, 960, false}};

// A bright disk filling a fifth of the frame's height on a dark, noisy sky: the usual content.
Frame makeFrame(const FrameShape& shape) {
    // For 1920×1080 the disk is centred at (960, 540) with a radius of 216.
    const double cx = shape.width / 2.0, cy = shape.height / 2.0, r = shape.height / 5.0;
    // Full scale of the sample type; a disk level of 0.6 becomes 39321 in 16 bits or 153 in 8
    // bits.
    const double full = shape.sixteen ? 65535.0 : 255.0;
    // A fixed seed gives the same frame content on every run.
    SeededGenerator noise(7);
    std::vector<std::uint16_t> wide;
    std::vector<std::uint8_t> narrow;
    const std::size_t n = static_cast<std::size_t>(shape.width) * shape.height;
    if (shape.sixteen) wide.resize(n);
    else narrow.resize(n);
    for (int y = 0; y < shape.height; ++y)
        for (int x = 0; x < shape.width; ++x) {
            double v = std::hypot(x - cx, y - cy) < r ? 0.6 : 0.03;
            v += 0.01 * (noise.nextUnit() - 0.5);
            // Rounding then clamping keeps noisy values inside the sample range before the
            // narrowing cast.
            const double s = std::clamp(std::round(v * full), 0.0, full);
            const std::size_t i = static_cast<std::size_t>(y) * shape.width + x;
            if (shape.sixteen) wide[i] = static_cast<std::uint16_t>(s);
            else narrow[i] = static_cast<std::uint8_t>(s);
        }
    PixelBuffer pixels = shape.sixteen ? PixelBuffer::sixteen(std::move(wide)) : PixelBuffer::eight(std::move(narrow));
    return *Frame::make(1, Timestamp{}, Duration::milliseconds(10), 0, shape.width, shape.height, std::move(pixels),
                        FrameOrigin::simulated("bench"), 1, std::nullopt);
}

const Frame& frameFor(int index) {
    // Each shape is built once on first use and reused by later runs with the same argument, which
    // keeps pixel generation out of the timed loop.
    static std::map<int, Frame> frames;
    auto it = frames.find(index);
    if (it == frames.end()) it = frames.emplace(index, makeFrame(shapes[index])).first;
    return it->second;
}

void BM_PreviewImage(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const Frame& frame = frameFor(index);
    for (auto _ : state) benchmark::DoNotOptimize(PreviewImageMaker::make(frame, 960));
    const FrameShape& s = shapes[index];
    state.SetLabel(std::to_string(s.width) + "x" + std::to_string(s.height) + (s.sixteen ? " 16-bit" : " 8-bit"));
}

}  // namespace

// Arguments 0, 1 and 2, one for each entry of shapes.
BENCHMARK(BM_PreviewImage)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
