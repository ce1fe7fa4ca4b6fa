// The box gradients and the boundary scan of the limb edge extraction against plain per-pixel
// forms, on sizes around their vector widths and on values a residual can hold.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "detection/ImageOps.hpp"
#include "detection/LimbEdges.hpp"

using namespace tessarune;

namespace {

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(GradientBox, MatchesTheWholeImageSobelBitForBit) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -0.0f, 1e-40f};
    for (int w : {1, 2, 3, 5, 9, 10, 11, 17, 26, 41})
        for (int h : {1, 2, 3, 6, 13}) {
            std::vector<float> px(static_cast<std::size_t>(w) * h);
            for (float& v : px) v = value(random);
            if (w * h > 8)
                for (float s : specials) px[random() % px.size()] = s;
            const FloatImage image{w, h, px};
            const ImageOps::Gradients whole = ImageOps::sobel(image);
            // The whole image, and boxes inside, at and beyond each border.
            const limb::Box boxes[] = {{0, w - 1, 0, h - 1},
                                       {std::min(1, w - 1), std::max(w - 2, std::min(1, w - 1)), std::min(1, h - 1), std::max(h - 2, std::min(1, h - 1))},
                                       {w / 3, w - 1, 0, h / 2},
                                       {0, w / 2, h / 3, h - 1}};
            for (const limb::Box& box : boxes) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " box " + std::to_string(box.minX) + ".." +
                             std::to_string(box.maxX) + ", " + std::to_string(box.minY) + ".." + std::to_string(box.maxY));
                const int bw = box.maxX - box.minX + 1, bh = box.maxY - box.minY + 1;
                const std::size_t n = static_cast<std::size_t>(bw) * bh;
                // Filled with a marker: every entry must be written.
                std::vector<float> gx(n, 42.0f), gy(n, 42.0f), magnitude(n, 42.0f);
                limb::sobelBox(px.data(), w, h, box, gx.data(), gy.data(), magnitude.data());
                int mismatches = 0;
                for (int y = box.minY; y <= box.maxY; ++y)
                    for (int x = box.minX; x <= box.maxX; ++x) {
                        const std::size_t i = static_cast<std::size_t>(y - box.minY) * bw + (x - box.minX);
                        const std::size_t j = static_cast<std::size_t>(y) * w + x;
                        mismatches += !sameBits(gx[i], whole.gx.pixels[j]) || !sameBits(gy[i], whole.gy.pixels[j]) ||
                                      !sameBits(magnitude[i], whole.magnitude.pixels[j]);
                    }
                EXPECT_EQ(mismatches, 0);
            }
        }
}

TEST(GradientBox, BoundaryScanFindsEveryBoundaryPixelInRowOrder) {
    // With unit gradients every boundary pixel passes the magnitude test and lies on its own
    // pixel centre (the magnitude is flat across it), so the points are the boundary pixels.
    std::mt19937 random(9);
    for (int w : {6, 7, 8, 9, 13, 22, 37})
        for (double density : {0.3, 0.7, 0.95}) {
            const int h = 11;
            std::bernoulli_distribution on(density);
            std::vector<std::int32_t> labels(static_cast<std::size_t>(w) * h);
            for (auto& l : labels) l = on(random) ? 5 : (random() % 2 ? 4 : 0);
            const std::vector<float> ones(labels.size(), 1.0f), zeros(labels.size(), 0.0f);
            const ImageOps::Gradients gradients{{w, h, ones}, {w, h, zeros}, {w, h, ones}};
            std::vector<std::pair<double, double>> expected;
            for (int y = 2; y <= h - 3; ++y)
                for (int x = 2; x <= w - 3; ++x) {
                    auto at = [&](int xx, int yy) { return labels[static_cast<std::size_t>(yy) * w + xx] == 5; };
                    if (at(x, y) && !(at(x - 1, y) && at(x + 1, y) && at(x, y - 1) && at(x, y + 1)))
                        expected.emplace_back(x, y);
                }
            const std::vector<EdgePoint> points = limb::edgePoints(labels, w, h, 5, gradients);
            std::vector<std::pair<double, double>> found;
            for (const EdgePoint& p : points) found.emplace_back(p.x, p.y);
            EXPECT_EQ(found, expected) << w << " wide, density " << density;
        }
}

TEST(GradientBox, EdgesFromTheImageMatchEdgesFromWholeGradients) {
    // Disks cut by each border and whole ones, on odd sizes, with noise on the limb: the points
    // made from gradients near the boundary only equal those from the whole image's gradients.
    std::mt19937 random(21);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    struct Scene {
        int w, h;
        double cx, cy, r;
    };
    const Scene scenes[] = {{61, 47, 30.2, 22.7, 14.0}, {83, 59, 3.5, 30.1, 20.0},   {83, 59, 79.4, 28.8, 20.0},
                            {70, 66, 35.0, 1.2, 25.0},  {70, 66, 36.6, 64.1, 25.0}, {129, 97, 64.3, 47.9, 40.5}};
    for (const Scene& s : scenes) {
        std::vector<float> px(static_cast<std::size_t>(s.w) * s.h);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                const double d = std::hypot(x - s.cx, y - s.cy);
                px[static_cast<std::size_t>(y) * s.w + x] =
                    static_cast<float>(0.7 * 0.5 * std::erfc((d - s.r) / 1.7)) + noise(random);
            }
        const FloatImage image{s.w, s.h, px};
        const ImageOps::ComponentLabels cc = ImageOps::connectedComponents(image, 0.35f);
        ImageOps::Component largest;
        for (const auto& c : cc.components)
            if (c.area > largest.area) largest = c;
        ASSERT_GT(largest.area, 0);
        const std::vector<EdgePoint> expected =
            limb::edgePoints(cc.labels, s.w, s.h, largest.label, ImageOps::sobel(image));
        ASSERT_GE(expected.size(), 12u);
        std::vector<EdgePoint> points;
        limb::EdgeScratch scratch;
        // Twice with the same scratch: stale magnitudes of the first call are never read.
        for (int pass = 0; pass < 2; ++pass) {
            limb::edgePoints(cc.labels.data(), s.w, s.h, largest.label,
                             limb::Box{largest.minX, largest.maxX, largest.minY, largest.maxY}, px.data(), points, scratch);
            ASSERT_EQ(points.size(), expected.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                EXPECT_EQ(std::memcmp(&points[i], &expected[i], sizeof(EdgePoint)), 0)
                    << s.w << "x" << s.h << " point " << i;
            }
            std::fill(scratch.magnitude.begin(), scratch.magnitude.end(), std::numeric_limits<float>::quiet_NaN());
        }
    }
}
