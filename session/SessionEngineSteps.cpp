// Minimal forms of the intent, detection, pulse, calibration, guiding and holding-position steps.
// Each leaves the session as it is (the pulse result only closes the pulse it answers) until its
// full form replaces it.

#include "session/SessionEngine.hpp"

namespace tessarune {

void SessionEngine::handleIntent(const UserIntent&, const Timestamp&, EngineEffects&) {}

void SessionEngine::handleDetection(const LunarDetection&, const FrameInfo&, const Timestamp&, EngineEffects&) {}

void SessionEngine::handlePulseFinished(const GuidePulse& pulse, const PulseOutcome& outcome, const Timestamp& now,
                                        EngineEffects& effects) {
    std::optional<Duration> actual;
    if (const auto* done = outcome.as<PulseOutcome::Completed>()) actual = done->actual;
    effects.push_back(EngineEffect::log(SessionEvent::guidePulse(pulse, actual, outcome)));
    if (!pulseInFlight_ || pulseInFlight_->id() != pulse.id()) return;
    pulseInFlight_.reset();
    lastPulseEnd_ = now.monotonic;
}

void SessionEngine::issuePulse(GuideDirection, Duration, PulseOrigin, const Timestamp&, EngineEffects&) {}

void SessionEngine::actOnCalibrationStep(const CalibrationStep&, const Timestamp&, EngineEffects&) {}

void SessionEngine::finishCalibration(const std::variant<Calibration, CalibrationFailure>&, const Timestamp&,
                                      EngineEffects&) {}

void SessionEngine::updateReadiness(const Timestamp&, EngineEffects&) {}

bool SessionEngine::checkCalibrationValidity(const Timestamp&, EngineEffects&) { return true; }

void SessionEngine::beginCoasting(const Timestamp&, EngineEffects&) {}

void SessionEngine::checkCoastingLimit(const Timestamp&, EngineEffects&) {}

}  // namespace tessarune
