// The ST-4 lines when the line driver is slow or hangs: the release at quit, and a line-off call
// that does not return.

#include <gtest/gtest.h>

#include <algorithm>

#include "CoordinatorRig.hpp"

namespace tessarune::testing {
namespace {

using Kind = ScriptedLineDriver::Kind;

// Every release call of the rig's camera is held until the test lets it go, oldest first, as a
// camera's serial queue would run them.
void holdReleases(CoordinatorRig& rig) {
    auto base = rig.camera->driver->script;
    rig.camera->driver->script = [base](const ScriptedLineDriver::Call& call) {
        ScriptedLineDriver::Reply reply = base(call);
        if (call.kind == Kind::release) reply.hold = true;
        return reply;
    };
}

bool finishOldestCall(CoordinatorRig& rig) {
    const auto pending = rig.camera->driver->pending();
    if (pending.empty()) return false;
    ScriptedLineDriver::finish(pending.front());
    rig.poll();
    return true;
}

std::vector<std::string> releaseCalls(const CoordinatorRig& rig) {
    std::vector<std::string> out;
    for (const auto& call : rig.camera->driver->callsOf(Kind::release)) out.push_back(std::string(letter(*call.direction)));
    return out;
}

// Guiding with a correction east in flight: the Moon 5 px west of the target.
void guideWithEastOn(CoordinatorRig& rig) {
    rig.reachGuiding();
    rig.moon.x -= 5;
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    ASSERT_EQ(rig.camera->driver->linesOn(), std::set{GuideDirection::east});
}

TEST(CoordinatorGuideLines, AtQuitTheLineThatIsOnGoesOffFirstAndTheCloseAddsNoSecondRound) {
    CoordinatorRig rig;
    guideWithEastOn(rig);
    holdReleases(rig);
    const std::size_t before = rig.camera->driver->callsOf(Kind::release).size();
    const MonotonicTime quit = rig.clock->now();
    auto done = rig.begin(rig.coordinator->shutdown());

    // Each call takes 300 ms; the shutdown's own bounds run meanwhile.
    std::optional<double> eastOffAfter;
    for (int i = 0; i < 40 && !(done->has_value() && rig.camera->driver->pending().empty()); ++i) {
        rig.advance(0.3);
        finishOldestCall(rig);
        if (!eastOffAfter && !rig.camera->driver->linesOn().contains(GuideDirection::east)) {
            eastOffAfter = (rig.clock->now() - quit).secondsValue();
        }
    }
    ASSERT_TRUE(done->has_value());
    ASSERT_TRUE(eastOffAfter.has_value());
    EXPECT_NEAR(*eastOffAfter, 0.3, 1e-9) << "east is the first call to return";

    const auto all = releaseCalls(rig);
    const std::vector<std::string> atQuit(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_FALSE(atQuit.empty());
    EXPECT_EQ(atQuit.front(), "E");
    // One round over the four lines (east may be asked twice: by its pulse and by the round); the
    // camera's close, which came while that round hung, asked for nothing of its own.
    for (const char* line : {"N", "S", "W"}) EXPECT_EQ(std::count(atQuit.begin(), atQuit.end(), line), 1) << line;
    EXPECT_LE(std::count(atQuit.begin(), atQuit.end(), "E"), 2);
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
    EXPECT_EQ(rig.camera->closes, 1);
}

TEST(CoordinatorGuideLines, AtQuitWithASlowDriverTheRecordShowsEachLineThatAReturnedCallSwitchedOff) {
    // Every line call takes 300 ms on the camera's serial queue; the quit gives the lines 1 s.
    CoordinatorRig rig;
    guideWithEastOn(rig);
    holdReleases(rig);
    const std::size_t before = rig.camera->driver->callsOf(Kind::release).size();
    auto done = rig.begin(rig.coordinator->shutdown());
    for (int i = 0; i < 40 && !(done->has_value() && rig.camera->driver->pending().empty()); ++i) {
        rig.advance(0.3);
        finishOldestCall(rig);
    }
    ASSERT_TRUE(done->has_value());

    const auto all = releaseCalls(rig);
    const std::vector<std::string> atQuit(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // East, the line that was on, is asked once; each other line once.
    EXPECT_EQ(atQuit, (std::vector<std::string>{"E", "N", "S", "W"}));
    const auto releases = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& line : rig.logLines())
            if (line["type"] == "guideOutputReleased" && line["trigger"] == "quit") out.push_back(line);
        return out;
    }();
    ASSERT_EQ(releases.size(), 1u);
    // The calls for east, north and south returned within the quit's share; west's had not.
    EXPECT_EQ(releases[0]["per_line"],
              (nlohmann::json{{"N", true}, {"S", true}, {"E", true}, {"W", false}}));
}

TEST(CoordinatorGuideLines, AHangingLineOffCallStopsGuidingAtTheDeadlineAndWarnsThatTheLineMayBeOn) {
    CoordinatorRig rig;
    guideWithEastOn(rig);
    const auto usual = rig.camera->driver->script;
    holdReleases(rig);
    // The correction lasts 0.25 s and the watchdog's margin is 0.25 s: the deadline is 0.5 s after
    // the line came on. The off call starts at 0.25 s and never returns meanwhile.
    rig.advance(0.25);
    ASSERT_EQ(rig.camera->driver->pending().size(), 1u);
    rig.advance(0.2499);
    EXPECT_EQ(rig.state(), AppState::guiding());
    rig.advance(0.0001);

    // The off call has not returned: the line is not said to be released.
    const std::string failure = "ST-4 line E stayed active too long; ST-4 line E may still be active.";
    EXPECT_EQ(rig.state(), AppState::error(AppError::guideOutputFailure(failure)));
    const SessionSnapshot s = rig.snapshotNow();
    std::vector<std::string> texts;
    for (const auto& m : s.messages) texts.push_back(m.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Release of one or more ST-4 lines failed. Disconnect the ST-4 cable if the mount keeps moving."),
              texts.end());
    EXPECT_TRUE(rig.camera->driver->linesOn().contains(GuideDirection::east)) << "the call has not returned yet";
    EXPECT_EQ(rig.camera->output->unreleasedLines(), std::set{GuideDirection::east});

    while (finishOldestCall(rig)) {
    }
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
    EXPECT_TRUE(rig.camera->output->unreleasedLines().empty());
    rig.camera->driver->script = usual;
    rig.shutdown();
    nlohmann::json errorRelease;
    for (const auto& line : rig.logLines()) {
        if (line["type"] == "guideOutputReleased" && line["trigger"] == "error") errorRelease = line;
    }
    ASSERT_FALSE(errorRelease.is_null());
    EXPECT_EQ(errorRelease["per_line"]["E"], false);
}

TEST(CoordinatorGuideLines, AStopDuringAHangingLineOffCallStillFailsTheOutputAtTheDeadline) {
    CoordinatorRig rig;
    guideWithEastOn(rig);
    const auto usual = rig.camera->driver->script;
    holdReleases(rig);
    // The correction's off call starts at 0.25 s and hangs; the stop comes 0.1 s later, inside the
    // 0.25 s before the watchdog's deadline.
    rig.advance(0.25);
    ASSERT_EQ(rig.camera->driver->pending().size(), 1u);
    rig.advance(0.1);
    auto stop = rig.begin(rig.coordinator->send(UserIntent::stopGuiding()));
    rig.advance(0.1499);
    EXPECT_FALSE(stop->has_value()) << "the stop's release waits for the off call";
    rig.advance(0.0001);

    // At the deadline: the stop's release reports east as not released, the user is told to
    // disconnect the cable, and the pulse's failure puts the session in error.
    ASSERT_TRUE(stop->has_value());
    const SessionSnapshot s = rig.snapshotNow();
    std::vector<std::string> texts;
    for (const auto& m : s.messages) texts.push_back(m.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Release of one or more ST-4 lines failed. Disconnect the ST-4 cable if the mount keeps moving."),
              texts.end());
    EXPECT_EQ(rig.state(), AppState::error(AppError::guideOutputFailure(
                               "ST-4 line E stayed active too long; ST-4 line E may still be active.")));
    EXPECT_TRUE(rig.camera->driver->linesOn().contains(GuideDirection::east)) << "the call has not returned yet";

    // A disconnect still closes the camera, although the driver has not answered yet.
    auto disconnect = rig.begin(rig.coordinator->send(UserIntent::disconnect()));
    EXPECT_TRUE(disconnect->has_value());
    EXPECT_EQ(rig.camera->closes, 1);

    while (finishOldestCall(rig)) {
    }
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
    rig.camera->driver->script = usual;
    rig.shutdown();
    nlohmann::json stopRelease;
    for (const auto& line : rig.logLines()) {
        if (line["type"] == "guideOutputReleased" && line["trigger"] == "stopped") stopRelease = line;
    }
    ASSERT_FALSE(stopRelease.is_null()) << "the stop's release is logged";
    EXPECT_EQ(stopRelease["per_line"], (nlohmann::json{{"N", true}, {"S", true}, {"E", false}, {"W", true}}));
}

TEST(CoordinatorGuideLines, AHungLineOnCallOfASerialDriverEndsGuidingAtItsDeadlineAndItsLateReleaseIsLogged) {
    // The camera runs its line calls one at a time, as a camera's serial queue does.
    CoordinatorRig rig;
    rig.camera->driver->serial = true;
    rig.reachGuiding();
    // The next correction, east for 0.25 s, hangs in its line-on call; with the watchdog's margin of
    // 0.25 s its deadline is 0.5 s after the call began.
    rig.camera->driver->holdNext(Kind::activate, GuideDirection::east);
    rig.moon.x -= 5;
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    ASSERT_EQ(rig.camera->driver->pending().size(), 1u);
    rig.advance(0.4999);
    EXPECT_EQ(rig.state(), AppState::guiding());
    rig.advance(0.0001);

    const std::string failure =
        "Guide output error: the guide port did not answer when switching ST-4 line E on; ST-4 line E may still be "
        "active. Check the ST-4 cable and camera USB connection.";
    EXPECT_EQ(rig.state(), AppState::error(AppError::guideOutputFailure(failure)));
    EXPECT_FALSE(rig.snapshotNow().pulseInFlight);

    // The call returns at last; the releases queued behind it run, and so does the late one.
    rig.advance(3.0);
    ASSERT_TRUE(finishOldestCall(rig));
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
    EXPECT_TRUE(rig.camera->output->unreleasedLines().empty());
    rig.shutdown();
    std::vector<nlohmann::json> late;
    for (const auto& line : rig.logLines()) {
        if (line["type"] == "guideOutputReleased" && line["trigger"] == "lateCall") late.push_back(line);
    }
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0]["per_line"], (nlohmann::json{{"N", true}, {"S", true}, {"E", true}, {"W", true}}));
}

TEST(CoordinatorGuideLines, ATestPulseReportsTheTimeItsLineWasOnAndAnUnansweredLineOnIsAFailureAtItsDeadline) {
    struct Case {
        const char* name;
        double onCall;  // seconds the activation takes
        std::optional<std::string> message;  // the test pulse's own message, if any
        bool failed;
    };
    // The test pulse lasts 500 ms and the margin is 250 ms: an on call still unanswered 750 ms after
    // it began fails the output then, whenever it returns.
    for (const Case& c : {Case{"a slow on call", 0.3, "Test pulse N sent (500 ms).", false},
                          Case{"an on call unanswered when the pulse's time is over", 5.4, std::nullopt, true}}) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        rig.reachDetecting();
        rig.camera->driver->holdNext(Kind::activate, GuideDirection::north);
        rig.send(UserIntent::manualPulse(GuideDirection::north));  // 500 ms
        const std::string failure =
            "Guide output error: the guide port did not answer when switching ST-4 line N on; ST-4 line N may still "
            "be active. Check the ST-4 cable and camera USB connection.";
        rig.advance(std::min(c.onCall, 0.75));
        EXPECT_EQ(rig.state() == AppState::error(AppError::guideOutputFailure(failure)), c.failed)
            << "reported at the deadline, before the call returns";
        rig.advance(c.onCall - std::min(c.onCall, 0.75));
        ASSERT_TRUE(finishOldestCall(rig));
        rig.advance(0.5);
        const SessionSnapshot s = rig.snapshotNow();
        bool sentMessage = false;
        for (const auto& m : s.messages) {
            if (m.text.rfind("Test pulse", 0) == 0) {
                sentMessage = true;
                EXPECT_EQ(std::optional(m.text), c.message);
            }
        }
        EXPECT_EQ(sentMessage, c.message.has_value());
        EXPECT_EQ(rig.state() == AppState::error(AppError::guideOutputFailure(failure)), c.failed);
        EXPECT_TRUE(rig.camera->driver->linesOn().empty());
        rig.shutdown();
    }
}

}  // namespace
}  // namespace tessarune::testing
