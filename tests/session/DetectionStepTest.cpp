/*
 * Checks how accepted and unaccepted detection frames drive the engine's sky condition, frame
 * bookkeeping and error history. A sky condition takes over only on the fifth accepted frame in a
 * row that reports it, and frames without an accepted Moon neither add to nor break that run. In
 * the connected state frames are ignored, while preview records frame info without keeping a
 * detection. The error history holds only accepted frames taken while a target is set, and keeps
 * at most 600 of them. Each test drives a MountScript through the session and then reads the
 * engine's state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "GuidingFixtures.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// The engine starts at night, as checked further down. Four twilight frames leave twilight pending
// at count 4. A night frame drops the pending value. Four daylight frames stop one short of
// switching. The fifth twilight frame, counted from the one that made twilight pending again,
// emits the change.
TEST(DetectionStep, SkyConditionChangesOnTheFifthConsecutiveFrame) {
    MountScript m;
    m.connectAndDetect(0);
    // Feeds an accepted detection with confidence 0.9 at the script's Moon position and returns
    // the effects. It advances nextFrame on each call, so every frame gets a new sequence number.
    auto feed = [&](double t, SkyCondition sky) {
        return m.session.feed(EngineInput::detection(moonAt(m.nextFrame++, t, m.moon, 0.9, sky), frameInfo()), t);
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(eventTypesOf(feed(i, SkyCondition::twilight)), std::vector<std::string>{"detection"});
    EXPECT_EQ(m.engine().pendingSkyConditionCount(), 4);
    feed(4, SkyCondition::night);  // the current condition starts the count again
    EXPECT_FALSE(m.engine().pendingSkyCondition().has_value());
    for (int i = 5; i < 9; ++i) feed(i, SkyCondition::daylight);
    feed(9, SkyCondition::twilight);  // a third condition becomes pending with count 1
    EXPECT_EQ(m.engine().pendingSkyCondition(), SkyCondition::twilight);
    EXPECT_EQ(m.engine().pendingSkyConditionCount(), 1);
    for (int i = 10; i < 13; ++i) feed(i, SkyCondition::twilight);
    EXPECT_EQ(m.engine().skyCondition(), SkyCondition::night);
    const auto fifth = feed(13, SkyCondition::twilight);
    EXPECT_EQ(eventTypesOf(fifth), (std::vector<std::string>{"detection", "skyConditionChanged"}));
    // The second effect logs the change from the old condition to the new one.
    EXPECT_EQ(fifth[1], logged(SessionEvent::skyConditionChanged(SkyCondition::night, SkyCondition::twilight)));
    EXPECT_EQ(m.engine().skyCondition(), SkyCondition::twilight);
}

// A cloud in front of the Moon at night: the dimmed frame is rejected, yet its sky level against the
// faint disk classifies as daylight. Only frames whose Moon is accepted judge the sky.
TEST(DetectionStep, FramesWithoutAnAcceptedMoonKeepTheSkyCondition) {
    const LunarDisk dimmed = diskAt(ImagePoint{500, 400});
    struct Row {
        const char* name;
        std::function<LunarDetection(std::uint64_t, double)> frame;
    };
    // Each row makes a frame that is not accepted: no Moon, rejected with the dimmed disk, or
    // found at confidence 0.3. All of them report daylight, so any counting of them would show up.
    const std::vector<Row> rows{
        {"no Moon found", [](std::uint64_t n, double t) { return noMoon(n, t, SkyCondition::daylight); }},
        {"rejected for low contrast with a partial disk",
         [&](std::uint64_t n, double t) {
             return LunarDetection(n, at(t), DetectionResult::rejected(DetectionFailure::lowContrast, dimmed), 0.8,
                                   Duration{}, false, std::nullopt, SkyCondition::daylight, std::nullopt);
         }},
        {"found below the confidence threshold",
         [](std::uint64_t n, double t) { return moonAt(n, t, ImagePoint{500, 400}, 0.3, SkyCondition::daylight); }},
    };
    // Every row starts from a fresh MountScript, so no pending count carries over from the
    // previous row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MountScript m;
        m.connectAndDetect(0);
        std::vector<std::string> types;
        // Twelve frames is well past the five that a counted daylight sky would need in order to
        // switch.
        for (int i = 0; i < 12; ++i) {
            const auto effects = m.session.feed(EngineInput::detection(row.frame(m.nextFrame++, i), frameInfo()), i);
            for (const auto& type : eventTypesOf(effects)) types.push_back(type);
        }
        EXPECT_EQ(std::count(types.begin(), types.end(), "skyConditionChanged"), 0);
        EXPECT_EQ(m.engine().skyCondition(), SkyCondition::night);
        EXPECT_FALSE(m.engine().pendingSkyCondition().has_value());

        // Such frames neither count nor break the count of accepted ones.
        auto accepted = [&](double t) {
            return m.session.feed(
                EngineInput::detection(moonAt(m.nextFrame++, t, m.moon, 0.9, SkyCondition::daylight), frameInfo()), t);
        };
        // Three accepted daylight frames reach count 3. The unaccepted frame that follows leaves
        // it at 3, so the fourth and fifth accepted frames complete the run.
        for (int i = 0; i < 3; ++i) accepted(20 + i);
        m.session.feed(EngineInput::detection(row.frame(m.nextFrame++, 23), frameInfo()), 23);
        EXPECT_EQ(m.engine().pendingSkyConditionCount(), 3);
        accepted(24);
        EXPECT_EQ(m.engine().skyCondition(), SkyCondition::night);
        EXPECT_EQ(eventTypesOf(accepted(25)), (std::vector<std::string>{"detection", "skyConditionChanged"}));
        EXPECT_EQ(m.engine().skyCondition(), SkyCondition::daylight);
    }
}

// Both connecting without a preview and previewing without detection yield no effects for a frame.
// Only preview stores the frame info and the result time, and it still keeps no detection.
TEST(DetectionStep, ConnectedIgnoresFramesAndPreviewClearsTheDetection) {
    MountScript m;
    m.session.connectCamera(0);
    EXPECT_TRUE(m.frame(1).empty());
    EXPECT_FALSE(m.engine().frameInfo().has_value());
    m.apply(StateEvent::startPreview(), std::nullopt, 1);
    EXPECT_TRUE(m.frame(2).empty());
    EXPECT_EQ(m.engine().frameInfo(), frameInfo());
    EXPECT_EQ(m.engine().lastResultAt(), MonotonicTime{2});
    EXPECT_FALSE(m.engine().lastDetection().has_value());
}

// Before a target exists, frame 1 leaves no error. The target is written directly at (490, 400),
// 10 px from the Moon, so each kept sample reads (10, 0). The low-confidence frame and the hidden
// frame add nothing. Of the 601 frames from t = 10 to 610, the cap drops the oldest, leaving t =
// 11 at the front.
TEST(DetectionStep, ErrorHistoryOnlyForAcceptedFramesWithATargetAndCappedAt600) {
    MountScript m;
    m.connectAndDetect(0);
    m.frame(1);
    EXPECT_TRUE(m.engine().recentErrors().empty());
    Access::target(m.engine()) = GuidingTarget{ImagePoint{490, 400}, TargetOrigin::manual, at(0).wall};
    m.frame(2, std::nullopt, 0.5);  // below the confidence threshold
    m.hiddenFrame(3);
    EXPECT_TRUE(m.engine().recentErrors().empty());
    for (int i = 0; i < 601; ++i) m.frame(10 + i);
    ASSERT_EQ(m.engine().recentErrors().size(), 600u);
    EXPECT_EQ(m.engine().recentErrors().front(), (ErrorSample{MonotonicTime{11}, ImageVector{10, 0}}));
}

}  // namespace
}  // namespace tessarune::testing
