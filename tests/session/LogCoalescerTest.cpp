#include <gtest/gtest.h>

#include "session/LogCoalescer.hpp"

namespace tessarune {
namespace {

SessionEvent settingsEvent(std::int64_t gain) {
    return SessionEvent::settingsChanged(CameraSettings{Duration::milliseconds(20), gain, BitDepth::eight, 1, std::nullopt});
}

TEST(LogCoalescer, OnePerIntervalAndTheNewestOfABurst) {
    LogCoalescer c;
    EXPECT_EQ(c.submit(settingsEvent(1), MonotonicTime{0}), settingsEvent(1));
    EXPECT_EQ(c.submit(settingsEvent(2), MonotonicTime{0.5}), std::nullopt);
    EXPECT_EQ(c.submit(settingsEvent(3), MonotonicTime{1.0}), std::nullopt);
    EXPECT_EQ(c.held, settingsEvent(3));
    EXPECT_EQ(c.takeDue(MonotonicTime{1.75}), std::nullopt);
    EXPECT_EQ(c.takeDue(MonotonicTime{2.0}), settingsEvent(3));
    EXPECT_EQ(c.takeDue(MonotonicTime{2.25}), std::nullopt);
    EXPECT_EQ(c.submit(settingsEvent(4), MonotonicTime{2.1}), std::nullopt);
    EXPECT_EQ(c.takeDue(MonotonicTime{3.75}), std::nullopt);
    EXPECT_EQ(c.takeDue(MonotonicTime{4.0}), settingsEvent(4));
    // After a quiet interval the next event goes out at once and drops nothing.
    EXPECT_EQ(c.submit(settingsEvent(5), MonotonicTime{6.0}), settingsEvent(5));
    // A held event is superseded by a later one that is logged at once.
    EXPECT_EQ(c.submit(settingsEvent(6), MonotonicTime{7.0}), std::nullopt);
    EXPECT_EQ(c.submit(settingsEvent(7), MonotonicTime{8.0}), settingsEvent(7));
    EXPECT_EQ(c.held, std::nullopt);
    EXPECT_EQ(c.takeDue(MonotonicTime{20}), std::nullopt);
}

}  // namespace
}  // namespace tessarune
