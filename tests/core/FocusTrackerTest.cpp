/*
 * Checks the focus tracker. It keeps the last seven edge widths and reports their trimmed mean as
 * the current value. It remembers the lowest current value seen as the best, with its time, and
 * logs each current value for sixty seconds. Percent from best compares current with best, and
 * near best means within 5 percent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/FocusTracker.hpp"
#include "tests/core/CoreTestSupport.hpp"

using namespace tessarune;

namespace {
using tessarune::testing::at;
}  // namespace

TEST(FocusTracker, StartsEmpty) {
    FocusTracker f;
    EXPECT_TRUE(f.window().empty());
    EXPECT_EQ(f.current(), std::nullopt);
    EXPECT_EQ(f.best(), std::nullopt);
    EXPECT_TRUE(f.history().empty());
    EXPECT_TRUE(f.isSettling());
    EXPECT_EQ(f.percentFromBest(), std::nullopt);
    EXPECT_FALSE(f.isNearBest());
}

// A single width is its own mean and best; with fewer than three values the tracker is still
// settling.
TEST(FocusTracker, OneWidth) {
    FocusTracker f;
    f.record(3.0, at(10));
    EXPECT_EQ(f.current(), 3.0);
    EXPECT_EQ(f.best(), (FocusBest{3.0, at(10)}));
    EXPECT_TRUE(f.isSettling());
    EXPECT_EQ(f.percentFromBest(), 0.0);
    EXPECT_TRUE(f.isNearBest());
    EXPECT_EQ(f.history(), (std::vector<FocusSample>{{at(10), 3.0}}));
}

// From three values on, the lowest and highest are dropped before averaging and settling ends.
// Best stays at 3, so a current value of 4 is 33⅓ percent above it.
TEST(FocusTracker, TrimmedMeanAndBest) {
    FocusTracker f;
    f.record(3.0, at(1));
    f.record(9.0, at(2));
    EXPECT_EQ(f.current(), 6.0);  // two values: plain mean
    EXPECT_TRUE(f.isSettling());
    f.record(4.0, at(3));
    EXPECT_EQ(f.current(), 4.0);  // (3, 4, 9) without 3 and 9
    EXPECT_FALSE(f.isSettling());
    EXPECT_EQ(f.best(), (FocusBest{3.0, at(1)}));
    EXPECT_NEAR(*f.percentFromBest(), 100.0 / 3.0, 1e-12);
    EXPECT_FALSE(f.isNearBest());
    EXPECT_EQ(f.history(), (std::vector<FocusSample>{{at(1), 3.0}, {at(2), 6.0}, {at(3), 4.0}}));
}

// Best moves only when a current value is strictly lower; a tie keeps the earlier time.
TEST(FocusTracker, EqualValueKeepsTheEarlierBest) {
    FocusTracker f;
    f.record(2.0, at(1));
    f.record(2.0, at(2));
    EXPECT_EQ(f.best(), (FocusBest{2.0, at(1)}));
    f.record(1.0, at(3));  // (1, 2, 2) → 2: still equal
    EXPECT_EQ(f.best(), (FocusBest{2.0, at(1)}));
    f.record(1.0, at(4));  // (1, 1, 2, 2) → 1.5
    EXPECT_EQ(f.best(), (FocusBest{1.5, at(4)}));
}

TEST(FocusTracker, WindowHoldsTheLastSeven) {
    FocusTracker f;
    const double widths[] = {100, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 8; ++i) f.record(widths[i], at(i));
    EXPECT_EQ(f.window(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
    // The first width, 100, has left the window, and trimming then drops 1 and 7.
    EXPECT_EQ(f.current(), 4.0);  // (2 + 3 + 4 + 5 + 6) / 5
    EXPECT_EQ(f.trimmedMean(), 4.0);
}

// A missing width leaves the window and the best untouched and logs a missing sample; the next
// width is averaged with the old window.
TEST(FocusTracker, MissingWidthClearsOnlyTheCurrentValue) {
    FocusTracker f;
    f.record(3.0, at(1));
    f.record(5.0, at(2));
    f.record(4.0, at(3));
    f.record(std::nullopt, at(4));
    EXPECT_EQ(f.current(), std::nullopt);
    EXPECT_EQ(f.percentFromBest(), std::nullopt);
    EXPECT_FALSE(f.isNearBest());
    EXPECT_EQ(f.window(), (std::vector<double>{3, 5, 4}));
    EXPECT_EQ(f.best(), (FocusBest{3.0, at(1)}));
    EXPECT_EQ(f.history().back(), (FocusSample{at(4), std::nullopt}));
    f.record(6.0, at(5));  // (3, 4, 5, 6) → 4.5
    EXPECT_EQ(f.current(), 4.5);
}

// The 2.1 case counts as near although its percentage comes out just above 5, while 2.1000001 does
// not; a best of 0 gives neither a percentage nor near.
TEST(FocusTracker, NearBestWithinFivePercent) {
    struct Case {
        double best, current;
        std::optional<double> percent;
        bool near;
    };
    const Case cases[] = {
        {2.0, 2.1, 5.000000000000004, true},
        {2.0, 2.1000001, 5.000005000000016, false},
        {2.0, 2.0, 0.0, true},
        {0.0, 0.0, std::nullopt, false},  // a best of 0 gives no percentage
    };
    for (const auto& k : cases) {
        // A full window of the best, then a full window of the current value.
        FocusTracker f;
        for (int i = 0; i < 7; ++i) f.record(k.best, at(i));
        for (int i = 0; i < 7; ++i) f.record(k.current, at(10 + i));
        ASSERT_EQ(f.current(), k.current);
        ASSERT_EQ(f.best()->value, k.best);
        if (k.percent) {
            EXPECT_NEAR(*f.percentFromBest(), *k.percent, 1e-9);
        } else {
            EXPECT_EQ(f.percentFromBest(), std::nullopt);
        }
        EXPECT_EQ(f.isNearBest(), k.near) << k.best << " " << k.current;
    }
}

// Widths alternate with missing values and both are logged. Entries exactly 60 s older than the
// newest are kept, so times 40 … 100 give 61 entries.
TEST(FocusTracker, HistoryKeepsSixtySeconds) {
    FocusTracker f;
    for (int t = 0; t <= 100; ++t) f.record(t % 2 ? std::optional<double>(3.0) : std::nullopt, at(t));
    ASSERT_EQ(f.history().size(), 61u);
    EXPECT_EQ(f.history().front().time, at(40));  // exactly 60 s older than the newest stays
    EXPECT_EQ(f.history().back().time, at(100));
}

// reset returns the tracker to its fresh state, so the next width becomes the best.
TEST(FocusTracker, ResetForgetsTheBest) {
    FocusTracker f;
    f.record(1.0, at(0));
    f.record(2.0, at(1));
    f.reset();
    EXPECT_EQ(f, FocusTracker());
    f.record(5.0, at(2));
    EXPECT_EQ(f.best(), (FocusBest{5.0, at(2)}));
}
