/*
 * Checks the exposure ranges a slider offers. There are four built-in ranges, each with a display
 * unit and a step. The tests cut them to a camera's limits, pick the range for a given exposure,
 * and map between slider fraction and duration on a logarithmic scale that rounds to whole units.
 * Ids are checked as text, with the micro sign as UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/ExposureRange.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;

namespace {

using tessarune::testing::us;
using tessarune::testing::ms;
// A seconds shorthand to go with the shared us and ms helpers.
Duration s(std::int64_t v) { return Duration::seconds(v); }

// Reduces ranges to their ids so a whole list can be compared as strings.
std::vector<std::string> ids(const std::vector<ExposureRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges) out.push_back(r.id());
    return out;
}

const ExposureRange& builtIn(int i) { return ExposureRange::builtIn()[i]; }

}  // namespace

// Each id joins the lower and upper bounds, written in the range's unit, with a tilde; the
// microsecond unit uses the micro sign U+00B5 written in UTF-8.
TEST(ExposureRange, BuiltInRanges) {
    using U = ExposureRange::Unit;
    const std::vector<ExposureRange> expected{
        {{us(32), ms(1)}, U::microseconds, 1},
        {{ms(1), ms(100)}, U::milliseconds, 1},
        {{ms(100), s(1)}, U::milliseconds, 10},
        {{s(1), s(10)}, U::seconds, 1},
    };
    EXPECT_EQ(ExposureRange::builtIn(), expected);
    EXPECT_EQ(ids(ExposureRange::builtIn()),
              (std::vector<std::string>{"32~1000\u00B5s", "1~100ms", "100~1000ms", "1~10s"}));
    EXPECT_EQ(builtIn(0).id(), "32~1000\xC2\xB5s");
}

TEST(ExposureRange, Units) {
    using U = ExposureRange::Unit;
    // Parsing is exact: the Greek mu, ASCII "us", upper case and the empty string all give no
    // unit.
    EXPECT_EQ(rawValue(U::microseconds), "\xC2\xB5s");
    EXPECT_EQ(rawValue(U::milliseconds), "ms");
    EXPECT_EQ(rawValue(U::seconds), "s");
    EXPECT_EQ(microsecondsPerUnit(U::microseconds), 1);
    EXPECT_EQ(microsecondsPerUnit(U::milliseconds), 1000);
    EXPECT_EQ(microsecondsPerUnit(U::seconds), 1000000);
    EXPECT_EQ(exposureUnitFromRaw("\u00B5s"), U::microseconds);
    EXPECT_EQ(exposureUnitFromRaw("ms"), U::milliseconds);
    EXPECT_EQ(exposureUnitFromRaw("s"), U::seconds);
    EXPECT_EQ(exposureUnitFromRaw("\u03BCs"), std::nullopt);  // Greek mu is not the micro sign
    EXPECT_EQ(exposureUnitFromRaw("us"), std::nullopt);
    EXPECT_EQ(exposureUnitFromRaw("MS"), std::nullopt);
    EXPECT_EQ(exposureUnitFromRaw(""), std::nullopt);
}

// Each built-in range is clipped to the camera's bounds and dropped if nothing or only a single
// exposure is left. For 1 to 50 ms the microsecond range shrinks to 1 ms … 1 ms and is dropped;
// bounds wider than every range keep them all.
TEST(ExposureRange, CutToCameraLimits) {
    struct Case {
        Duration lower, upper;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {us(32), s(10), {"32~1000\u00B5s", "1~100ms", "100~1000ms", "1~10s"}},
        {us(1), s(3600), {"32~1000\u00B5s", "1~100ms", "100~1000ms", "1~10s"}},
        {us(100), s(2), {"100~1000\u00B5s", "1~100ms", "100~1000ms", "1~2s"}},
        {ms(1), ms(50), {"1~50ms"}},           // 1 ms … 1 ms is a single exposure: dropped
        {ms(1), ms(100), {"1~100ms"}},         // 100 ms … 100 ms likewise
        {us(64), ms(200), {"64~1000\u00B5s", "1~100ms", "100~200ms"}},
        {s(20), s(30), {}},
        {ms(5), ms(5), {}},
    };
    for (const auto& k : cases) {
        auto ranges = ExposureRange::available({k.lower, k.upper});
        EXPECT_EQ(ids(ranges), k.ids) << k.lower.debugDescription();
    }
    // A clipped range keeps its unit and step, and an untouched range equals its built-in.
    auto cut = ExposureRange::available({us(100), s(2)});
    EXPECT_EQ(cut[0], (ExposureRange{{us(100), ms(1)}, ExposureRange::Unit::microseconds, 1}));
    EXPECT_EQ(cut[2], builtIn(2));
    EXPECT_EQ(cut[3], (ExposureRange{{s(1), s(2)}, ExposureRange::Unit::seconds, 1}));
}

// The range in use wins when it contains the exposure; otherwise the first containing range is
// taken. So 1 ms, a shared bound, falls to the microsecond range and 100 ms to the 1~100ms range.
// Bounds are inclusive, so 10 s is in 1~10s.
TEST(ExposureRange, RangeContainingAnExposure) {
    const auto& all = ExposureRange::builtIn();
    EXPECT_EQ(ExposureRange::range(ms(1), all, std::nullopt), builtIn(0));
    EXPECT_EQ(ExposureRange::range(ms(1), all, builtIn(1)), builtIn(1));
    EXPECT_EQ(ExposureRange::range(ms(50), all, builtIn(0)), builtIn(1));  // in use but not containing
    EXPECT_EQ(ExposureRange::range(ms(100), all, builtIn(3)), builtIn(1));
    EXPECT_EQ(ExposureRange::range(s(20), all, std::nullopt), std::nullopt);
    EXPECT_EQ(ExposureRange::range(us(31), all, builtIn(0)), std::nullopt);
    EXPECT_EQ(ExposureRange::range(s(10), all, std::nullopt), builtIn(3));
}

// The fraction is the logarithmic position between the bounds, putting 10 ms halfway on 1 … 100
// ms, and it is clamped to 0 … 1 outside them.
TEST(ExposureRange, SliderFraction) {
    const auto& r = builtIn(1);  // 1 … 100 ms
    EXPECT_EQ(r.sliderFraction(ms(1)), 0.0);
    EXPECT_EQ(r.sliderFraction(ms(100)), 1.0);
    EXPECT_NEAR(r.sliderFraction(ms(10)), 0.5, 1e-15);
    EXPECT_EQ(r.sliderFraction(us(500)), 0.0);
    EXPECT_EQ(r.sliderFraction(Duration::zero()), 0.0);
    EXPECT_EQ(r.sliderFraction(Duration::seconds(-1)), 0.0);
    EXPECT_EQ(r.sliderFraction(s(5)), 1.0);
    EXPECT_EQ(r.sliderFraction(Duration::max()), 1.0);
    // A degenerate range has no slider: 0 rather than NaN.
    ExposureRange point{{ms(5), ms(5)}, ExposureRange::Unit::milliseconds, 1};
    EXPECT_EQ(point.sliderFraction(ms(5)), 0.0);
}

TEST(ExposureRange, DurationAtFraction) {
    // Fractions map back geometrically and are rounded to whole units; out-of-range fractions are
    // clamped, and NaN gives the lower bound.
    EXPECT_EQ(builtIn(1).durationAtFraction(0.5), ms(10));
    EXPECT_EQ(builtIn(0).durationAtFraction(0.5), us(179));  // √32000 ≈ 178.9 µs
    EXPECT_EQ(builtIn(1).durationAtFraction(0.0), ms(1));
    EXPECT_EQ(builtIn(1).durationAtFraction(1.0), ms(100));
    EXPECT_EQ(builtIn(1).durationAtFraction(-3.0), ms(1));
    EXPECT_EQ(builtIn(1).durationAtFraction(7.0), ms(100));
    EXPECT_EQ(builtIn(1).durationAtFraction(std::nan("")), ms(1));
    EXPECT_EQ(builtIn(0).durationAtFraction(0.0), us(32));
    // Whole units of the range.
    EXPECT_EQ(builtIn(2).durationAtFraction(0.5), ms(316));  // √(100·1000) ≈ 316.2 ms
    EXPECT_EQ(builtIn(3).durationAtFraction(0.5), s(3));     // √10 ≈ 3.16 s
    // Every slider step on the 100 … 1000 ms range lands on a whole millisecond within the bounds.
    for (double f = 0; f <= 1.0; f += 0.01) {
        Duration d = builtIn(2).durationAtFraction(f);
        EXPECT_EQ(d.attosecondCount() % Duration::milliseconds(1).attosecondCount(), 0);
        EXPECT_GE(d, ms(100));
        EXPECT_LE(d, s(1));
    }
    // A range cut to a bound that is not a whole unit: rounded to whole units, then kept within
    // the bounds.
    ExposureRange cut{{us(1500), ms(100)}, ExposureRange::Unit::milliseconds, 1};
    // 1.5 ms rounds to 2 ms, which is still inside the bounds.
    EXPECT_EQ(cut.durationAtFraction(0.0), ms(2));
    ExposureRange low{{us(1400), ms(100)}, ExposureRange::Unit::milliseconds, 1};
    // 1.4 ms rounds to 1 ms, below the lower bound, so the bound itself is returned.
    EXPECT_EQ(low.durationAtFraction(0.0), us(1400));
}

// units rounds half up to whole units (1500 µs gives 2 ms, 2499 µs gives 2), and durationOfUnits
// multiplies back, including negative and int64-maximum counts.
TEST(ExposureRange, UnitConversions) {
    const auto& msRange = builtIn(1);
    EXPECT_EQ(msRange.units(us(1500)), 2);
    EXPECT_EQ(msRange.units(us(2500)), 3);
    EXPECT_EQ(msRange.units(us(2499)), 2);
    EXPECT_EQ(builtIn(3).units(ms(1500)), 2);
    EXPECT_EQ(builtIn(0).units(us(179)), 179);
    EXPECT_EQ(msRange.durationOfUnits(7), ms(7));
    EXPECT_EQ(builtIn(3).durationOfUnits(3), s(3));
    EXPECT_EQ(builtIn(0).durationOfUnits(-4), us(-4));
    EXPECT_EQ(builtIn(3).durationOfUnits(std::numeric_limits<std::int64_t>::max()),
              Duration::seconds(std::numeric_limits<std::int64_t>::max()));
}
