#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/SeededGenerator.hpp"
#include "detection/ImageKernels.hpp"

using namespace tessarune;
using tessarune::kernels::FastHistogram256;

namespace {

using Counts = std::array<std::int64_t, 256>;

Counts plainCounts(const std::vector<float>& values) {
    Counts counts{};
    for (float v : values) ++counts[static_cast<std::size_t>(kernels::floatBin(v, 255.0f, 255))];
    return counts;
}

// Values on and next to every bin edge k/255, below 0, above 1, and the special values.
std::vector<float> binEdgeValues() {
    std::vector<float> values;
    for (int k = 0; k <= 256; ++k) {
        const float edge = static_cast<float>(k) / 255.0f;
        values.push_back(edge);
        values.push_back(std::nextafter(edge, 0.0f));
        values.push_back(std::nextafter(edge, 2.0f));
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {-0.0f, -1e-30f, -0.5f, -inf, 1.5f, 1e30f, inf, std::numeric_limits<float>::quiet_NaN()})
        values.push_back(v);
    return values;
}

#if defined(__x86_64__) || defined(__i386__)
// The detector's use of the wide helpers: bins of 32 values as bytes, equal runs (when asked)
// counted at once, the rest counted from the bytes, the tail by add.
[[gnu::target("avx2")]] void countWide(FastHistogram256& h, const std::vector<float>& values, bool equalRuns) {
    const float* v = values.data();
    std::size_t i = 0;
    alignas(32) std::uint8_t bytes[32];
    for (; i + 32 <= values.size(); i += 32) {
        const __m256i b = FastHistogram256::binBytes(_mm256_loadu_ps(v + i), _mm256_loadu_ps(v + i + 8),
                                                     _mm256_loadu_ps(v + i + 16), _mm256_loadu_ps(v + i + 24));
        if (equalRuns && FastHistogram256::allEqual(b)) {
            h.countEqual32(b);
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), b);
        h.countBytes(bytes, 32);
    }
    h.add(v + i, values.size() - i);
}
#endif

}  // namespace

TEST(FastHistogram256, EveryWayOfCountingGivesTheScalarBins) {
    // Bin edges, then runs of one bin (the four- and 32-value shortcuts), then noise; odd length.
    std::vector<float> values = binEdgeValues();
    for (float level : {0.0f, -0.25f, 7.5f / 255.0f, 1.0f, 2.0f})
        for (int i = 0; i < 70; ++i) values.push_back(level);
    for (int i = 0; i < 40; ++i) values.push_back((7.0f + 0.02f * static_cast<float>(i)) / 255.0f);  // one bin, many values
    SeededGenerator noise(11);
    for (int i = 0; i < 1001; ++i) values.push_back(static_cast<float>(0.5 + 0.7 * noise.nextGaussian()));
    const Counts expected = plainCounts(values);

    enum class Way { add, addSpread, wideRuns, wideSpread };
    for (Way way : {Way::add, Way::addSpread, Way::wideRuns, Way::wideSpread}) {
        // Every start within a vector, so that each value meets every lane and the tail loops.
        for (std::size_t start = 0; start < 40; start += 3) {
            const std::vector<float> part(values.begin() + static_cast<std::ptrdiff_t>(start), values.end());
            FastHistogram256 h;
            if (way == Way::add) h.add(part.data(), part.size());
            if (way == Way::addSpread) h.addSpread(part.data(), part.size());
#if defined(__x86_64__) || defined(__i386__)
            if (way == Way::wideRuns || way == Way::wideSpread) {
                if (!__builtin_cpu_supports("avx2")) continue;
                countWide(h, part, way == Way::wideRuns);
            }
#else
            if (way == Way::wideRuns || way == Way::wideSpread) continue;
#endif
            Counts counts{};
            h.flushInto(counts.data());
            EXPECT_EQ(counts, plainCounts(part)) << "way " << static_cast<int>(way) << " start " << start;
            // Flushing empties the tables.
            Counts again{};
            h.flushInto(again.data());
            EXPECT_EQ(again, Counts{});
        }
    }
    EXPECT_GT(expected[0], 0);
    EXPECT_GT(expected[255], 0);
}
