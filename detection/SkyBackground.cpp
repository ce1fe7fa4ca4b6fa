#include "detection/SkyBackground.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "detection/ImageKernels.hpp"
#include "detection/ImageOps.hpp"
#include "detection/SkyBackgroundDetail.hpp"
#include "detection/WorkerPool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tessarune {

namespace {

constexpr int minimumSkySamples = 12;

double surface(const double* c, double u, double v) {
    return c[0] + c[1] * u + c[2] * v + c[3] * u * u + c[4] * u * v + c[5] * v * v;
}

double surface(const std::vector<double>& c, double u, double v) { return surface(c.data(), u, v); }

// The surface split into per-column parts; surfaceAt keeps the order of `surface`:
// c0 + c1·u + c2·v + c3·u·u + c4·u·v + c5·v·v.
struct ColumnTerms {
    double constant;  // c0 + c1·u
    double square;    // c3·u·u
    double cross;     // c4·u
};
inline ColumnTerms columnTerms(const double* c, double u) { return {c[0] + c[1] * u, c[3] * u * u, c[4] * u}; }
struct RowTerms {
    double v;
    double linear;  // c2·v
    double square;  // c5·v·v
};
inline RowTerms rowTerms(const double* c, double v) { return {v, c[2] * v, c[5] * v * v}; }
inline double surfaceAt(const ColumnTerms& x, const RowTerms& y) {
    return x.constant + y.linear + x.square + x.cross * y.v + y.square;
}

typedef double Pair __attribute__((vector_size(16)));

// Sums over the masked samples of φ·φᵀ (upper triangle, row by row) and z·φ with
// φ = (1, u, v, u·u, u·v, v·v); returns the number of samples. The samples lie on the grid
// (us[column], vs[row]) with the values zs row by row. Each sum runs over the samples in order;
// the sums are kept in pairs so that they stay in registers. Products that occur twice in the
// triangle (1·u·u and u·u, ...) are the same operation and are summed once.
// When `residuals` is given, the mask is first renewed sample by sample: mask = residual < clip.
std::size_t normalSums(const detail::SkySamples& g, unsigned char* mask, const double* residuals, double clip,
                       double* a, double* b) {
    Pair s0{0, 0}, s1{0, 0}, s2{0, 0}, s3{0, 0}, s4{0, 0}, s5{0, 0}, s6{0, 0}, s7{0, 0}, s8{0, 0}, s9{0, 0},
        s10{0, 0}, s11{0, 0};
    std::size_t k = 0;
    const std::size_t columns = g.us.size(), rows = g.vs.size();
    const double* us = g.us.data();
    const float* zs = g.zs.data();
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = g.vs[r], vv = v * v;
        unsigned char* m = mask + r * columns;
        const float* z = zs + r * columns;
        if (residuals) {
            const double* e = residuals + r * columns;
            for (std::size_t i = 0; i < columns; ++i) m[i] = e[i] < clip;
        }
        for (std::size_t i = 0; i < columns; ++i) {
            if (!m[i]) continue;
            const double u = us[i], zi = static_cast<double>(z[i]);
            const double uu = u * u, uv = u * v;
            s0 += Pair{u, v};                // a01 a02
            s1 += Pair{uu, uv};              // a03 a04 (= a11 a12)
            s2 += Pair{vv, u * uu};          // a05 (= a22), a13
            s3 += Pair{u * uv, u * vv};      // a14 a15
            s4 += Pair{v * uu, v * uv};      // a23 a24
            s5 += Pair{v * vv, uu * uu};     // a25 a33
            s6 += Pair{uu * uv, uu * vv};    // a34 a35
            s7 += Pair{uv * uv, uv * vv};    // a44 a45
            s8 += Pair{vv * vv, zi};         // a55 b0
            s9 += Pair{zi * u, zi * v};      // b1 b2
            s10 += Pair{zi * uu, zi * uv};   // b3 b4
            s11 += Pair{zi * vv, 1.0};       // b5 a00
            ++k;
        }
    }
    const double t[21] = {s11[1], s0[0], s0[1], s1[0], s1[1], s2[0],   // row 0
                          s1[0],  s1[1], s2[1], s3[0], s3[1],          // row 1
                          s2[0],  s4[0], s4[1], s5[0],                 // row 2
                          s5[1],  s6[0], s6[1],                        // row 3
                          s7[0],  s7[1],                               // row 4
                          s8[0]};                                      // row 5
    std::copy(t, t + 21, a);
    const double u[6] = {s8[1], s9[0], s9[1], s10[0], s10[1], s11[0]};
    std::copy(u, u + 6, b);
    return k;
}

#if defined(__x86_64__) || defined(__i386__)
// For each 4-bit set of lanes, four mask bytes (1 where the lane is set).
constexpr std::array<std::uint32_t, 16> laneBytes = [] {
    std::array<std::uint32_t, 16> bytes{};
    for (std::uint32_t set = 0; set < 16; ++set)
        for (std::uint32_t lane = 0; lane < 4; ++lane)
            if (set & (1u << lane)) bytes[set] |= 1u << (8 * lane);
    return bytes;
}();

// mask[i] = values[i] < limit (false for NaN, as the scalar comparison), four at a time.
__attribute__((target("avx2"))) void maskBelowWide(const double* values, std::size_t n, double limit,
                                                   unsigned char* mask) {
    const __m256d bound = _mm256_set1_pd(limit);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const int set = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(values + i), bound, _CMP_LT_OQ));
        std::memcpy(mask + i, &laneBytes[static_cast<std::size_t>(set)], 4);
    }
    for (; i < n; ++i) mask[i] = values[i] < limit;
}

// normalSums with the sums four to a register, for processors with AVX2. Each lane's product is
// one of normalSums' (u·(u·v), never (u·u)·v) made as a product of a per-column quad and a per-row
// quad, with exact factors 1.0 where a lane needs none; each sum still runs over the masked
// samples in order, so the sums are the same bit for bit. The six sums kept:
//   A = {u, 1, uu, u} × {1, v, 1, v}    = {u, v, uu, uv}
//   D = A × uv                          = {u·uv, v·uv, uu·uv, uv·uv}
//   E = z × A                           = {z·u, z·v, z·uu, z·uv}
//   F = {u, z, uu, uv} × vv             = {u·vv, z·vv, uu·vv, uv·vv}
//   G = {uu, z, u·uu, uu·uu} × {v, 1, 1, 1} = {uu·v, z, u·uu, uu·uu}
//   R = {vv, v·vv, vv·vv, 1}            (the same all along a row; lane 3 counts the samples)
// All products of a column (or a row) alone are made once per estimate (or row).
struct ColumnQuads {
    double a[4];  // {u, 1, uu, u}
    double g[4];  // {uu, 0, u·uu, uu·uu}, lane 1 replaced by z
};

// Sums of the samples for which the mask holds (renewed first when `residuals` is given: mask =
// residual < clip), into out[0 … 23] = A D E F G R. Half 0 makes A D E only (renewing the mask),
// Half 1 F G R only (testing the renewed mask's condition itself), into out[0 … 11], so that two
// threads can share the sums; Half −1 makes all six.
// One row of normalQuads: adds the row's masked samples to the sums s.
template <int Half>
__attribute__((target("avx2"), always_inline)) inline void normalQuadsRow(const ColumnQuads* cq, const double* z,
                                                                          const unsigned char* m, const double* e,
                                                                          double clip, std::size_t columns, double v,
                                                                          __m256d (&s)[6]) {
    const double vv = v * v;
    const __m256d ra = _mm256_setr_pd(1.0, v, 1.0, v);
    const __m256d rf = _mm256_set1_pd(vv);
    const __m256d rg = _mm256_setr_pd(v, 1.0, 1.0, 1.0);
    const __m256d rr = _mm256_setr_pd(vv, v * vv, vv * vv, 1.0);
    __m256d s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5];
    for (std::size_t i = 0; i < columns; ++i) {
        if (Half == 1 && e ? !(e[i] < clip) : !m[i]) continue;
        // Blends, not shuffles: they keep the shuffle port free for the one lane broadcast.
        const __m256d zq = _mm256_broadcast_sd(z + i);
        const __m256d a = _mm256_mul_pd(_mm256_loadu_pd(cq[i].a), ra);
        if (Half != 1) {
            s0 = _mm256_add_pd(s0, a);
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(a, _mm256_permute4x64_pd(a, 0xff)));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(zq, a));
        }
        if (Half != 0) {
            s3 = _mm256_add_pd(s3, _mm256_mul_pd(_mm256_blend_pd(a, zq, 2), rf));
            s4 = _mm256_add_pd(s4, _mm256_mul_pd(_mm256_blend_pd(_mm256_loadu_pd(cq[i].g), zq, 2), rg));
            s5 = _mm256_add_pd(s5, rr);
        }
    }
    s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3, s[4] = s4, s[5] = s5;
}

// Sums of the samples for which the mask holds (renewed first when `residuals` is given: mask =
// residual < clip), into out[0 … 23] = A D E F G R. Half 0 makes A D E only (renewing the mask),
// Half 1 F G R only (testing the renewed mask's condition itself), into out[0 … 11], so that two
// threads can share the sums; Half −1 makes all six.
template <int Half>
__attribute__((target("avx2"))) void normalQuads(const detail::SkySamples& g, const ColumnQuads* cq,
                                                 const double* values, unsigned char* mask, const double* residuals,
                                                 double clip, double* out) {
    __m256d s[6];
    for (__m256d& q : s) q = _mm256_setzero_pd();
    const std::size_t columns = g.us.size(), rows = g.vs.size();
    for (std::size_t r = 0; r < rows; ++r) {
        unsigned char* const m = mask + r * columns;
        const double* const e = residuals ? residuals + r * columns : nullptr;
        if (Half != 1 && e) maskBelowWide(e, columns, clip, m);
        normalQuadsRow<Half>(cq, values + r * columns, m, e, clip, columns, g.vs[r], s);
    }
    const int first = Half == 1 ? 3 : 0, last = Half == 0 ? 3 : 6;
    for (int q = first; q < last; ++q) _mm256_storeu_pd(out + 4 * (q - first), s[q]);
}

// The normal equations from the quads' sums (s = A D E F G R, as normalQuads lays them out).
std::size_t normalEquationsFromQuads(const double* s, double* a, double* b) {
    const double* A = s;
    const double* D = s + 4;
    const double* E = s + 8;
    const double* F = s + 12;
    const double* G = s + 16;
    const double* R = s + 20;
    const double t[21] = {R[3], A[0], A[1], A[2], A[3], R[0],  // row 0: 1 u v uu uv vv
                          A[2], A[3], G[2], D[0], F[0],        // row 1: u·(u v uu uv vv)
                          R[0], G[0], D[1], R[1],              // row 2: v·(v uu uv vv)
                          G[3], D[2], F[2],                    // row 3: uu·(uu uv vv)
                          D[3], F[3],                          // row 4: uv·(uv vv)
                          R[2]};                               // row 5: vv·vv
    std::copy(t, t + 21, a);
    const double u[6] = {G[1], E[0], E[1], E[2], E[3], F[1]};  // z·(1 u v uu uv vv)
    std::copy(u, u + 6, b);
    return static_cast<std::size_t>(R[3]);
}

// The per-column quads of a grid (made once per call: a few hundred columns).
const ColumnQuads* columnQuads(const detail::SkySamples& g) {
    thread_local std::vector<ColumnQuads> quads;
    quads.resize(g.us.size());
    for (std::size_t i = 0; i < g.us.size(); ++i) {
        const double u = g.us[i], uu = u * u;
        quads[i] = {{u, 1.0, uu, u}, {uu, 0.0, u * uu, uu * uu}};
    }
    return quads.data();
}

// normalQuads on one thread, or its two halves on two.
std::size_t normalSumsWide(const detail::SkySamples& g, const double* values, unsigned char* mask,
                           const double* residuals, double clip, double* a, double* b) {
    const ColumnQuads* const cq = columnQuads(g);
    double s[24];
    if (WorkerPool::partCount(g.vs.size(), 4, 2) > 1) {
        WorkerPool::run(2, [&](std::size_t half) {
            if (half == 0) normalQuads<0>(g, cq, values, mask, residuals, clip, s);
            else normalQuads<1>(g, cq, values, mask, residuals, clip, s + 12);
        });
    } else {
        normalQuads<-1>(g, cq, values, mask, residuals, clip, s);
    }
    return normalEquationsFromQuads(s, a, b);
}

bool haveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return avx2;
}
#else
constexpr bool haveAvx2() { return false; }
#endif

// The sums of normalSums; `values` holds the grid's values as doubles.
std::size_t sumNormalEquations(const detail::SkySamples& g, const double* values, unsigned char* mask,
                               const double* residuals, double clip, double* a, double* b) {
#if defined(__x86_64__) || defined(__i386__)
    if (haveAvx2()) return normalSumsWide(g, values, mask, residuals, clip, a, b);
#endif
    static_cast<void>(values);
    return normalSums(g, mask, residuals, clip, a, b);
}

// Order-preserving integer key of a double: keys compare as the values do (−0 just below +0).
inline std::uint64_t orderKey(double value) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    return bits ^ (static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63) | 0x8000000000000000ULL);
}

inline double fromOrderKey(std::uint64_t key) {
    const std::uint64_t bits = (key & 0x8000000000000000ULL) ? (key & ~0x8000000000000000ULL) : ~key;
    return std::bit_cast<double>(bits);
}

// Selection of the element of rank k of a list of keys (the one a sort would place at k), fused
// into the pass that makes the keys: a bracket [low, high] is chosen from a small regular sample of
// the list, the pass counts the keys below it and gathers those inside it, and the element is then
// selected among the gathered ones. When the bracket misses (a sample unlike the whole), `rebuild`
// writes the whole list into a buffer and the element is selected there.
struct Bracket {
    std::uint64_t low = 0;
    std::uint64_t high = ~0ULL;
};

constexpr std::size_t bracketSampleSize = 1024;


// What the pass found: keys below the bracket, and keys gathered inside it.
struct Gathered {
    std::size_t below = 0;
    std::size_t inside = 0;
};

// Counts one key of the list (`in` = 0 for a value that is not in the list); `band` has room for
// one more key than the list holds.
inline void gather(Gathered& g, std::uint64_t* band, const Bracket& bracket, std::uint64_t key, std::size_t in) {
    g.below += in & (key < bracket.low);
    band[g.inside] = key;
    g.inside += in & (key >= bracket.low) & (key <= bracket.high);
}

// Selection among keys that all lie in a bracket of finite values: the keys are counted into bins
// by value, bin = min((value − low) · scale, bins − 1) truncated (a map that never decreases as
// the key grows), and only the keys of the bin that holds rank k are then ordered. Same element as
// nth_element over all of them.
constexpr std::size_t valueBins = 1024;

void binKeysNarrow(const std::uint64_t* keys, std::size_t begin, std::size_t end, double low, double scale,
                   std::uint32_t* bins) {
    constexpr double top = static_cast<double>(valueBins - 1);
    for (std::size_t i = begin; i < end; ++i)
        bins[i] = static_cast<std::uint32_t>(std::min((fromOrderKey(keys[i]) - low) * scale, top));
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void binKeysWide(const std::uint64_t* keys, std::size_t n, double low, double scale,
                                                 std::uint32_t* bins) {
    const __m256d lowQuad = _mm256_set1_pd(low), scaleQuad = _mm256_set1_pd(scale);
    const __m256d top = _mm256_set1_pd(static_cast<double>(valueBins - 1));
    // fromOrderKey: keys with the top bit set lose it, the others are complemented.
    const __m256d complement = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256d topBit = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d key = _mm256_loadu_pd(reinterpret_cast<const double*>(keys + i));
        const __m256d value = _mm256_xor_pd(key, _mm256_blendv_pd(complement, topBit, key));
        const __m256d x = _mm256_min_pd(_mm256_mul_pd(_mm256_sub_pd(value, lowQuad), scaleQuad), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + i), _mm256_cvttpd_epi32(x));
    }
    binKeysNarrow(keys, i, n, low, scale, bins);
}
#endif

// Element k of the n keys (k < n; their order is changed), which all lie in `bracket`; `bins` has
// room for n values.
std::uint64_t selectInBracket(std::uint64_t* keys, std::size_t n, std::size_t k, const Bracket& bracket,
                              std::uint32_t* bins) {
    const double low = fromOrderKey(bracket.low), high = fromOrderKey(bracket.high);
    const double scale = static_cast<double>(valueBins) / (high - low);
    if (n < 4 * valueBins / 16 || !std::isfinite(low) || !std::isfinite(high) || !std::isfinite(scale) ||
        !(scale > 0.0)) {
        std::nth_element(keys, keys + k, keys + n);
        return keys[k];
    }
#if defined(__x86_64__) || defined(__i386__)
    if (haveAvx2()) binKeysWide(keys, n, low, scale, bins);
    else binKeysNarrow(keys, 0, n, low, scale, bins);
#else
    binKeysNarrow(keys, 0, n, low, scale, bins);
#endif
    std::uint32_t count[valueBins] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[bins[i]];
    std::uint32_t bin = 0;
    std::size_t before = 0;  // keys in the bins below `bin`
    while (before + count[bin] <= k) before += count[bin++];
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        keys[j] = keys[i];
        j += bins[i] == bin;
    }
    std::nth_element(keys, keys + (k - before), keys + j);
    return keys[k - before];
}

// The bracket around the fraction `rank` of a list from a sample of it (reordered; at most
// bracketSampleSize keys), widened by about four standard errors of the sample's rank; the whole
// range for a small sample.
Bracket bracketAround(std::uint64_t* sample, std::size_t m, double rank) {
    Bracket bracket;
    if (m < 64) return bracket;
    const std::size_t centre = std::min(static_cast<std::size_t>(rank * static_cast<double>(m)), m - 1);
    const std::size_t margin = std::max<std::size_t>(m / 16, 8);
    const std::size_t lowRank = centre > margin ? centre - margin : 0;
    const std::size_t highRank = std::min(centre + margin, m - 1);
    // Both ranks selected by value bins over the sample's whole range (each selection leaves only
    // its own bin's keys, so the second one works on a copy).
    std::uint64_t copy[bracketSampleSize];
    std::uint32_t bins[bracketSampleSize];
    std::copy(sample, sample + m, copy);
    const auto [least, most] = std::minmax_element(sample, sample + m);
    const Bracket range{*least, *most};
    if (lowRank > 0) bracket.low = selectInBracket(sample, m, lowRank, range, bins);
    if (highRank < m - 1) bracket.high = selectInBracket(copy, m, highRank, range, bins);
    return bracket;
}

template <typename Rebuild>
std::uint64_t selectGathered(std::uint64_t* band, Gathered g, const Bracket& bracket, std::size_t k,
                             std::uint64_t* all, std::uint32_t* bins, Rebuild rebuild) {
    if (g.below <= k && k < g.below + g.inside) return selectInBracket(band, g.inside, k - g.below, bracket, bins);
    const std::size_t n = rebuild(all);
    std::nth_element(all, all + k, all + n);
    return all[k];
}

constexpr std::size_t maximumGatherParts = 16;

// gather over the samples of a grid, row by row, in parts that may run on the detection's worker
// threads: perRow(r, found, region) gathers row r into the part's own region of the band (each
// part's region has room for its rows' samples and one more key), and the regions are then moved
// together in part order. `band` holds room for the grid's samples plus maximumGatherParts keys.
template <typename PerRow>
Gathered gatherRows(std::size_t rows, std::size_t columns, std::uint64_t* band, PerRow perRow) {
    const std::size_t parts = WorkerPool::partCount(rows, 8, maximumGatherParts);
    std::array<Gathered, maximumGatherParts> found{};
    auto firstRow = [&](std::size_t part) { return rows * part / parts; };
    auto region = [&](std::size_t part) { return band + firstRow(part) * columns + part; };
    WorkerPool::run(parts, [&](std::size_t part) {
        Gathered g;
        std::uint64_t* const into = region(part);
        for (std::size_t r = firstRow(part); r < firstRow(part + 1); ++r) perRow(r, g, into);
        found[part] = g;
    });
    Gathered total = found[0];
    for (std::size_t part = 1; part < parts; ++part) {
        std::memmove(band + total.inside, region(part), found[part].inside * sizeof(std::uint64_t));
        total.inside += found[part].inside;
        total.below += found[part].below;
    }
    return total;
}

// The surface's column terms as arrays, for the row kernels.
struct ColumnArrays {
    const double* constant;
    const double* square;
    const double* cross;
};

// One row of the residual pass: out = z − surface (surfaceAt's operations in its order), with the
// keys of the masked residuals gathered. The bracket and the counters are copies in locals: the
// band's stores could alias them and would force a reload per sample otherwise.
void residualRowNarrow(const ColumnArrays& t, const RowTerms& row, const double* z, const unsigned char* m,
                       std::size_t begin, std::size_t end, double* out, Bracket bracket, Gathered& found,
                       std::uint64_t* band) {
    Gathered g = found;
    const ColumnArrays x = t;
    const RowTerms y = row;
    for (std::size_t i = begin; i < end; ++i) {
        const double residual = z[i] - (x.constant[i] + y.linear + x.square[i] + x.cross[i] * y.v + y.square);
        out[i] = residual;
        gather(g, band, bracket, orderKey(residual), m[i]);
    }
    found = g;
}

// One row of the distance pass: the keys of |residual − median| of the masked samples gathered.
void distanceRowNarrow(const double* residuals, const unsigned char* m, std::size_t begin, std::size_t end,
                       double median, Bracket bracket, Gathered& found, std::uint64_t* band) {
    Gathered g = found;
    for (std::size_t i = begin; i < end; ++i) gather(g, band, bracket, orderKey(std::abs(residuals[i] - median)), m[i]);
    found = g;
}

#if defined(__x86_64__) || defined(__i386__)
// For each 4-bit set of lanes, the 32-bit halves of those 64-bit lanes moved to the front.
struct CompressTable {
    alignas(32) std::int32_t lanes[16][8];
    constexpr CompressTable() : lanes{} {
        for (int set = 0; set < 16; ++set) {
            int to = 0;
            for (int lane = 0; lane < 4; ++lane)
                if (set & (1 << lane)) {
                    lanes[set][2 * to] = 2 * lane;
                    lanes[set][2 * to + 1] = 2 * lane + 1;
                    ++to;
                }
        }
    }
};
constexpr CompressTable compressTable;

// Gathers four keys: counts those below the bracket and appends those inside it to the band (all
// four are stored, the ones inside first; the band has room, as for gather). Keys are compared
// in their signed form, key ^ 2⁶³ (AVX2 compares signed integers only).
struct WideGather {
    __m256i low, high, below;
    explicit WideGather(Bracket bracket) __attribute__((target("avx2")))
        : low(_mm256_set1_epi64x(static_cast<long long>(bracket.low ^ 0x8000000000000000ULL))),
          high(_mm256_set1_epi64x(static_cast<long long>(bracket.high ^ 0x8000000000000000ULL))),
          below(_mm256_setzero_si256()) {}
    __attribute__((target("avx2,popcnt"))) void add(__m256i signedKeys, const unsigned char* m, std::uint64_t* band,
                                                     std::size_t& inside) {
        std::int32_t maskBytes;
        std::memcpy(&maskBytes, m, sizeof maskBytes);
        const __m256i in = _mm256_cmpgt_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(maskBytes)), _mm256_setzero_si256());
        const __m256i isBelow = _mm256_cmpgt_epi64(low, signedKeys);
        const __m256i outside = _mm256_or_si256(isBelow, _mm256_cmpgt_epi64(signedKeys, high));
        below = _mm256_sub_epi64(below, _mm256_and_si256(in, isBelow));
        const int set = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_andnot_si256(outside, in)));
        const __m256i keys = _mm256_xor_si256(signedKeys, _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL)));
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(compressTable.lanes[set]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(band + inside), _mm256_permutevar8x32_epi32(keys, order));
        inside += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(set)));
    }
    __attribute__((target("avx2"))) std::size_t belowCount() const {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), below);
        return static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    }
};

// surfaceAt for four columns from i, in its order of operations: constant + linear + square +
// cross·v + row square. The column arrays come as plain pointers, so that callers can keep them
// in locals (their stores may alias a ColumnArrays).
struct WideRowTerms {
    __m256d linear, v, square;
};
__attribute__((target("avx2"))) inline WideRowTerms wideRowTerms(const RowTerms& row) {
    return {_mm256_set1_pd(row.linear), _mm256_set1_pd(row.v), _mm256_set1_pd(row.square)};
}
__attribute__((target("avx2"))) inline __m256d surfaceQuad(const double* constant, const double* square,
                                                           const double* cross, const WideRowTerms& row,
                                                           std::size_t i) {
    __m256d s = _mm256_add_pd(_mm256_loadu_pd(constant + i), row.linear);
    s = _mm256_add_pd(s, _mm256_loadu_pd(square + i));
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(cross + i), row.v));
    return _mm256_add_pd(s, row.square);
}

// residualRowNarrow four samples at a time (each sample's operations are the same).
__attribute__((target("avx2,popcnt"))) void residualRowWide(const ColumnArrays& t, const RowTerms& row,
                                                            const double* z, const unsigned char* m,
                                                            std::size_t columns, double* out, Bracket bracket,
                                                            Gathered& found, std::uint64_t* band) {
    WideGather wide(bracket);
    std::size_t inside = found.inside;
    const double* const constant = t.constant;  // (locals: the stores below may alias `t`)
    const double* const squareTerm = t.square;
    const double* const cross = t.cross;
    const WideRowTerms wideRow = wideRowTerms(row);
    // A negative value's key has all bits but the sign flipped: in the signed form, all but the sign.
    const __m256d negativeFlip = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    std::size_t i = 0;
    for (; i + 4 <= columns; i += 4) {
        const __m256d surface = surfaceQuad(constant, squareTerm, cross, wideRow, i);
        const __m256d residual = _mm256_sub_pd(_mm256_loadu_pd(z + i), surface);
        _mm256_storeu_pd(out + i, residual);
        const __m256d flip = _mm256_blendv_pd(_mm256_setzero_pd(), negativeFlip, residual);
        wide.add(_mm256_castpd_si256(_mm256_xor_pd(residual, flip)), m + i, band, inside);
    }
    Gathered g{found.below + wide.belowCount(), inside};
    residualRowNarrow(t, row, z, m, i, columns, out, bracket, g, band);
    found = g;
}

// distanceRowNarrow four samples at a time.
__attribute__((target("avx2,popcnt"))) void distanceRowWide(const double* residuals, const unsigned char* m,
                                                            std::size_t columns, double median, Bracket bracket,
                                                            Gathered& found, std::uint64_t* band) {
    WideGather wide(bracket);
    std::size_t inside = found.inside;
    const __m256d centre = _mm256_set1_pd(median);
    const __m256d sign = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 4 <= columns; i += 4) {
        // |r − median| has its sign bit clear: its signed key is its bits.
        const __m256d distance = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(residuals + i), centre));
        wide.add(_mm256_castpd_si256(distance), m + i, band, inside);
    }
    Gathered g{found.below + wide.belowCount(), inside};
    distanceRowNarrow(residuals, m, i, columns, median, bracket, g, band);
    found = g;
}
#endif

void residualRow(const ColumnArrays& t, const RowTerms& row, const double* z, const unsigned char* m,
                 std::size_t columns, double* out, Bracket bracket, Gathered& found, std::uint64_t* band) {
#if defined(__x86_64__) || defined(__i386__)
    if (haveAvx2()) return residualRowWide(t, row, z, m, columns, out, bracket, found, band);
#endif
    residualRowNarrow(t, row, z, m, 0, columns, out, bracket, found, band);
}

void distanceRow(const double* residuals, const unsigned char* m, std::size_t columns, double median, Bracket bracket,
                 Gathered& found, std::uint64_t* band) {
#if defined(__x86_64__) || defined(__i386__)
    if (haveAvx2()) return distanceRowWide(residuals, m, columns, median, bracket, found, band);
#endif
    distanceRowNarrow(residuals, m, 0, columns, median, bracket, found, band);
}

#if defined(__x86_64__) || defined(__i386__)
// One row of the surface's range: out = max(0, surface) (never NaN, never −0, so that the least
// and the largest value do not depend on the order they are taken in), minimum and maximum updated.
__attribute__((target("avx2"))) void surfaceRowWide(const ColumnArrays& t, const RowTerms& row, std::size_t n,
                                                    double* out, double& minimum, double& maximum) {
    const double* const constant = t.constant;
    const double* const squareTerm = t.square;
    const double* const cross = t.cross;
    const WideRowTerms wideRow = wideRowTerms(row);
    const __m256d zero = _mm256_setzero_pd();
    __m256d least = _mm256_set1_pd(minimum), most = _mm256_set1_pd(maximum);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // s > 0 ? s : +0, as std::max(0.0, s)
        const __m256d value = _mm256_max_pd(surfaceQuad(constant, squareTerm, cross, wideRow, i), zero);
        _mm256_storeu_pd(out + i, value);
        least = _mm256_min_pd(least, value);
        most = _mm256_max_pd(most, value);
    }
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, least);
    _mm256_store_pd(lanes + 4, most);
    for (int lane = 0; lane < 4; ++lane) {
        minimum = std::min(minimum, lanes[lane]);
        maximum = std::max(maximum, lanes[4 + lane]);
    }
    for (; i < n; ++i) {
        const double value = std::max(0.0, constant[i] + row.linear + squareTerm[i] + cross[i] * row.v + row.square);
        out[i] = value;
        minimum = std::min(minimum, value);
        maximum = std::max(maximum, value);
    }
}
#endif

// Element k of n keys sorted ascending (k < n); `band` holds room for n + 1 keys.
std::uint64_t selectKey(std::uint64_t* keys, std::size_t n, std::size_t k, std::uint64_t* band) {
    std::uint64_t sample[bracketSampleSize];
    const std::size_t stride = std::max<std::size_t>(1, n / bracketSampleSize);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n && m < bracketSampleSize; i += stride) sample[m++] = keys[i];
    const Bracket bracket = bracketAround(sample, m, static_cast<double>(k) / static_cast<double>(n));
    Gathered g;
    for (std::size_t i = 0; i < n; ++i) gather(g, band, bracket, keys[i], 1);
    thread_local std::vector<std::uint32_t> bins;
    bins.resize(n);
    return selectGathered(band, g, bracket, k, keys, bins.data(), [n](std::uint64_t*) { return n; });
}

// SkyBackground::solveLinearSystem for the 6 × 6 normal equations, on fixed arrays: the same
// operations in the same order, without a heap allocation.
bool solve6(double (&a)[6][6], double (&b)[6], double (&x)[6]) {
    constexpr int n = 6;
    for (int i = 0; i < n; ++i) {
        int p = i;
        for (int r = i + 1; r < n; ++r)
            if (std::abs(a[r][i]) > std::abs(a[p][i])) p = r;
        if (!(std::abs(a[p][i]) > 1e-15)) return false;
        std::swap(a[p], a[i]);
        std::swap(b[p], b[i]);
        for (int j = i + 1; j < n; ++j) {
            const double f = a[j][i] / a[i][i];
            for (int k = i; k < n; ++k) a[j][k] -= a[i][k] * f;
            b[j] -= f * b[i];
        }
    }
    for (int i = n; i-- > 0;) {
        double s = b[i];
        for (int k = i + 1; k < n; ++k) s -= a[i][k] * x[k];
        x[i] = s / a[i][i];
    }
    return true;
}

}  // namespace

namespace detail {

SkyBackground estimateSky(int width, int height, const float* pixels, float otsu) {
    SkyBackground model;
    estimateSky(width, height, pixels, otsu, model);
    return model;
}

void prepareSkySamples(int width, int height, SkySamples& samples) {
    samples.width = width;
    samples.height = height;
    samples.us.clear();
    samples.vs.clear();
    if (width >= 3 && height >= 3) {
        const double w = static_cast<double>(width), h = static_cast<double>(height);
        for (int x = 2; x < width; x += 4) samples.us.push_back((static_cast<double>(x) - w / 2.0) / w);
        for (int y = 2; y < height; y += 4) samples.vs.push_back((static_cast<double>(y) - h / 2.0) / w);
    }
    samples.zs.resize(samples.us.size() * samples.vs.size());
}

void captureSkyRow(SkySamples& samples, int y, const float* row) {
    if (samples.us.empty() || !isSkySampleRow(y)) return;
    float* z = samples.zs.data() + static_cast<std::size_t>(y / 4) * samples.us.size();
    for (std::size_t i = 0, n = samples.us.size(); i < n; ++i) z[i] = row[2 + 4 * i];
}

void estimateSky(int width, int height, const float* pixels, float otsu, SkyBackground& model) {
    thread_local SkySamples samples;
    prepareSkySamples(width, height, samples);
    if (!samples.us.empty())
        for (int y = 2; y < height; y += 4)
            captureSkyRow(samples, y, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width));
    estimateSky(samples, otsu, model);
}

void estimateSky(const SkySamples& samples, float otsu, SkyBackground& model) {
    const int width = samples.width, height = samples.height;
    model.coefficients.assign(6, 0.0);
    model.noiseSigma = 0.0;
    model.width = width;
    model.height = height;
    const double w = static_cast<double>(std::max(width, 1));
    const double h = static_cast<double>(std::max(height, 0));

    // Sample grid: columns and rows 2, 6, 10, ...
    // Scratch kept per thread: detection runs on every frame, and fresh large buffers cost page faults.
    thread_local std::vector<unsigned char> maskBuffer;
    thread_local std::vector<double> valueBuffer, residualBuffer, columnArrays;
    thread_local std::vector<std::uint64_t> keyBuffer, bandBuffer;
    thread_local std::vector<std::uint32_t> binBuffer;
    thread_local std::vector<ColumnTerms> columnBuffer;
    const std::size_t columns = samples.us.size(), rows = samples.vs.size();
    const std::size_t n = columns * rows;
    maskBuffer.resize(n);
    valueBuffer.resize(n);
    residualBuffer.resize(n);
    columnArrays.resize(3 * columns);
    keyBuffer.resize(n + 1);
    bandBuffer.resize(n + maximumGatherParts);
    binBuffer.resize(n);
    columnBuffer.resize((static_cast<std::size_t>(std::max(width, 0)) + 3) / 4);
    unsigned char* const mask = maskBuffer.data();
    double* const values = valueBuffer.data();  // the grid's values as doubles, as every step uses them
    double* const residuals = residualBuffer.data();
    std::uint64_t* const keys = keyBuffer.data();
    std::uint32_t* const bins = binBuffer.data();
    ColumnTerms* const terms = columnBuffer.data();
    // The surface's column terms of the sample columns, as arrays for the row kernels.
    double* const columnConstant = columnArrays.data();
    double* const columnSquare = columnConstant + columns;
    double* const columnCross = columnSquare + columns;
    const ColumnArrays columnTerm{columnConstant, columnSquare, columnCross};
    {
        const float* const zs = samples.zs.data();
        const double threshold = static_cast<double>(otsu);
        // Separate loops, so that the compiler can make them vector loops (a byte store may alias anything).
        for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(zs[i]);
#if defined(__x86_64__) || defined(__i386__)
        if (haveAvx2()) maskBelowWide(values, n, threshold, mask);
        else
#endif
            for (std::size_t i = 0; i < n; ++i) mask[i] = values[i] < threshold;
        std::size_t inMask = 0;
        for (std::size_t i = 0; i < n; ++i) inMask += mask[i];
        if (inMask < minimumSkySamples) std::fill(mask, mask + n, 1);
    }

    std::vector<double>& c = model.coefficients;
    double sigma = 0.0;
    // The mask of the next pass: residual < clip (from the second pass on).
    bool renewMask = false;
    double clip = 0.0;
    const std::size_t stride = std::max<std::size_t>(1, n / bracketSampleSize);
    std::uint64_t sample[bracketSampleSize];
    std::uint64_t* const band = bandBuffer.data();
    for (int pass = 0; pass < 3; ++pass) {
        // Normal equations of the masked samples.
        double a[21];
        double b[6];
        const std::size_t k = sumNormalEquations(samples, values, mask, renewMask ? residuals : nullptr, clip, a, b);
        if (k >= minimumSkySamples) {
            double matrix[6][6];
            int e = 0;
            for (int r = 0; r < 6; ++r) {
                for (int col = r; col < 6; ++col) {
                    matrix[r][col] = a[e];
                    matrix[col][r] = a[e];
                    ++e;
                }
            }
            const double ridge = static_cast<double>(k) * 1e-9;
            for (int d = 1; d < 6; ++d) matrix[d][d] += ridge;
            double solution[6];
            if (solve6(matrix, b, solution)) std::copy(solution, solution + 6, c.begin());
        }

        // Robust noise of the masked samples around the surface: the median of their residuals
        // (selected while the residuals are made), then the median of their distances from it.
        const double cc[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
        for (std::size_t i = 0; i < columns; ++i) {
            const ColumnTerms t = columnTerms(cc, samples.us[i]);
            columnConstant[i] = t.constant;
            columnSquare[i] = t.square;
            columnCross[i] = t.cross;
        }
        const std::size_t masked = k;  // the samples in the mask
        std::size_t m = 0;
        // Sample i = r · columns + column, every stride-th.
        for (std::size_t i = 0, r = 0, column = 0; i < n && m < bracketSampleSize; i += stride) {
            if (mask[i]) {
                const ColumnTerms x{columnConstant[column], columnSquare[column], columnCross[column]};
                sample[m++] = orderKey(values[i] - surfaceAt(x, rowTerms(cc, samples.vs[r])));
            }
            for (column += stride; column >= columns; column -= columns) ++r;
        }
        const Bracket around = bracketAround(sample, m, 0.5);
        Gathered gathered = gatherRows(rows, columns, band, [&](std::size_t r, Gathered& g, std::uint64_t* into) {
            const std::size_t base = r * columns;
            residualRow(columnTerm, rowTerms(cc, samples.vs[r]), values + base, mask + base, columns, residuals + base,
                        around, g, into);
        });
        sigma = 0.0;
        if (masked > 0) {
            auto maskedKeys = [&](auto key) {
                return [&, key](std::uint64_t* all) {
                    std::size_t j = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        all[j] = key(residuals[i]);
                        j += mask[i];
                    }
                    return j;
                };
            };
            const double median = fromOrderKey(selectGathered(band, gathered, around, masked / 2, keys, bins,
                                                              maskedKeys([](double r) { return orderKey(r); })));
            auto distanceKey = [median](double r) { return orderKey(std::abs(r - median)); };
            m = 0;
            for (std::size_t i = 0; i < n && m < bracketSampleSize; i += stride)
                if (mask[i]) sample[m++] = distanceKey(residuals[i]);
            const Bracket spread = bracketAround(sample, m, 0.5);
            gathered = gatherRows(rows, columns, band, [&](std::size_t r, Gathered& g, std::uint64_t* into) {
                const std::size_t base = r * columns;
                distanceRow(residuals + base, mask + base, columns, median, spread, g, into);
            });
            sigma = 1.4826 *
                    fromOrderKey(selectGathered(band, gathered, spread, masked / 2, keys, bins, maskedKeys(distanceKey)));
        }
        if (pass == 2) break;

        // Bright outliers leave the next fit; darker samples always stay.
        clip = 3.0 * std::max(sigma, 1e-4);
        renewMask = true;
    }
    model.noiseSigma = sigma;

    // Range of the surface over the grid 0, 4, 8, ...
    const double cc[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
    std::size_t gridColumns = 0;
    for (int x = 0; x < width; x += 4) terms[gridColumns++] = columnTerms(cc, (static_cast<double>(x) - w / 2.0) / w);
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    std::size_t count = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (haveAvx2()) {
        thread_local std::vector<double> gridBuffer;
        gridBuffer.resize(4 * gridColumns);
        double* const constant = gridBuffer.data();
        double* const square = constant + gridColumns;
        double* const cross = square + gridColumns;
        double* const rowValues = cross + gridColumns;
        for (std::size_t i = 0; i < gridColumns; ++i) {
            constant[i] = terms[i].constant;
            square[i] = terms[i].square;
            cross[i] = terms[i].cross;
        }
        for (int y = 0; y < height; y += 4) {
            const RowTerms row = rowTerms(cc, (static_cast<double>(y) - h / 2.0) / w);
            surfaceRowWide(ColumnArrays{constant, square, cross}, row, gridColumns, rowValues, minimum, maximum);
            // The mean's sum keeps its order, value by value.
            for (std::size_t i = 0; i < gridColumns; ++i) sum += rowValues[i];
            count += gridColumns;
        }
    } else
#endif
    {
        for (int y = 0; y < height; y += 4) {
            const RowTerms row = rowTerms(cc, (static_cast<double>(y) - h / 2.0) / w);
            for (std::size_t i = 0; i < gridColumns; ++i) {
                const double value = std::max(0.0, surfaceAt(terms[i], row));
                minimum = std::min(minimum, value);
                maximum = std::max(maximum, value);
                sum += value;
            }
            count += gridColumns;
        }
    }
    model.minimum = minimum;
    model.maximum = maximum;
    model.mean = sum / static_cast<double>(std::max<std::size_t>(1, count));
}

double upperMedian(const std::vector<double>& values) {
    thread_local std::vector<std::uint64_t> keys, band;
    const std::size_t n = values.size();
    keys.resize(n + 1);
    band.resize(n + 1);
    for (std::size_t i = 0; i < n; ++i) keys[i] = orderKey(values[i]);
    return fromOrderKey(selectKey(keys.data(), n, n / 2, band.data()));
}

void prepareSubtraction(const SkyBackground& model, SkyColumns& columns) {
    const int width = std::max(model.width, 0);
    const std::vector<double>& c = model.coefficients;
    const double w = static_cast<double>(width);
    columns.constant.resize(static_cast<std::size_t>(width));
    columns.square.resize(static_cast<std::size_t>(width));
    columns.cross.resize(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        const double u = (static_cast<double>(x) - w / 2.0) / w;
        columns.constant[x] = c[0] + c[1] * u;
        columns.square[x] = c[3] * u * u;
        columns.cross[x] = c[4] * u;
    }
}

namespace {

// out = pixels − surface on one row. Each pixel's operations are independent of the others', so
// vector code of any width computes the same values (no contraction: the sums stay as written).
[[gnu::always_inline]] inline void subtractRow(const double* a, const double* uu, const double* uv, double cv,
                                               double v, double vv, const float* p, float* o, int width) {
    for (int x = 0; x < width; ++x) {
        const double m = a[x] + cv + uu[x] + uv[x] * v + vv;
        o[x] = p[x] - static_cast<float>(m);
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"))) void subtractRowWide(const double* a, const double* uu, const double* uv, double cv,
                                                    double v, double vv, const float* p, float* o, int width) {
    subtractRow(a, uu, uv, cv, v, vv, p, o, width);
}
#endif

void subtractRowNarrow(const double* a, const double* uu, const double* uv, double cv, double v, double vv,
                       const float* p, float* o, int width) {
    subtractRow(a, uu, uv, cv, v, vv, p, o, width);
}

using SubtractRow = void (*)(const double*, const double*, const double*, double, double, double, const float*,
                             float*, int);

SubtractRow chooseSubtractRow() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx")) return &subtractRowWide;
#endif
    return &subtractRowNarrow;
}

// subtractRow with the row's largest value (returned) and the bins of its values counted, in one
// pass with AVX2: each value is the scalar path's operations in its order, lane by lane, and the
// bins are floatBin's. Runs of 32 equal bins (the sky's residual, all in bin 0) are one addition.
using SubtractRowCounted = float (*)(const double*, const double*, const double*, double, double, double,
                                     const float*, float*, int, kernels::FastHistogram256&);

#if defined(__x86_64__) || defined(__i386__)
// a + cv + uu + uv·v + vv of four columns, rounded to float.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128 modelFour(const double* a, const double* uu,
                                                                   const double* uv, __m256d cv, __m256d v,
                                                                   __m256d vv) {
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(a), cv), _mm256_loadu_pd(uu)),
                                      _mm256_mul_pd(_mm256_loadu_pd(uv), v));
    return _mm256_cvtpd_ps(_mm256_add_pd(sum, vv));
}

[[gnu::target("avx2")]] float subtractRowCounted(const double* a, const double* uu, const double* uv, double cv,
                                                 double v, double vv, const float* p, float* o, int width,
                                                 kernels::FastHistogram256& counts) {
    const __m256d cvs = _mm256_set1_pd(cv), vs = _mm256_set1_pd(v), vvs = _mm256_set1_pd(vv);
    // maxps(r, peak) is r > peak ? r : peak, std::max(peak, r): a NaN residual never wins.
    __m256 peak = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    constexpr int stretch = 512;
    alignas(32) std::uint8_t bins[stretch];
    int n = 0, x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256 r[4];
        for (int k = 0; k < 4; ++k) {
            const int i = x + 8 * k;
            const __m128 low = modelFour(a + i, uu + i, uv + i, cvs, vs, vvs);
            const __m128 high = modelFour(a + i + 4, uu + i + 4, uv + i + 4, cvs, vs, vvs);
            r[k] = _mm256_sub_ps(_mm256_loadu_ps(p + i), _mm256_set_m128(high, low));
            _mm256_storeu_ps(o + i, r[k]);
            peak = _mm256_max_ps(r[k], peak);
        }
        const __m256i b = kernels::FastHistogram256::binBytes(r[0], r[1], r[2], r[3]);
        if (kernels::FastHistogram256::allEqual(b)) {
            counts.countEqual32(b);
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(bins + n), b);
        n += 32;
        if (n == stretch) {
            counts.countBytes(bins, static_cast<std::size_t>(n));
            n = 0;
        }
    }
    counts.countBytes(bins, static_cast<std::size_t>(n));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, peak);
    float m = -std::numeric_limits<float>::infinity();
    for (float l : lanes) m = std::max(m, l);
    const int rest = x;
    for (; x < width; ++x) {
        const double model = a[x] + cv + uu[x] + uv[x] * v + vv;
        o[x] = p[x] - static_cast<float>(model);
        m = std::max(m, o[x]);
    }
    counts.add(o + rest, static_cast<std::size_t>(width - rest));
    // With zeros of both signs on top, which one a scan keeps depends on its order: take the row
    // again in kernels::maximum's.
    if (m == 0.0f) m = kernels::maximum(o, static_cast<std::size_t>(width), -std::numeric_limits<float>::infinity());
    return m;
}
#endif

SubtractRowCounted chooseSubtractRowCounted() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return &subtractRowCounted;
#endif
    return nullptr;
}

}  // namespace

void subtractRows(const SkyBackground& model, const SkyColumns& columns, const float* pixels, float* out, int y0,
                  int y1, float* rowPeaks, kernels::FastHistogram256* counts) {
    static const SubtractRow subtractRow = chooseSubtractRow();
    static const SubtractRowCounted subtractRowCounted = chooseSubtractRowCounted();
    const int width = model.width, height = model.height;
    if (width <= 0 || height <= 0) return;
    const std::vector<double>& c = model.coefficients;
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double* a = columns.constant.data();
    const double* uu = columns.square.data();
    const double* uv = columns.cross.data();
    for (int y = y0; y < y1; ++y) {
        const double v = (static_cast<double>(y) - h / 2.0) / w;
        const double cv = c[2] * v;
        const double vv = c[5] * v * v;
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        float* o = out + row;
        if (rowPeaks && counts && subtractRowCounted) {
            rowPeaks[y] = subtractRowCounted(a, uu, uv, cv, v, vv, pixels + row, o, width, *counts);
            continue;
        }
        subtractRow(a, uu, uv, cv, v, vv, pixels + row, o, width);
        if (rowPeaks)
            rowPeaks[y] = kernels::maximum(o, static_cast<std::size_t>(width), -std::numeric_limits<float>::infinity());
        if (counts) counts->add(o, static_cast<std::size_t>(width));
    }
}

void subtractSky(const SkyBackground& model, const float* pixels, float* out, ResidualStatistics* statistics,
                 std::int32_t* labelsToClear, float* rowPeaks) {
    if (statistics) {
        statistics->peak = -std::numeric_limits<float>::infinity();
        std::fill(std::begin(statistics->histogram), std::end(statistics->histogram), 0);
    }
    const int width = model.width, height = model.height;
    if (width <= 0 || height <= 0) return;
    // Per-column parts of the surface; the sum keeps the order c0 + c1·u + c2·v + c3·u·u + c4·u·v + c5·v·v.
    // Kept per thread: detection subtracts the sky on every frame.
    thread_local SkyColumns columns;
    thread_local std::vector<float> peaks;
    prepareSubtraction(model, columns);
    if (statistics && !rowPeaks) {
        peaks.resize(static_cast<std::size_t>(height));
        rowPeaks = peaks.data();
    }
    kernels::FastHistogram256 counts;
    subtractRows(model, columns, pixels, out, 0, height, statistics ? rowPeaks : nullptr, statistics ? &counts : nullptr);
    if (statistics) {
        for (int y = 0; y < height; ++y) statistics->peak = std::max(statistics->peak, rowPeaks[y]);
        counts.flushInto(statistics->histogram);
    }
    if (labelsToClear)
        std::fill(labelsToClear, labelsToClear + static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
}

}  // namespace detail

SkyBackground SkyBackground::estimate(int width, int height, const std::vector<float>& pixels) {
    if (width < 0 || height < 0 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        SkyBackground empty;
        empty.width = std::max(width, 0);
        empty.height = std::max(height, 0);
        return empty;
    }
    return detail::estimateSky(width, height, pixels.data(), ImageOps::otsuThreshold(pixels));
}

FloatImage SkyBackground::residual(const FloatImage& image) const {
    FloatImage out{image.width, image.height, std::vector<float>(image.pixels.size())};
    if (image.width != width || image.height != height) {
        // Only the model's own image size is meaningful; subtract pixel by pixel at their positions.
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x;
                out.pixels[i] = image.pixels[i] - static_cast<float>(value(x, y));
            }
        return out;
    }
    detail::subtractSky(*this, image.pixels.data(), out.pixels.data());
    return out;
}

double SkyBackground::value(double x, double y) const {
    const double w = static_cast<double>(std::max(width, 1));
    const double u = (x - w / 2.0) / w;
    const double v = (y - static_cast<double>(height) / 2.0) / w;
    return surface(coefficients, u, v);
}

std::optional<std::vector<double>> SkyBackground::solveLinearSystem(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t n = b.size();
    if (a.size() != n) return std::nullopt;
    for (const auto& row : a)
        if (row.size() != n) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t p = i;
        for (std::size_t r = i + 1; r < n; ++r)
            if (std::abs(a[r][i]) > std::abs(a[p][i])) p = r;
        if (!(std::abs(a[p][i]) > 1e-15)) return std::nullopt;
        std::swap(a[p], a[i]);
        std::swap(b[p], b[i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double f = a[j][i] / a[i][i];
            for (std::size_t k = i; k < n; ++k) a[j][k] -= a[i][k] * f;
            b[j] -= f * b[i];
        }
    }
    std::vector<double> x(n);
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= a[i][k] * x[k];
        x[i] = s / a[i][i];
    }
    return x;
}

}  // namespace tessarune
