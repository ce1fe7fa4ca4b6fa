// The pulse gate and the results of pulses: one pulse in flight, the queue behind it, and what
// each result means for the run that asked for it.

#include <string>
#include <variant>

#include "core/Format.hpp"
#include "session/SessionEngine.hpp"

namespace tessarune {

namespace {

// Whole milliseconds, halves away from zero, as user texts show a pulse length.
std::string wholeMilliseconds(Duration d) { return std::to_string(roundHalfAwayFromZeroToInt64(d.secondsValue() * 1000.0)); }

// A watchdog, hardware or disconnection failure is the guide output's fault; the other errors
// mean the engine asked for something it should not have.
AppError faultFor(const GuideOutputError& error) {
    // The description is made once and serves as the error text for either kind of fault.
    const std::string text = description(error);
    // Only these three variants count as a guide output failure. Any other variant, including one
    // added later, falls through to an internal invariant fault.
    if (std::holds_alternative<GuideOutputError::WatchdogFired>(error.value) ||
        std::holds_alternative<GuideOutputError::Hardware>(error.value) ||
        std::holds_alternative<GuideOutputError::Disconnected>(error.value)) {
        return AppError::guideOutputFailure(text);
    }
    return AppError::internalInvariant(text);
}

}  // namespace

// ---- The pulse gate ------------------------------------------------------------------------

void SessionEngine::issuePulse(GuideDirection direction, Duration length, PulseOrigin origin, const Timestamp& now,
                               EngineEffects& effects) {
    // A refused request is not queued; it is dropped with only a warning logged, and state and
    // effects stay unchanged. A second pulse while one is in flight is refused the same way, so at
    // most one pulse is ever in flight.
    if (!StateMachine::allowsPulse(state_, origin, guideOutputConnected_) || pulseInFlight_) {
        effects.push_back(EngineEffect::log(SessionEvent::warning(
            "pulseRejected", "Guide command rejected in state " + std::string(title(state_)) + ".", std::nullopt)));
        return;
    }

    // Planners never ask for more than the limit; a request that does is a fault in the engine,
    // and it must not reach the lines.
    auto pulse = GuidePulse::make(nextPulseID_, direction, length, origin, configuration_.maxPulseDuration);
    // An empty result means the length broke the configured limit. The fault's message is posted
    // only when `applyStateEvent` reports that the state event took effect.
    if (!pulse) {
        const AppError error =
            AppError::internalInvariant("pulse of " + wholeMilliseconds(length) + " ms violates the configured limit");
        if (applyStateEvent(StateEvent::fault(error), "internalInvariant", now, effects)) {
            postMessage(UserMessage::Level::error, message(error), now);
        }
        return;
    }

    // The counter stops at UINT64_MAX instead of wrapping to zero.
    if (nextPulseID_ < UINT64_MAX) ++nextPulseID_;
    pulseInFlight_ = *pulse;
    // This is the expected end, from the requested length. For example, now = 10 s and length =
    // 0.25 s give 10.25 s. `handlePulseFinished` later replaces it with the time the result
    // arrived.
    lastPulseEnd_ = now.monotonic + length;
    // The log effect goes in before the issue effect, so whoever applies the effects in order logs
    // the pulse before sending it.
    effects.push_back(EngineEffect::log(SessionEvent::guidePulse(*pulse, std::nullopt, std::nullopt)));
    effects.push_back(EngineEffect::issuePulse(*pulse));
}

// Precondition: the queue is not empty, since `front()` on an empty vector is undefined. Both
// callers check this first. The entry is removed before issuing, so a refused pulse is lost rather
// than retried.
void SessionEngine::issueNextQueued(PulseOrigin origin, const Timestamp& now, EngineEffects& effects) {
    const PlannedPulse next = queuedPulses_.front();
    queuedPulses_.erase(queuedPulses_.begin());
    issuePulse(next.direction, next.duration, origin, now, effects);
}

// ---- Pulse results -------------------------------------------------------------------------

void SessionEngine::handlePulseFinished(const GuidePulse& pulse, const PulseOutcome& outcome, const Timestamp& now,
                                        EngineEffects& effects) {
    const auto* completed = outcome.as<PulseOutcome::Completed>();
    // Logging comes before the stale check, so every result is logged, even a late or duplicate
    // one.
    effects.push_back(EngineEffect::log(SessionEvent::guidePulse(
        pulse, completed ? std::optional<Duration>(completed->actual) : std::nullopt, outcome)));

    // A late or duplicate result answers no pulse in flight.
    if (!pulseInFlight_ || pulseInFlight_->id() != pulse.id()) return;
    pulseInFlight_.reset();
    // The end time becomes the actual arrival of the result, replacing the estimate made in
    // `issuePulse`.
    lastPulseEnd_ = now.monotonic;

    // A pulse that did not complete is recorded with a zero duration. `push_back` builds a new
    // shared array that keeps only the newest `historyLimit` records.
    recentPulses_.push_back(PulseRecord{now.monotonic, pulse.direction(), completed ? completed->actual : Duration{},
                                        pulse.origin(), std::string(kind(outcome))},
                            historyLimit);

    // A failed pulse faults the session and returns before the origin-specific handling, so the
    // controller, calibration and queue never see it.
    if (const auto* failed = outcome.as<PulseOutcome::Failed>()) {
        const AppError error = faultFor(failed->error);
        const bool output = error.is<AppError::GuideOutputFailure>();
        if (applyStateEvent(StateEvent::fault(error), output ? "guideOutputFailure" : "internalInvariant", now,
                            effects)) {
            postMessage(UserMessage::Level::error, message(error), now);
        }
        return;
    }

    const bool guiding = state_.is<AppState::Guiding>();
    const bool corrective = pulse.origin() == PulseOrigin::guiding || pulse.origin() == PulseOrigin::coasting;
    // Only completed guiding or coasting pulses sent while guiding with a calibration feed the
    // drift estimator. The actual duration, not the requested one, is turned into a displacement.
    if (guiding && corrective && completed && calibration_) {
        driftEstimator_.addCorrection(calibration_->displacement(pulse.direction(), completed->actual));
    }

    switch (pulse.origin()) {
        case PulseOrigin::calibration:
            // A calibration result is handed on only while calibrating with a procedure present;
            // otherwise it is dropped.
            if (state_.is<AppState::Calibrating>() && calibrationProcedure_) {
                const CalibrationStep step = calibrationProcedure_->handle(outcome, now);
                actOnCalibrationStep(step, now, effects);
            }
            break;
        case PulseOrigin::manualTest:
            // A completed test pulse reports its actual length rounded: 0.1234 s shows as "123
            // ms".
            if (completed) {
                postMessage(UserMessage::Level::info,
                            "Test pulse " + std::string(letter(pulse.direction())) + " sent (" +
                                wholeMilliseconds(completed->actual) + " ms).",
                            now);
            }
            break;
        case PulseOrigin::guiding:
            // A result that arrives after guiding ended is ignored and leaves the queue alone.
            if (!guiding) break;
            if (controller_) controller_->recordPulseOutcome(outcome);
            // The next queued correction goes out only after a completed pulse; any other outcome
            // discards the rest of the queue.
            if (completed && !queuedPulses_.empty()) {
                issueNextQueued(PulseOrigin::guiding, now, effects);
            } else {
                queuedPulses_.clear();
            }
            break;
        case PulseOrigin::coasting:
            if (!guiding) break;
            // The episode's tallies grow only with completed pulses, using their actual length.
            if (completed && coasting_) {
                coasting_->pulseCount += 1;
                coasting_->pulseTime = coasting_->pulseTime + completed->actual;
            }
            // Queued coasting pulses continue only while an episode is still open.
            if (completed && coasting_ && !queuedPulses_.empty()) {
                issueNextQueued(PulseOrigin::coasting, now, effects);
            } else {
                queuedPulses_.clear();
            }
            break;
    }
}

}  // namespace tessarune
