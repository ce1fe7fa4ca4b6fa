#include "detection/ImageOps.hpp"

#include <algorithm>
#include <array>
#include <cmath>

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
    const std::size_t W = static_cast<std::size_t>(w);
    const std::int32_t first = options.firstLabel;
    // A pixel is labelled when it is pushed, so the stack never holds more than n entries: it is
    // sized once and filled without growth checks. An entry holds the row in its upper and the
    // column in its lower 32 bits (no division per pixel).
    static_assert(sizeof(std::size_t) == 8, "stack entries pack two 32-bit coordinates");
    if (stack.size() < n) stack.resize(n);
    std::size_t* const bottom = stack.data();
    auto entry = [](std::size_t x, std::size_t y) { return (y << 32) | x; };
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
            labels[start] = label;
            std::size_t* top = bottom;
            *top++ = entry(start - y * W, y);
            while (top != bottom) {
                const std::size_t e = *--top;
                const std::size_t ux = e & 0xffffffffu, uy = e >> 32;
                const std::size_t i = uy * W + ux;
                const int x = static_cast<int>(ux);
                const int yy = static_cast<int>(uy);
                c.area += 1;
                c.sum += static_cast<double>(px[i]);
                sumX += x;
                sumY += yy;
                c.minX = std::min(c.minX, x);
                c.maxX = std::max(c.maxX, x);
                c.minY = std::min(c.minY, yy);
                c.maxY = std::max(c.maxY, yy);
                if (x == 0 || yy == 0 || x == w - 1 || yy == h - 1) c.touchesBorder = true;
                if (x > 0 && isFree(i - 1) && px[i - 1] > threshold) {
                    labels[i - 1] = label;
                    *top++ = entry(ux - 1, uy);
                }
                if (x < w - 1 && isFree(i + 1) && px[i + 1] > threshold) {
                    labels[i + 1] = label;
                    *top++ = entry(ux + 1, uy);
                }
                if (yy > 0 && isFree(i - W) && px[i - W] > threshold) {
                    labels[i - W] = label;
                    *top++ = entry(ux, uy - 1);
                }
                if (yy < h - 1 && isFree(i + W) && px[i + W] > threshold) {
                    labels[i + W] = label;
                    *top++ = entry(ux, uy + 1);
                }
            }
            c.sumX = static_cast<double>(sumX);
            c.sumY = static_cast<double>(sumY);
            components.push_back(c);
        }
    }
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
