/*
 * Checks the session layer's value types on their own, with no engine involved. It covers the
 * display title of each user intent and how intents compare by case and payload, and the
 * case-sensitive string round trips of control kinds and message levels. It also covers how
 * coasting phases decide whether a status counts as coasting, and what the empty coasting and
 * focus records hold. Last, it checks which fields of a captured Frame are carried into a
 * FrameInfo, with and without a brightness measurement.
 */
#include <gtest/gtest.h>

#include "session/ControlKind.hpp"
#include "session/SnapshotRecords.hpp"
#include "session/UserIntent.hpp"
#include "session/UserMessage.hpp"

namespace tessarune {
namespace {

// One row per intent factory; the manual pulse gets one row per direction because its title ends
// with the direction's letter.
TEST(UserIntent, Titles) {
    const std::vector<std::pair<UserIntent, std::string>> cases{
        {UserIntent::connect("cam"), "Connect"},
        {UserIntent::disconnect(), "Disconnect"},
        {UserIntent::startPreview(), "Start Preview"},
        {UserIntent::stopPreview(), "Stop Preview"},
        {UserIntent::enableDetection(), "Detect"},
        {UserIntent::disableDetection(), "Stop Detecting"},
        {UserIntent::setTarget(TargetChoice::imageCenter()), "Set Target"},
        {UserIntent::resetTarget(), "Reset Target"},
        {UserIntent::startCalibration(), "Calibrate"},
        {UserIntent::cancelCalibration(), "Cancel Calibration"},
        {UserIntent::startGuiding(), "Start Guiding"},
        {UserIntent::stopGuiding(), "Stop Guiding"},
        {UserIntent::manualPulse(GuideDirection::north), "Test Pulse N"},
        {UserIntent::manualPulse(GuideDirection::south), "Test Pulse S"},
        {UserIntent::manualPulse(GuideDirection::east), "Test Pulse E"},
        {UserIntent::manualPulse(GuideDirection::west), "Test Pulse W"},
        {UserIntent::markOpticsMoved(), "Optics Moved"},
        {UserIntent::acknowledge(), "Acknowledge"},
        {UserIntent::applyCameraSettings(CameraSettings{}), "Camera Settings"},
        {UserIntent::setAutoExposure(AutoExposureSettings{}), "Auto Exposure"},
        {UserIntent::setFrameRecording(true), "Record Frames"},
        {UserIntent::updateConfiguration(GuidingConfiguration{}), "Settings"},
        {UserIntent::acknowledgeSunSafety(), "Acknowledge Sun Safety"},
        {UserIntent::resetFocusBest(), "Reset Best"},
    };
    // Each pair is checked on its own, so a failure reports the expected title of the row that did
    // not match.
    for (const auto& [intent, expected] : cases) EXPECT_EQ(title(intent), expected);
}

TEST(UserIntent, EqualityByCaseAndPayload) {
    // Each call builds a fresh intent, so the checks below compare two separate objects that carry
    // the same or different coordinates.
    const auto manual = [](double x, double y) { return UserIntent::setTarget(TargetChoice::manual({x, y})); };
    EXPECT_EQ(manual(1, 2), manual(1, 2));
    // The two targets differ only in y (2 against 2.5), so equality looks at the payload's
    // coordinates and not just at the intent's case.
    EXPECT_NE(manual(1, 2), manual(1, 2.5));
    // Both are Set Target intents without coordinates; they differ only in the kind of target
    // chosen.
    EXPECT_NE(UserIntent::setTarget(TargetChoice::imageCenter()),
              UserIntent::setTarget(TargetChoice::currentLunarCenter()));
    EXPECT_NE(UserIntent::manualPulse(GuideDirection::east), UserIntent::manualPulse(GuideDirection::west));
    EXPECT_NE(UserIntent::startGuiding(), UserIntent::stopGuiding());
    // The camera identifier string is part of the connect intent's payload, so different
    // identifiers make unequal intents.
    EXPECT_NE(UserIntent::connect("a"), UserIntent::connect("b"));
}

TEST(ControlKind, RawValues) {
    // The count is pinned at 16, so a kind added to the enum but left out of allControlKinds fails
    // here rather than slipping past the loop.
    ASSERT_EQ(allControlKinds.size(), 16u);
    // Every kind must survive the trip to its raw string and back.
    for (ControlKind kind : allControlKinds) EXPECT_EQ(controlKindFromRaw(rawValue(kind)), kind);
    EXPECT_EQ(controlKindFromRaw("setTargetImageCenter"), ControlKind::setTargetImageCenter);
    // Lookup is case-sensitive: a leading capital gives nullopt, and so does the empty string.
    EXPECT_EQ(controlKindFromRaw("SetTargetImageCenter"), std::nullopt);
    EXPECT_EQ(controlKindFromRaw(""), std::nullopt);
    EXPECT_EQ(rawValue(ControlKind::acknowledgeSunSafety), "acknowledgeSunSafety");
}

TEST(UserMessage, LevelsAndEquality) {
    EXPECT_EQ(userMessageLevelFromRaw("warning"), UserMessage::Level::warning);
    // Level parsing is case-sensitive in the same way as control kinds.
    EXPECT_EQ(userMessageLevelFromRaw("Warning"), std::nullopt);
    EXPECT_EQ(rawValue(UserMessage::Level::error), "error");
    const UserMessage a{1, UserMessage::Level::info, "Hello", Date{10}};
    UserMessage b = a;
    // Only the id differs from a, so the id takes part in equality even when level, text and date
    // match.
    b.id = 2;
    EXPECT_NE(a, b);
    // A separately built message with the same fields compares equal, so equality is by value.
    EXPECT_EQ(a, (UserMessage{1, UserMessage::Level::info, "Hello", Date{10}}));
}

TEST(SnapshotRecords, CoastingPhaseAndEmptyValues) {
    using Phase = CoastingStatus::Phase;
    // A building phase carries its duration, and two building phases are equal only when the
    // durations match (3 s against 4 s differ).
    EXPECT_NE(Phase::building(Duration::seconds(3)), Phase::building(Duration::seconds(4)));
    EXPECT_EQ(Phase::building(Duration::seconds(3)), Phase::building(Duration::seconds(3)));
    // Every phase except coasting.
    for (const Phase& p : {Phase::inactive(), Phase::off(), Phase::building(Duration::seconds(1)), Phase::unsteady(),
                           Phase::tooFast(), Phase::ready()}) {
        // The five optional fields are left empty, so the result depends on the phase alone.
        EXPECT_FALSE((CoastingStatus{p, {}, {}, {}, {}, {}}.isCoasting()));
    }
    EXPECT_TRUE((CoastingStatus{Phase::coasting(), {}, {}, {}, {}, {}}.isCoasting()));

    const CoastingStatus inactive = CoastingStatus::inactive();
    EXPECT_TRUE(inactive.phase.is<Phase::Inactive>());
    // The inactive status leaves every optional measurement empty.
    EXPECT_FALSE(inactive.driftRate || inactive.rateUncertainty || inactive.elapsed || inactive.remaining ||
                 inactive.expectedPosition);

    const FocusStatus empty = FocusStatus::empty();
    // An empty focus status still counts as settling, even though nothing has been measured.
    EXPECT_TRUE(empty.isSettling);
    EXPECT_FALSE(empty.isAtBest);
    EXPECT_FALSE(empty.latest || empty.current || empty.best || empty.fromBestPercent || empty.unavailableReason);
    EXPECT_TRUE(empty.history.empty());
}

TEST(SnapshotRecords, FrameInfoFromFrame) {
    // Six samples, each of value 7, fill a 3 × 2 frame at eight bits per sample.
    std::vector<std::uint8_t> samples(6, 7);
    auto frame = Frame::make(4, Timestamp{MonotonicTime{1.5}, Date{100}}, Duration::milliseconds(20), 120, 3, 2,
                             PixelBuffer::eight(std::move(samples)), FrameOrigin::simulated("Constant drift"), 2,
                             ImageRect{10, 20, 3, 2});
    // ASSERT stops the test before *frame is dereferenced if make returned no frame.
    ASSERT_TRUE(frame.hasValue());
    // The second argument is the optional brightness; nullopt leaves it unset.
    const FrameInfo info(*frame, std::nullopt);
    // The frame's sequence number and timestamp are not part of FrameInfo; size, exposure, origin,
    // binning and ROI are copied across.
    EXPECT_EQ(info, (FrameInfo{3, 2, Duration::milliseconds(20), 120, FrameOrigin::simulated("Constant drift"), 2,
                               ImageRect{10, 20, 3, 2}}));
    EXPECT_FALSE(info.brightness.has_value());
    const BrightnessMeasurement m{BrightnessMeasurement::Source::moon, 0.5, 0.0};
    // A brightness passed to the constructor is stored as given.
    EXPECT_EQ(FrameInfo(*frame, m).brightness, m);
}

}  // namespace
}  // namespace tessarune
