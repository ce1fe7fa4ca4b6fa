/*
 * Pins exact outputs of core numeric helpers: the seeded generator's first values, Duration's
 * split into a signed high and an unsigned low 64-bit word and its millisecond rounding,
 * fixed-point formatting, and ImageRect, Matrix2 and ImageVector geometry. Every expectation is an
 * exact value, so any change to rounding or edge handling shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Duration.hpp"
#include "core/Format.hpp"
#include "core/Geometry.hpp"
#include "core/SeededGenerator.hpp"

using namespace tessarune;

// Exact outputs for seed 0, so any change to the generator's algorithm is caught.
TEST(SeededGenerator, ReproducesTheSequenceForSeedZero) {
    SeededGenerator g(0);
    EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
    EXPECT_EQ(g.next(), 0xF88BB8A8724C81ECULL);
}

// 600 s is 6×10^20 attoseconds, more than 2^64, so it needs a high word of 32. One attosecond
// below zero is -1 over an all-ones low word, as in two's complement.
TEST(Duration, WordsOfTheAttosecondCount) {
    auto d = Duration::seconds(600);
    EXPECT_EQ(d.highWord(), 32);
    EXPECT_EQ(d.lowWord(), 9704189641294348288ULL);
    EXPECT_EQ(Duration::fromWords(32, 9704189641294348288ULL), d);
    EXPECT_EQ(Duration::fromWords(-1, ~0ULL), Duration::attoseconds(-1));
}

// Halves round away from zero: 1000.5 ms gives 1001 and -2.5 ms gives -3. NaN seconds become zero,
// and infinity saturates to max.
TEST(Duration, MillisecondsRoundHalvesAwayFromZero) {
    EXPECT_EQ(Duration::fromSeconds(1.0004).milliseconds(), 1000);
    EXPECT_EQ(Duration::microseconds(1000500).milliseconds(), 1001);
    EXPECT_EQ(Duration::microseconds(-2500).milliseconds(), -3);
    EXPECT_EQ(Duration::zero().milliseconds(), 0);
    EXPECT_EQ(Duration::milliseconds(1500).secondsValue(), 1.5);
    EXPECT_EQ(Duration::fromSeconds(std::nan("")), Duration::zero());
    EXPECT_EQ(Duration::fromSeconds(std::numeric_limits<double>::infinity()), Duration::max());
}

// 62.5 gives 62 and 63.5 gives 64, so exact halves go to the even digit. -0.001 keeps its sign as
// -0.00.
TEST(Format, FixedRoundsLikePrintf) {
    EXPECT_EQ(formatFixed(62.5, 0), "62");
    EXPECT_EQ(formatFixed(63.5, 0), "64");
    EXPECT_EQ(formatFixed(12.3456, 3), "12.346");
    EXPECT_EQ(formatFixed(-0.001, 2), "-0.00");
}

// Each pixel covers ±0.5 around its index, so -0.5 and 9.5 count as inside while 9.6 and -0.6 do
// not, and NaN is never inside. The centre of a width of 10 is index 4.5.
TEST(Geometry, RectContainmentAndCentre) {
    ImageRect r{0, 0, 10, 10};
    EXPECT_TRUE(r.contains({-0.5, -0.5}));
    EXPECT_TRUE(r.contains({9.5, 9.5}));
    EXPECT_FALSE(r.contains({9.6, 0}));
    EXPECT_FALSE(r.contains({0, -0.6}));
    EXPECT_FALSE(r.contains({std::nan(""), 1}));
    EXPECT_EQ(r.center(), (ImagePoint{4.5, 4.5}));
    EXPECT_EQ((ImageRect{2, 3, 1, 1}.center()), (ImagePoint{2, 3}));
}

// solve gives nothing for a singular matrix and also for one with determinant 1e-12, but does
// solve at 2e-12. The zero matrix has an infinite condition number.
TEST(Geometry, MatrixSolveAndCondition) {
    Matrix2 id{{1, 0}, {0, 1}};
    EXPECT_EQ(id.solve({3, 4}), (ImageVector{3, 4}));
    EXPECT_FALSE((Matrix2{{1, 2}, {2, 4}}.solve({1, 1})));
    EXPECT_FALSE((Matrix2{{1e-12, 0}, {0, 1}}.solve({1, 1})));
    EXPECT_TRUE((Matrix2{{2e-12, 0}, {0, 1}}.solve({1, 1})));
    EXPECT_EQ(id.conditionNumber(), 1.0);
    EXPECT_EQ((Matrix2{{2, 0}, {0, 1}}.conditionNumber()), 2.0);
    EXPECT_TRUE(std::isinf((Matrix2{{0, 0}, {0, 0}}.conditionNumber())));
}

// Gives signed degrees between two vectors. With no argument it gives the vector's own direction:
// 90 for +y, -90 for -y and 180 for -x. A zero argument gives 0.
TEST(Geometry, Angles) {
    EXPECT_EQ((ImageVector{1, 0}.angleDegrees({0, 0})), 0.0);
    EXPECT_EQ((ImageVector{1, 0}.angleDegrees({-1, 0})), 180.0);
    EXPECT_EQ((ImageVector{1, 0}.angleDegrees({0, 5})), 90.0);
    EXPECT_EQ((ImageVector{0, 1}.angleDegrees()), 90.0);
    EXPECT_EQ((ImageVector{-1, 0}.angleDegrees()), 180.0);
    EXPECT_EQ((ImageVector{0, -1}.angleDegrees()), -90.0);
}
