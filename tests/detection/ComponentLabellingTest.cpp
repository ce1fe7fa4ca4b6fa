// The detector's labelling against a plain depth-first flood fill: same regions in the same order,
// same labels, and every statistic bit for bit, including the double sum of the values, whose
// rounding depends on the order in which the fill visits the pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "detection/ImageOpsDetail.hpp"

using namespace tessarune;
using ImageOps::Component;

namespace {

struct FloodLabels {
    std::vector<std::int32_t> labels;
    std::vector<Component> components;
};

// Seeds in row-major order; each pixel is labelled when pushed; neighbours pushed left, right, up,
// down; statistics taken when a pixel is popped.
FloodLabels floodFillReference(const std::vector<float>& px, int w, int h, float threshold,
                               std::vector<std::int32_t> labels, std::int32_t first) {
    FloodLabels out;
    const std::size_t W = static_cast<std::size_t>(w);
    auto free = [&](std::size_t i) { return labels[i] < first && px[i] > threshold; };
    for (std::size_t seed = 0; seed < px.size(); ++seed) {
        if (!free(seed)) continue;
        Component c;
        c.label = first + static_cast<std::int32_t>(out.components.size());
        c.minX = w;
        c.minY = h;
        std::int64_t sumX = 0, sumY = 0;
        std::vector<std::size_t> stack{seed};
        labels[seed] = c.label;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
            c.area += 1;
            c.sum += static_cast<double>(px[i]);
            sumX += x;
            sumY += y;
            c.minX = std::min(c.minX, x);
            c.maxX = std::max(c.maxX, x);
            c.minY = std::min(c.minY, y);
            c.maxY = std::max(c.maxY, y);
            c.touchesBorder = c.touchesBorder || x == 0 || y == 0 || x == w - 1 || y == h - 1;
            auto push = [&](bool inside, std::size_t j) {
                if (inside && free(j)) {
                    labels[j] = c.label;
                    stack.push_back(j);
                }
            };
            push(x > 0, i - 1);
            push(x < w - 1, i + 1);
            push(y > 0, i - W);
            push(y < h - 1, i + W);
        }
        c.sumX = static_cast<double>(sumX);
        c.sumY = static_cast<double>(sumY);
        out.components.push_back(c);
    }
    out.labels = std::move(labels);
    return out;
}

std::vector<float> labellingRowPeaks(const std::vector<float>& px, int w, int h) {
    std::vector<float> peaks(static_cast<std::size_t>(h), -std::numeric_limits<float>::infinity());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) peaks[y] = std::max(peaks[y], px[static_cast<std::size_t>(y) * w + x]);
    return peaks;
}

// Labels the image twice in the same label image (the second time above every label of the first,
// without clearing it), with and without row peaks, and compares each with the reference.
void expectSameAsFloodFill(const std::vector<float>& px, int w, int h, float threshold, const std::string& what) {
    SCOPED_TRACE(what);
    const std::vector<float> peaks = labellingRowPeaks(px, w, h);
    std::vector<std::int32_t> labels(px.size(), 0);
    std::vector<std::size_t> stack;
    std::vector<Component> components;
    std::int32_t first = 1;
    for (int pass = 0; pass < 2; ++pass) {
        const FloodLabels expected = floodFillReference(px, w, h, threshold, labels, first);
        ImageOps::detail::labelComponents(px.data(), w, h, threshold, labels.data(), stack, components,
                                          {first, pass == 0 ? peaks.data() : nullptr});
        ASSERT_EQ(components.size(), expected.components.size()) << "pass " << pass;
        for (std::size_t k = 0; k < components.size(); ++k) {
            const Component& a = components[k];
            const Component& e = expected.components[k];
            EXPECT_EQ(a.label, e.label);
            EXPECT_EQ(a.area, e.area);
            EXPECT_EQ(a.minX, e.minX);
            EXPECT_EQ(a.maxX, e.maxX);
            EXPECT_EQ(a.minY, e.minY);
            EXPECT_EQ(a.maxY, e.maxY);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.sum), std::bit_cast<std::uint64_t>(e.sum)) << "region " << k;
            EXPECT_EQ(a.sumX, e.sumX);
            EXPECT_EQ(a.sumY, e.sumY);
            EXPECT_EQ(a.touchesBorder, e.touchesBorder);
        }
        EXPECT_EQ(labels, expected.labels) << "pass " << pass;
        first += static_cast<std::int32_t>(components.size()) + 7;
    }
}

}  // namespace

TEST(ComponentLabelling, RandomScenesMatchTheFloodFill) {
    // Widths around the 4-, 8- and 64-pixel blocks of the row scan; densities from isolated
    // pixels to a maze of joined regions (runs that meet only several rows further down).
    std::mt19937 random(7);
    const int widths[] = {1, 2, 3, 7, 63, 64, 65, 127, 130, 200};
    const double densities[] = {0.02, 0.3, 0.55, 0.9};
    for (int w : widths)
        for (int h : {1, 2, 5, 40})
            for (double density : densities) {
                std::uniform_real_distribution<float> value(0.0f, 1.0f);
                std::bernoulli_distribution on(density);
                std::vector<float> px(static_cast<std::size_t>(w) * h);
                for (float& v : px) v = on(random) ? 0.5f + value(random) : value(random) * 0.25f;
                expectSameAsFloodFill(px, w, h, 0.25f,
                                      std::to_string(w) + "x" + std::to_string(h) + " density " + std::to_string(density));
            }
}

TEST(ComponentLabelling, DiskWithHolesAndSpecialValues) {
    const int w = 150, h = 90;
    std::vector<float> px(static_cast<std::size_t>(w) * h, 0.01f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - 70.3, y - 44.1);
            if (d < 38.0) px[static_cast<std::size_t>(y) * w + x] = 0.6f + 0.001f * static_cast<float>((x * 7 + y * 13) % 97);
        }
    // A value equal to the threshold is background, NaN is background (and a row peak ignores
    // it), +∞ is a region pixel.
    px[44 * w + 70] = 0.3f;
    px[44 * w + 71] = std::numeric_limits<float>::quiet_NaN();
    px[3 * w + 3] = std::numeric_limits<float>::quiet_NaN();
    px[3 * w + 4] = 0.9f;
    px[80 * w + 140] = std::numeric_limits<float>::infinity();
    px[80 * w + 141] = 0.5f;
    expectSameAsFloodFill(px, w, h, 0.3f, "disk");
}

TEST(ComponentLabelling, SumsWhoseRoundingDependsOnTheVisitOrder) {
    // Values far apart in magnitude with a tiny threshold: partial sums are rounded, so only the
    // fill's own order gives its sum. The fixture is checked to be such a case.
    const int w = 37, h = 23;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(0, 4);
    const float magnitudes[] = {1.0f, 3.0e-8f, 7.5e7f, 0.0f, 1.0e-3f};
    std::vector<float> px(static_cast<std::size_t>(w) * h);
    for (float& v : px) v = magnitudes[pick(random)] * 1.2345f;
    const float threshold = 1.0e-30f;
    const FloodLabels expected = floodFillReference(px, w, h, threshold, std::vector<std::int32_t>(px.size()), 1);
    bool orderMatters = false;
    for (const Component& c : expected.components) {
        double rowOrder = 0.0;
        for (std::size_t i = 0; i < px.size(); ++i)
            if (expected.labels[i] == c.label) rowOrder += static_cast<double>(px[i]);
        orderMatters = orderMatters || rowOrder != c.sum;
    }
    ASSERT_TRUE(orderMatters);
    expectSameAsFloodFill(px, w, h, threshold, "mixed magnitudes");
}

TEST(ComponentLabelling, ThresholdsAtOrBelowZero) {
    const int w = 19, h = 11;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> px(static_cast<std::size_t>(w) * h);
    for (float& v : px) v = value(random);
    for (float threshold : {0.0f, -0.2f, -std::numeric_limits<float>::infinity()})
        expectSameAsFloodFill(px, w, h, threshold, "threshold " + std::to_string(threshold));
    expectSameAsFloodFill(px, w, h, std::numeric_limits<float>::quiet_NaN(), "NaN threshold");
}
