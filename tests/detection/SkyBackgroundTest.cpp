#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/SeededGenerator.hpp"
#include "detection/SkyBackground.hpp"
#include "detection/SkyBackgroundDetail.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

using namespace tessarune;

namespace {

FloatImage skyWithDisk(int w, int h, double sky, double (*ramp)(double u, double v), double diskRadius) {
    FloatImage img{w, h, std::vector<float>(static_cast<std::size_t>(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = (x - w / 2.0) / w, v = (y - h / 2.0) / w;
            double value = sky + (ramp ? ramp(u, v) : 0.0);
            const double dx = x - w / 2.0, dy = y - h / 2.0;
            if (dx * dx + dy * dy <= diskRadius * diskRadius) value = 0.8;
            img.pixels[static_cast<std::size_t>(y) * w + x] = static_cast<float>(value);
        }
    return img;
}

}  // namespace

TEST(SkyBackground, FlatSkyWithDisk) {
    FloatImage img = skyWithDisk(120, 90, 0.1, nullptr, 20);
    SkyBackground sky = SkyBackground::estimate(img);
    ASSERT_EQ(sky.coefficients.size(), 6u);
    EXPECT_NEAR(sky.coefficients[0], 0.1, 1e-6);
    for (int i = 1; i < 6; ++i) EXPECT_NEAR(sky.coefficients[i], 0.0, 1e-6);
    EXPECT_NEAR(sky.noiseSigma, 0.0, 1e-12);  // the ridge keeps the fit from being exact
    FloatImage r = sky.residual(img);
    EXPECT_NEAR(r.at(0, 0), 0.0, 1e-6);
    EXPECT_NEAR(r.at(119, 89), 0.0, 1e-6);
    EXPECT_NEAR(r.at(60, 45), 0.7, 1e-6);
}

TEST(SkyBackground, LinearRampIsReproduced) {
    FloatImage img = skyWithDisk(160, 100, 0.05, [](double u, double) { return 0.02 * u; }, 15);
    SkyBackground sky = SkyBackground::estimate(img);
    EXPECT_NEAR(sky.coefficients[0], 0.05, 1e-6);
    EXPECT_NEAR(sky.coefficients[1], 0.02, 1e-6);
    EXPECT_NEAR(sky.value(0, 0), 0.05 + 0.02 * -0.5, 1e-6);
    // The evaluation grid runs over columns 0, 4, ..., 156.
    const double span = 0.02 * (156.0 / 160.0);
    EXPECT_NEAR(sky.maximum - sky.minimum, span, 1e-6);
}

TEST(SkyBackground, MoonFillingTheFrameIsClippedInLaterPasses) {
    // Nearly all samples are Moon: the first fit takes every sample, later passes drop the disk.
    FloatImage img = skyWithDisk(60, 60, 0.1, nullptr, 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            if (x >= 50) img.pixels[y * 60 + x] = 0.1f;
    SkyBackground sky = SkyBackground::estimate(img);
    EXPECT_GT(sky.maximum, 0.0);
    EXPECT_TRUE(std::isfinite(sky.noiseSigma));
}

TEST(SkyBackground, DarkBandStaysInTheFit) {
    // A dark band pulls the flat fit down: it is never clipped, unlike a bright disk.
    FloatImage img = skyWithDisk(120, 120, 0.2, nullptr, 0);
    for (int y = 40; y < 80; ++y)
        for (int x = 0; x < 120; ++x) img.pixels[y * 120 + x] = 0.1f;
    SkyBackground sky = SkyBackground::estimate(img);
    EXPECT_LT(sky.value(60, 60), 0.19);
}

TEST(SkyBackground, DegenerateImages) {
    SkyBackground tiny = SkyBackground::estimate(2, 2, {0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(tiny.coefficients, std::vector<double>(6, 0.0));
    EXPECT_EQ(tiny.noiseSigma, 0.0);
    EXPECT_EQ(tiny.minimum, 0.0);
    EXPECT_EQ(tiny.maximum, 0.0);
    EXPECT_EQ(tiny.mean, 0.0);
    SkyBackground empty = SkyBackground::estimate(0, 5, {});
    EXPECT_TRUE(std::isinf(empty.minimum) && empty.minimum > 0);
    EXPECT_TRUE(std::isinf(empty.maximum) && empty.maximum < 0);
    EXPECT_EQ(empty.mean, 0.0);
    // A buffer that does not match the size gives the zero model instead of reading past it.
    SkyBackground mismatch = SkyBackground::estimate(10, 10, {0.1f});
    EXPECT_EQ(mismatch.coefficients, std::vector<double>(6, 0.0));
}

TEST(SkyBackground, NegativeSurfaceCountsAsZeroInTheRangeOnly) {
    FloatImage img = skyWithDisk(100, 100, 0.0, [](double u, double) { return 0.2 * u; }, 0);
    SkyBackground sky = SkyBackground::estimate(img);
    EXPECT_EQ(sky.minimum, 0.0);
    EXPECT_LT(sky.value(0, 50), 0.0);
    EXPECT_LT(sky.residual(img).at(0, 50) - img.at(0, 50), 0.11);
}

TEST(SkyBackground, LinearSolver) {
    auto x = SkyBackground::solveLinearSystem({{0, 2}, {3, 1}}, {4, 5});
    ASSERT_TRUE(x);
    EXPECT_DOUBLE_EQ((*x)[0], 1.0);
    EXPECT_DOUBLE_EQ((*x)[1], 2.0);
    EXPECT_FALSE(SkyBackground::solveLinearSystem({{1, 2}, {2, 4}}, {1, 2}));
    EXPECT_FALSE(SkyBackground::solveLinearSystem({{1e-16}}, {1}));
}

TEST(SkyBackground, MedianSelectionMatchesASort) {
    SeededGenerator g(11);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = 1 + g.next() % (trial < 100 ? 50 : 5000);
        std::vector<double> values(n);
        const int kind = trial % 4;
        for (double& v : values) {
            const double x = g.nextGaussian();
            v = kind == 0 ? x * 1e-3 : kind == 1 ? std::round(x * 3) : kind == 2 ? std::abs(x) : x * std::pow(10.0, double(g.next() % 20) - 10);
        }
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(detail::upperMedian(values), sorted[n / 2]) << trial;
    }
    EXPECT_EQ(detail::upperMedian(std::vector<double>(1000, -0.25)), -0.25);
    std::vector<double> two(999, 3.0);
    two.insert(two.end(), 1001, -3.0);
    EXPECT_EQ(detail::upperMedian(two), -3.0);
    two.push_back(3.0);
    two.push_back(3.0);
    EXPECT_EQ(detail::upperMedian(two), 3.0);
    // Large lists: the selection brackets the median from a regular sample of the values. A list
    // whose regularly spaced values are unlike the rest misleads the bracket; the result stays exact.
    for (const std::size_t n : {20000u, 32400u, 50001u}) {
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = i % (n / 1024) == 0 ? 1000.0 + static_cast<double>(i) : std::sin(static_cast<double>(i)) * 1e-3;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(detail::upperMedian(values), sorted[n / 2]) << n;
        for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>((i * 7919) % 1000) - 500.0;
        sorted = values;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(detail::upperMedian(values), sorted[n / 2]) << n;
    }
    // Signed zeros are ordered −0 before +0, as the sky model has always ordered them.
    std::vector<double> zeros(3000, 0.0);
    for (std::size_t i = 0; i < 1501; ++i) zeros[i] = -0.0;
    EXPECT_TRUE(std::signbit(detail::upperMedian(zeros)));
}

// The subtraction with its statistics (the detector's path) against the plain residual, the
// row maxima and the scalar bins, for widths around the vector lengths and residuals on the bin
// edges, below 0, above 1, NaN, and rows whose largest values are zeros of both signs.
TEST(SkyBackground, SubtractionStatisticsMatchThePlainPasses) {
    SeededGenerator noise(5);
    for (int width : {1, 3, 7, 8, 31, 32, 33, 64, 95, 97, 130}) {
        const int height = 6;
        SkyBackground model;
        model.width = width;
        model.height = height;
        model.coefficients = {0.05, 0.01, -0.02, 0.003, 0.0, 0.001};
        FloatImage image{width, height, std::vector<float>(static_cast<std::size_t>(width) * height)};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                float& p = image.pixels[static_cast<std::size_t>(y) * width + x];
                const float sky = static_cast<float>(model.value(x, y));
                switch (y) {
                    case 0: p = sky; break;  // flat residual: runs of bin 0
                    case 1: p = sky + static_cast<float>(x % 257) / 255.0f; break;  // near the bin edges
                    case 2: p = sky + static_cast<float>(0.5 + 0.8 * noise.nextGaussian()); break;
                    case 3: p = x % 5 == 3 ? std::numeric_limits<float>::quiet_NaN() : sky + 2.0f; break;
                    default: p = sky - 0.5f;
                }
            }
        // Row 4: zeros of both signs on top (a flat zero model leaves the pixels as they are).
        SkyBackground zero = model;
        zero.coefficients.assign(6, 0.0);
        FloatImage zeros = image;
        for (int x = 0; x < width; ++x) zeros.pixels[4 * static_cast<std::size_t>(width) + x] = x % 3 == 1 ? 0.0f : (x % 3 == 2 ? -0.0f : -1.0f);

        for (const auto& [m, img] : {std::pair{&model, &image}, std::pair{&zero, &zeros}}) {
            const FloatImage plain = m->residual(*img);
            std::vector<float> out(plain.pixels.size());
            detail::ResidualStatistics statistics;
            std::vector<float> rowPeaks(height);
            detail::subtractSky(*m, img->pixels.data(), out.data(), &statistics, nullptr, rowPeaks.data());

            ASSERT_EQ(0, std::memcmp(out.data(), plain.pixels.data(), out.size() * sizeof(float))) << width;
            std::int64_t histogram[256] = {};
            float peak = -std::numeric_limits<float>::infinity();
            for (int y = 0; y < height; ++y) {
                const float* row = plain.pixels.data() + static_cast<std::size_t>(y) * width;
                const float rowPeak = kernels::maximum(row, static_cast<std::size_t>(width), -std::numeric_limits<float>::infinity());
                EXPECT_EQ(std::bit_cast<std::uint32_t>(rowPeaks[y]), std::bit_cast<std::uint32_t>(rowPeak))
                    << "width " << width << " row " << y;
                peak = std::max(peak, rowPeak);
                for (int x = 0; x < width; ++x) ++histogram[kernels::floatBin(row[x], 255.0f, 255)];
            }
            EXPECT_EQ(std::bit_cast<std::uint32_t>(statistics.peak), std::bit_cast<std::uint32_t>(peak)) << width;
            EXPECT_TRUE(std::equal(std::begin(histogram), std::end(histogram), std::begin(statistics.histogram))) << width;
        }
    }
}
