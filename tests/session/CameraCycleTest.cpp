// What survives from one camera connection to the next, and the requests the application sends by
// itself around them.

#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "IntentFixtures.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

const std::string reconnectedText = tessarune::message(CalibrationInvalidation::cameraReconnected());

// Connects, starts the preview and detection through the user's intents, and hands over one frame
// with the Moon at `moon`.
void connectAndFindMoon(ScriptedSession& session, double seconds, ImagePoint moon, std::uint64_t frame) {
    session.connectCamera(seconds);
    session.intent(UserIntent::startPreview(), seconds);
    session.intent(UserIntent::enableDetection(), seconds);
    session.feed(EngineInput::detection(moonAt(frame, seconds + 0.5, moon), frameInfo()), seconds + 0.5);
}

std::vector<std::string> texts(const SessionEngine& engine) {
    std::vector<std::string> out;
    for (const UserMessage& m : engine.messages()) out.push_back(m.text);
    return out;
}

// Ways the open camera goes away for good: the user disconnects it, or it is lost and the error
// acknowledged (which closes it).
struct CameraGone {
    const char* name;
    std::function<void(ScriptedSession&, double)> run;
};
const std::vector<CameraGone>& waysTheCameraGoes() {
    static const std::vector<CameraGone> ways{
        {"disconnected by the user",
         [](ScriptedSession& s, double t) { s.intent(UserIntent::disconnect(), t); }},
        {"lost, then the error acknowledged",
         [](ScriptedSession& s, double t) {
             s.feed(EngineInput::cameraLost("USB reset"), t);
             s.intent(UserIntent::acknowledge(), t);
         }},
    };
    return ways;
}

// A target is a point of one camera's frames: the rig may be re-pointed before the next
// connection, and guiding towards the old point would drag the mount there.
TEST(CameraCycle, TargetOfAnEarlierConnectionIsNeverUsed) {
    for (const CameraGone& gone : waysTheCameraGoes()) {
        SCOPED_TRACE(gone.name);
        ScriptedSession session;
        connectAndFindMoon(session, 0, ImagePoint{500, 400}, 1);
        session.intent(UserIntent::setTarget(TargetChoice::currentLunarCenter()), 1);
        ASSERT_TRUE(session.engine().target().has_value());

        const std::size_t before = session.steps().size();
        gone.run(session, 2);
        EXPECT_EQ(session.engine().state(), S::disconnected());
        EXPECT_FALSE(session.engine().target().has_value());
        std::vector<SessionEvent> targetEvents;
        for (const auto& step : session.stepsFrom(before)) {
            for (const EngineEffect& effect : step.effects) {
                const auto* log = effect.as<EngineEffect::Log>();
                if (log && log->event.type == "targetChanged") targetEvents.push_back(log->event);
            }
        }
        EXPECT_EQ(targetEvents, std::vector<SessionEvent>{SessionEvent::targetChanged(std::nullopt)});

        // The rig was re-pointed meanwhile: the Moon now stands elsewhere in the frame.
        connectAndFindMoon(session, 3, ImagePoint{843, 60}, 2);
        const SessionEngine& engine = session.engine();
        EXPECT_FALSE(engine.target().has_value());
        EXPECT_FALSE(engine.trackingError().has_value());
        EXPECT_EQ(engine.disabledReasons(at(3.5)).at(ControlKind::startGuiding), "Start Guiding: no guiding target is set.");
    }
}

// "Recalibrate because the camera was reconnected" is true once a camera is connected again, not
// when it goes.
TEST(CameraCycle, ReconnectNoticeComesWithTheNextConnection) {
    for (const CameraGone& gone : waysTheCameraGoes()) {
        SCOPED_TRACE(gone.name);
        ScriptedSession session;
        connectAndFindMoon(session, 0, ImagePoint{500, 400}, 1);
        Access::calibration(session.engine()) = validCalibration();

        const std::size_t before = session.steps().size();
        gone.run(session, 2);
        std::vector<std::string> invalidations;
        for (const auto& step : session.stepsFrom(before)) {
            for (const std::string& type : eventTypesOf(step.effects)) {
                if (type == "calibrationInvalidated") invalidations.push_back(type);
            }
        }
        EXPECT_EQ(invalidations.size(), 1u);
        EXPECT_EQ(session.engine().calibration()->status,
                  CalibrationStatus::invalid(CalibrationInvalidation::cameraReconnected()));
        for (const std::string& text : texts(session.engine())) EXPECT_NE(text, reconnectedText);

        const std::size_t shown = session.engine().messages().size();
        session.connectCamera(3);
        const std::vector<std::string> all = texts(session.engine());
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(shown), all.end()),
                  (std::vector<std::string>{"Connected to Simulated ASI (simulation).", reconnectedText}));
        EXPECT_EQ(session.engine().messages().back().level, Level::warning);

        // Said once: the connection after the next one has nothing more to tell.
        session.intent(UserIntent::disconnect(), 4);
        session.connectCamera(5);
        EXPECT_EQ(texts(session.engine()).back(), "Connected to Simulated ASI (simulation).");
    }
}

// Without a valid calibration there is nothing to recalibrate, and nothing is said.
TEST(CameraCycle, NoReconnectNoticeWithoutAValidCalibration) {
    ScriptedSession session;
    connectAndFindMoon(session, 0, ImagePoint{500, 400}, 1);
    session.intent(UserIntent::disconnect(), 2);
    session.connectCamera(3);
    for (const std::string& text : texts(session.engine())) EXPECT_NE(text, reconnectedText);
}

// The application starts the preview and detection after a connection and guides after a
// calibration by itself. When the state has moved on by the time such a request arrives (a capture
// that failed to start, a camera lost), the refusal is not the user's business.
TEST(CameraCycle, FollowUpsThatTheStateRefusesAreDroppedSilently) {
    struct Row {
        const char* name;
        AppState state;
        UserIntent intent;
        std::string refusal;  // what a request of the user's own reads
    };
    const AppError failed = AppError::cameraDisconnected("capture did not start");
    const std::vector<Row> rows{
        {"detection after a failed capture start", S::error(failed), UserIntent::enableDetection(),
         "Detect: Action not allowed while error."},
        {"preview after a failed capture start", S::error(failed), UserIntent::startPreview(),
         "Start Preview: Action not allowed while error."},
        {"target while calibrating", S::calibrating(), UserIntent::setTarget(TargetChoice::currentLunarCenter()),
         "Set Target: start the preview first (and not during calibration)."},
        {"detection after a stop", S::stopped(StopReason::user()), UserIntent::enableDetection(),
         "Detect: Action not allowed while stopped."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionEngine asked = engineIn(row.state);
        const EngineEffects refused = handleIntent(asked, row.intent, 5);
        ASSERT_EQ(asked.messages().size(), 1u);
        EXPECT_EQ(asked.messages().back().text, row.refusal);
        EXPECT_EQ(eventTypesOf(refused), std::vector<std::string>{"warning:intentRejected"});

        SessionEngine followed = engineIn(row.state);
        EXPECT_EQ(handleIntent(followed, row.intent.asFollowUp(), 5), EngineEffects{});
        EXPECT_TRUE(followed.messages().empty());
        EXPECT_EQ(followed.state(), row.state);
    }

    // A follow-up that the state allows but a guard refuses for another reason is still reported.
    SessionEngine engine = engineIn(S::detecting());
    handleIntent(engine, UserIntent::setTarget(TargetChoice::currentLunarCenter()).asFollowUp(), 5);
    ASSERT_EQ(engine.messages().size(), 1u);
    EXPECT_EQ(engine.messages().back().text, "Set Target: the Moon is not currently detected.");

    // An accepted follow-up does what the request does.
    SessionEngine previewing = engineIn(S::previewing());
    handleIntent(previewing, UserIntent::enableDetection().asFollowUp(), 5);
    EXPECT_EQ(previewing.state(), S::detecting());
}

}  // namespace
}  // namespace tessarune::testing
