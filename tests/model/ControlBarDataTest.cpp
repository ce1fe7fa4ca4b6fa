#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Tessarune/model/ControlAvailability.hpp"
#include "Tessarune/model/ControlBarData.hpp"

using namespace tessarune;

// The workflow button and "Calibrate Only" stay pressable when the one thing in the way is the
// Sun-safety acknowledgement that pressing them asks for; any other hindrance, or a reason that
// names the reminder when it is not due, keeps them disabled.
TEST(ControlBarData, SunGateOpensOnlyForTheDueAcknowledgement) {
    const std::string sunReason = "acknowledge the Sun-safety reminder first (bright sky).";
    struct Row {
        const char* situation;
        SkyCondition sky;
        bool acknowledged;
        std::optional<std::string> reason;  // the engine's reason for disabling calibrate
        bool enabled;
        bool gated;
    };
    const Row rows[] = {
        {"nothing in the way", SkyCondition::night, false, std::nullopt, true, true},
        {"only the acknowledgement, daylight", SkyCondition::daylight, false, sunReason, false, true},
        {"only the acknowledgement, twilight", SkyCondition::twilight, false, sunReason, false, true},
        {"another hindrance in a bright sky", SkyCondition::daylight, false, "the Moon is not detected.", false,
         false},
        {"the reminder named at night", SkyCondition::night, false, sunReason, false, false},
        {"the reminder named once acknowledged", SkyCondition::daylight, true, sunReason, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        SessionSnapshot snapshot;
        snapshot.state = AppState::detecting();
        snapshot.skyCondition = row.sky;
        snapshot.sunSafetyAcknowledged = row.acknowledged;
        if (row.reason) snapshot.disabledReasons[ControlKind::calibrate] = *row.reason;
        const std::optional<SessionSnapshot> latest = snapshot;
        EXPECT_EQ(controlEnabled(latest, ControlKind::calibrate), row.enabled);
        EXPECT_EQ(controlDisabledReason(latest, ControlKind::calibrate), row.reason.value_or(""));
        EXPECT_EQ(controlbar::sunGatedEnabled(latest, ControlKind::calibrate), row.gated);
    }

    // Before the first snapshot only connecting is possible, and nothing is gated open.
    for (ControlKind kind : allControlKinds) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        EXPECT_EQ(controlEnabled(std::nullopt, kind), kind == ControlKind::connect);
        EXPECT_EQ(controlbar::sunGatedEnabled(std::nullopt, kind), kind == ControlKind::connect);
        EXPECT_EQ(controlDisabledReason(std::nullopt, kind), "");
    }
}
