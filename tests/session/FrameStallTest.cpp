// Frames that stop arriving: told once per stall, shown in the snapshot until the next frame.

#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "session/SessionSnapshot.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

constexpr const char* stallText = "No frames are arriving from the camera.";

SessionEvent stallLogged() { return SessionEvent::warning("framesStalled", stallText, std::nullopt); }

// A session whose camera streams frames that the engine searches for the Moon.
struct Streaming {
    explicit Streaming(Duration exposure = Duration::milliseconds(20)) {
        session.cameraAnswer.settings.exposure = exposure;
        session.connectCamera(0);
        session.intent(UserIntent::startPreview(), 0);
        session.intent(UserIntent::enableDetection(), 0);
    }

    EngineEffects frame(double t) {
        return session.feed(EngineInput::detection(moonAt(next++, t, ImagePoint{500, 400}), frameInfo()), t);
    }
    void frames(double from, double to, double every) {
        for (double t = from; t <= to + 1e-9; t += every) frame(t);
    }
    bool stalled(double t) const { return SessionSnapshot::make(session.engine(), at(t), std::nullopt).framesStalled; }
    std::size_t stallMessages() const {
        std::size_t n = 0;
        for (const UserMessage& m : session.engine().messages()) n += m.text == stallText ? 1 : 0;
        return n;
    }

    ScriptedSession session;
    std::uint64_t next = 1;
};

TEST(FrameStall, ToldOnceAndClearedByTheNextFrame) {
    Streaming s;
    s.frames(0.5, 3.0, 0.5);
    // Frames every 0.5 s: three intervals are 1.5 s, less than the 2 s floor.
    for (double t = 3.25; t <= 5.0; t += 0.25) {
        EXPECT_EQ(s.session.tick(t), EngineEffects{}) << t;
        EXPECT_FALSE(s.stalled(t)) << t;
    }
    // The warning the user reads is logged with it, once.
    const std::size_t before = s.session.engine().messages().size();
    EXPECT_EQ(s.session.tick(5.25), EngineEffects{logged(stallLogged())});
    EXPECT_TRUE(s.stalled(5.25));
    ASSERT_EQ(s.session.engine().messages().size(), before + 1);
    EXPECT_EQ(s.session.engine().messages().back(), message(before + 1, Level::warning, stallText, 5.25));
    for (double t = 5.5; t <= 30.0; t += 0.25) EXPECT_EQ(s.session.tick(t), EngineEffects{}) << t;
    EXPECT_EQ(s.stallMessages(), 1u);
    EXPECT_TRUE(s.stalled(30.0));

    // The next frame ends the stall, logged before its detection with how long none came; the
    // detection is live again.
    const EngineEffects resumed = s.frame(30.5);
    EXPECT_EQ(eventTypesOf(resumed), (std::vector<std::string>{"warning:framesResumed", "detection"}));
    EXPECT_EQ(resumed.front(), logged(SessionEvent::warning(
                                   "framesResumed", "Frames are arriving again after 27.5 s without one.", std::nullopt)));
    EXPECT_FALSE(s.stalled(30.5));
    EXPECT_EQ(s.session.engine().lastDetection()->frameSequence, s.next - 1);
    EXPECT_EQ(eventTypesOf(s.frame(31.0)), std::vector<std::string>{"detection"});

    // A second stall is told and logged again.
    s.session.clearRecord();
    for (double t = 31.25; t <= 34.0; t += 0.25) s.session.tick(t);
    EXPECT_TRUE(s.stalled(34.0));
    EXPECT_EQ(s.stallMessages(), 2u);
    EXPECT_EQ(s.session.eventTypes(), std::vector<std::string>{"warning:framesStalled"});
}

// A frame still being read or analysed is on its way: however long that takes, no stall is told,
// and the wait counts from the last tick that saw the work.
TEST(FrameStall, NotToldWhileAFrameIsReadOrAnalysed) {
    Streaming s;
    s.frames(0.5, 3.0, 0.5);
    const auto busyTick = [&](double t) { return s.session.feed(EngineInput::tick(true), t); };
    for (double t = 3.25; t <= 10.0; t += 0.25) {
        EXPECT_EQ(busyTick(t), EngineEffects{}) << t;
        EXPECT_FALSE(s.stalled(t)) << t;
    }
    for (double t = 10.25; t <= 12.0; t += 0.25) EXPECT_EQ(s.session.tick(t), EngineEffects{}) << t;
    EXPECT_FALSE(s.stalled(12.0));
    EXPECT_EQ(s.session.tick(12.25), EngineEffects{logged(stallLogged())});
    EXPECT_TRUE(s.stalled(12.25));

    // Work seen after the stall was told does not take it back; the frame does, and the log
    // counts the quiet from the frame before.
    EXPECT_EQ(busyTick(12.5), EngineEffects{});
    EXPECT_TRUE(s.stalled(12.5));
    EXPECT_EQ(s.frame(13.0).front(), logged(SessionEvent::warning(
                                         "framesResumed", "Frames are arriving again after 10.0 s without one.",
                                         std::nullopt)));
    EXPECT_FALSE(s.stalled(13.0));
    EXPECT_EQ(s.stallMessages(), 1u);
}

TEST(FrameStall, AFewFrameIntervalsWithAFloor) {
    struct Row {
        const char* name;
        Duration exposure;
        std::vector<double> frames;  // when frames arrived
        double quietFrom;            // the last frame, or the start of the preview
        double threshold;            // how long the quiet may last
    };
    const std::vector<Row> rows{
        {"no frame since the preview started", Duration::milliseconds(20), {}, 0.0, 2.0},
        {"frames every 0.5 s: the floor", Duration::milliseconds(20), {0.5, 1.0, 1.5, 2.0}, 2.0, 2.0},
        {"frames every second", Duration::milliseconds(20), {1, 2, 3, 4, 5}, 5.0, 3.0},
        {"one late frame among steady ones", Duration::milliseconds(20), {1, 2, 3, 4, 9, 10}, 10.0, 3.0},
        {"an exposure of 4 s, before any spacing is known", Duration::seconds(4), {4.5}, 4.5, 12.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Streaming s(row.exposure);
        for (double t : row.frames) s.frame(t);
        // Ticks up to the threshold (a quiet exactly that long is not a stall), then one beyond it.
        for (double t = row.quietFrom + 0.25; t <= row.quietFrom + row.threshold + 1e-9; t += 0.25) s.session.tick(t);
        EXPECT_FALSE(s.stalled(row.quietFrom + row.threshold));
        EXPECT_EQ(s.stallMessages(), 0u);
        s.session.tick(row.quietFrom + row.threshold + 0.25);
        EXPECT_TRUE(s.stalled(row.quietFrom + row.threshold + 0.25));
        EXPECT_EQ(s.stallMessages(), 1u);
    }
}

TEST(FrameStall, OnlyWhileFramesShouldArrive) {
    Streaming s;
    s.frames(0.5, 1.0, 0.5);
    s.session.intent(UserIntent::stopPreview(), 1.2);  // connected: the camera streams nothing
    for (double t = 1.5; t <= 10.0; t += 0.25) s.session.tick(t);
    EXPECT_FALSE(s.stalled(10.0));
    EXPECT_EQ(s.stallMessages(), 0u);

    // Starting the preview again starts the wait afresh.
    s.session.intent(UserIntent::startPreview(), 10.0);
    for (double t = 10.25; t <= 12.0; t += 0.25) s.session.tick(t);
    EXPECT_FALSE(s.stalled(12.0));
    s.session.tick(12.25);
    EXPECT_TRUE(s.stalled(12.25));

    // A stall mark ends with the frames: stopping the preview hides it, and so does a disconnect.
    s.session.intent(UserIntent::stopPreview(), 12.5);
    EXPECT_FALSE(s.stalled(12.5));
    s.session.intent(UserIntent::disconnect(), 13.0);
    for (double t = 13.25; t <= 20.0; t += 0.25) s.session.tick(t);
    EXPECT_FALSE(s.stalled(20.0));
    EXPECT_EQ(s.stallMessages(), 1u);
}

// While guiding, the stall is told before guiding stops for stale frames.
TEST(FrameStall, ToldBeforeGuidingStopsForStaleFrames) {
    MountScript m;
    m.startGuiding(0);
    for (double t = 0.5; t <= 3.0; t += 0.5) {
        m.frame(t);
        while (m.session.runningPulse()) m.pulseDone(t + 0.1);
    }
    std::vector<std::string> texts;
    for (double t = 3.25; t <= 6.5; t += 0.25) {
        m.session.tick(t);
        for (const UserMessage& message : m.engine().messages()) {
            if (message.date == at(t).wall) texts.push_back(message.text);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{stallText, userMessage(StopReason::framesStale())}));
    EXPECT_EQ(m.engine().state(), S::stopped(StopReason::framesStale()));
}

}  // namespace
}  // namespace tessarune::testing
