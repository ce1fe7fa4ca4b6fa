#pragma once

// Building blocks shared by the image operations and the detector's faster paths, so that both
// compute every value with the same arithmetic in the same order.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tessarune::kernels {

// Histogram bin of Int(value × scale) truncated toward zero and limited to 0…last; the product
// is taken in single precision. NaN and everything below 1 go to bin 0.
inline int floatBin(float value, float scale, int last) {
#if defined(__SSE2__)
    // Branch-free: residuals scatter around zero, and a branch on the sign would miss half the time.
    // maxss(p, 0) is p > 0 ? p : 0 (NaN gives 0), minss(p, last) is p < last ? p : last.
    __m128 p = _mm_mul_ss(_mm_set_ss(value), _mm_set_ss(scale));
    p = _mm_max_ss(p, _mm_setzero_ps());
    p = _mm_min_ss(p, _mm_set_ss(static_cast<float>(last)));
    return _mm_cvttss_si32(p);
#else
    float p = value * scale;
    p = p > 0.0f ? p : 0.0f;  // NaN and negatives (all of 0…1 truncates to bin 0 anyway)
    p = p < static_cast<float>(last) ? p : static_cast<float>(last);
    return static_cast<int>(p);
#endif
}

// A 256-bin histogram counted into eight interleaved tables, so that runs of equal bins (a flat
// sky) do not wait on one counter; the sums are the plain counts. Each table is padded by 16
// counters: at a stride of exactly 1 KiB, tables four apart would share their addresses' low
// 12 bits, and the processor would hold a count of one back until a store to the same bin of the
// other had finished.
struct FastHistogram256 {
    std::uint32_t counts[8][256 + 16] = {};

    // Counts floatBin(v, 255, 255) of n values.
    void add(const float* values, std::size_t n) { count<true>(values, n); }

    // The same for values that spread over several bins (an image with its noise), where a test
    // for four equal bins would mostly guess wrong: every value is counted on its own.
    void addSpread(const float* values, std::size_t n) { count<false>(values, n); }

    // Adds the counts to a histogram of 64-bit counts and empties the tables (a table holds at most
    // the values of one image, far below 2³² for any image a camera gives).
    void flushInto(std::int64_t* histogram) {
        for (int b = 0; b < 256; ++b) {
            std::int64_t sum = 0;
            for (auto& table : counts) {
                sum += table[b];  // (the padding stays zero)
                table[b] = 0;
            }
            histogram[b] += sum;
        }
    }

    // Counts n bins given as bytes (n a multiple of 8), the eight bins of a group into the eight
    // tables: neighbours, often in one bin, never wait on one counter.
    void countBytes(const std::uint8_t* bins, std::size_t n) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            ++counts[0][bins[i]];
            ++counts[1][bins[i + 1]];
            ++counts[2][bins[i + 2]];
            ++counts[3][bins[i + 3]];
            ++counts[4][bins[i + 4]];
            ++counts[5][bins[i + 5]];
            ++counts[6][bins[i + 6]];
            ++counts[7][bins[i + 7]];
        }
    }

#if defined(__x86_64__) || defined(__i386__)
    // For callers compiled for AVX2 (checked at run time): the bins of 32 values as bytes. Setting
    // the bins apart and counting them afterwards in a plain loop over bytes is cheaper than taking
    // each vector apart between the counts.

    // floatBin(v, 255, 255) lane by lane: maxps(p, 0) gives 0 for NaN, as floatBin does.
    [[gnu::target("avx2"), gnu::always_inline]] static inline __m256i bins8(__m256 values) {
        __m256 p = _mm256_mul_ps(values, _mm256_set1_ps(255.0f));
        p = _mm256_max_ps(p, _mm256_setzero_ps());
        p = _mm256_min_ps(p, _mm256_set1_ps(255.0f));
        return _mm256_cvttps_epi32(p);
    }

    // The bins of values a, b, c, d (eight each) as 32 bytes, in the order the packing leaves them
    // (only their counts matter). The bins are 0…255: the saturating packs keep them as they are.
    [[gnu::target("avx2"), gnu::always_inline]] static inline __m256i binBytes(__m256 a, __m256 b, __m256 c, __m256 d) {
        return _mm256_packus_epi16(_mm256_packs_epi32(bins8(a), bins8(b)), _mm256_packs_epi32(bins8(c), bins8(d)));
    }

    // Whether the 32 bins are all the first one (a flat residual): then count them in one addition.
    [[gnu::target("avx2"), gnu::always_inline]] static inline bool allEqual(__m256i bytes) {
        const __m256i first = _mm256_broadcastb_epi8(_mm256_castsi256_si128(bytes));
        return _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, first)) == -1;
    }
    [[gnu::target("avx2"), gnu::always_inline]] inline void countEqual32(__m256i bytes) {
        counts[0][static_cast<std::uint8_t>(_mm256_cvtsi256_si32(bytes))] += 32;
    }
#endif

private:
    template <bool fourEqualShortcut>
    void count(const float* values, std::size_t n) {
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128 scale = _mm_set1_ps(255.0f), zero = _mm_setzero_ps(), last = _mm_set1_ps(255.0f);
        alignas(16) std::int32_t bins[4];
        for (; i + 4 <= n; i += 4) {
            __m128 p = _mm_mul_ps(_mm_loadu_ps(values + i), scale);
            p = _mm_min_ps(_mm_max_ps(p, zero), last);
            const __m128i b = _mm_cvttps_epi32(p);
            if constexpr (fourEqualShortcut) {
                // Four equal bins (a flat sky, the residual around zero) are one addition.
                if (_mm_movemask_epi8(_mm_cmpeq_epi32(b, _mm_shuffle_epi32(b, 0))) == 0xFFFF) {
                    counts[0][_mm_cvtsi128_si32(b)] += 4;
                    continue;
                }
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(bins), b);
            ++counts[0][bins[0]];
            ++counts[1][bins[1]];
            ++counts[2][bins[2]];
            ++counts[3][bins[3]];
        }
#endif
        for (; i + 4 <= n; i += 4) {
            ++counts[0][floatBin(values[i], 255.0f, 255)];
            ++counts[1][floatBin(values[i + 1], 255.0f, 255)];
            ++counts[2][floatBin(values[i + 2], 255.0f, 255)];
            ++counts[3][floatBin(values[i + 3], 255.0f, 255)];
        }
        for (; i < n; ++i) ++counts[0][floatBin(values[i], 255.0f, 255)];
    }
};

// Otsu's threshold from a 256-bin histogram of `total` values: (best bin + 0.5) / 255 in single
// precision. The scan keeps the first bin of the largest between-class variance.
inline float otsuFromHistogram(const std::int64_t* histogram, std::int64_t count) {
    const double total = static_cast<double>(count);
    double sumAll = 0.0;
    for (int i = 0; i < 256; ++i) sumAll += static_cast<double>(i) * static_cast<double>(histogram[i]);
    double wB = 0.0, sumB = 0.0, best = -1.0;
    int bestBin = 0;
    for (int i = 0; i < 256; ++i) {
        wB += static_cast<double>(histogram[i]);
        sumB += static_cast<double>(i) * static_cast<double>(histogram[i]);
        if (wB == 0.0) continue;
        const double wF = total - wB;
        if (wF == 0.0) break;
        const double mB = sumB / wB;
        const double mF = (sumAll - sumB) / wF;
        const double between = wB * wF * (mB - mF) * (mB - mF);
        if (between > best) {
            best = between;
            bestBin = i;
        }
    }
    return (static_cast<float>(bestBin) + 0.5f) / 255.0f;
}

// The largest of the values and `start`, as the loop `m = std::max(m, v)` gives it (a NaN value
// never wins). Maximum is exact, so lanes may take their share in any order.
inline float maximum(const float* values, std::size_t n, float start) {
    std::size_t i = 0;
    float m = start;
#if defined(__SSE2__)
    if (n >= 4) {
        __m128 lanes = _mm_set1_ps(start);
        // maxps(v, m) is v > m ? v : m: a NaN value keeps m.
        for (; i + 4 <= n; i += 4) lanes = _mm_max_ps(_mm_loadu_ps(values + i), lanes);
        alignas(16) float part[4];
        _mm_store_ps(part, lanes);
        for (float p : part) m = std::max(m, p);
    }
#endif
    for (; i < n; ++i) m = std::max(m, values[i]);
    return m;
}

// A window onto an image: `data` holds the pixels of columns originX… and rows originY… with the
// given row stride; fullWidth and fullHeight are the size of the whole image it is cut from.
struct ImageWindow {
    const float* data = nullptr;
    int originX = 0;
    int originY = 0;
    int stride = 0;
    int fullWidth = 0;
    int fullHeight = 0;

    float at(int x, int y) const {
        return data[static_cast<std::ptrdiff_t>(y - originY) * stride + (x - originX)];
    }
};

// Bilinear sample at (x, y) of the whole image, clamped to it. The window must cover every
// pixel the clamped position touches.
inline float bilinear(const ImageWindow& w, double x, double y) {
    if (w.fullWidth <= 0 || w.fullHeight <= 0) return 0.0f;
    const double maxX = static_cast<double>(w.fullWidth - 1);
    const double maxY = static_cast<double>(w.fullHeight - 1);
    // NaN counts as 0, like a value below the image.
    double cx = x > 0.0 ? std::min(x, maxX) : 0.0;
    double cy = y > 0.0 ? std::min(y, maxY) : 0.0;
    int x0 = static_cast<int>(cx);
    int y0 = static_cast<int>(cy);
    int x1 = std::min(x0 + 1, w.fullWidth - 1);
    int y1 = std::min(y0 + 1, w.fullHeight - 1);
    float fx = static_cast<float>(cx - static_cast<double>(x0));
    float fy = static_cast<float>(cy - static_cast<double>(y0));
    float p00 = w.at(x0, y0), p10 = w.at(x1, y0), p01 = w.at(x0, y1), p11 = w.at(x1, y1);
    return (1.0f - fy) * ((1.0f - fx) * p00 + fx * p10) + fy * ((1.0f - fx) * p01 + fx * p11);
}

// One interior Sobel value from the three rows above (r0), at (r1) and below (r2) column x.
struct SobelValue {
    float gx;
    float gy;
    float magnitude;
};

inline SobelValue sobelAt(const float* r0, const float* r1, const float* r2, std::ptrdiff_t x) {
    float gxRaw = (r0[x + 1] + 2.0f * r1[x + 1] + r2[x + 1]) - (r0[x - 1] + 2.0f * r1[x - 1] + r2[x - 1]);
    float gyRaw = (r2[x - 1] + 2.0f * r2[x] + r2[x + 1]) - (r0[x - 1] + 2.0f * r0[x] + r0[x + 1]);
    return {gxRaw * 0.125f, gyRaw * 0.125f, std::sqrt(gxRaw * gxRaw + gyRaw * gyRaw) * 0.125f};
}

}  // namespace tessarune::kernels
