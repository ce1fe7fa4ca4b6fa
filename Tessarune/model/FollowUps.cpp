#include "Tessarune/model/FollowUps.hpp"

#include <utility>

namespace tessarune::followups {

namespace {

OutgoingIntent plain(UserIntent intent) { return OutgoingIntent{std::move(intent), StepReply{StepReply::None{}}}; }

// The target on the current lunar centre, then (once its step is over) guiding.
OutgoingIntent targetThenGuiding(bool followUp, std::uint64_t stops) {
    UserIntent target = UserIntent::setTarget(TargetChoice::currentLunarCenter());
    return OutgoingIntent{followUp ? target.asFollowUp() : target, StepReply{StepReply::TargetSet{followUp, stops}}};
}

}  // namespace

FollowUpDecision connect(FollowUps current, std::string cameraID) {
    current.startDetectionAfterConnect = true;
    return FollowUpDecision{std::move(current), {plain(UserIntent::connect(std::move(cameraID)))}};
}

FollowUpDecision calibrateAndGuide(FollowUps current, const std::optional<SessionSnapshot>& latest, TimePoint now) {
    if (!latest) return FollowUpDecision{std::move(current), {}};
    if (latest->calibration.isValid) return startGuiding(std::move(current), *latest);
    const std::uint64_t request = ++current.lastRequest;
    current.guideAfterCalibration = PendingGuide{PendingGuide::Requested{now, request}};
    return FollowUpDecision{std::move(current), {OutgoingIntent{UserIntent::startCalibration(),
                                                                StepReply{StepReply::CalibrationStart{request}}}}};
}

FollowUpDecision startGuiding(FollowUps current, const SessionSnapshot& basis) {
    if (basis.target) return FollowUpDecision{std::move(current), {plain(UserIntent::startGuiding())}};
    const std::uint64_t stops = current.stops;
    return FollowUpDecision{std::move(current), {targetThenGuiding(false, stops)}};
}

FollowUpDecision snapshot(FollowUps current, const std::optional<AppState>& previous, const SessionSnapshot& next,
                          TimePoint now) {
    const AppState& state = next.state;
    FollowUpDecision decision{std::move(current), {}};
    FollowUps& followUps = decision.followUps;

    // After a connect command, the preview and then detection, each once the state has changed
    // (the first snapshot counts as a change).
    if (followUps.startDetectionAfterConnect && (!previous || !(*previous == state))) {
        if (state.is<AppState::Disconnected>()) {
            // The connection may still come (or failed): keep waiting.
        } else if (state.is<AppState::Connected>()) {
            decision.send.push_back(plain(UserIntent::startPreview().asFollowUp()));
        } else if (state.is<AppState::Previewing>()) {
            decision.send.push_back(plain(UserIntent::enableDetection().asFollowUp()));
        } else {
            followUps.startDetectionAfterConnect = false;
        }
    }

    // A pending "Calibrate & Guide".
    if (!followUps.guideAfterCalibration) return decision;
    if (const auto* requested = std::get_if<PendingGuide::Requested>(&followUps.guideAfterCalibration->value)) {
        if (state.is<AppState::Calibrating>()) {
            followUps.guideAfterCalibration = PendingGuide{PendingGuide::Calibrating{}};
        } else if (now - requested->at > requestLifetime) {
            followUps.guideAfterCalibration.reset();
        }
        return decision;
    }
    if (state.is<AppState::Calibrating>()) return decision;
    followUps.guideAfterCalibration.reset();
    if (next.calibration.isValid && (state.is<AppState::Detecting>() || state.is<AppState::Ready>())) {
        // A target the user set is kept (one of an earlier camera is gone: giving up a camera
        // drops it). Without one, the target goes where the Moon is now, and guiding follows once
        // the target's step is over, unless the user stopped meanwhile.
        if (next.target) {
            decision.send.push_back(plain(UserIntent::startGuiding().asFollowUp()));
        } else {
            decision.send.push_back(targetThenGuiding(true, followUps.stops));
        }
    }
    return decision;
}

FollowUpDecision stepOver(FollowUps current, const StepReply& reply, const AppState& stateAfterStep) {
    FollowUpDecision decision{std::move(current), {}};
    if (const auto* start = std::get_if<StepReply::CalibrationStart>(&reply.value)) {
        // A refused start (the step did not end calibrating) ends its request at once: waiting out
        // its age would let a later calibration of another command start guiding.
        std::optional<PendingGuide>& pending = decision.followUps.guideAfterCalibration;
        if (stateAfterStep.is<AppState::Calibrating>() || !pending) return decision;
        const auto* requested = std::get_if<PendingGuide::Requested>(&pending->value);
        if (requested && requested->request == start->request) pending.reset();
    } else if (const auto* target = std::get_if<StepReply::TargetSet>(&reply.value)) {
        if (target->stops != decision.followUps.stops) return decision;
        UserIntent guiding = UserIntent::startGuiding();
        decision.send.push_back(plain(target->followUp ? guiding.asFollowUp() : guiding));
    }
    return decision;
}

FollowUps stop(FollowUps current) {
    ++current.stops;
    current.guideAfterCalibration.reset();
    return current;
}

}  // namespace tessarune::followups
