/*
 * Tests SimulatedMount's position model and its JSON form. In these cases position is the start,
 * plus drift times model time, plus a sine oscillation of the given amplitude and period, plus
 * every jump whose time has been reached, plus the displacement of every applied pulse. A pulse
 * moves by its rate times its duration, with the rates turned by rotationDegreesPerMinute. Model
 * time counts from the origin given to the constructor, while pulse logs keep clock readings. The
 * JSON tests cover the alternating name-and-vector encoding of rates, a round trip, and the
 * rejection of missing, malformed or NaN values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "Simulation/SimulatedMount.hpp"
#include "Simulation/SimulationJson.hpp"

namespace tessarune {
namespace {

// A model at (960, 540) with the default rates and nothing else moving it; tests add drift,
// oscillation, jumps or rotation case by case.
MountModel centredModel() {
    MountModel m;
    m.start = {960.0, 540.0};
    m.oscillationPeriod = 60.0;
    m.rates = MountModel::defaultRates();
    return m;
}

void expectPoint(ImagePoint actual, double x, double y, double tolerance = 1e-9) {
    EXPECT_NEAR(actual.x, x, tolerance);
    EXPECT_NEAR(actual.y, y, tolerance);
}

TEST(MountModel, DefaultRates) {
    const auto& rates = MountModel::defaultRates();
    ASSERT_EQ(rates.size(), 4u);
    EXPECT_EQ(rates.at(GuideDirection::north), (ImageVector{6.0, -8.0}));
    EXPECT_EQ(rates.at(GuideDirection::south), (ImageVector{-5.4, 7.2}));
    EXPECT_EQ(rates.at(GuideDirection::east), (ImageVector{8.5, 6.4}));
    EXPECT_EQ(rates.at(GuideDirection::west), (ImageVector{-8.0, -6.0}));
    // The same object is returned on every call.
    EXPECT_EQ(&rates, &MountModel::defaultRates());
}

TEST(SimulatedMount, PositionFollowsDriftOscillationAndJumps) {
    MountModel m = centredModel();
    m.drift = {0.5, -0.25};
    m.oscillationAmplitude = {6.0, 3.0};
    m.oscillationPeriod = 40.0;
    SimulatedMount mount(m);
    // A quarter period: sine 1 on both axes.
    expectPoint(mount.position(10.0), 960.0 + 5.0 + 6.0, 540.0 - 2.5 + 3.0);
    // At t = 0 both the sine and the drift are zero.
    expectPoint(mount.position(0.0), 960.0, 540.0);
}

TEST(SimulatedMount, NoOscillationForPeriodZeroOrNaN) {
    // A zero, negative or NaN period turns the oscillation off, so the position stays at the start
    // for every t.
    for (double period : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        MountModel m = centredModel();
        m.oscillationAmplitude = {6.0, 3.0};
        m.oscillationPeriod = period;
        SimulatedMount mount(m);
        for (double t : {0.0, 7.0, 13.3}) {
            EXPECT_EQ(mount.position(t), (ImagePoint{960.0, 540.0})) << "period " << period << " t " << t;
        }
    }
}

TEST(SimulatedMount, JumpsApplyInclusivelyAndCumulatively) {
    MountModel m = centredModel();
    // The two jumps at 20 s add up: (40, 30) + (1, 2) = (41, 32). The jump with a NaN time is
    // never reached.
    m.jumps = {{20.0, {40.0, 30.0}}, {20.0, {1.0, 2.0}}, {std::numeric_limits<double>::quiet_NaN(), {100.0, 100.0}}};
    SimulatedMount mount(m);
    // The jump time is inclusive: 19.999 comes before it and 20.0 after it.
    EXPECT_EQ(mount.position(19.999), (ImagePoint{960.0, 540.0}));
    EXPECT_EQ(mount.position(20.0), (ImagePoint{1001.0, 572.0}));
    EXPECT_EQ(mount.position(500.0), (ImagePoint{1001.0, 572.0}));

    // addJump appends to the model, so from 30 s on the new jump takes (1, 2) back off.
    mount.addJump(30.0, {-1.0, -2.0});
    EXPECT_EQ(mount.position(30.0), (ImagePoint{1000.0, 570.0}));
    EXPECT_EQ(mount.model().jumps.size(), 4u);
}

TEST(SimulatedMount, PulseTable) {
    struct Case {
        const char* name;
        double rotation;
        GuideDirection direction;
        Duration duration;
        double releasedAt;
        ImageVector expected;
    };
    // The rates turn by rotation × time / 60 degrees. At 6°/min and 900 s that is 90°, turning
    // north (6, −8) into (8, 6); at 1800 s it is 180°, so east (8.5, 6.4) over 0.5 s, which is
    // (4.25, 3.2), comes out negated.
    const Case cases[] = {
        {"250 ms north", 0.0, GuideDirection::north, Duration::milliseconds(250), 5.0, {1.5, -2.0}},
        {"1 s south", 0.0, GuideDirection::south, Duration::seconds(1), 5.0, {-5.4, 7.2}},
        {"2 s west", 0.0, GuideDirection::west, Duration::seconds(2), 0.0, {-16.0, -12.0}},
        {"north rotated 90° at t = 900", 6.0, GuideDirection::north, Duration::seconds(1), 900.0, {8.0, 6.0}},
        {"east rotated 180° at t = 1800", 6.0, GuideDirection::east, Duration::milliseconds(500), 1800.0, {-4.25, -3.2}},
    };
    for (const auto& c : cases) {
        MountModel m = centredModel();
        m.rotationDegreesPerMinute = c.rotation;
        SimulatedMount mount(m);
        // releasedAt sets the rotation angle and is logged; it does not decide from when the move
        // shows.
        mount.applyPulse(c.direction, c.duration, c.releasedAt);
        expectPoint(mount.position(0.0), 960.0 + c.expected.dx, 540.0 + c.expected.dy, 1e-12);
        // The displacement carries no time stamp: earlier and later queries include it alike.
        expectPoint(mount.position(-100.0), 960.0 + c.expected.dx, 540.0 + c.expected.dy, 1e-12);
        ASSERT_EQ(mount.pulses().size(), 1u) << c.name;
        EXPECT_EQ(mount.pulses()[0], (SimulatedMount::Pulse{c.direction, c.duration, c.releasedAt})) << c.name;
    }
}

TEST(SimulatedMount, RateRotatesWithTime) {
    MountModel m = centredModel();
    m.rotationDegreesPerMinute = 6.0;
    SimulatedMount mount(m);
    // 900 s at 6°/min is 15 minutes, a quarter turn taking (6, −8) to (8, 6).
    ImageVector r = mount.rate(GuideDirection::north, 900.0);
    EXPECT_NEAR(r.dx, 8.0, 1e-12);
    EXPECT_NEAR(r.dy, 6.0, 1e-12);
    EXPECT_EQ(mount.rate(GuideDirection::north, 0.0), (ImageVector{6.0, -8.0}));
    // Rotation turns only the rates: drift and start stay put.
    EXPECT_EQ(mount.position(900.0), (ImagePoint{960.0, 540.0}));
}

// A mount of a camera opened at 1000 s on the session's clock: drift, jumps and the turning of the
// rates count from then, while pulses are logged with the clock's readings.
TEST(SimulatedMount, ModelTimeCountsFromTheOrigin) {
    MountModel m = centredModel();
    m.drift = {0.5, 0.0};
    m.rotationDegreesPerMinute = 6.0;
    m.jumps = {{20.0, {40.0, 30.0}}};
    // With origin 1000, model time is the clock reading minus 1000. position(1019) is 19 s of
    // drift at 0.5, giving x 969.5; at 1020 the jump adds (40, 30) to 10 px of drift.
    SimulatedMount mount(m, 1000.0);
    EXPECT_EQ(mount.origin(), 1000.0);
    expectPoint(mount.position(1000.0), 960.0, 540.0);
    expectPoint(mount.position(1019.0), 969.5, 540.0);
    expectPoint(mount.position(1020.0), 1010.0, 570.0);
    // Clock 1900 is model time 900, the quarter turn seen above.
    const ImageVector turned = mount.rate(GuideDirection::north, 1900.0);
    EXPECT_NEAR(turned.dx, 8.0, 1e-12);
    EXPECT_NEAR(turned.dy, 6.0, 1e-12);
    mount.applyPulse(GuideDirection::north, Duration::seconds(1), 1900.0);
    // The turned pulse (8, 6) shows even at the origin time, before any drift.
    expectPoint(mount.position(1000.0), 968.0, 546.0, 1e-12);
    EXPECT_EQ(mount.pulses().back().time, 1900.0);
}

TEST(SimulatedMount, UnresponsiveOrMissingRateLogsWithoutMoving) {
    MountModel m = centredModel();
    m.rates.erase(GuideDirection::west);
    SimulatedMount mount(m);
    // East is ignored while unresponsive; west has no rate entry, so its rate is zero. Both pulses
    // are still logged.
    mount.setUnresponsive({GuideDirection::east});
    mount.applyPulse(GuideDirection::east, Duration::seconds(1), 1.0);
    mount.applyPulse(GuideDirection::west, Duration::seconds(1), 2.0);
    EXPECT_EQ(mount.position(3.0), (ImagePoint{960.0, 540.0}));
    EXPECT_EQ(mount.rate(GuideDirection::west, 3.0), ImageVector::zero());
    ASSERT_EQ(mount.pulses().size(), 2u);
    EXPECT_EQ(mount.pulses()[0].direction, GuideDirection::east);
    EXPECT_EQ(mount.pulses()[1].direction, GuideDirection::west);

    // Responsive again: the next pulse moves, the earlier ones stay ignored.
    mount.setUnresponsive({});
    mount.applyPulse(GuideDirection::east, Duration::seconds(1), 4.0);
    // Only the last east pulse counts: (8.5, 6.4) for one second.
    EXPECT_EQ(mount.position(0.0), (ImagePoint{968.5, 546.4}));
}

TEST(SimulatedMount, SafeToShareBetweenThreads) {
    SimulatedMount mount(centredModel());
    std::thread pulser([&] {
        // Each 1 ms north pulse adds 0.006 px to x, so the reader on this thread must never see x
        // fall, and 1000 pulses end at 966.
        for (int i = 0; i < 1000; ++i) mount.applyPulse(GuideDirection::north, Duration::milliseconds(1), i);
    });
    double lastX = 960.0;
    for (int i = 0; i < 1000; ++i) {
        double x = mount.position(0.0).x;
        EXPECT_GE(x, lastX);
        lastX = x;
    }
    pulser.join();
    EXPECT_EQ(mount.pulses().size(), 1000u);
    EXPECT_NEAR(mount.position(0.0).x, 966.0, 1e-9);
}

TEST(MountModelJson, RoundTripWithAlternatingRates) {
    MountModel m = centredModel();
    m.drift = {0.25, -0.5};
    m.oscillationAmplitude = {1.5, 2.5};
    m.rotationDegreesPerMinute = 6.0;
    m.jumps = {{20.0, {40.0, 30.0}}};
    m.rates.erase(GuideDirection::south);

    // Rates are written as a flat array of name followed by vector. With south removed there are
    // three pairs, six entries, beginning with north and then east.
    nlohmann::json json = m;
    const auto& rates = json.at("rates");
    ASSERT_TRUE(rates.is_array());
    ASSERT_EQ(rates.size(), 6u);
    EXPECT_EQ(rates[0], "north");
    EXPECT_EQ(rates[1], (nlohmann::json{{"dx", 6.0}, {"dy", -8.0}}));
    EXPECT_EQ(rates[2], "east");
    EXPECT_EQ(json.at("jumps")[0], (nlohmann::json{{"time", 20.0}, {"displacement", {{"dx", 40.0}, {"dy", 30.0}}}}));
    EXPECT_EQ(json.at("start"), (nlohmann::json{{"x", 960.0}, {"y", 540.0}}));

    // Decoding the printed text gives back an equal model, rotation and jumps included.
    EXPECT_EQ(nlohmann::json::parse(json.dump()).get<MountModel>(), m);
}

TEST(MountModelJson, DecodingRejectsBadInput) {
    nlohmann::json good = centredModel();
    auto without = [&](const char* key) {
        nlohmann::json j = good;
        j.erase(key);
        return j;
    };
    // Removing any one of these seven keys makes decoding throw.
    for (const char* key : {"start", "drift", "oscillationAmplitude", "oscillationPeriod", "rates", "rotationDegreesPerMinute", "jumps"}) {
        EXPECT_THROW(without(key).get<MountModel>(), simulation_json::SimulationJsonError) << key;
    }
    nlohmann::json odd = good;
    // An odd-length rates array leaves a name without its vector.
    odd["rates"] = nlohmann::json::array({"north"});
    EXPECT_THROW(odd.get<MountModel>(), simulation_json::SimulationJsonError);
    nlohmann::json unknown = good;
    // "up" is not a direction name.
    unknown["rates"] = nlohmann::json::array({"up", {{"dx", 1.0}, {"dy", 1.0}}});
    EXPECT_THROW(unknown.get<MountModel>(), simulation_json::SimulationJsonError);
    nlohmann::json text = good;
    // A number given as a string is refused.
    text["oscillationPeriod"] = "60";
    EXPECT_THROW(text.get<MountModel>(), simulation_json::SimulationJsonError);

    MountModel nan = centredModel();
    nan.oscillationPeriod = std::numeric_limits<double>::quiet_NaN();
    nlohmann::json out;
    // Encoding throws on a NaN period, just as decoding rejects bad input.
    EXPECT_THROW(out = nan, simulation_json::SimulationJsonError);
}

}  // namespace
}  // namespace tessarune
