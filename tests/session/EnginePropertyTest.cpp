/*
 * Runs 200 seeded random scripts of 40 steps against a fresh ScriptedSession each. Every step
 * forces a random starting state, sometimes plants a pulse in flight, then feeds one device input,
 * tick or direct state event. The pre-step state and pulse flag are captured first, so the checks
 * afterwards compare the effects of that single step with what held before it. For state events,
 * the pure StateMachine transition from the same pre-step state is computed alongside, giving the
 * expected side effects to compare against.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "EngineFixtures.hpp"
#include "core/SeededGenerator.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;

// Random sequences of device inputs, ticks and state events: whatever happens, every change of
// state is logged once, every move the machine marks for release releases the lines (aborting a
// pulse in flight first), and the message list stays bounded and numbered.
TEST(EngineProperties, RandomSequencesKeepTheStepContract) {
    // The fixed seed replays the same sequence on every run, so a failure can be reproduced.
    SeededGenerator generator(2024);
    // Modulo maps the generator into 0..n-1; for example, pick(8) yields 0 to 7.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(generator.next() % n); };
    const std::vector<AppState> states{S::disconnected(), S::connected(), S::previewing(), S::detecting(),
                                       S::calibrating(),  S::ready(),     S::guiding(),    S::stopped(StopReason::user())};
    const std::vector<StateEvent> events{StateEvent::connectSucceeded(), StateEvent::disconnect(),
                                         StateEvent::startPreview(),     StateEvent::enableDetection(),
                                         StateEvent::startCalibration(), StateEvent::calibrationEnded(),
                                         StateEvent::startGuiding(),     StateEvent::stopGuiding(StopReason::user()),
                                         StateEvent::acknowledge(true),  StateEvent::becameReady()};
    for (int run = 0; run < 200; ++run) {
        ScriptedSession session;
        SessionEngine& engine = session.engine();
        // Writing the state directly lets a step start anywhere, even in states this script could
        // not reach by transitions.
        Access::state(engine) = states[pick(states.size())];
        double t = 0;
        for (int i = 0; i < 40; ++i) {
            // Time advances 0.25 to 2 s per step: 1 + pick(8) lies in 1..8, times 0.25.
            t += 0.25 * static_cast<double>(1 + pick(8));
            // About one step in four plants a pulse when none is in flight; id i + 1 stays unique
            // within the run.
            if (pick(4) == 0 && !engine.isPulseInFlight()) Access::pulseInFlight(engine) = pulse(i + 1);
            const AppState before = engine.state();
            const bool inFlight = engine.isPulseInFlight();
            EngineEffects effects;
            std::optional<TransitionResult> move;
            // Cases 0–6 take one value each; 7 and 8 both fall to default, so state events get two
            // chances in nine.
            switch (pick(9)) {
                case 0: effects = session.connectCamera(t); break;
                case 1: effects = session.feed(EngineInput::cameraLost("lost"), t); break;
                case 2: effects = session.feed(EngineInput::cameraTransientError("glitch"), t); break;
                case 3: {
                    CameraSettings s = defaultSettings();
                    s.binning = 1 + static_cast<std::int64_t>(pick(2));
                    effects = session.feed(EngineInput::cameraSettingsApplied(s), t);
                    break;
                }
                case 4: effects = session.feed(EngineInput::internalError("invariant"), t); break;
                case 5: effects = session.tick(t); break;
                case 6: effects = session.feed(EngineInput::frameRecordingStopped("full"), t); break;
                default: {
                    const StateEvent& event = events[pick(events.size())];
                    // Computed from the same pre-step state the engine sees, so its side effects
                    // can be compared with the emitted effects.
                    move = StateMachine::transition(before, event);
                    SessionEngineTestAccess::applyStateEvent(engine, event, std::nullopt, at(t), effects);
                    break;
                }
            }
            // On failure, the session's table is printed with the assertion.
            SCOPED_TRACE(session.table());
            int stateLogs = 0;
            for (std::size_t k = 0; k < effects.size(); ++k) {
                if (const auto* log = effects[k].as<EngineEffect::Log>(); log && log->event.type == "stateChanged") {
                    ++stateLogs;
                }
                if (effects[k].is<EngineEffect::ReleaseAll>() && inFlight) {
                    // Guards the k - 1 index below: a release with a pulse in flight must have an
                    // abort right before it.
                    ASSERT_GT(k, 0u);
                    EXPECT_EQ(effects[k - 1], EngineEffect::abortPulse());
                }
            }
            // Within one step the state moves at most once here, and only with a log.
            EXPECT_EQ(stateLogs, before == engine.state() ? 0 : 1);
            // Checked only in the default branch, and only when the transition succeeded.
            if (move && move->hasValue()) {
                const bool releases = std::any_of(effects.begin(), effects.end(),
                                                  [](const EngineEffect& e) { return e.is<EngineEffect::ReleaseAll>(); });
                EXPECT_EQ(releases, !(*move)->sideEffects.empty());
            }
            // The oldest messages may be dropped, yet the ids that remain stay consecutive.
            ASSERT_LE(engine.messages().size(), SessionEngine::messageLimit);
            for (std::size_t k = 1; k < engine.messages().size(); ++k) {
                EXPECT_EQ(engine.messages()[k].id, engine.messages()[k - 1].id + 1);
            }
            if (!engine.messages().empty()) {
                // The next id follows the last one stored.
                EXPECT_EQ(engine.messages().back().id + 1, engine.nextMessageID());
            }
            // Pulses end only through their results, which this script never sends.
            if (inFlight) {
                EXPECT_TRUE(engine.isPulseInFlight());
            }
            // Clears the session's record so the next step's trace starts empty.
            session.clearRecord();
        }
    }
}

}  // namespace
}  // namespace tessarune::testing
