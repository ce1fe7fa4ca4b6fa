#include "detection/ImageOps.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/Frame.hpp"
#include "detection/ImageKernels.hpp"
#include "detection/ImageOpsDetail.hpp"

namespace tessarune::ImageOps {

namespace {

// An image whose buffer does not hold width × height pixels (only a hand-made FloatImage can be
// like that) is treated as an empty image rather than read out of bounds.
bool isConsistent(const FloatImage& image) {
    return image.width >= 0 && image.height >= 0 &&
           image.pixels.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

template <typename Sample>
FloatImage downsampleSamples(const Sample* samples, int width, int height, int factor, double fullScale) {
    factor = std::max(factor, 1);
    FloatImage out;
    out.width = std::max(width, 0) / factor;
    out.height = std::max(height, 0) / factor;
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    const float scale = static_cast<float>(1.0 / (static_cast<double>(factor) * static_cast<double>(factor) * fullScale));
    const std::size_t stride = static_cast<std::size_t>(width);
    float* dst = out.pixels.data();
    if (factor == 1) {
        for (std::size_t i = 0, n = out.pixels.size(); i < n; ++i) dst[i] = static_cast<float>(samples[i]) * scale;
        return out;
    }
    if (factor == 2) {
        for (int oy = 0; oy < out.height; ++oy) {
            const Sample* r0 = samples + static_cast<std::size_t>(2 * oy) * stride;
            const Sample* r1 = r0 + stride;
            float* o = dst + static_cast<std::size_t>(oy) * static_cast<std::size_t>(out.width);
            for (int ox = 0; ox < out.width; ++ox) {
                std::uint32_t sum = std::uint32_t(r0[2 * ox]) + r0[2 * ox + 1] + r1[2 * ox] + r1[2 * ox + 1];
                o[ox] = static_cast<float>(sum) * scale;
            }
        }
        return out;
    }
    for (int oy = 0; oy < out.height; ++oy) {
        for (int ox = 0; ox < out.width; ++ox) {
            std::uint64_t sum = 0;
            for (int dy = 0; dy < factor; ++dy) {
                const Sample* row = samples + static_cast<std::size_t>(oy * factor + dy) * stride + static_cast<std::size_t>(ox) * factor;
                for (int dx = 0; dx < factor; ++dx) sum += row[dx];
            }
            dst[static_cast<std::size_t>(oy) * static_cast<std::size_t>(out.width) + ox] = static_cast<float>(sum) * scale;
        }
    }
    return out;
}

}  // namespace

FloatImage downsample(const std::uint8_t* samples, int width, int height, int factor) {
    return downsampleSamples(samples, width, height, factor, 255.0);
}

FloatImage downsample(const std::uint16_t* samples, int width, int height, int factor) {
    return downsampleSamples(samples, width, height, factor, 65535.0);
}

FloatImage downsample(const Frame& frame, int factor) {
    // Frames are built with width·height samples; the size fits an int for any frame in memory.
    const int width = static_cast<int>(std::min<std::int64_t>(frame.width(), INT32_MAX));
    const int height = static_cast<int>(std::min<std::int64_t>(frame.height(), INT32_MAX));
    if (frame.pixels().isEight()) return downsample(frame.pixels().eightBitSamples().data(), width, height, factor);
    return downsample(frame.pixels().sixteenBitSamples().data(), width, height, factor);
}

FloatImage smooth(const FloatImage& image) {
    if (!isConsistent(image)) return FloatImage{};
    const int w = image.width, h = image.height;
    FloatImage out{w, h, std::vector<float>(image.pixels.size())};
    if (w <= 0 || h <= 0) return out;
    std::vector<float> temp(image.pixels.size());
    const std::size_t W = static_cast<std::size_t>(w);
    for (int y = 0; y < h; ++y) {
        const float* v = image.pixels.data() + y * W;
        float* t = temp.data() + y * W;
        for (int x = 0; x < w; ++x) {
            float left = v[std::max(x - 1, 0)];
            float right = v[std::min(x + 1, w - 1)];
            t[x] = (2.0f * v[x] + left + right) * 0.25f;
        }
    }
    for (int y = 0; y < h; ++y) {
        const float* up = temp.data() + static_cast<std::size_t>(std::max(y - 1, 0)) * W;
        const float* mid = temp.data() + y * W;
        const float* down = temp.data() + static_cast<std::size_t>(std::min(y + 1, h - 1)) * W;
        float* o = out.pixels.data() + y * W;
        for (int x = 0; x < w; ++x) o[x] = (2.0f * mid[x] + up[x] + down[x]) * 0.25f;
    }
    return out;
}

float otsuThreshold(const float* values, std::size_t count) {
    std::array<std::int64_t, 256> histogram{};
    for (std::size_t i = 0; i < count; ++i) ++histogram[kernels::floatBin(values[i], 255.0f, 255)];
    return kernels::otsuFromHistogram(histogram.data(), static_cast<std::int64_t>(count));
}

float otsuThreshold(const std::vector<float>& values) { return otsuThreshold(values.data(), values.size()); }

namespace detail {

namespace {

// A stack entry holds the row in its upper and the column in its lower 32 bits (no division per
// pixel).
static_assert(sizeof(std::size_t) == 8, "stack entries pack two 32-bit coordinates");
inline std::size_t stackEntry(std::size_t x, std::size_t y) { return (y << 32) | x; }

// Depth-first fill of the 4-connected pixels above the threshold from `seed`, among the pixels
// whose label `isFree` accepts: each is labelled `mark` when it is pushed and handed to `visit`
// (index, column, row) when it is popped. Neighbours are pushed left, right, up, down. A pixel is
// marked when it is pushed, so the stack never holds more than width·height entries.
template <typename Free, typename Visit>
void fillRegion(const float* px, int w, int h, float threshold, std::int32_t* labels, std::size_t* bottom,
                std::size_t seed, std::int32_t mark, Free isFree, Visit visit) {
    const std::size_t W = static_cast<std::size_t>(w);
    const std::size_t seedY = seed / W;
    labels[seed] = mark;
    std::size_t* top = bottom;
    *top++ = stackEntry(seed - seedY * W, seedY);
    while (top != bottom) {
        const std::size_t e = *--top;
        const std::size_t ux = e & 0xffffffffu, uy = e >> 32;
        const std::size_t i = uy * W + ux;
        const int x = static_cast<int>(ux);
        const int y = static_cast<int>(uy);
        visit(i, x, y);
        if (x > 0 && isFree(i - 1) && px[i - 1] > threshold) {
            labels[i - 1] = mark;
            *top++ = stackEntry(ux - 1, uy);
        }
        if (x < w - 1 && isFree(i + 1) && px[i + 1] > threshold) {
            labels[i + 1] = mark;
            *top++ = stackEntry(ux + 1, uy);
        }
        if (y > 0 && isFree(i - W) && px[i - W] > threshold) {
            labels[i - W] = mark;
            *top++ = stackEntry(ux, uy - 1);
        }
        if (y < h - 1 && isFree(i + W) && px[i + W] > threshold) {
            labels[i + W] = mark;
            *top++ = stackEntry(ux, uy + 1);
        }
    }
}

// Labelling by flood fill, seed by seed in row-major order: the definition of every result, used
// where the run labelling below cannot promise the same sums.
void floodFillComponents(const float* px, int w, int h, float threshold, std::int32_t* labels, std::size_t* bottom,
                         std::vector<Component>& components, LabelOptions options) {
    const std::size_t W = static_cast<std::size_t>(w);
    const std::int32_t first = options.firstLabel;
    // Entries below the first label are from no region of this labelling.
    auto isFree = [&](std::size_t i) { return labels[i] < first; };
#if defined(__SSE2__)
    const __m128 limit = _mm_set1_ps(threshold);
#endif
    for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
        // A row whose largest value is not above the threshold holds no seed.
        if (options.rowPeaks && !(options.rowPeaks[y] > threshold)) continue;
        const std::size_t rowEnd = (y + 1) * W;
        for (std::size_t start = y * W; start < rowEnd; ++start) {
#if defined(__SSE2__)
            // Skip background four pixels at a time (none strictly above the threshold; NaN is background).
            while (start + 4 <= rowEnd && _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(px + start), limit)) == 0) start += 4;
            if (start >= rowEnd) break;
#endif
            if (!(px[start] > threshold) || !isFree(start)) continue;
            Component c;
            // Column and row sums are sums of integers, exact in 64 bits and, below 2⁵³, equal to
            // the double sums they become.
            std::int64_t sumX = 0, sumY = 0;
            const std::int32_t label = first + static_cast<std::int32_t>(components.size());
            c.label = label;
            c.minX = w;
            c.minY = h;
            fillRegion(px, w, h, threshold, labels, bottom, start, label, isFree, [&](std::size_t i, int x, int yy) {
                c.area += 1;
                c.sum += static_cast<double>(px[i]);
                sumX += x;
                sumY += yy;
                c.minX = std::min(c.minX, x);
                c.maxX = std::max(c.maxX, x);
                c.minY = std::min(c.minY, yy);
                c.maxY = std::max(c.maxY, yy);
                if (x == 0 || yy == 0 || x == w - 1 || yy == h - 1) c.touchesBorder = true;
            });
            c.sumX = static_cast<double>(sumX);
            c.sumY = static_cast<double>(sumY);
            components.push_back(c);
        }
    }
}

// Sum of the values as doubles, in eight interleaved partial sums. Only used where every partial
// sum is exact (see runLabelComponents), so that the order does not matter.
inline double runSum(const float* v, std::size_t n) {
    double a[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) a[k] += static_cast<double>(v[i + k]);
    for (; i < n; ++i) a[0] += static_cast<double>(v[i]);
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// One bit per pixel of a row, set where the value is above the threshold (NaN is not), 64 pixels
// to a word; the bits past the row's end are clear.
void aboveMaskPlain(const float* row, std::size_t W, float threshold, std::uint64_t* words) {
    for (std::size_t base = 0; base < W; base += 64) {
        std::uint64_t m = 0;
        std::size_t x = 0;
        const std::size_t count = std::min<std::size_t>(64, W - base);
#if defined(__SSE2__)
        const __m128 limit = _mm_set1_ps(threshold);
        for (; x + 4 <= count; x += 4)
            m |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row + base + x), limit))) << x;
#endif
        for (; x < count; ++x) m |= static_cast<std::uint64_t>(row[base + x] > threshold) << x;
        words[base / 64] = m;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void aboveMaskWide(const float* row, std::size_t W, float threshold,
                                                  std::uint64_t* words) {
    const __m256 limit = _mm256_set1_ps(threshold);
    std::size_t base = 0;
    for (; base + 64 <= W; base += 64) {
        std::uint64_t m = 0;
        for (std::size_t x = 0; x < 64; x += 8)
            m |= static_cast<std::uint64_t>(
                     _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + base + x), limit, _CMP_GT_OQ)))
                 << x;
        words[base / 64] = m;
    }
    if (base < W) aboveMaskPlain(row + base, W - base, threshold, words + base / 64);
}
#endif

using AboveMask = void (*)(const float*, std::size_t, float, std::uint64_t*);
AboveMask aboveMask() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx")) return &aboveMaskWide;
#endif
    return &aboveMaskPlain;
}

// Hands the runs of set bits of a row's mask ([x0, x1) each) to `add`, left to right.
template <typename Add>
inline void forEachRun(const std::uint64_t* words, std::size_t W, Add add) {
    bool open = false;
    std::size_t start = 0;
    for (std::size_t base = 0; base < W; base += 64) {
        const std::uint64_t m = words[base / 64];
        unsigned from = 0;  // bits below `from` are done
        for (;;) {
            if (open) {
                // A clear bit at or after `from` ends the run; bits past the row's end are clear.
                const std::uint64_t ends = ~m & (~std::uint64_t{0} << from);
                if (ends == 0) break;
                from = static_cast<unsigned>(__builtin_ctzll(ends));
                add(start, base + from);
                open = false;
            } else {
                const std::uint64_t starts = m & (~std::uint64_t{0} << from);
                if (starts == 0) break;
                from = static_cast<unsigned>(__builtin_ctzll(starts));
                start = base + from;
                open = true;
            }
        }
    }
    if (open) add(start, W);
}

// Labelling by runs: the runs of each row are joined with the runs they touch in the row above
// (union-find, every set named by its first run in row-major order), then numbered in the order of
// their first runs, which is the order in which the flood fill finds its seeds. The statistics are
// exact integer sums, minima and maxima except `sum`, whose order the flood fill defines: when
// every partial sum of positive values is a whole multiple of a quantum q below 2⁵³·q, every
// order gives the exact sum. Values above a threshold t ≥ 2^(e−1) are multiples of q = 2^(e−24)
// (also as subnormals), and as every partial sum is at most the total (rounding keeps order), a
// total below 2^(e+29) shows that no partial sum was rounded. A region whose total is not below
// that bound is filled again, depth first, to take its sum in the flood fill's order.
// Needs a positive threshold, fewer than 2³² runs and coordinate sums below 2⁵³.
void runLabelComponents(const float* px, int w, int h, float threshold, std::int32_t* labels, std::size_t* scratch,
                        std::size_t maximumRuns, std::vector<Component>& components, LabelOptions options) {
    const std::size_t W = static_cast<std::size_t>(w);
    // Run r takes two words: scratch[2r] = x0 | x1 << 32, scratch[2r + 1] = y | parent << 32.
    auto x0Of = [&](std::size_t r) { return scratch[2 * r] & 0xffffffffu; };
    auto x1Of = [&](std::size_t r) { return scratch[2 * r] >> 32; };
    auto yOf = [&](std::size_t r) { return scratch[2 * r + 1] & 0xffffffffu; };
    auto parentOf = [&](std::size_t r) { return scratch[2 * r + 1] >> 32; };
    auto setParent = [&](std::size_t r, std::size_t p) { scratch[2 * r + 1] = (p << 32) | yOf(r); };
    auto find = [&](std::size_t r) {
        while (parentOf(r) != r) {
            const std::size_t up = parentOf(parentOf(r));
            setParent(r, up);
            r = up;
        }
        return r;
    };

    static const AboveMask findAbove = aboveMask();
    std::uint64_t* const rowMask = scratch + 2 * maximumRuns;
    std::size_t runs = 0;
    std::size_t above = 0, aboveEnd = 0;  // runs of the row above
    for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
        const std::size_t rowBegin = runs;
        // A row whose largest value is not above the threshold holds no region pixel.
        if (!options.rowPeaks || options.rowPeaks[y] > threshold) {
            findAbove(px + y * W, W, threshold, rowMask);
            forEachRun(rowMask, W, [&](std::size_t x0, std::size_t x1) {
                scratch[2 * runs] = (x1 << 32) | x0;
                scratch[2 * runs + 1] = (runs << 32) | y;
                ++runs;
            });
        }
        // Runs sharing a column with a run of the row above join its set; the set with the later
        // first run joins the other, so a set's root stays its first run.
        std::size_t a = above, b = rowBegin;
        while (a < aboveEnd && b < runs) {
            if (x1Of(a) <= x0Of(b)) {
                ++a;
            } else if (x1Of(b) <= x0Of(a)) {
                ++b;
            } else {
                const std::size_t ra = find(a), rb = find(b);
                if (ra < rb) setParent(rb, ra);
                else if (rb < ra) setParent(ra, rb);
                if (x1Of(a) < x1Of(b)) ++a;
                else ++b;
            }
        }
        above = rowBegin;
        aboveEnd = runs;
    }

    // Numbering and statistics in run order. A run's parent comes before it, so when run r is
    // reached its parent's word already holds the region index (roots open a new region).
    const std::int32_t first = options.firstLabel;
    for (std::size_t r = 0; r < runs; ++r) {
        // The label rows are far apart and mostly not in the cache: ask for a later run's early.
        if (r + 4 < runs) {
            const std::int32_t* next = labels + yOf(r + 4) * W;
            for (std::size_t x = x0Of(r + 4); x < x1Of(r + 4); x += 16) __builtin_prefetch(next + x, 1);
        }
        std::size_t k;
        if (parentOf(r) == r) {
            k = components.size();
            Component c;
            c.label = first + static_cast<std::int32_t>(k);
            c.minX = w;
            c.minY = h;
            components.push_back(c);
        } else {
            k = parentOf(parentOf(r));
        }
        setParent(r, k);
        Component& c = components[k];
        const std::size_t x0 = x0Of(r), x1 = x1Of(r), y = yOf(r);
        const std::size_t length = x1 - x0;
        const float* values = px + y * W + x0;
        std::fill_n(labels + y * W + x0, length, c.label);
        c.area += static_cast<int>(length);
        c.sum += runSum(values, length);
        // Whole numbers below 2⁵³: these double sums are exact, as the flood fill's 64-bit ones.
        c.sumX += static_cast<double>((x0 + x1 - 1) * length / 2);
        c.sumY += static_cast<double>(y * length);
        c.minX = std::min(c.minX, static_cast<int>(x0));
        c.maxX = std::max(c.maxX, static_cast<int>(x1 - 1));
        c.minY = std::min(c.minY, static_cast<int>(y));
        c.maxY = std::max(c.maxY, static_cast<int>(y));
        if (x0 == 0 || x1 == W || y == 0 || y + 1 == static_cast<std::size_t>(h)) c.touchesBorder = true;
    }

    int exponent = 0;
    std::frexp(threshold, &exponent);
    const double exactBelow = std::ldexp(1.0, exponent + 29);
    for (Component& c : components) {
        if (c.sum < exactBelow) continue;
        // The flood fill again from the region's first pixel (its seed), marking its pixels with
        // another value, then back to the region's label. The run words are no longer needed: the
        // scratch holds the stack.
        const std::int32_t label = c.label, other = c.label ^ 1;
        std::size_t start = static_cast<std::size_t>(c.minY) * W + static_cast<std::size_t>(c.minX);
        while (labels[start] != label) ++start;
        double sum = 0.0;
        fillRegion(px, w, h, threshold, labels, scratch, start, other, [&](std::size_t i) { return labels[i] == label; },
                   [&](std::size_t i, int, int) { sum += static_cast<double>(px[i]); });
        fillRegion(px, w, h, threshold, labels, scratch, start, label, [&](std::size_t i) { return labels[i] == other; },
                   [](std::size_t, int, int) {});
        c.sum = sum;
    }
}

}  // namespace

std::vector<Component> labelComponents(const float* px, int w, int h, float threshold, std::int32_t* labels,
                                       std::vector<std::size_t>& stack) {
    std::vector<Component> components;
    labelComponents(px, w, h, threshold, labels, stack, components);
    return components;
}

void labelComponents(const float* px, int w, int h, float threshold, std::int32_t* labels,
                     std::vector<std::size_t>& stack, std::vector<Component>& components) {
    labelComponents(px, w, h, threshold, labels, stack, components, LabelOptions{});
}

void labelComponents(const float* px, int w, int h, float threshold, std::int32_t* labels,
                     std::vector<std::size_t>& stack, std::vector<Component>& components, LabelOptions options) {
    components.clear();
    if (w <= 0 || h <= 0) return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // Scratch for the fill's stack (width·height entries) or two words per run (a row of width w
    // holds at most ⌈w/2⌉ runs) and a row's bit mask; sized once, used without growth checks.
    const std::size_t maximumRuns = (static_cast<std::size_t>(w) + 1) / 2 * static_cast<std::size_t>(h);
    const std::size_t needed = std::max(n, 2 * maximumRuns + (static_cast<std::size_t>(w) + 63) / 64);
    if (stack.size() < needed) stack.resize(needed);
    const double coordinateSums = static_cast<double>(n) * static_cast<double>(std::max(w, h));
    if (threshold > 0.0f && maximumRuns < (std::size_t{1} << 32) && coordinateSums < 0x1p53)
        runLabelComponents(px, w, h, threshold, labels, stack.data(), maximumRuns, components, options);
    else
        floodFillComponents(px, w, h, threshold, labels, stack.data(), components, options);
}

}  // namespace detail

ComponentLabels connectedComponents(const FloatImage& image, float threshold) {
    ComponentLabels result;
    if (!isConsistent(image) || image.width == 0 || image.height == 0) return result;
    result.labels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
    std::vector<std::size_t> stack;
    result.components =
        detail::labelComponents(image.pixels.data(), image.width, image.height, threshold, result.labels.data(), stack);
    return result;
}

Gradients sobel(const FloatImage& image) {
    if (!isConsistent(image)) return Gradients{};
    const int w = image.width, h = image.height;
    const std::size_t n = image.pixels.size();
    Gradients g{{w, h, std::vector<float>(n, 0.0f)}, {w, h, std::vector<float>(n, 0.0f)}, {w, h, std::vector<float>(n, 0.0f)}};
    const std::size_t W = static_cast<std::size_t>(std::max(w, 0));
    for (int y = 1; y <= h - 2; ++y) {
        const float* r0 = image.pixels.data() + (y - 1) * W;
        const float* r1 = r0 + W;
        const float* r2 = r1 + W;
        const std::size_t row = y * W;
        for (int x = 1; x <= w - 2; ++x) {
            kernels::SobelValue s = kernels::sobelAt(r0, r1, r2, x);
            g.gx.pixels[row + x] = s.gx;
            g.gy.pixels[row + x] = s.gy;
            g.magnitude.pixels[row + x] = s.magnitude;
        }
    }
    return g;
}

float bilinearSample(const FloatImage& image, double x, double y) {
    if (!isConsistent(image)) return 0.0f;
    kernels::ImageWindow window{image.pixels.data(), 0, 0, image.width, image.width, image.height};
    return kernels::bilinear(window, x, y);
}

}  // namespace tessarune::ImageOps
