#include "detection/SkyBackground.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "detection/ImageKernels.hpp"
#include "detection/ImageOps.hpp"
#include "detection/SkyBackgroundDetail.hpp"

namespace tessarune {

namespace {

constexpr int minimumSkySamples = 12;

struct Sample {
    double u;
    double v;
    double z;
};

double surface(const double* c, double u, double v) {
    return c[0] + c[1] * u + c[2] * v + c[3] * u * u + c[4] * u * v + c[5] * v * v;
}

double surface(const std::vector<double>& c, double u, double v) { return surface(c.data(), u, v); }

typedef double Pair __attribute__((vector_size(16)));

// Sums over the masked samples of φ·φᵀ (upper triangle, row by row) and z·φ with
// φ = (1, u, v, u·u, u·v, v·v); returns the number of samples. Each sum runs over the samples in
// order; the sums are kept in pairs so that they stay in registers. Products that occur twice in
// the triangle (1·u·u and u·u, ...) are the same operation and are summed once.
std::size_t normalSums(const Sample* samples, const unsigned char* mask, std::size_t n, double* a, double* b) {
    Pair s0{0, 0}, s1{0, 0}, s2{0, 0}, s3{0, 0}, s4{0, 0}, s5{0, 0}, s6{0, 0}, s7{0, 0}, s8{0, 0}, s9{0, 0},
        s10{0, 0}, s11{0, 0};
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        const double u = samples[i].u, v = samples[i].v, z = samples[i].z;
        const double uu = u * u, uv = u * v, vv = v * v;
        s0 += Pair{u, v};                // a01 a02
        s1 += Pair{uu, uv};              // a03 a04 (= a11 a12)
        s2 += Pair{vv, u * uu};          // a05 (= a22), a13
        s3 += Pair{u * uv, u * vv};      // a14 a15
        s4 += Pair{v * uu, v * uv};      // a23 a24
        s5 += Pair{v * vv, uu * uu};     // a25 a33
        s6 += Pair{uu * uv, uu * vv};    // a34 a35
        s7 += Pair{uv * uv, uv * vv};    // a44 a45
        s8 += Pair{vv * vv, z};          // a55 b0
        s9 += Pair{z * u, z * v};        // b1 b2
        s10 += Pair{z * uu, z * uv};     // b3 b4
        s11 += Pair{z * vv, 1.0};        // b5 a00
        ++k;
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

// Element n / 2 of the values sorted ascending (the upper middle for even n); the values are
// finite. Most-significant-digit radix selection on order-preserving integer keys: the same
// element as a sort would place there, in a few cheap passes instead of a sort's comparisons.
double radixUpperMedian(const std::vector<double>& values) {
    constexpr std::uint64_t sign = 0x8000000000000000ULL;
    constexpr int digitBits = 11;
    constexpr std::uint32_t digitMask = (1u << digitBits) - 1;
    thread_local std::vector<std::uint64_t> first, second;
    const std::size_t n = values.size();
    first.resize(n);
    second.resize(n);
    std::uint64_t* current = first.data();
    std::uint64_t* next = second.data();
    std::uint64_t lowest = ~0ULL, highest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(values[i]);
        const std::uint64_t key = (bits & sign) ? ~bits : (bits | sign);
        current[i] = key;
        lowest = std::min(lowest, key);
        highest = std::max(highest, key);
    }
    // Bits above the highest one in which the keys differ are common to all: the first digit
    // starts just below them.
    const int differing = highest == lowest ? 0 : 64 - std::countl_zero(highest ^ lowest);
    std::size_t count = n;
    std::size_t k = n / 2;
    std::uint64_t key = 0;
    if (differing == 0) return values[0];
    for (int shift = std::max(differing - digitBits, 0);; shift = std::max(shift - digitBits, 0)) {
        if (count <= 64) {
            std::nth_element(current, current + k, current + count);
            key = current[k];
            break;
        }
        std::uint32_t histogram[1u << digitBits] = {};
        for (std::size_t i = 0; i < count; ++i) ++histogram[(current[i] >> shift) & digitMask];
        std::uint32_t digit = 0;
        while (k >= histogram[digit]) k -= histogram[digit++];
        if (histogram[digit] != count) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < count; ++i)
                if (((current[i] >> shift) & digitMask) == digit) next[kept++] = current[i];
            std::swap(current, next);
            count = kept;
        }
        if (shift == 0) {  // every remaining key is equal
            key = current[k];
            break;
        }
    }
    return std::bit_cast<double>((key & sign) ? (key & ~sign) : ~key);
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

void estimateSky(int width, int height, const float* pixels, float otsu, SkyBackground& model) {
    model.coefficients.assign(6, 0.0);
    model.noiseSigma = 0.0;
    model.width = width;
    model.height = height;
    const double w = static_cast<double>(std::max(width, 1));
    const double h = static_cast<double>(std::max(height, 0));

    // Sample grid: columns and rows 2, 6, 10, ...
    // Scratch kept per thread: detection runs on every frame, and fresh large buffers cost page faults.
    thread_local std::vector<Sample> samples;
    thread_local std::vector<unsigned char> mask;
    thread_local std::vector<double> residuals;
    thread_local std::vector<double> masked;
    samples.clear();
    mask.clear();
    if (width >= 3 && height >= 3) {
        samples.reserve(static_cast<std::size_t>((width + 1) / 4) * static_cast<std::size_t>((height + 1) / 4));
        for (int y = 2; y < height; y += 4) {
            const double v = (static_cast<double>(y) - h / 2.0) / w;
            const float* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = 2; x < width; x += 4) {
                const double u = (static_cast<double>(x) - w / 2.0) / w;
                samples.push_back({u, v, static_cast<double>(row[x])});
            }
        }
        mask.resize(samples.size());
        std::size_t inMask = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            mask[i] = samples[i].z < static_cast<double>(otsu);
            inMask += mask[i];
        }
        if (inMask < minimumSkySamples) std::fill(mask.begin(), mask.end(), 1);
    }

    std::vector<double>& c = model.coefficients;
    residuals.resize(samples.size());
    masked.reserve(samples.size());
    double sigma = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        // Normal equations of the masked samples.
        double a[21];
        double b[6];
        const std::size_t k = normalSums(samples.data(), mask.data(), samples.size(), a, b);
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

        // Robust noise of the masked samples around the surface.
        // (The coefficients are copied so that the loop need not reload them after every store.)
        const double cc[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
        for (std::size_t i = 0; i < samples.size(); ++i) residuals[i] = samples[i].z - surface(cc, samples[i].u, samples[i].v);
        masked.clear();
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (mask[i]) masked.push_back(residuals[i]);
        sigma = 0.0;
        if (!masked.empty()) {
            const double median = radixUpperMedian(masked);
            for (double& r : masked) r = std::abs(r - median);
            sigma = 1.4826 * radixUpperMedian(masked);
        }
        if (pass == 2) break;

        // Bright outliers leave the next fit; darker samples always stay.
        const double clip = 3.0 * std::max(sigma, 1e-4);
        for (std::size_t i = 0; i < samples.size(); ++i) mask[i] = residuals[i] < clip;
    }
    model.noiseSigma = sigma;

    // Range of the surface over the grid 0, 4, 8, ...
    const double cc[6] = {c[0], c[1], c[2], c[3], c[4], c[5]};
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    std::size_t count = 0;
    for (int y = 0; y < height; y += 4) {
        const double v = (static_cast<double>(y) - h / 2.0) / w;
        for (int x = 0; x < width; x += 4) {
            const double u = (static_cast<double>(x) - w / 2.0) / w;
            const double value = std::max(0.0, surface(cc, u, v));
            minimum = std::min(minimum, value);
            maximum = std::max(maximum, value);
            sum += value;
            ++count;
        }
    }
    model.minimum = minimum;
    model.maximum = maximum;
    model.mean = sum / static_cast<double>(std::max<std::size_t>(1, count));
}

double upperMedian(const std::vector<double>& values) { return radixUpperMedian(values); }

void subtractSky(const SkyBackground& model, const float* pixels, float* out, ResidualStatistics* statistics,
                 std::int32_t* labelsToClear) {
    if (statistics) {
        statistics->peak = -std::numeric_limits<float>::infinity();
        std::fill(std::begin(statistics->histogram), std::end(statistics->histogram), 0);
    }
    const int width = model.width, height = model.height;
    if (width <= 0 || height <= 0) return;
    const std::vector<double>& c = model.coefficients;
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    // Per-column parts of the surface; the sum keeps the order c0 + c1·u + c2·v + c3·u·u + c4·u·v + c5·v·v.
    // Kept per thread: detection subtracts the sky on every frame.
    thread_local std::vector<double> a, uu, uv;
    a.resize(static_cast<std::size_t>(width));
    uu.resize(a.size());
    uv.resize(a.size());
    for (int x = 0; x < width; ++x) {
        const double u = (static_cast<double>(x) - w / 2.0) / w;
        a[x] = c[0] + c[1] * u;
        uu[x] = c[3] * u * u;
        uv[x] = c[4] * u;
    }
    kernels::FastHistogram256 counts;
    for (int y = 0; y < height; ++y) {
        const double v = (static_cast<double>(y) - h / 2.0) / w;
        const double cv = c[2] * v;
        const double vv = c[5] * v * v;
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        const float* p = pixels + row;
        float* o = out + row;
        for (int x = 0; x < width; ++x) {
            const double m = a[x] + cv + uu[x] + uv[x] * v + vv;
            o[x] = p[x] - static_cast<float>(m);
        }
        if (statistics) {
            statistics->peak = kernels::maximum(o, static_cast<std::size_t>(width), statistics->peak);
            counts.add(o, static_cast<std::size_t>(width));
        }
        if (labelsToClear) std::fill(labelsToClear + row, labelsToClear + row + width, 0);
    }
    if (statistics) counts.flushInto(statistics->histogram);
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
