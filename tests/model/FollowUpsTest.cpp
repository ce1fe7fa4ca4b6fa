#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Tessarune/model/FollowUps.hpp"

using namespace tessarune;
using namespace std::chrono_literals;

namespace {

using TimePoint = followups::TimePoint;

// One intent as the application model sends it: what is asked, whether it is a follow-up, and what
// the end of its step is handed back for.
struct Sent {
    UserIntent intent;
    bool followUp = false;
    StepReply reply{StepReply::None{}};
    bool operator==(const Sent& other) const {
        return intent == other.intent && followUp == other.followUp && reply == other.reply;
    }
};

std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    out << title(sent.intent) << (sent.followUp ? " (follow-up)" : "");
    if (const auto* start = std::get_if<StepReply::CalibrationStart>(&sent.reply.value))
        out << ", reports the start of request " << start->request;
    if (const auto* target = std::get_if<StepReply::TargetSet>(&sent.reply.value))
        out << ", then guiding" << (target->followUp ? " (follow-up)" : "");
    return out;
}

Sent user(UserIntent intent, StepReply reply = {StepReply::None{}}) { return Sent{std::move(intent), false, reply}; }
Sent followUp(UserIntent intent, StepReply reply = {StepReply::None{}}) {
    return Sent{std::move(intent), true, reply};
}
const UserIntent setTargetOnTheMoon = UserIntent::setTarget(TargetChoice::currentLunarCenter());

enum class Pending { none, requested, calibrating };

Pending pendingOf(const FollowUps& followUps) {
    if (!followUps.guideAfterCalibration) return Pending::none;
    return followUps.guideAfterCalibration->is<PendingGuide::Requested>() ? Pending::requested : Pending::calibrating;
}

SessionSnapshot snapshotIn(AppState state, bool valid = false, bool target = false) {
    SessionSnapshot snapshot;
    snapshot.state = std::move(state);
    snapshot.calibration.isValid = valid;
    if (target) snapshot.target = GuidingTarget{ImagePoint{10, 20}, TargetOrigin::imageCenter, Date{}};
    return snapshot;
}

// The application model reduced to what the rules need of it: it keeps the follow-ups, the latest
// snapshot and every intent sent, and hands each event to the rules.
class Model {
public:
    using Event = std::function<FollowUpDecision(Model&)>;

    // The user presses "Calibrate & Guide".
    static Event press() {
        return [](Model& m) { return followups::calibrateAndGuide(m.followUps, m.latest, m.now); };
    }
    static Event connect(std::string camera) {
        return [camera](Model& m) { return followups::connect(m.followUps, camera); };
    }
    // The user stops (the model sends the stop itself, ahead of everything).
    static Event stop() {
        return [](Model& m) { return FollowUpDecision{followups::stop(m.followUps), {}}; };
    }
    // A snapshot comes in.
    static Event seen(SessionSnapshot next) {
        return [next](Model& m) {
            std::optional<AppState> previous;
            if (m.latest) previous = m.latest->state;
            m.latest = next;
            return followups::snapshot(m.followUps, previous, next, m.now);
        };
    }
    // The step of the `index`th intent sent is over, in `state`.
    static Event over(std::size_t index, AppState state) {
        return [index, state](Model& m) {
            EXPECT_LT(index, m.sent.size());
            if (index >= m.sent.size()) return FollowUpDecision{m.followUps, {}};
            // The model reports only the ends it was asked for.
            EXPECT_FALSE(m.sent[index].reply.is<StepReply::None>()) << m.sent[index];
            return followups::stepOver(m.followUps, m.sent[index].reply, state);
        };
    }

    // Runs `event` at `at` after the start; returns what it sent.
    std::vector<Sent> run(std::chrono::milliseconds at, const Event& event) {
        now = start + at;
        FollowUpDecision decision = event(*this);
        followUps = decision.followUps;
        std::vector<Sent> out;
        for (const OutgoingIntent& outgoing : decision.send)
            out.push_back(Sent{outgoing.intent, outgoing.intent.followUp, outgoing.reply});
        sent.insert(sent.end(), out.begin(), out.end());
        return out;
    }

    TimePoint start{std::chrono::hours(1000)};
    TimePoint now = start;
    FollowUps followUps;
    std::optional<SessionSnapshot> latest;
    std::vector<Sent> sent;
};

struct Row {
    const char* what;
    std::chrono::milliseconds at;
    Model::Event event;
    std::vector<Sent> sends;  // what this event sends
    Pending pending;          // the "Calibrate & Guide" request afterwards
};

void play(Model& model, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(model.run(row.at, row.event), row.sends);
        EXPECT_EQ(pendingOf(model.followUps), row.pending);
    }
}

}  // namespace

// One press of "Calibrate & Guide" without a valid calibration: three intents, each decided by
// the rules from what came back. Only the start of the calibration is the user's own request.
TEST(FollowUps, CalibrateAndGuideIsThreeIntentsAndTheirRoundTrips) {
    const StepReply firstRequest{StepReply::CalibrationStart{1}};
    const StepReply thenGuiding{StepReply::TargetSet{true}};
    Model model;
    play(model, {
        {"detecting, not calibrated", 0ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
        {"the press", 0ms, Model::press(), {user(UserIntent::startCalibration(), firstRequest)}, Pending::requested},
        {"the start's step ends calibrating", 10ms, Model::over(0, AppState::calibrating()), {}, Pending::requested},
        {"a calibrating snapshot", 20ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
        {"still calibrating, long after", 60'000ms, Model::seen(snapshotIn(AppState::calibrating())), {},
         Pending::calibrating},
        {"calibrated, detecting", 61'000ms, Model::seen(snapshotIn(AppState::detecting(), true)),
         {followUp(setTargetOnTheMoon, thenGuiding)}, Pending::none},
        {"the target's step is over", 61'010ms, Model::over(1, AppState::detecting()),
         {followUp(UserIntent::startGuiding())}, Pending::none},
        {"guiding", 61'020ms, Model::seen(snapshotIn(AppState::guiding(), true, true)), {}, Pending::none},
    });
    EXPECT_EQ(model.followUps.lastRequest, 1u);

    // A calibration that ends in ready guides just the same; the target's step is over, refused or
    // not, and guiding follows.
    Model ready;
    play(ready, {
        {"detecting, not calibrated", 0ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
        {"the press", 0ms, Model::press(), {user(UserIntent::startCalibration(), firstRequest)}, Pending::requested},
        {"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
        {"calibrated, ready", 200ms, Model::seen(snapshotIn(AppState::ready(), true)),
         {followUp(setTargetOnTheMoon, thenGuiding)}, Pending::none},
        {"the target's step is over, refused or not", 210ms, Model::over(1, AppState::ready()),
         {followUp(UserIntent::startGuiding())}, Pending::none},
    });
}

// A target the user set (before the press or while the mount calibrates) is the one guided to: the
// calibration's end sets a target only when there is none. A target of an earlier camera never
// reaches here, since giving up the camera drops it.
TEST(FollowUps, CalibrationEndKeepsATargetTheUserSet) {
    const StepReply firstRequest{StepReply::CalibrationStart{1}};
    const Sent start = user(UserIntent::startCalibration(), firstRequest);
    struct Case {
        const char* name;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"set before the press",
         {{"ready with a target", 0ms, Model::seen(snapshotIn(AppState::ready(), false, true)), {}, Pending::none},
          {"the press", 0ms, Model::press(), {start}, Pending::requested},
          {"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating(), false, true)), {},
           Pending::calibrating},
          {"calibrated, ready", 200ms, Model::seen(snapshotIn(AppState::ready(), true, true)),
           {followUp(UserIntent::startGuiding())}, Pending::none}}},
        {"set while calibrating",
         {{"detecting", 0ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
          {"the press", 0ms, Model::press(), {start}, Pending::requested},
          {"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
          {"a target comes", 150ms, Model::seen(snapshotIn(AppState::calibrating(), false, true)), {},
           Pending::calibrating},
          {"calibrated, detecting", 200ms, Model::seen(snapshotIn(AppState::detecting(), true, true)),
           {followUp(UserIntent::startGuiding())}, Pending::none}}},
        {"dropped before the calibration ends",
         {{"ready with a target", 0ms, Model::seen(snapshotIn(AppState::ready(), false, true)), {}, Pending::none},
          {"the press", 0ms, Model::press(), {start}, Pending::requested},
          {"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating(), false, true)), {},
           Pending::calibrating},
          {"calibrated, the target gone", 200ms, Model::seen(snapshotIn(AppState::ready(), true)),
           {followUp(setTargetOnTheMoon, {StepReply::TargetSet{true, 0}})}, Pending::none}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        play(model, c.rows);
    }
}

// On a valid calibration the press is the user's own "Start Guiding"; before any snapshot it does
// nothing.
TEST(FollowUps, PressOnAValidCalibrationStartsGuidingAtOnce) {
    const StepReply thenGuiding{StepReply::TargetSet{false}};
    Model noTarget;
    play(noTarget, {
        {"calibrated, no target", 0ms, Model::seen(snapshotIn(AppState::detecting(), true)), {}, Pending::none},
        {"the press", 0ms, Model::press(), {user(setTargetOnTheMoon, thenGuiding)}, Pending::none},
        {"the target's step is over", 10ms, Model::over(0, AppState::detecting()),
         {user(UserIntent::startGuiding())}, Pending::none},
    });

    Model withTarget;
    play(withTarget, {
        {"calibrated, a target", 0ms, Model::seen(snapshotIn(AppState::ready(), true, true)), {}, Pending::none},
        {"the press", 0ms, Model::press(), {user(UserIntent::startGuiding())}, Pending::none},
    });

    Model beforeAnySnapshot;
    play(beforeAnySnapshot, {{"the press", 0ms, Model::press(), {}, Pending::none}});
    EXPECT_EQ(beforeAnySnapshot.followUps, FollowUps{});
}

// A request ends without guiding when its calibration fails or ends outside detecting and ready,
// when it waits more than 3 s on the monotonic clock for its calibration, and at once when the
// start of its calibration is refused.
TEST(FollowUps, RequestEndsWithoutGuiding) {
    const StepReply firstRequest{StepReply::CalibrationStart{1}};
    const Sent start = user(UserIntent::startCalibration(), firstRequest);
    struct Case {
        const char* name;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"calibration failed",
         {{"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
          {"detecting, not valid", 200ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none}}},
        {"stopped although valid",
         {{"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
          {"stopped", 200ms, Model::seen(snapshotIn(AppState::stopped(StopReason::user()), true)), {},
           Pending::none}}},
        {"error although valid",
         {{"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
          {"error", 200ms, Model::seen(snapshotIn(AppState::error(AppError::guideOutputFailure("x")), true)), {},
           Pending::none}}},
        {"no calibrating snapshot within 3 s",
         {{"at 3.000 s", 3000ms, Model::seen(snapshotIn(AppState::detecting(), false, true)), {}, Pending::requested},
          {"at 3.001 s", 3001ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
          {"a calibration after that", 3100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::none},
          {"ends valid", 3200ms, Model::seen(snapshotIn(AppState::detecting(), true)), {}, Pending::none}}},
        {"the start refused",
         {{"the start's step ends detecting", 10ms, Model::over(0, AppState::detecting()), {}, Pending::none},
          {"a calibration of another command", 500ms, Model::seen(snapshotIn(AppState::calibrating())), {},
           Pending::none},
          {"ends valid", 600ms, Model::seen(snapshotIn(AppState::detecting(), true)), {}, Pending::none}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        model.run(0ms, Model::seen(snapshotIn(AppState::detecting())));
        ASSERT_EQ(model.run(0ms, Model::press()), std::vector<Sent>{start});
        play(model, c.rows);
        EXPECT_EQ(model.sent, std::vector<Sent>{start});
    }

    // A late refusal of an older request leaves a newer one alone.
    const StepReply secondRequest{StepReply::CalibrationStart{2}};
    Model model;
    play(model, {
        {"detecting", 0ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
        {"first press", 0ms, Model::press(), {start}, Pending::requested},
        {"aged out", 3001ms, Model::seen(snapshotIn(AppState::detecting(), false, true)), {}, Pending::none},
        {"second press", 3002ms, Model::press(), {user(UserIntent::startCalibration(), secondRequest)},
         Pending::requested},
        {"the first start refused", 3010ms, Model::over(0, AppState::detecting()), {}, Pending::requested},
        {"the second start refused", 3020ms, Model::over(1, AppState::detecting()), {}, Pending::none},
    });
}

// One connect gives one start of the preview and one start of detection, each on the first
// snapshot of the state that calls for it; a state past previewing ends the wait.
TEST(FollowUps, ConnectStartsPreviewThenDetectionOnce) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        bool waiting;  // still waiting to start the preview or detection
    };
    const Case cases[] = {
        {"connected, then previewing, then detecting",
         {{"connected", 10ms, Model::seen(snapshotIn(AppState::connected())),
           {followUp(UserIntent::startPreview())}, Pending::none},
          {"connected again", 20ms, Model::seen(snapshotIn(AppState::connected())), {}, Pending::none},
          {"previewing", 30ms, Model::seen(snapshotIn(AppState::previewing())),
           {followUp(UserIntent::enableDetection())}, Pending::none},
          {"previewing again", 40ms, Model::seen(snapshotIn(AppState::previewing())), {}, Pending::none},
          {"detecting", 50ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
          {"a later trip through connected", 60ms, Model::seen(snapshotIn(AppState::connected())), {},
           Pending::none}},
         false},
        {"the connection fails",
         {{"disconnected", 10ms, Model::seen(snapshotIn(AppState::disconnected())), {}, Pending::none},
          {"disconnected again", 20ms, Model::seen(snapshotIn(AppState::disconnected())), {}, Pending::none}},
         true},
        {"the connection fails into an error",
         {{"error", 10ms, Model::seen(snapshotIn(AppState::error(AppError::cameraFailure("gone")))), {},
           Pending::none}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        model.run(0ms, Model::seen(snapshotIn(AppState::disconnected())));
        ASSERT_EQ(model.run(0ms, Model::connect("7")), std::vector<Sent>{user(UserIntent::connect("7"))});
        EXPECT_TRUE(model.followUps.startDetectionAfterConnect);
        play(model, c.rows);
        EXPECT_EQ(model.followUps.startDetectionAfterConnect, c.waiting);
    }

    // The very first snapshot counts as a change of state.
    Model first;
    first.run(0ms, Model::connect("7"));
    EXPECT_EQ(first.run(10ms, Model::seen(snapshotIn(AppState::connected()))),
              std::vector<Sent>{followUp(UserIntent::startPreview())});
}

// A stop is the user's last word: a follow-up of a command given before it (the guiding after a
// target, the guiding after a calibration) is not sent after it, whatever the step's end says;
// a command given after the stop is followed up again.
TEST(FollowUps, AStopDropsTheFollowUpsOfEarlierCommands) {
    const StepReply firstRequest{StepReply::CalibrationStart{1}};
    const Sent start = user(UserIntent::startCalibration(), firstRequest);
    struct Case {
        const char* name;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"the target's step still runs",
         {{"calibrated, no target", 0ms, Model::seen(snapshotIn(AppState::detecting(), true)), {}, Pending::none},
          {"the press", 0ms, Model::press(), {user(setTargetOnTheMoon, {StepReply::TargetSet{false, 0}})},
           Pending::none},
          {"the stop", 10ms, Model::stop(), {}, Pending::none},
          {"the target's step is over", 20ms, Model::over(0, AppState::detecting()), {}, Pending::none}}},
        {"the calibration runs",
         {{"detecting", 0ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
          {"the press", 0ms, Model::press(), {start}, Pending::requested},
          {"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
          {"the stop", 200ms, Model::stop(), {}, Pending::none},
          {"it still ends valid", 300ms, Model::seen(snapshotIn(AppState::ready(), true, true)), {}, Pending::none},
          {"the start's step is over", 310ms, Model::over(0, AppState::ready()), {}, Pending::none}}},
        {"the target at the Moon is on its way",
         {{"detecting", 0ms, Model::seen(snapshotIn(AppState::detecting())), {}, Pending::none},
          {"the press", 0ms, Model::press(), {start}, Pending::requested},
          {"calibrating", 100ms, Model::seen(snapshotIn(AppState::calibrating())), {}, Pending::calibrating},
          {"calibrated", 200ms, Model::seen(snapshotIn(AppState::ready(), true)),
           {followUp(setTargetOnTheMoon, {StepReply::TargetSet{true, 0}})}, Pending::none},
          {"the stop", 210ms, Model::stop(), {}, Pending::none},
          {"the target's step is over", 220ms, Model::over(1, AppState::ready()), {}, Pending::none}}},
        {"a command after the stop",
         {{"the stop", 0ms, Model::stop(), {}, Pending::none},
          {"calibrated, no target", 10ms, Model::seen(snapshotIn(AppState::detecting(), true)), {}, Pending::none},
          {"the press", 20ms, Model::press(), {user(setTargetOnTheMoon, {StepReply::TargetSet{false, 1}})},
           Pending::none},
          {"the target's step is over", 30ms, Model::over(0, AppState::detecting()),
           {user(UserIntent::startGuiding())}, Pending::none}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        play(model, c.rows);
    }
}
