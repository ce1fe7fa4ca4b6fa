#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

TEST(DetectionStep, SkyConditionChangesOnTheFifthConsecutiveFrame) {
    MountScript m;
    m.connectAndDetect(0);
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
    EXPECT_EQ(fifth[1], logged(SessionEvent::skyConditionChanged(SkyCondition::night, SkyCondition::twilight)));
    EXPECT_EQ(m.engine().skyCondition(), SkyCondition::twilight);
}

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
