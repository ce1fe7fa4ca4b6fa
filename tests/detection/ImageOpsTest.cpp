/*
 * Checks ImageOps on small images with exact expected values. Covered are block downsampling with
 * per-depth scaling, 1-2-1 binomial smoothing with replicated edges and the Otsu threshold in
 * 1/255 steps. Also covered are 4-connected labelling with region statistics, Sobel gradients,
 * clamped bilinear sampling, and the empty results for an image whose buffer does not hold
 * width×height pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "detection/ImageOps.hpp"
#include "tests/support/SyntheticDisk.hpp"

using namespace tessarune;
using tessarune::testing::makeFrame;
using tessarune::testing::makeFrame16;

namespace {

FloatImage image(int w, int h, std::vector<float> px) { return FloatImage{w, h, std::move(px)}; }

}  // namespace

// At factor 2, a 1281×3 frame gives 640×1: the odd last column and the third row form partial
// blocks and are dropped. Full scale maps to 1.0 at both depths.
TEST(ImageOpsDownsample, DropsPartialBlocksAndNormalisesPerDepth) {
    auto f = makeFrame(1281, 3, std::vector<std::uint8_t>(1281 * 3, 255));
    FloatImage d = ImageOps::downsample(f, 2);
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 1);
    EXPECT_EQ(d.pixels.size(), 640u);
    EXPECT_EQ(d.pixels[0], 1.0f);

    auto f16 = makeFrame16(2, 1, {65535, 32768});
    FloatImage d16 = ImageOps::downsample(f16, 1);
    EXPECT_EQ(d16.pixels[0], 1.0f);
    EXPECT_EQ(d16.pixels[1], static_cast<float>(32768) * static_cast<float>(1.0 / 65535.0));
}

// Each output is the block sum times one float scale. The sums are 1+2+3+4 = 10 and
// 100+200+250+255 = 805, and a 3×3 block of 9s sums to 81.
TEST(ImageOpsDownsample, BlockSumTimesSingleScale) {
    // 2×2 blocks: sums 10 and 1000·... the scale is 1/(4·255) rounded to float once.
    auto f = makeFrame(4, 2, {1, 2, 100, 200, 3, 4, 250, 255});
    FloatImage d = ImageOps::downsample(f, 2);
    const float scale = static_cast<float>(1.0 / (4.0 * 255.0));
    EXPECT_EQ(d.pixels[0], 10.0f * scale);
    EXPECT_EQ(d.pixels[1], 805.0f * scale);
    FloatImage d3 = ImageOps::downsample(makeFrame(3, 3, std::vector<std::uint8_t>(9, 9)), 3);
    EXPECT_EQ(d3.width, 1);
    EXPECT_EQ(d3.pixels[0], 81.0f * static_cast<float>(1.0 / (9.0 * 255.0)));
}

// An impulse gives the outer product of [1,2,1]/4: 1/4 at the centre, 1/8 beside it, 1/16
// diagonally and zero two pixels away. At the edge, (1+2·1+0)/4 = 0.75 and (1+0+0)/4 = 0.25.
TEST(ImageOpsSmooth, ConstantStaysAndImpulseGivesBinomialKernel) {
    FloatImage c = ImageOps::smooth(image(4, 3, std::vector<float>(12, 0.3f)));
    for (float v : c.pixels) EXPECT_FLOAT_EQ(v, 0.3f);

    std::vector<float> px(25, 0.0f);
    px[12] = 1.0f;
    FloatImage s = ImageOps::smooth(image(5, 5, px));
    EXPECT_EQ(s.at(2, 2), 0.25f);
    EXPECT_EQ(s.at(1, 2), 0.125f);
    EXPECT_EQ(s.at(2, 3), 0.125f);
    EXPECT_EQ(s.at(1, 1), 0.0625f);
    EXPECT_EQ(s.at(0, 0), 0.0f);

    // Replicated edges: the first column sees 3·v(0) + v(1).
    FloatImage e = ImageOps::smooth(image(2, 1, {1.0f, 0.0f}));
    EXPECT_EQ(e.pixels[0], 0.75f);
    EXPECT_EQ(e.pixels[1], 0.25f);
}

// Constant and empty inputs both give 0.5/255. For levels 0.2 and 0.8, bin 51, the threshold is
// 51.5/255 whatever the class sizes. Clamped extremes in bins 0 and 255 give 0.5/255.
TEST(ImageOpsOtsu, Cases) {
    EXPECT_EQ(ImageOps::otsuThreshold(std::vector<float>(50, 0.4f)), 0.5f / 255.0f);
    EXPECT_EQ(ImageOps::otsuThreshold(std::vector<float>{}), 0.5f / 255.0f);
    for (int low : {1, 5, 30}) {
        std::vector<float> v(static_cast<std::size_t>(low), 0.2f);
        v.insert(v.end(), 17, 0.8f);
        EXPECT_EQ(ImageOps::otsuThreshold(v), (51.0f + 0.5f) / 255.0f) << low;
    }
    // Out-of-range values clamp to the end bins.
    EXPECT_EQ(ImageOps::otsuThreshold(std::vector<float>{-3.0f, 7.0f}), 0.5f / 255.0f);
}

// (1,0) and (0,1) meet only diagonally, so they get labels 1 and 2, numbered in row-major order of
// first pixel. Region 3 spans (3,1) and (3,2), so sumX = 6 and sumY = 3, and it touches the last
// column.
TEST(ImageOpsComponents, LabelsStatisticsAndConnectivity) {
    // Two pixels touching at a corner are two regions; a pixel equal to the threshold is background.
    FloatImage img = image(4, 3, {
                                     0.0f, 0.9f, 0.0f, 0.0f,  //
                                     0.9f, 0.0f, 0.5f, 0.8f,  //
                                     0.0f, 0.0f, 0.0f, 0.7f,
                                 });
    auto cc = ImageOps::connectedComponents(img, 0.5f);
    ASSERT_EQ(cc.components.size(), 3u);
    EXPECT_EQ(cc.labels, (std::vector<std::int32_t>{0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 3}));
    const auto& c3 = cc.components[2];
    EXPECT_EQ(c3.label, 3);
    EXPECT_EQ(c3.area, 2);
    EXPECT_EQ(c3.minX, 3);
    EXPECT_EQ(c3.maxX, 3);
    EXPECT_EQ(c3.minY, 1);
    EXPECT_EQ(c3.maxY, 2);
    EXPECT_DOUBLE_EQ(c3.sum, double(0.8f) + double(0.7f));
    EXPECT_EQ(c3.sumX, 6.0);
    EXPECT_EQ(c3.sumY, 3.0);
    EXPECT_TRUE(c3.touchesBorder);

    // A single pixel at (2,2) of a 5×5 image lies off every border. An empty image yields no
    // regions.
    FloatImage inner = image(5, 5, std::vector<float>(25, 0.0f));
    inner.pixels[12] = 1.0f;
    auto one = ImageOps::connectedComponents(inner, 0.0f);
    ASSERT_EQ(one.components.size(), 1u);
    EXPECT_FALSE(one.components[0].touchesBorder);
    EXPECT_TRUE(ImageOps::connectedComponents(FloatImage{}, 0.0f).components.empty());
}

// All 700·600 = 420000 pixels must form one region with that full area.
TEST(ImageOpsComponents, LargeRegionNeedsNoRecursion) {
    FloatImage img = image(700, 600, std::vector<float>(700 * 600, 1.0f));
    auto cc = ImageOps::connectedComponents(img, 0.5f);
    ASSERT_EQ(cc.components.size(), 1u);
    EXPECT_EQ(cc.components[0].area, 700 * 600);
}

// On the ramp v = x, the 1-2-1 weighted central difference is 4·2 = 8, which gives 1 after scaling
// by 1/8. Border pixels get zero. A 2-wide image has no interior column, so its gx is all zero.
TEST(ImageOpsSobel, RampConstantAndTinyImages) {
    std::vector<float> ramp(6 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) ramp[y * 6 + x] = static_cast<float>(x);
    auto g = ImageOps::sobel(image(6, 4, ramp));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool interior = x >= 1 && x <= 4 && y >= 1 && y <= 2;
            EXPECT_EQ(g.gx.at(x, y), interior ? 1.0f : 0.0f);
            EXPECT_EQ(g.gy.at(x, y), 0.0f);
            EXPECT_EQ(g.magnitude.at(x, y), interior ? 1.0f : 0.0f);
        }
    auto c = ImageOps::sobel(image(3, 3, std::vector<float>(9, 0.7f)));
    for (float v : c.magnitude.pixels) EXPECT_EQ(v, 0.0f);
    auto t = ImageOps::sobel(image(2, 5, std::vector<float>(10, 1.0f)));
    for (float v : t.gx.pixels) EXPECT_EQ(v, 0.0f);
}

// Coordinates clamp into [0,2]×[0,1]. (0.5,0) averages 1 and 3, (0.5,0.5) averages 1, 3, 7 and 9,
// and a NaN x lands on the first pixel.
TEST(ImageOpsBilinear, ClampsAndInterpolates) {
    FloatImage img = image(3, 2, {1.0f, 3.0f, 5.0f, 7.0f, 9.0f, 11.0f});
    EXPECT_EQ(ImageOps::bilinearSample(img, -5, -5), 1.0f);
    EXPECT_EQ(ImageOps::bilinearSample(img, 2, 0), 5.0f);
    EXPECT_EQ(ImageOps::bilinearSample(img, 2, 1), 11.0f);
    EXPECT_EQ(ImageOps::bilinearSample(img, 9, 9), 11.0f);
    EXPECT_EQ(ImageOps::bilinearSample(img, 0.5, 0), 2.0f);
    EXPECT_EQ(ImageOps::bilinearSample(img, 0.5, 0.5), 5.0f);
    EXPECT_EQ(ImageOps::bilinearSample(img, std::nan(""), 0), 1.0f);
}

// A 10×10 image holding one value yields empty outputs, and sampling it gives 0.
TEST(ImageOpsRobustness, ImagesWhoseBufferDoesNotMatchTheirSizeAreEmpty) {
    const FloatImage broken{10, 10, {0.5f}};
    EXPECT_TRUE(ImageOps::smooth(broken).pixels.empty());
    EXPECT_TRUE(ImageOps::connectedComponents(broken, 0.1f).labels.empty());
    EXPECT_TRUE(ImageOps::sobel(broken).magnitude.pixels.empty());
    EXPECT_EQ(ImageOps::bilinearSample(broken, 5, 5), 0.0f);
}
