// Holding position while the Moon is hidden: sending the pulses that cancel the measured drift,
// and watching for the Moon to come back near the prediction or steadily somewhere else.

#include "core/Format.hpp"
#include "session/SessionEngine.hpp"

namespace tessarune {

namespace {

// The user-facing clause for why position cannot be held. Every reason not matched above,
// including CoastingTooFast, gets the last text.
std::string unavailableText(const CoastingUnavailable& reason) {
    if (std::holds_alternative<CoastingBuilding>(reason)) return "not enough guiding yet to know the drift.";
    if (std::holds_alternative<CoastingUnsteady>(reason)) return "the drift was not steady enough to predict.";
    return "the drift is too fast to cancel within the pulse limits.";
}

}  // namespace

std::string SessionEngine::durationText(Duration d) {
    // Rounds to whole seconds first. For example, 90.4 s gives 90, which is "1 min 30 s"; 119.6 s
    // gives 120, which is "2 min"; and 59.5 s rounds up to 60, which is "1 min".
    const std::int64_t s = roundHalfAwayFromZeroToInt64(d.secondsValue());
    if (s >= 60) {
        const std::int64_t minutes = s / 60;
        const std::int64_t rest = s % 60;
        if (rest == 0) return std::to_string(minutes) + " min";
        return std::to_string(minutes) + " min " + std::to_string(rest) + " s";
    }
    return std::to_string(s) + " s";
}

// The checks run in order and the first to fail names the reason. Coasting is disabled; then the
// estimator's own verdict; then no estimate or no controller, reported as unsteady; then a rate
// the controller cannot turn into pulse seconds, also unsteady; then a duty that is too high.
Expected<DriftEstimate, CoastingUnavailable> SessionEngine::coastingAvailability(
    std::optional<MonotonicTime> upTo) const {
    if (!configuration_.coasting.enabled) return unexpected(CoastingUnavailable{CoastingDisabled{}});
    const std::optional<DriftEstimate> estimate = driftEstimator_.estimate(upTo);
    if (const auto reason = coastingUnavailableReason(estimate, configuration_.coasting)) return unexpected(*reason);
    if (!estimate || !controller_) return unexpected(CoastingUnavailable{CoastingUnsteady{}});
    const std::optional<double> required = controller_->requiredPulseSeconds(estimate->rate);
    if (!required) return unexpected(CoastingUnavailable{CoastingUnsteady{}});

    // Pulse seconds per second of drift must stay within the duty allowed; when even the longest
    // pulse cannot fill one correction interval, the pulse limit caps the duty further.
    const double ratio = configuration_.maxPulseDuration.secondsValue() / configuration_.correctionInterval.secondsValue();
    // For example, with a 1 s pulse limit and a 2 s correction interval the ratio is 0.5, so a
    // maxDuty of 0.3 allows 0.15. With a ratio of 1 or more, maxDuty applies unchanged.
    const double allowed = ratio < 1.0 ? configuration_.coasting.maxDuty * ratio : configuration_.coasting.maxDuty;
    // Written as a negation so that a NaN requirement also counts as too fast.
    if (!(*required <= allowed)) return unexpected(CoastingUnavailable{CoastingTooFast{}});
    return *estimate;
}

std::optional<ImagePoint> SessionEngine::expectedPosition(MonotonicTime time) const {
    if (!coasting_) return std::nullopt;
    // Predicts from the estimate frozen when the episode began, not from the estimator's latest
    // drift.
    return driftEstimator_.predictedPosition(coasting_->estimate, time);
}

void SessionEngine::beginCoasting(const Timestamp& now, EngineEffects& effects) {
    // Coasting begins only while guiding, with no episode running and a detection loss that was
    // judged to be a hidden Moon.
    if (!state_.is<AppState::Guiding>() || coasting_ || !detectionLossSince_ || !lossIsHiddenMoon_) return;
    const MonotonicTime lossBegan = *detectionLossSince_;
    // The shorter of the two delays applies. For example, a 10 s loss tolerance and a 3 s entry
    // delay start coasting 3 s after the loss.
    const Duration entryDelay = std::min(configuration_.detectionLossTolerance, configuration_.coasting.entryDelay);
    if (now.monotonic - lossBegan < entryDelay) return;

    // The last moments before a loss are often already dimmed or disturbed: leave them out.
    const auto availability =
        coastingAvailability(MonotonicTime{lossBegan.seconds - DriftEstimator::lossMargin.secondsValue()});
    if (!availability) {
        // The reason is reported only once while coastingUnavailableReported_ stays set, so
        // repeated ticks during one loss do not repeat the warning.
        if (coastingUnavailableReported_) return;
        coastingUnavailableReported_ = true;
        const CoastingUnavailable& reason = availability.error();
        effects.push_back(EngineEffect::log(SessionEvent::coastingUnavailable(reason)));
        // Disabled coasting is logged but not shown to the user.
        if (std::holds_alternative<CoastingDisabled>(reason)) return;
        postMessage(UserMessage::Level::warning,
                    "The Moon is hidden and its position cannot be held: " + unavailableText(reason) +
                        " Guiding stops if the Moon stays hidden.",
                    now);
        return;
    }

    CoastingEpisode episode;
    episode.startedAt = now.monotonic;
    episode.lossBegan = lossBegan;
    episode.estimate = *availability;
    coasting_ = episode;
    // Pulses planned for ordinary guiding before the loss must not go out while holding position.
    queuedPulses_.clear();
    effects.push_back(EngineEffect::log(SessionEvent::coastingStarted(
        episode.estimate, configuration_.coasting.limit, lossBegan, *expectedPosition(now.monotonic))));
    postMessage(UserMessage::Level::info,
                "The Moon is hidden: holding its position from the measured drift for up to " +
                    durationText(configuration_.coasting.limit) + ".",
                now);
}

void SessionEngine::reacquireAfterCoasting(const LunarDetection& detection, const Timestamp& now,
                                           EngineEffects& effects) {
    if (!coasting_ || !controller_ || !target_) return;
    const Duration elapsed = now.monotonic - coasting_->startedAt;
    // Once the episode reaches its limit, guiding stops through checkCoastingLimit instead of
    // trying to reacquire.
    if (elapsed >= configuration_.coasting.limit) {
        checkCoastingLimit(now, effects);
        return;
    }

    // Works on a copy. The counters are written back only when the Moon is not found, since a
    // found Moon clears the episode.
    CoastingEpisode episode = *coasting_;
    const MonotonicTime frameTime = detection.frameTime.monotonic;
    enum class Found { nothing, near, far } found = Found::nothing;
    ImagePoint expected;
    double distance = 0.0;

    // A rejected detection breaks any run of near or far sightings.
    if (!detection.isAccepted(configuration_.confidenceThreshold)) {
        episode.inWindowCount = 0;
        episode.farSince.reset();
        episode.farReference.reset();
    } else {
        const bool settling = lastPulseEnd_ && frameTime < *lastPulseEnd_ + configuration_.settleTime;
        const bool stale = now.monotonic - frameTime > configuration_.stalenessThreshold;
        // Frames taken during a pulse, while the mount is settling, or too old to trust leave the
        // counters unchanged.
        if (!pulseInFlight_ && !settling && !stale) {
            const ImagePoint center = detection.disk()->center;
            expected = driftEstimator_.predictedPosition(episode.estimate, frameTime);
            distance = expected.distance(center);
            // The prediction grows less certain the longer the Moon has been hidden.
            const double tolerance =
                configuration_.maxPlausibleJump + 2.0 * episode.estimate.rateUncertainty() * elapsed.secondsValue();
            if (distance <= tolerance) {
                episode.inWindowCount += 1;
                episode.farSince.reset();
                episode.farReference.reset();
                // Near needs reacquisitionFrames accepted frames in a row inside the window.
                if (episode.inWindowCount >= configuration_.coasting.reacquisitionFrames) found = Found::near;
            } else if (episode.farSince && episode.farReference &&
                       center.distance(*episode.farReference) <= configuration_.maxPlausibleJump) {
                episode.inWindowCount = 0;
                // Far needs the Moon to stay within one jump of where it was first seen far away,
                // for at least farConfirmation. A sighting anywhere else starts a new far
                // reference.
                if (frameTime - *episode.farSince >= configuration_.coasting.farConfirmation) found = Found::far;
            } else {
                episode.farSince = frameTime;
                episode.farReference = center;
                episode.inWindowCount = 0;
            }
        }
    }

    if (found != Found::nothing) {
        const ImagePoint center = detection.disk()->center;
        const bool far = found == Found::far;
        effects.push_back(EngineEffect::log(SessionEvent::coastingEnded(
            far ? "reacquiredFar" : "reacquired", elapsed, episode.pulseCount, episode.pulseTime, expected, center)));
        coasting_.reset();
        detectionLossSince_.reset();
        queuedPulses_.clear();
        // The controller resumes from the Moon's actual centre. The queue is cleared first, so no
        // pulse planned while coasting goes out after reacquiring.
        controller_->reacquire(center);
        const std::string after =
            "after " + durationText(elapsed) + ", " + formatFixed(distance, 0) + " px from the expected position";
        if (far) {
            // The drift learnt before no longer describes where the Moon is.
            driftEstimator_.reset();
            lastDriftLogAt_.reset();
            postMessage(UserMessage::Level::warning,
                        "The Moon reappeared " + after + ". Guiding continues; check the mount if this was not expected.",
                        now);
        } else {
            postMessage(UserMessage::Level::info, "The Moon is visible again " + after + ". Guiding continues.", now);
        }
        // The same detection feeds the guiding step at once, so guiding resumes on this frame.
        guidingStep(detection, now, effects);
        return;
    }

    coasting_ = episode;
    // A calibration that is no longer valid stops the coasting pulses.
    if (!checkCalibrationValidity(now, effects)) return;
    // While the Moon may be coming back, hold still rather than push it around.
    if (episode.inWindowCount != 0 || episode.farSince || pulseInFlight_ || !queuedPulses_.empty()) return;
    // Steers the predicted position back onto the target. Only the first planned pulse goes out
    // now, and the rest wait in the queue.
    const ImageVector offset = *expectedPosition(now.monotonic) - target_->position;
    const std::vector<PlannedPulse> plan = controller_->coastingPulses(offset, now.monotonic);
    if (plan.empty()) return;
    queuedPulses_.assign(plan.begin() + 1, plan.end());
    issuePulse(plan.front().direction, plan.front().duration, PulseOrigin::coasting, now, effects);
}

void SessionEngine::checkCoastingLimit(const Timestamp& now, EngineEffects& effects) {
    if (!coasting_) return;
    // Ending at the limit has no expected or found position to log. The episode is cleared before
    // guiding is stopped.
    effects.push_back(EngineEffect::log(SessionEvent::coastingEnded("limit", now.monotonic - coasting_->startedAt,
                                                                    coasting_->pulseCount, coasting_->pulseTime,
                                                                    std::nullopt, std::nullopt)));
    coasting_.reset();
    applyStateEvent(StateEvent::stopGuiding(StopReason::coastingLimitReached()), "coasting limit", now, effects);
}

}  // namespace tessarune
