/*
 * Checks the monitor that scores each correction by how far the image missed the predicted move,
 * divided by that move's length, and keeps the last window of scores. It reports a mean only once
 * the window is full, and flags divergence only when that mean is strictly above the threshold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/DivergenceMonitor.hpp"

using namespace tessarune;

// Window sizes below two are raised to two, zero and negatives included.
TEST(DivergenceMonitor, WindowIsAtLeastTwo) {
    for (std::int64_t w : {0, 1, -3}) EXPECT_EQ(DivergenceMonitor(w, 0.5, 2.0).window(), 2);
    DivergenceMonitor m(5, 0.5, 2.0);
    EXPECT_EQ(m.window(), 5);
    EXPECT_EQ(m.threshold(), 0.5);
    EXPECT_EQ(m.minimumPredictedPixels(), 2.0);
    EXPECT_TRUE(m.ratios().empty());
}

// Only predicted moves at least minimumPredictedPixels long are scored: 1.5 px and a NaN length
// are skipped, return nothing and add no ratio, while 2.0 px is scored.
TEST(DivergenceMonitor, ScoresOnlyCorrectionsLongEnoughToJudge) {
    DivergenceMonitor m(5, 0.5, 2.0);
    EXPECT_EQ(m.record({1.5, 0}, {0, 0}), std::nullopt);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(m.record({nan, 0}, {0, 0}), std::nullopt);
    EXPECT_TRUE(m.ratios().empty());
    EXPECT_EQ(m.record({2.0, 0}, {2.0, 0}), 0.0);
    EXPECT_EQ(m.record({10, 0}, {7, 4}), 0.5);  // miss (−3, 4): 5 / 10
    EXPECT_EQ(m.ratios(), (std::vector<double>{0.0, 0.5}));
}

TEST(DivergenceMonitor, MeanOverTheWindowAndStrictThreshold) {
    DivergenceMonitor m(5, 0.5, 2.0);
    // Ratio 2.0: the image moved as far as planned, but the opposite way.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.record({10, 0}, {-10, 0}), 2.0);
    EXPECT_EQ(m.meanRatio(), std::nullopt);
    EXPECT_FALSE(m.isDiverged());
    m.record({10, 0}, {10, 0});
    // (2 · 4 + 0) / 5 = 1.6 is above 0.5, so the monitor is diverged.
    EXPECT_EQ(m.meanRatio(), 1.6);
    EXPECT_TRUE(m.isDiverged());

    // A sixth ratio pushes out the oldest: 2, 2, 2, 0, 0 → 1.2.
    m.record({0, 10}, {0, 10});
    EXPECT_EQ(m.ratios().size(), 5u);
    EXPECT_DOUBLE_EQ(*m.meanRatio(), 1.2);

    DivergenceMonitor exact(5, 0.5, 2.0);
    for (int i = 0; i < 5; ++i) exact.record({10, 0}, {15, 0});
    // Each miss is 5 / 10 = 0.5, and a mean equal to the threshold is not divergence.
    EXPECT_EQ(exact.meanRatio(), 0.5);
    EXPECT_FALSE(exact.isDiverged());

    // reset empties the window, so the mean again waits for five fresh ratios.
    m.reset();
    EXPECT_TRUE(m.ratios().empty());
    EXPECT_EQ(m.meanRatio(), std::nullopt);
    for (int i = 0; i < 4; ++i) m.record({10, 0}, {-10, 0});
    EXPECT_EQ(m.meanRatio(), std::nullopt);
    m.record({10, 0}, {-10, 0});
    EXPECT_EQ(m.meanRatio(), 2.0);
}

// A NaN ratio makes the mean NaN, and a NaN mean is not treated as diverged.
TEST(DivergenceMonitor, NaNMeanIsNotDiverged) {
    const double inf = std::numeric_limits<double>::infinity();
    DivergenceMonitor m(2, 0.5, 2.0);
    m.record({inf, 0}, {inf, 0});  // ∞ − ∞: NaN ratio
    m.record({10, 0}, {10, 0});
    ASSERT_TRUE(m.meanRatio());
    EXPECT_TRUE(std::isnan(*m.meanRatio()));
    EXPECT_FALSE(m.isDiverged());
}
