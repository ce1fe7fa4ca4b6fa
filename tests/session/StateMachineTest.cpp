/*
 * Checks StateMachine::transition exhaustively against a hand-written table. allStates and
 * allEvents supply one value for every state case and every event case. For each pair,
 * expectedMove says whether it is accepted, which state follows, and whether the single releaseAll
 * side effect comes with it. WholeTransitionTable then compares all 9 × 15 = 135 pairs with the
 * real machine. The other tests cover what one representative per case cannot show: targets that
 * depend on payloads, pulse permission by state and origin, and event equality and text.
 * EventEqualityAndText also pins the case names that expectedMove matches on.
 */
#include "session/StateMachine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessarune {
namespace {

using S = AppState;
using E = StateEvent;

// The error state in allStates carries firstError, while fault events carry secondError. So seeing
// error(firstError) after a fault proves the state kept its earlier detail rather than taking the
// event's.
const AppError firstError = AppError::cameraDisconnected("USB reset");
const AppError secondError = AppError::internalInvariant("late fault");
const StopReason someStop = StopReason::targetChanged();

// One value per state case, nine in all. Both WholeTransitionTable and PulsePermission walk this
// list, so a state case missing here is never exercised by either.
std::vector<AppState> allStates() {
    return {S::disconnected(), S::connected(),         S::previewing(),
            S::detecting(),    S::calibrating(),       S::ready(),
            S::guiding(),      S::stopped(someStop),   S::error(firstError)};
}

// One representative of every event, in declaration order.
std::vector<StateEvent> allEvents() {
    // These payloads decide the table's targets: stopGuiding(user) leads to stopped(user),
    // fault(secondError) leads to error(secondError), and acknowledge(true) leads from error to
    // connected. EdgeCases covers other payloads.
    return {E::connectSucceeded(), E::disconnect(),        E::startPreview(),     E::stopPreview(),
            E::enableDetection(),  E::disableDetection(),  E::becameReady(),      E::lostReady(),
            E::startCalibration(), E::calibrationEnded(),  E::startGuiding(),     E::stopGuiding(StopReason::user()),
            E::fault(secondError), E::acknowledge(true),   E::quit()};
}

// Expected outcome of one accepted pair: the next state, plus whether the result must carry
// exactly one releaseAll side effect (true) or none (false).
struct Move {
    AppState next;
    bool release;
};

// The whole table, read by state: every pair not listed here is refused.
std::optional<Move> expectedMove(const AppState& state, const StateEvent& event) {
    // Matching is on the bare case name, so a payload never changes which row is chosen; only the
    // target states written below depend on payloads.
    const std::string_view ev = caseName(event);
    const auto release = [](AppState s) { return Move{std::move(s), true}; };
    const auto quiet = [](AppState s) { return Move{std::move(s), false}; };
    // This is checked before any state branch, so quit is accepted in all nine states,
    // disconnected included, and always releases.
    if (ev == "quit") return release(S::disconnected());
    if (state.is<S::Disconnected>()) {
        if (ev == "connectSucceeded") return release(S::connected());
    } else if (state.is<S::Connected>()) {
        if (ev == "disconnect") return release(S::disconnected());
        if (ev == "startPreview") return quiet(S::previewing());
        if (ev == "fault") return release(S::error(secondError));
    } else if (state.is<S::Previewing>()) {
        if (ev == "disconnect") return release(S::disconnected());
        if (ev == "stopPreview") return quiet(S::connected());
        if (ev == "enableDetection") return quiet(S::detecting());
        if (ev == "fault") return release(S::error(secondError));
    } else if (state.is<S::Detecting>()) {
        if (ev == "disconnect") return release(S::disconnected());
        if (ev == "stopPreview") return quiet(S::connected());
        if (ev == "disableDetection") return quiet(S::previewing());
        if (ev == "becameReady") return quiet(S::ready());
        if (ev == "startCalibration") return quiet(S::calibrating());
        if (ev == "fault") return release(S::error(secondError));
    } else if (state.is<S::Calibrating>()) {
        // Leaving calibration releases, whereas entering it from detecting, ready or stopped is
        // quiet.
        if (ev == "calibrationEnded") return release(S::detecting());
        if (ev == "fault") return release(S::error(secondError));
    } else if (state.is<S::Ready>()) {
        if (ev == "disconnect") return release(S::disconnected());
        if (ev == "stopPreview") return quiet(S::connected());
        if (ev == "disableDetection") return quiet(S::previewing());
        if (ev == "lostReady") return quiet(S::detecting());
        if (ev == "startCalibration") return quiet(S::calibrating());
        if (ev == "startGuiding") return quiet(S::guiding());
        if (ev == "fault") return release(S::error(secondError));
    } else if (state.is<S::Guiding>()) {
        // The expected reason is user only because that is the payload allEvents gives; EdgeCases
        // shows that framesStale passes through as well.
        if (ev == "stopGuiding") return release(S::stopped(StopReason::user()));
        if (ev == "fault") return release(S::error(secondError));
    } else if (state.is<S::Stopped>()) {
        if (ev == "disconnect") return release(S::disconnected());
        if (ev == "stopPreview") return quiet(S::connected());
        if (ev == "disableDetection") return quiet(S::previewing());
        if (ev == "startCalibration") return quiet(S::calibrating());
        if (ev == "startGuiding") return quiet(S::guiding());
        if (ev == "fault") return release(S::error(secondError));
        // Acknowledge from stopped returns to detecting without a release, whatever the flag.
        if (ev == "acknowledge") return quiet(S::detecting());
    } else if (state.is<S::Error>()) {
        if (ev == "disconnect") return release(S::disconnected());
        if (ev == "fault") return release(state);  // keeps the first error
        // This holds for acknowledge(true), the flag used in allEvents; with false the target is
        // disconnected, as EdgeCases checks.
        if (ev == "acknowledge") return release(S::connected());
    }
    // Any pair without a row must be refused, for example fault while disconnected or
    // disableDetection while calibrating.
    return std::nullopt;
}

TEST(StateMachine, WholeTransitionTable) {
    int accepted = 0;
    for (const AppState& state : allStates()) {
        for (const StateEvent& event : allEvents()) {
            // The trace names both the state and the event, so a failure inside the nested loops
            // shows which pair broke.
            SCOPED_TRACE(std::string(title(state)) + " × " + description(event));
            const TransitionResult result = StateMachine::transition(state, event);
            const std::optional<Move> expected = expectedMove(state, event);
            if (!expected) {
                ASSERT_FALSE(result.hasValue());
                // A refusal carries the untouched state and event. Its message lowercases the
                // state's title, so ready gives "Action not allowed while ready.".
                EXPECT_EQ(result.error(), (RejectedTransition{state, event}));
                EXPECT_EQ(result.error().message(), "Action not allowed while " + lowercasedTitle(state) + ".");
                continue;
            }
            ++accepted;
            ASSERT_TRUE(result.hasValue());
            EXPECT_EQ(result->state, expected->next);
            const std::vector<StateSideEffect> release{StateSideEffect::releaseAll};
            // Side effects are compared as a whole vector, so a duplicated releaseAll or an extra
            // effect fails even when the next state is right.
            EXPECT_EQ(result->sideEffects, expected->release ? release : std::vector<StateSideEffect>{});
        }
    }
    // The by-state table lists 2+4+5+7+3+8+3+8+4 accepted events.
    EXPECT_EQ(accepted, 44);
}

TEST(StateMachine, EdgeCases) {
    // A fault in error keeps the first error's detail and releases again.
    auto twice = StateMachine::transition(S::error(firstError), E::fault(secondError));
    ASSERT_TRUE(twice.hasValue());
    EXPECT_EQ(twice->state, S::error(firstError));
    EXPECT_EQ(twice->sideEffects, std::vector<StateSideEffect>{StateSideEffect::releaseAll});

    // Fault is accepted in every state except disconnected.
    auto inDisconnected = StateMachine::transition(S::disconnected(), E::fault(firstError));
    ASSERT_FALSE(inDisconnected.hasValue());
    EXPECT_EQ(inDisconnected.error().message(), "Action not allowed while disconnected.");

    // Quit from disconnected is accepted and stays in disconnected, yet it still emits its single
    // release.
    auto quit = StateMachine::transition(S::disconnected(), E::quit());
    ASSERT_TRUE(quit.hasValue());
    EXPECT_EQ(quit->state, S::disconnected());
    EXPECT_EQ(quit->sideEffects.size(), 1u);

    // These refusals are also covered by the table; checking the messages here ties each state to
    // its lowercased title.
    EXPECT_EQ(StateMachine::transition(S::calibrating(), E::stopGuiding(StopReason::user())).error().message(),
              "Action not allowed while calibrating.");
    EXPECT_EQ(StateMachine::transition(S::ready(), E::stopGuiding(StopReason::user())).error().message(),
              "Action not allowed while ready.");
    EXPECT_EQ(StateMachine::transition(S::stopped(StopReason::targetChanged()), E::startPreview()).error().message(),
              "Action not allowed while stopped.");

    // Both flags are tried. From stopped the flag makes no difference. From error it picks
    // connected (true) or disconnected (false), with one release either way.
    for (bool flag : {true, false}) {
        auto ack = StateMachine::transition(S::stopped(StopReason::framesStale()), E::acknowledge(flag));
        ASSERT_TRUE(ack.hasValue());
        EXPECT_EQ(ack->state, S::detecting());
        EXPECT_TRUE(ack->sideEffects.empty());
        auto fromError = StateMachine::transition(S::error(firstError), E::acknowledge(flag));
        ASSERT_TRUE(fromError.hasValue());
        EXPECT_EQ(fromError->state, flag ? S::connected() : S::disconnected());
        EXPECT_EQ(fromError->sideEffects.size(), 1u);
    }
    // Acknowledge is refused in every state other than stopped and error.
    EXPECT_FALSE(StateMachine::transition(S::detecting(), E::acknowledge(true)).hasValue());

    // The stop reason travels into the stopped state.
    auto stop = StateMachine::transition(S::guiding(), E::stopGuiding(StopReason::framesStale()));
    // The payload here is framesStale rather than the table's user, which shows the target is
    // built from the event, not fixed.
    ASSERT_TRUE(stop.hasValue());
    EXPECT_EQ(stop->state, S::stopped(StopReason::framesStale()));
}

TEST(StateMachine, PulsePermission) {
    // States are named by title. at() throws std::out_of_range for an origin missing from this
    // map, so every value in allPulseOrigins needs a row. Disconnected and Error appear in no
    // list, so no origin is ever allowed in them.
    const std::map<PulseOrigin, std::vector<std::string_view>> allowedIn{
        {PulseOrigin::calibration, {"Calibrating"}},
        {PulseOrigin::guiding, {"Guiding"}},
        {PulseOrigin::coasting, {"Guiding"}},
        {PulseOrigin::manualTest, {"Stopped", "Connected", "Previewing", "Detecting", "Ready"}},
    };
    for (const AppState& state : allStates()) {
        for (PulseOrigin origin : allPulseOrigins) {
            SCOPED_TRACE(std::string(title(state)) + " " + std::string(rawValue(origin)));
            const auto& list = allowedIn.at(origin);
            const bool expected = std::find(list.begin(), list.end(), title(state)) != list.end();
            // With the third argument true, permission follows the map; with false, allowsPulse
            // must refuse every origin in every state.
            EXPECT_EQ(StateMachine::allowsPulse(state, origin, true), expected);
            EXPECT_FALSE(StateMachine::allowsPulse(state, origin, false));
        }
    }
    // allStates holds stopped with targetChanged; this shows a manual test pulse is also allowed
    // in stopped with a different reason.
    EXPECT_TRUE(StateMachine::allowsPulse(S::stopped(StopReason::framesStale()), PulseOrigin::manualTest, true));
}

TEST(StateMachine, EventEqualityAndText) {
    // Events compare by payload as well as by case, so two stopGuiding events differ when their
    // reasons differ.
    EXPECT_EQ(E::stopGuiding(StopReason::user()), E::stopGuiding(StopReason::user()));
    EXPECT_NE(E::stopGuiding(StopReason::user()), E::stopGuiding(StopReason::framesStale()));
    EXPECT_NE(E::acknowledge(true), E::acknowledge(false));
    EXPECT_NE(E::fault(firstError), E::fault(secondError));
    EXPECT_EQ(description(E::connectSucceeded()), "connectSucceeded");
    // description adds the payload in parentheses, nested when a reason has its own payload;
    // events without a payload print the bare case name.
    EXPECT_EQ(description(E::stopGuiding(StopReason::framesStale())), "stopGuiding(framesStale)");
    EXPECT_EQ(description(E::stopGuiding(StopReason::calibrationExpired(CalibrationInvalidation::userRequested()))),
              "stopGuiding(calibrationExpired(userRequested))");
    EXPECT_EQ(description(E::fault(AppError::internalInvariant("boom"))), "fault(internalInvariant: boom)");
    EXPECT_EQ(description(E::acknowledge(false)), "acknowledge(cameraConnected: false)");
    // caseName drops the payload, which is exactly what expectedMove compares against, and the
    // expected order matches allEvents.
    std::vector<std::string_view> names;
    for (const auto& e : allEvents()) names.push_back(caseName(e));
    EXPECT_EQ(names, (std::vector<std::string_view>{"connectSucceeded", "disconnect", "startPreview", "stopPreview",
                                                    "enableDetection", "disableDetection", "becameReady", "lostReady",
                                                    "startCalibration", "calibrationEnded", "startGuiding",
                                                    "stopGuiding", "fault", "acknowledge", "quit"}));
}

}  // namespace
}  // namespace tessarune
