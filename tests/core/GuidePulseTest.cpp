/*
 * Tests the guide-pulse value types. GuidePulse::make accepts a requested duration only when it is
 * positive and no greater than the limit. GuideOutputError turns each case into a fixed user
 * message, compared byte for byte so that any change in wording or rounding fails. PulseOutcome,
 * PulseOrigin, SkipReason and GuidingDecision keep stable raw names and field-wise equality. The
 * raw-name tables also pin the order of allPulseOrigins and allSkipReasons.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/GuideOutputError.hpp"
#include "core/GuidePulse.hpp"
#include "core/GuidingDecision.hpp"

using namespace tessarune;

// The limit is inclusive and one attosecond is already positive, so both pulses build. One
// attosecond over the limit, zero, a negative duration and max are all rejected with the same
// error, which carries the request and the limit.
TEST(GuidePulse, AcceptsUpToExactlyTheLimit) {
    const auto limit = Duration::milliseconds(1500);
    auto atLimit = GuidePulse::make(9, GuideDirection::west, limit, PulseOrigin::guiding, limit);
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->id(), 9u);
    EXPECT_EQ(atLimit->direction(), GuideDirection::west);
    EXPECT_EQ(atLimit->requested(), limit);
    EXPECT_EQ(atLimit->origin(), PulseOrigin::guiding);

    auto shortest = GuidePulse::make(1, GuideDirection::north, Duration::attoseconds(1), PulseOrigin::coasting, limit);
    EXPECT_TRUE(shortest);

    for (auto requested : {limit + Duration::attoseconds(1), Duration::zero(), -Duration::milliseconds(10),
                           Duration::max()}) {
        // debugDescription labels each rejected duration in the failure output.
        SCOPED_TRACE(requested.debugDescription());
        auto r = GuidePulse::make(2, GuideDirection::east, requested, PulseOrigin::calibration, limit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), GuideOutputError::pulseExceedsLimit(requested, limit));
    }
}

// Pulse durations are shown in whole milliseconds with halves rounded away from zero: 400 µs reads
// as 0 ms, 2500 µs as 3 ms and -2500 µs as -3 ms. A watchdog message says all outputs were
// released unless some lines are listed as still active; lines passed as west, north print as "N,
// W". An empty notPermitted reason keeps the prefix and its trailing space.
TEST(GuideOutputError, UserTextsByteForByte) {
    struct Case {
        GuideOutputError error;
        std::string text;
    };
    const Case cases[] = {
        {GuideOutputError::pulseExceedsLimit(Duration::milliseconds(1600), Duration::milliseconds(1500)),
         "Guide pulse of 1600 ms rejected: it must be greater than 0 and at most 1500 ms."},
        {GuideOutputError::pulseExceedsLimit(Duration::microseconds(400), Duration::microseconds(2500)),
         "Guide pulse of 0 ms rejected: it must be greater than 0 and at most 3 ms."},
        {GuideOutputError::pulseExceedsLimit(-Duration::microseconds(2500), Duration::seconds(2)),
         "Guide pulse of -3 ms rejected: it must be greater than 0 and at most 2000 ms."},
        {GuideOutputError::busy(), "A guide pulse is already in progress."},
        {GuideOutputError::watchdogFired(GuideDirection::east),
         "ST-4 line E stayed active too long; all guide outputs were released."},
        {GuideOutputError::watchdogFired(GuideDirection::south),
         "ST-4 line S stayed active too long; all guide outputs were released."},
        {GuideOutputError::watchdogFired(GuideDirection::north, {GuideDirection::north}),
         "ST-4 line N stayed active too long; ST-4 line N may still be active."},
        {GuideOutputError::watchdogFired(GuideDirection::west, {GuideDirection::west, GuideDirection::north}),
         "ST-4 line W stayed active too long; ST-4 lines N, W may still be active."},
        {GuideOutputError::hardware("line N stuck"),
         "Guide output error: line N stuck. Check the ST-4 cable and camera USB connection."},
        {GuideOutputError::disconnected(), "The guide output is not connected."},
        {GuideOutputError::notPermitted("camera closed"), "Guide command rejected: camera closed"},
        {GuideOutputError::notPermitted(""), "Guide command rejected: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(description(c.error), c.text);
    }
    EXPECT_EQ(caseName(GuideOutputError::watchdogFired(GuideDirection::north)), "watchdogFired");
    EXPECT_EQ(caseName(GuideOutputError::notPermitted("x")), "notPermitted");
}

// Equality compares the case and its full payload, down to a one-attosecond difference in the
// limit.
TEST(GuideOutputError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(GuideOutputError::hardware("a"), GuideOutputError::hardware("a"));
    EXPECT_NE(GuideOutputError::hardware("a"), GuideOutputError::hardware("b"));
    EXPECT_NE(GuideOutputError::hardware("a"), GuideOutputError::notPermitted("a"));
    EXPECT_NE(GuideOutputError::watchdogFired(GuideDirection::east), GuideOutputError::watchdogFired(GuideDirection::west));
    EXPECT_NE(GuideOutputError::pulseExceedsLimit(Duration::seconds(2), Duration::seconds(1)),
              GuideOutputError::pulseExceedsLimit(Duration::seconds(2), Duration::seconds(1) + Duration::attoseconds(1)));
}

// kind names the outcome's case. Equality also compares the error or duration that the case
// carries.
TEST(PulseOutcome, KindNames) {
    EXPECT_EQ(kind(PulseOutcome::completed(Duration::milliseconds(250))), "completed");
    EXPECT_EQ(kind(PulseOutcome::failed(GuideOutputError::busy())), "failed");
    EXPECT_EQ(kind(PulseOutcome::aborted()), "aborted");
    EXPECT_EQ(PulseOutcome::failed(GuideOutputError::busy()), PulseOutcome::failed(GuideOutputError::busy()));
    EXPECT_NE(PulseOutcome::failed(GuideOutputError::busy()), PulseOutcome::failed(GuideOutputError::disconnected()));
    EXPECT_NE(PulseOutcome::completed(Duration::milliseconds(1)), PulseOutcome::completed(Duration::milliseconds(2)));
}

// The string arrays list raw names in the same order as allPulseOrigins and allSkipReasons, so
// each index checks the conversion both ways. A near-miss name and an empty name both parse to
// nullopt.
TEST(RawValues, PulseOriginAndSkipReasonRoundTrip) {
    const char* origins[] = {"calibration", "guiding", "manualTest", "coasting"};
    for (std::size_t i = 0; i < allPulseOrigins.size(); ++i) {
        EXPECT_EQ(rawValue(allPulseOrigins[i]), origins[i]);
        EXPECT_EQ(pulseOriginFromRaw(origins[i]), allPulseOrigins[i]);
    }
    const char* reasons[] = {"lowConfidence",  "stale",          "beforeSettle", "implausibleJump",
                             "insideDeadband", "intervalNotElapsed", "notGuiding"};
    for (std::size_t i = 0; i < allSkipReasons.size(); ++i) {
        EXPECT_EQ(rawValue(allSkipReasons[i]), reasons[i]);
        EXPECT_EQ(skipReasonFromRaw(reasons[i]), allSkipReasons[i]);
    }
    EXPECT_EQ(pulseOriginFromRaw("manual"), std::nullopt);
    EXPECT_EQ(skipReasonFromRaw(""), std::nullopt);
}

// Only lowConfidence, stale and implausibleJump count as measurement rejections. The other skip
// reasons do not, and neither does any pulses action, even an empty list.
TEST(GuidingDecision, MeasurementRejectionIsOnlyALostPosition) {
    struct Case {
        GuidingAction action;
        bool rejection;
    };
    const Case cases[] = {
        {GuidingAction::none(SkipReason::lowConfidence), true},
        {GuidingAction::none(SkipReason::stale), true},
        {GuidingAction::none(SkipReason::implausibleJump), true},
        {GuidingAction::none(SkipReason::beforeSettle), false},
        {GuidingAction::none(SkipReason::insideDeadband), false},
        {GuidingAction::none(SkipReason::intervalNotElapsed), false},
        {GuidingAction::none(SkipReason::notGuiding), false},
        {GuidingAction::pulses({}), false},
        {GuidingAction::pulses({PlannedPulse{GuideDirection::north, Duration::milliseconds(100)}}), false},
    };
    for (const auto& c : cases) {
        GuidingDecision d{5, std::nullopt, c.action, {}};
        // The variant index shows which action failed.
        EXPECT_EQ(d.isMeasurementRejection(), c.rejection) << d.action.value.index();
    }
}

// Changing one axis's gain, clearing the error or lengthening a pulse by 1 ms each makes the
// decisions unequal.
TEST(GuidingDecision, EqualityTakesEveryField) {
    GuidingDecision a{5, ImageVector{1, 2}, GuidingAction::pulses({{GuideDirection::east, Duration::milliseconds(80)}}),
                      {{GuideAxis::ns, 0.7}, {GuideAxis::ew, 0.6}}};
    GuidingDecision b = a;
    EXPECT_EQ(a, b);
    b.effectiveGain[GuideAxis::ew] = 0.5;
    EXPECT_NE(a, b);
    b = a;
    b.error.reset();
    EXPECT_NE(a, b);
    b = a;
    b.action = GuidingAction::pulses({{GuideDirection::east, Duration::milliseconds(81)}});
    EXPECT_NE(a, b);
}
