#include "detection/LunarDetector.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>

#include "core/Geometry.hpp"
#include "detection/FocusMeter.hpp"
#include "detection/ImageKernels.hpp"
#include "detection/ImageOpsDetail.hpp"
#include "detection/LimbEdges.hpp"
#include "detection/SkyBackground.hpp"
#include "detection/SkyBackgroundDetail.hpp"
#include "detection/WorkerPool.hpp"

namespace tessarune {

namespace {

constexpr double ransacTolerance = 1.0;
constexpr float saturatedLevel = 0.98f;

// Scratch of one part of an image pass.
struct PartScratch {
    std::vector<float> blocks, ring;
    kernels::FastHistogram256 counts;
};
constexpr std::size_t maximumRowParts = 16;

// Large buffers kept per thread between detections: fresh ones would cost a page fault per page
// on every frame. Nothing in them carries over from one detection to the next, except old labels,
// which every new labelling treats as unlabelled.
struct Workspace {
    std::vector<float> image, residual, rowPeaks;
    std::array<PartScratch, maximumRowParts> parts;
    // Labels are never cleared: each labelling starts above every label the image holds.
    std::vector<std::int32_t> labels;
    std::int32_t nextLabel = 1;
    std::vector<std::size_t> stack;
    SkyBackground sky;
    detail::SkySamples skySamples;
    detail::SkyColumns skyColumns;
    std::vector<ImageOps::Component> regions, fallbackRegions, candidates;
    std::vector<EdgePoint> edges, inliers, refitInliers;
    limb::EdgeScratch edgeScratch;
    RansacScratch ransacScratch;
    limb::RefitScratch refitScratch;
};

Workspace& workspace() {
    thread_local Workspace w;
    return w;
}

struct ImageView {
    const float* pixels;
    int width;
    int height;
};

// Sums of 2 × 2 blocks of two rows, times the scale, for as many leading output pixels as the
// vector loop covers; returns how many it wrote. The integer sums are exact and their conversion
// to float and product with the scale are the scalar path's operations, lane by lane.
#if defined(__SSE2__)
inline std::size_t blockSums2x2(const std::uint16_t* r0, const std::uint16_t* r1, std::size_t outputs, float scale,
                                float* out) {
    std::size_t x = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128 factor = _mm_set1_ps(scale);
    for (; x + 4 <= outputs; x += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x));
        const __m128i low = _mm_add_epi32(_mm_unpacklo_epi16(a, zero), _mm_unpacklo_epi16(b, zero));
        const __m128i high = _mm_add_epi32(_mm_unpackhi_epi16(a, zero), _mm_unpackhi_epi16(b, zero));
        const __m128 lowF = _mm_castsi128_ps(low), highF = _mm_castsi128_ps(high);
        const __m128i even = _mm_castps_si128(_mm_shuffle_ps(lowF, highF, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(lowF, highF, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_ps(out + x, _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(even, odd)), factor));
    }
    return x;
}

inline std::size_t blockSums2x2(const std::uint8_t* r0, const std::uint8_t* r1, std::size_t outputs, float scale,
                                float* out) {
    std::size_t x = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    const __m128 factor = _mm_set1_ps(scale);
    for (; x + 8 <= outputs; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x));
        // Column sums of the two rows (at most 510), then adjacent pairs added into 32 bits.
        const __m128i low = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i high = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        _mm_storeu_ps(out + x, _mm_mul_ps(_mm_cvtepi32_ps(_mm_madd_epi16(low, ones)), factor));
        _mm_storeu_ps(out + x + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_madd_epi16(high, ones)), factor));
    }
    return x;
}
#else
// No vector loop on this processor: the scalar loop after the call makes every output.
inline std::size_t blockSums2x2(const std::uint16_t*, const std::uint16_t*, std::size_t, float, float*) { return 0; }
inline std::size_t blockSums2x2(const std::uint8_t*, const std::uint8_t*, std::size_t, float, float*) { return 0; }
#endif

// Rows of the working image made in parts: part i covers rows [i·rows/parts, (i+1)·rows/parts).
struct RowParts {
    std::size_t parts;
    int rows;
    int begin(std::size_t i) const {
        return static_cast<int>(static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(i) /
                                static_cast<std::int64_t>(parts));
    }
    int end(std::size_t i) const { return begin(i + 1); }
};

// As many parts as the pool's threads can share well (one on the caller alone).
RowParts rowParts(int rows) {
    return {WorkerPool::partCount(static_cast<std::size_t>(std::max(rows, 0)), 32, maximumRowParts), rows};
}

// The frame rows that make the working image's rows: output row y sums frame rows factor·y …
// factor·y + factor − 1 (factor 1 or 2), times the scale.
template <typename Sample>
struct FrameRows {
    const Sample* samples;
    std::size_t frameWidth;
    int factor;
    float scale;
    const Sample* row(int y) const {
        return samples + static_cast<std::size_t>(y) * static_cast<std::size_t>(factor) * frameWidth;
    }
};

// Scaled block sums (or samples) of columns x … W − 1 of output row r0, one at a time.
template <typename Sample>
inline void blocksFrom(const FrameRows<Sample>& f, const Sample* r0, std::size_t x, std::size_t W, float* blocks) {
    if (f.factor == 1) {
        for (; x < W; ++x) blocks[x] = static_cast<float>(r0[x]) * f.scale;
    } else {
        const Sample* r1 = r0 + f.frameWidth;
        for (; x < W; ++x) {
            const std::uint32_t sum = std::uint32_t(r0[2 * x]) + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1];
            blocks[x] = static_cast<float>(sum) * f.scale;
        }
    }
}

// The 1-2-1 smoothing along a row, (2·v[x] + v[x − 1] + v[x + 1]) · 0.25 in float with the edge
// columns standing in for their missing neighbours: the two edge columns, and the inner columns
// from `from` (at least 1) on.
inline void smoothAlong(const float* v, float* dst, std::size_t from, std::size_t W) {
    if (W == 1) {
        dst[0] = (2.0f * v[0] + v[0] + v[0]) * 0.25f;
        return;
    }
    dst[0] = (2.0f * v[0] + v[0] + v[1]) * 0.25f;
    for (std::size_t x = std::max<std::size_t>(from, 1); x + 1 < W; ++x)
        dst[x] = (2.0f * v[x] + v[x - 1] + v[x + 1]) * 0.25f;
    dst[W - 1] = (2.0f * v[W - 1] + v[W - 2] + v[W - 1]) * 0.25f;
}

// One row of the horizontal pass into dst, through the row of block sums.
template <typename Sample>
void horizontalRowPlain(const FrameRows<Sample>& f, int y, std::size_t W, float* blocks, float* dst) {
    const Sample* r0 = f.row(y);
    const std::size_t x = f.factor == 2 ? blockSums2x2(r0, r0 + f.frameWidth, W, f.scale, blocks) : 0;
    blocksFrom(f, r0, x, W, blocks);
    smoothAlong(blocks, dst, 1, W);
}

// One row of the vertical pass, (2·mid + up + down) · 0.25, counted into the histogram.
void verticalRowPlain(const float* up, const float* mid, const float* down, float* o, std::size_t W,
                      kernels::FastHistogram256& counts) {
    for (std::size_t x = 0; x < W; ++x) o[x] = (2.0f * mid[x] + up[x] + down[x]) * 0.25f;
    counts.addSpread(o, W);
}

#if defined(__x86_64__) || defined(__i386__)
// The same rows eight outputs at a time with AVX2. The integer sums are exact in any grouping;
// their conversion, the products and the sums of the smoothing are the scalar path's operations
// in its order, lane by lane.

// Sums of 2 × 2 blocks: each 32-bit lane of a load holds one horizontal pair of 16-bit samples.
[[gnu::target("avx2")]] inline std::size_t blocksWide(const std::uint16_t* r0, const std::uint16_t* r1,
                                                      std::size_t outputs, float scale, float* out) {
    std::size_t x = 0;
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m256 factor = _mm256_set1_ps(scale);
    for (; x + 8 <= outputs; x += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * x));
        const __m256i pa = _mm256_add_epi32(_mm256_and_si256(a, low), _mm256_srli_epi32(a, 16));
        const __m256i pb = _mm256_add_epi32(_mm256_and_si256(b, low), _mm256_srli_epi32(b, 16));
        _mm256_storeu_ps(out + x, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(pa, pb)), factor));
    }
    return x;
}

// Sums of 2 × 2 blocks of 8-bit samples: pairs added by maddubs (at most 510 each, no saturation).
[[gnu::target("avx2")]] inline std::size_t blocksWide(const std::uint8_t* r0, const std::uint8_t* r1,
                                                      std::size_t outputs, float scale, float* out) {
    std::size_t x = 0;
    const __m128i ones = _mm_set1_epi8(1);
    const __m256 factor = _mm256_set1_ps(scale);
    for (; x + 8 <= outputs; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x));
        const __m128i sums = _mm_add_epi16(_mm_maddubs_epi16(a, ones), _mm_maddubs_epi16(b, ones));
        _mm256_storeu_ps(out + x, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(sums)), factor));
    }
    return x;
}

[[gnu::target("avx2")]] inline __m256i widenEight(const std::uint16_t* s) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}
[[gnu::target("avx2")]] inline __m256i widenEight(const std::uint8_t* s) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
}

template <typename Sample>
[[gnu::target("avx2")]] void horizontalRowWide(const FrameRows<Sample>& f, int y, std::size_t W, float* blocks,
                                               float* dst) {
    const Sample* r0 = f.row(y);
    std::size_t x = 0;
    if (f.factor == 2) {
        x = blocksWide(r0, r0 + f.frameWidth, W, f.scale, blocks);
    } else {
        const __m256 factor = _mm256_set1_ps(f.scale);
        for (; x + 8 <= W; x += 8)
            _mm256_storeu_ps(blocks + x, _mm256_mul_ps(_mm256_cvtepi32_ps(widenEight(r0 + x)), factor));
    }
    blocksFrom(f, r0, x, W, blocks);
    // Inner columns 1 … while all of x − 1 … x + 8 lie in the row.
    const __m256 two = _mm256_set1_ps(2.0f), quarter = _mm256_set1_ps(0.25f);
    x = 1;
    for (; x + 9 <= W; x += 8) {
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, _mm256_loadu_ps(blocks + x)),
                                                       _mm256_loadu_ps(blocks + x - 1)),
                                         _mm256_loadu_ps(blocks + x + 1));
        _mm256_storeu_ps(dst + x, _mm256_mul_ps(sum, quarter));
    }
    smoothAlong(blocks, dst, x, W);
}

// The vertical pass 32 values at a time, their bins set apart as bytes and counted after each
// stretch of the row.
[[gnu::target("avx2")]] void verticalRowWide(const float* up, const float* mid, const float* down, float* o,
                                             std::size_t W, kernels::FastHistogram256& counts) {
    const __m256 two = _mm256_set1_ps(2.0f), quarter = _mm256_set1_ps(0.25f);
    constexpr std::size_t stretch = 512;
    alignas(32) std::uint8_t bins[stretch];
    std::size_t x = 0;
    while (x + 32 <= W) {
        std::size_t n = 0;
        for (; n < stretch && x + 32 <= W; x += 32, n += 32) {
            __m256 value[4];
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t i = x + 8 * k;
                const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, _mm256_loadu_ps(mid + i)),
                                                               _mm256_loadu_ps(up + i)),
                                                 _mm256_loadu_ps(down + i));
                value[k] = _mm256_mul_ps(sum, quarter);
                _mm256_storeu_ps(o + i, value[k]);
            }
            _mm256_store_si256(reinterpret_cast<__m256i*>(bins + n),
                               kernels::FastHistogram256::binBytes(value[0], value[1], value[2], value[3]));
        }
        counts.countBytes(bins, n);
    }
    const std::size_t rest = x;
    for (; x < W; ++x) o[x] = (2.0f * mid[x] + up[x] + down[x]) * 0.25f;
    counts.addSpread(o + rest, W - rest);
}

// Whether this processor runs the AVX2 rows; asked once.
bool avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

template <typename Sample>
using HorizontalRow = void (*)(const FrameRows<Sample>&, int, std::size_t, float*, float*);
using VerticalRow = void (*)(const float*, const float*, const float*, float*, std::size_t, kernels::FastHistogram256&);

template <typename Sample>
HorizontalRow<Sample> chooseHorizontalRow() {
#if defined(__x86_64__) || defined(__i386__)
    if (avx2()) return &horizontalRowWide<Sample>;
#endif
    return &horizontalRowPlain<Sample>;
}

VerticalRow chooseVerticalRow() {
#if defined(__x86_64__) || defined(__i386__)
    if (avx2()) return &verticalRowWide;
#endif
    return &verticalRowPlain;
}

// The working image in one streaming pass: block sums (downsample), the horizontal and the
// vertical smoothing pass over a ring of three rows, the 256-bin histogram of the result for
// the sky model's Otsu threshold and the sky model's sample grid. Same arithmetic, in the same
// order, as ImageOps::downsample followed by ImageOps::smooth. The rows are made in parts, each
// with its own ring (and its own two rows of overlap), its own histogram, its own rows of output.
template <typename Sample>
void buildWorkingImage(const Sample* samples, std::size_t frameWidth, int factor, int width, int height,
                       double fullScale, float* out, std::int64_t* histogram, Workspace& ws) {
    static const HorizontalRow<Sample> horizontalRow = chooseHorizontalRow<Sample>();
    static const VerticalRow verticalRow = chooseVerticalRow();
    std::fill(histogram, histogram + 256, 0);
    if (width <= 0 || height <= 0) return;
    const float scale = static_cast<float>(1.0 / (static_cast<double>(factor) * static_cast<double>(factor) * fullScale));
    const FrameRows<Sample> frame{samples, frameWidth, factor, scale};
    const std::size_t W = static_cast<std::size_t>(width);
    const RowParts parts = rowParts(height);
    for (std::size_t i = 0; i < parts.parts; ++i) {
        ws.parts[i].blocks.resize(W);
        ws.parts[i].ring.resize(3 * W);
    }

    // Rows [y0, y1) of the image, from the horizontal rows y0 − 1 … y1 (within the image).
    auto makeRows = [&](std::size_t part) {
        PartScratch& scratch = ws.parts[part];
        const int y0 = parts.begin(part), y1 = parts.end(part);
        float* const blocks = scratch.blocks.data();
        float* const ring = scratch.ring.data();
        auto slot = [&](int y) { return ring + static_cast<std::size_t>(y % 3) * W; };

        for (int y = std::max(y0 - 1, 0); y <= std::min(y0 + 1, height - 1); ++y) horizontalRow(frame, y, W, blocks, slot(y));
        for (int y = y0; y < y1; ++y) {
            float* o = out + static_cast<std::size_t>(y) * W;
            verticalRow(slot(std::max(y - 1, 0)), slot(y), slot(std::min(y + 1, height - 1)), o, W, scratch.counts);
            detail::captureSkyRow(ws.skySamples, y, o);
            // Row y − 1 is no longer needed: its slot takes row y + 2.
            if (y + 2 < height && y + 1 < y1) horizontalRow(frame, y + 2, W, blocks, slot(y + 2));
        }
    };
    WorkerPool::run(parts.parts, makeRows);
    for (std::size_t i = 0; i < parts.parts; ++i) ws.parts[i].counts.flushInto(histogram);
}

// detail::subtractSky with its statistics and the row peaks, in parts.
void subtractSkyInParts(const SkyBackground& sky, const float* pixels, float* out, detail::ResidualStatistics& statistics,
                        Workspace& ws) {
    statistics.peak = -std::numeric_limits<float>::infinity();
    std::fill(std::begin(statistics.histogram), std::end(statistics.histogram), 0);
    if (sky.width <= 0 || sky.height <= 0) return;
    detail::prepareSubtraction(sky, ws.skyColumns);
    const RowParts parts = rowParts(sky.height);
    WorkerPool::run(parts.parts, [&](std::size_t part) {
        detail::subtractRows(sky, ws.skyColumns, pixels, out, parts.begin(part), parts.end(part), ws.rowPeaks.data(),
                             &ws.parts[part].counts);
    });
    for (int y = 0; y < sky.height; ++y) statistics.peak = std::max(statistics.peak, ws.rowPeaks[y]);
    for (std::size_t i = 0; i < parts.parts; ++i) ws.parts[i].counts.flushInto(statistics.histogram);
}

// componentMedian's rule: the first bin at which twice the running count reaches the count.
double medianOfHistogram(const std::int64_t* histogram, std::int64_t count) {
    if (count == 0) return 0.0;
    std::int64_t running = 0;
    for (int bin = 0; bin < 1024; ++bin) {
        running += histogram[bin];
        if (2 * running >= count) return static_cast<double>(bin) / 1023.0;
    }
    return 1.0;
}

double clamp01(double v) { return v > 1.0 ? 1.0 : (v >= 0.0 ? v : 0.0); }

// componentMedian on the region's bounding box. The pixels are counted into four tables by their
// place in a group of four, so that a run of equal bins (the flat Moon) does not wait on one
// counter; their sums are the plain counts.
double regionMedian(const ImageOps::Component& c, const std::int32_t* labels, ImageView image) {
    std::uint32_t tables[4][1024] = {};
    std::int64_t count = 0;
    for (int y = c.minY; y <= c.maxY; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width);
        const std::int32_t* const rowLabels = labels + row;
        const float* const values = image.pixels + row;
        // The box's rows are short pieces of far-apart rows, too short for the hardware to see a
        // stream in: fetch a few rows ahead.
        if (y + 4 <= c.maxY) {
            const std::size_t ahead = row + 4 * static_cast<std::size_t>(image.width);
            for (int x = c.minX; x < c.maxX + 16; x += 16) {
                __builtin_prefetch(labels + ahead + std::min(x, c.maxX));
                __builtin_prefetch(image.pixels + ahead + std::min(x, c.maxX));
            }
        }
        int x = c.minX;
#if defined(__SSE2__)
        const __m128i mine = _mm_set1_epi32(c.label);
        const __m128 scale = _mm_set1_ps(1023.0f), last = _mm_set1_ps(1023.0f), zero = _mm_setzero_ps();
        for (; x + 3 <= c.maxX; x += 4) {
            const __m128i inRegion = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rowLabels + x)), mine);
            unsigned bits = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(inRegion)));
            if (bits == 0) continue;
            // floatBin lane by lane: maxps and minps are maxss and minss per lane.
            const __m128 p = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(values + x), scale), zero), last);
            alignas(16) std::int32_t bins[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(bins), _mm_cvttps_epi32(p));
            if (bits == 0xf) {  // inside the region: no test per lane
                ++tables[0][bins[0]];
                ++tables[1][bins[1]];
                ++tables[2][bins[2]];
                ++tables[3][bins[3]];
                count += 4;
                continue;
            }
            count += (0x4332322132212110ull >> (4 * bits)) & 0xf;  // set bits of a 4-bit value
            for (; bits != 0; bits &= bits - 1) {
                const int lane = __builtin_ctz(bits);
                ++tables[lane][bins[lane]];
            }
        }
#endif
        for (; x <= c.maxX; ++x) {
            if (rowLabels[x] != c.label) continue;
            ++tables[x & 3][kernels::floatBin(values[x], 1023.0f, 1023)];
            ++count;
        }
    }
    std::int64_t histogram[1024];
    for (int b = 0; b < 1024; ++b)
        histogram[b] = static_cast<std::int64_t>(tables[0][b]) + tables[1][b] + tables[2][b] + tables[3][b];
    return medianOfHistogram(histogram, count);
}

std::int64_t saturatedPixels(const ImageOps::Component& c, const std::int32_t* labels, ImageView image) {
    std::int64_t count = 0;
    for (int y = c.minY; y <= c.maxY; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width);
        int x = c.minX;
#if defined(__SSE2__)
        const __m128i mine = _mm_set1_epi32(c.label);
        const __m128 level = _mm_set1_ps(saturatedLevel);
        // Per-lane counts of the row (a true comparison is −1).
        __m128i lanes = _mm_setzero_si128();
        for (; x + 3 <= c.maxX; x += 4) {
            const __m128i inRegion =
                _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + row + x)), mine);
            // v >= level is false for NaN, as in the scalar test.
            const __m128 saturated = _mm_cmpge_ps(_mm_loadu_ps(image.pixels + row + x), level);
            lanes = _mm_sub_epi32(lanes, _mm_and_si128(inRegion, _mm_castps_si128(saturated)));
        }
        alignas(16) std::int32_t part[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(part), lanes);
        count += static_cast<std::int64_t>(part[0]) + part[1] + part[2] + part[3];
#endif
        for (; x <= c.maxX; ++x) count += labels[row + x] == c.label && image.pixels[row + x] >= saturatedLevel;
    }
    return count;
}

}  // namespace

DetectionFailure LunarDetector::ConfidenceFactors::weakestFailure() const {
    DetectionFailure failure = DetectionFailure::poorFit;
    double smallest = inliers;
    if (arc < smallest) {
        smallest = arc;
        failure = DetectionFailure::insufficientLimb;
    }
    if (fit < smallest) {
        smallest = fit;
        failure = DetectionFailure::poorFit;
    }
    if (saturation < smallest) failure = DetectionFailure::saturated;
    return failure;
}

LunarDetector::ConfidenceFactors LunarDetector::confidenceFactors(std::size_t refitInliers, std::size_t edgePoints,
                                                                  double arcDegrees, double rms,
                                                                  double saturatedFraction) {
    ConfidenceFactors f;
    f.inliers = clamp01(std::min(1.0, 2.0 * static_cast<double>(refitInliers) / static_cast<double>(edgePoints)));
    f.arc = clamp01((arcDegrees - 90.0) / 90.0);
    f.fit = clamp01(1.0 - (rms - 0.5) / 1.5);
    f.saturation = clamp01(1.0 - std::min(0.3 * saturatedFraction, 0.3));
    return f;
}

double LunarDetector::componentMedian(std::int32_t label, const std::vector<std::int32_t>& labels,
                                      const FloatImage& image) {
    std::int64_t histogram[1024] = {};
    std::int64_t count = 0;
    const std::size_t n = std::min(labels.size(), image.pixels.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] != label) continue;
        ++histogram[kernels::floatBin(image.pixels[i], 1023.0f, 1023)];
        ++count;
    }
    return medianOfHistogram(histogram, count);
}

std::vector<EdgePoint> LunarDetector::limbEdgePoints(const std::vector<std::int32_t>& labels, int width, int height,
                                                     std::int32_t label, const ImageOps::Gradients& gradients) {
    return limb::edgePoints(labels, width, height, label, gradients);
}

CircleWithInliers LunarDetector::refitLitSide(const std::vector<EdgePoint>& inliers,
                                              const std::vector<EdgePoint>& points,
                                              const ImageOps::Component& component, const Circle& circle,
                                              int width, int height) {
    return limb::refitLitSide(inliers, points, component, circle, width, height);
}

LunarDetector::PipelineOutcome LunarDetector::runPipeline(const Frame& frame, const GuidingConfiguration& configuration) {
    PipelineOutcome outcome;
    const bool eightBit = frame.pixels().isEight();
    const double quantum = eightBit ? 1.0 / 255.0 : 1.0 / 65535.0;
    const int b = binningFactor(frame.width());
    if (frame.width() > INT_MAX || frame.height() > INT_MAX) return outcome;  // no such frame fits in memory

    // 1. Working image (binned, smoothed), with the histogram of the sky model's threshold.
    Workspace& ws = workspace();
    const int width = static_cast<int>(frame.width() / b), height = static_cast<int>(frame.height() / b);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::int64_t pixelCount = static_cast<std::int64_t>(pixels);
    ws.image.resize(pixels);
    ws.residual.resize(pixels);
    detail::prepareSkySamples(width, height, ws.skySamples);
    std::int64_t histogram[256];
    if (eightBit)
        buildWorkingImage(frame.pixels().eightBitSamples().data(), static_cast<std::size_t>(frame.width()), b, width,
                          height, 255.0, ws.image.data(), histogram, ws);
    else
        buildWorkingImage(frame.pixels().sixteenBitSamples().data(), static_cast<std::size_t>(frame.width()), b, width,
                          height, 65535.0, ws.image.data(), histogram, ws);
    const ImageView image{ws.image.data(), width, height};

    // 2. Sky model and residual.
    detail::estimateSky(ws.skySamples, kernels::otsuFromHistogram(histogram, pixelCount), ws.sky);
    const SkyBackground& sky = ws.sky;
    detail::ResidualStatistics statistics;
    ws.rowPeaks.resize(static_cast<std::size_t>(std::max(height, 0)));
    subtractSkyInParts(sky, image.pixels, ws.residual.data(), statistics, ws);
    const ImageView residual{ws.residual.data(), width, height};
    const double noise = std::max(sky.noiseSigma, quantum / 4.0);
    outcome.skyCondition = classifySky(sky.mean, std::nullopt).condition;

    // Tiny frames and radius ranges that validation refuses find nothing.
    const double radiusMin = configuration.radiusMin, radiusMax = configuration.radiusMax;
    if (width < 4 || height < 4 || !(radiusMin > 0.0 && radiusMin < radiusMax && std::isfinite(radiusMax)))
        return outcome;

    // 3. Signal gate.
    if (!(static_cast<double>(statistics.peak) > std::max(5.0 * noise, 0.01))) return outcome;

    // 4.-5. Candidate regions: above the automatic threshold, else above 4 × noise.
    const double rmin = radiusMin / b, rmax = radiusMax / b;
    auto hasMoonShape = [&](const ImageOps::Component& c) {
        const double area = static_cast<double>(c.area);
        if (!(0.1 * pi * rmin * rmin <= area && area <= 1.3 * pi * rmax * rmax)) return false;
        const double extent = static_cast<double>(std::max(c.maxX - c.minX + 1, c.maxY - c.minY + 1));
        return 1.2 * rmin <= extent && extent <= 2.4 * rmax;
    };
    auto meanValue = [](const ImageOps::Component& c) { return c.sum / (c.area < 2 ? 1.0 : static_cast<double>(c.area)); };

    const float threshold = kernels::otsuFromHistogram(statistics.histogram, pixelCount);
    std::vector<ImageOps::Component>& regions = ws.regions;
    // A labelling uses at most one label per pixel: start again from a cleared image before the
    // labels could overflow (two labellings per frame).
    ws.labels.resize(pixels);
    if (ws.nextLabel > INT32_MAX - 2 * static_cast<std::int64_t>(pixels) - 2) {
        std::fill(ws.labels.begin(), ws.labels.end(), 0);
        ws.nextLabel = 1;
    }
    auto labelAbove = [&](float level, std::vector<ImageOps::Component>& into) {
        ImageOps::detail::labelComponents(residual.pixels, width, height, level, ws.labels.data(), ws.stack, into,
                                          {ws.nextLabel, ws.rowPeaks.data()});
        ws.nextLabel += static_cast<std::int32_t>(into.size());
    };
    labelAbove(threshold, regions);
    std::vector<ImageOps::Component>& candidates = ws.candidates;
    candidates.clear();
    for (const auto& c : regions)
        if (hasMoonShape(c) && meanValue(c) > static_cast<double>(threshold) + std::max(3.0 * noise, 0.01))
            candidates.push_back(c);
    bool foundByFallback = false;
    if (candidates.empty()) {
        // The first labelling is no longer needed (only its regions are): label again in place.
        labelAbove(static_cast<float>(4.0 * noise), ws.fallbackRegions);
        for (const auto& c : ws.fallbackRegions)
            if (hasMoonShape(c) && meanValue(c) > std::max(3.0 * noise, 0.01)) candidates.push_back(c);
        foundByFallback = !candidates.empty();
    }

    // 6.-8. The largest candidate, unless nothing qualifies or a second one is nearly as large.
    // Largest first, ties in label order: a stable insertion sort (the list is short, and a
    // library stable sort would take a temporary buffer from the heap on every frame).
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const ImageOps::Component moving = candidates[i];
        std::size_t j = i;
        for (; j > 0 && candidates[j - 1].area < moving.area; --j) candidates[j] = candidates[j - 1];
        candidates[j] = moving;
    }
    if (candidates.empty()) {
        const double bright = 0.02 * pi * rmin * rmin;
        const bool anyBright = std::any_of(regions.begin(), regions.end(),
                                           [&](const ImageOps::Component& c) { return static_cast<double>(c.area) > bright; });
        outcome.result = DetectionResult::rejected(anyBright ? DetectionFailure::radiusOutOfRange : DetectionFailure::noCandidate);
        return outcome;
    }
    if (candidates.size() >= 2 && static_cast<double>(candidates[1].area) >= 0.5 * static_cast<double>(candidates[0].area)) {
        outcome.result = DetectionResult::rejected(DetectionFailure::multipleCandidatesAmbiguous);
        return outcome;
    }
    const ImageOps::Component region = candidates[0];
    const std::int32_t* labels = ws.labels.data();

    // 9. Sky and Moon at the region.
    const double moon = regionMedian(region, labels, image);
    const double divisor = region.area < 2 ? 1.0 : static_cast<double>(region.area);
    const double centroidX = region.sumX / divisor, centroidY = region.sumY / divisor;
    const double unevenness = sky.mean > 1e-6 ? (sky.maximum - sky.minimum) / sky.mean : 0.0;
    auto measureSky = [&](double x, double y) {
        const double skyLevel = std::max(0.0, sky.value(x, y));
        return SkyMeasurement{skyLevel, moon, moon / std::max(skyLevel, quantum), (moon - skyLevel) / noise, noise, unevenness};
    };
    SkyMeasurement measurement = measureSky(centroidX, centroidY);
    outcome.sky = measurement;
    outcome.skyCondition = classifySky(measurement.skyLevel, moon).condition;

    // 10.-11. Sky and contrast gates.
    if (sky.maximum >= moon || (outcome.skyCondition != SkyCondition::night && unevenness > configuration.maxSkyUnevenness)) {
        outcome.result = DetectionResult::rejected(DetectionFailure::unevenSky);
        return outcome;
    }
    if (foundByFallback || measurement.contrastRatio < configuration.minContrastRatio ||
        measurement.limbSNR < configuration.minLimbSNR) {
        outcome.result = DetectionResult::rejected(DetectionFailure::lowContrast);
        return outcome;
    }

    // 12. Saturation.
    const double saturatedFraction =
        static_cast<double>(saturatedPixels(region, labels, image)) / static_cast<double>(region.area);
    outcome.saturationWarning = saturatedFraction > 0.02;

    // 13. Limb edge points.
    // Gradients only where the edge extraction reads them, near the region's boundary.
    const std::vector<EdgePoint>& edges = ws.edges;
    limb::edgePoints(labels, width, height, region.label, limb::Box{region.minX, region.maxX, region.minY, region.maxY},
                     residual.pixels, ws.edges, ws.edgeScratch);
    if (edges.size() < 12) {
        outcome.result = DetectionResult::rejected(DetectionFailure::insufficientLimb);
        return outcome;
    }

    // 14.-15. Robust circle; without one, a wide second search names the reason.
    const ClosedRange<double> radiusRange = configuration.radiusRange();
    SeededGenerator generator(frame.sequence());
    Circle found;
    if (!fitCircleRANSAC(edges, ransacIterations, generator, {rmin - 2.0, rmax + 2.0}, ransacTolerance, found,
                         ws.inliers, ws.ransacScratch)) {
        SeededGenerator wideGenerator(frame.sequence() + 1);
        Circle wide;
        const bool foundWide =
            fitCircleRANSAC(edges, ransacIterations, wideGenerator, {3.0, static_cast<double>(std::max(width, height))},
                            ransacTolerance, wide, ws.inliers, ws.ransacScratch);
        DetectionFailure failure = region.touchesBorder ? DetectionFailure::touchesFrameEdge : DetectionFailure::poorFit;
        if (foundWide && !radiusRange.contains(wide.radius * b)) failure = DetectionFailure::radiusOutOfRange;
        outcome.result = DetectionResult::rejected(failure);
        return outcome;
    }

    // 16.-17. Lit side, then the fit's own measurements.
    const Circle circle =
        limb::refitLitSide(ws.inliers, edges, region, found, width, height, ws.refitInliers, ws.refitScratch);
    const std::vector<EdgePoint>& refitInliers = ws.refitInliers;
    const double arc = limbArcDegrees(refitInliers, circle.centerX, circle.centerY);
    const double rms = circleRMSResidual(refitInliers, circle.centerX, circle.centerY, circle.radius);
    measurement = measureSky(circle.centerX, circle.centerY);
    outcome.sky = measurement;
    const double half = static_cast<double>(b - 1) / 2.0;
    const LunarDisk disk{ImagePoint{circle.centerX * b + half, circle.centerY * b + half},
                         circle.radius * b,
                         arc,
                         static_cast<std::int64_t>(refitInliers.size()),
                         rms * b,
                         saturatedFraction};

    // 18.-19. Size and limb coverage.
    if (!radiusRange.contains(disk.radius)) {
        outcome.result = DetectionResult::rejected(DetectionFailure::radiusOutOfRange, disk);
        return outcome;
    }
    if (arc < minimumArcDegrees) {
        outcome.result = DetectionResult::rejected(
            region.touchesBorder ? DetectionFailure::touchesFrameEdge : DetectionFailure::insufficientLimb, disk);
        return outcome;
    }

    // 20.-22. Confidence.
    const ConfidenceFactors factors = confidenceFactors(refitInliers.size(), edges.size(), arc, rms, saturatedFraction);
    outcome.confidence = factors.product();
    if (outcome.confidence < configuration.confidenceThreshold) {
        outcome.result = DetectionResult::rejected(factors.weakestFailure(), disk);
        return outcome;
    }
    outcome.result = DetectionResult::detected(disk);
    return outcome;
}

LunarDetection LunarDetector::detect(const Frame& frame, const GuidingConfiguration& configuration) const {
    const auto start = std::chrono::steady_clock::now();
    PipelineOutcome outcome = runPipeline(frame, configuration);
    std::optional<FocusMeasurement> focus;
    if (measuresFocus) {
        if (const auto* detected = outcome.result.as<DetectionResult::Detected>()) {
            focus = FocusMeter::measure(frame, detected->disk);
        } else if (const auto* rejected = outcome.result.as<DetectionResult::Rejected>()) {
            const bool eligible = std::find(focusEligibleFailures.begin(), focusEligibleFailures.end(),
                                            rejected->failure) != focusEligibleFailures.end();
            if (rejected->partial && eligible) focus = FocusMeter::measure(frame, *rejected->partial);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const Duration processingTime =
        Duration::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    return LunarDetection(frame.sequence(), frame.exposureStart(), std::move(outcome.result), outcome.confidence,
                          processingTime, outcome.saturationWarning, outcome.sky, outcome.skyCondition, focus);
}

}  // namespace tessarune
