/*
 * Implements the guiding law. `decide` screens a detection through a fixed order of skip tests,
 * then takes its centre as the new reference and scores the pending prediction, and only then
 * plans pulses through `axisSeconds` and `planPulses`. `commitPlan` snapshots the bookkeeping into
 * `beforeLastPlan_` before changing it, and each state-changing public call clears that snapshot
 * first, so `discardLastPlan` can undo only the latest plan. `coastingPulses` plans the same way
 * but records no prediction and leaves the sign history alone.
 */
#include "guiding/GuidingController.hpp"

#include <algorithm>
#include <cmath>

#include "core/Format.hpp"

namespace tessarune {

namespace {

// +1 for north and east, −1 for south and west.
int signOf(GuideDirection d) { return (d == GuideDirection::north || d == GuideDirection::east) ? 1 : -1; }

}  // namespace

// Both axes start undamped with no reversals, and `lastSign_` starts empty, so an axis's first
// pulse never counts as a reversal. `divergence_` reads `configuration_` after it has been moved
// in, which relies on `configuration_` being declared before `divergence_`.
GuidingController::GuidingController(GuidingConfiguration configuration, Calibration calibration,
                                     GuidingTarget target)
    : configuration_(std::move(configuration)),
      calibration_(std::move(calibration)),
      target_(target),
      reversalCount_{{GuideAxis::ns, 0}, {GuideAxis::ew, 0}},
      oscillationFactor_{{GuideAxis::ns, 1.0}, {GuideAxis::ew, 1.0}},
      divergence_(configuration_.divergenceWindow, configuration_.divergenceThreshold, minimumPredictedPixels) {}

std::map<GuideAxis, double> GuidingController::effectiveGains() const {
    std::map<GuideAxis, double> gains;
    for (GuideAxis axis : allGuideAxes) {
        double certainty = 1.0;
        if (auto u = calibration_.rateUncertainty.find(axis); u != calibration_.rateUncertainty.end()) {
            // Example: an uncertainty of 0.2 with gain 0.7 and factor 0.5 gives 0.8 × 0.7 × 0.5 =
            // 0.28. Any uncertainty of 0.5 or more is held at a certainty of 0.5.
            certainty = std::max(1.0 - u->second, 0.5);
        }
        double factor = 1.0;
        if (auto f = oscillationFactor_.find(axis); f != oscillationFactor_.end()) factor = f->second;
        gains[axis] = certainty * configuration_.gain * factor;
    }
    return gains;
}

GuidingDecision GuidingController::decide(const LunarDetection& detection, std::optional<MonotonicTime> lastPulseEnd,
                                          MonotonicTime now) {
    // Cleared first, so that a discard after this call can only undo a plan this call makes.
    beforeLastPlan_.reset();
    const auto gains = effectiveGains();
    // The error stays empty for a low-confidence skip, since no centre is read then.
    GuidingDecision decision{detection.frameSequence, std::nullopt, GuidingAction::none(SkipReason::lowConfidence),
                             gains};
    // Returns a copy that keeps the error and gains already filled in.
    auto skip = [&](SkipReason reason) {
        decision.action = GuidingAction::none(reason);
        return decision;
    };

    if (!detection.isAccepted(configuration_.confidenceThreshold)) return skip(SkipReason::lowConfidence);

    // Dereferenced only after the acceptance test has passed.
    const ImagePoint center = detection.disk()->center;
    const ImageVector error = center - target_.position;
    decision.error = error;
    const MonotonicTime frameTime = detection.frameTime.monotonic;

    if (now - frameTime > configuration_.stalenessThreshold) return skip(SkipReason::stale);
    // Example: with a settle time of 0.5 s, a frame taken 0.3 s after the last pulse ended is
    // skipped, since it may still show the pulse's motion.
    if (lastPulseEnd && *lastPulseEnd + configuration_.settleTime > frameTime) return skip(SkipReason::beforeSettle);
    // A jump is judged against the last trusted centre, which a rejected jump does not move.
    if (lastUsableCenter_ && lastUsableCenter_->distance(center) > configuration_.maxPlausibleJump) {
        return skip(SkipReason::implausibleJump);
    }

    // This runs before the deadband and interval tests, so a frame that sends nothing still moves
    // the reference and scores the prediction.
    lastUsableCenter_ = center;
    if (pendingPrediction_) {
        divergence_.record(pendingPrediction_->predicted, center - pendingPrediction_->centerBefore);
        // Reset so that each prediction is scored against one measurement only.
        pendingPrediction_.reset();
    }

    if (error.length() <= configuration_.deadbandPixels) return skip(SkipReason::insideDeadband);
    // `lastCommandAt_` is rolled back by `discardLastPlan`, so an unsent plan does not hold off
    // the next one.
    if (lastCommandAt_ && now - *lastCommandAt_ < configuration_.correctionInterval) {
        return skip(SkipReason::intervalNotElapsed);
    }
    auto plan = planPulses(error, gains);
    // This is also empty for a singular axis matrix, which is then reported as insideDeadband too.
    if (plan.empty()) return skip(SkipReason::insideDeadband);

    commitPlan(plan, center, now);
    decision.action = GuidingAction::pulses(std::move(plan));
    return decision;
}

void GuidingController::commitPlan(const std::vector<PlannedPulse>& plan, ImagePoint center, MonotonicTime now) {
    // Taken before any field changes, so a discard restores the state from before this plan.
    beforeLastPlan_ = bookkeeping();
    lastCommandAt_ = now;

    ImageVector predicted = ImageVector::zero();
    // The prediction uses the floored, capped durations actually planned, not the raw solution.
    for (const auto& p : plan) predicted = predicted + calibration_.displacement(p.direction, p.duration);
    pendingPrediction_ = PendingPrediction{predicted, center};

    for (const auto& p : plan) {
        const GuideAxis a = axis(p.direction);
        const int sign = signOf(p.direction);
        auto last = lastSign_.find(a);
        // A pulse against the axis's previous sign is a reversal; a pulse with the same sign
        // resets the run. Example: signs +, −, +, − give counts 0, 1, 2, 3, so the fourth pulse
        // triggers damping.
        if (last != lastSign_.end() && last->second == -sign) {
            reversalCount_[a] += 1;
        } else {
            reversalCount_[a] = 0;
        }
        lastSign_[a] = sign;
        if (reversalCount_[a] >= reversalsBeforeDamping) {
            auto f = oscillationFactor_.find(a);
            oscillationFactor_[a] =
                f == oscillationFactor_.end() ? 0.5 : std::max(f->second / 2.0, minimumOscillationFactor);
            reversalCount_[a] = 0;
        }
    }
}

std::optional<GuidingController::AxisSeconds> GuidingController::axisSeconds(ImageVector error) const {
    // The image motion that carries the centre onto the target.
    const ImageVector wanted = -error;
    const auto s = calibration_.axisMatrix.solve(wanted);
    if (!s) return std::nullopt;

    // Each solution component's sign picks the line, and its magnitude is the seconds on that
    // line.
    AxisSeconds out{s->dx >= 0 ? GuideDirection::north : GuideDirection::south,
                    s->dy >= 0 ? GuideDirection::east : GuideDirection::west, std::fabs(s->dx), std::fabs(s->dy)};

    // The chosen lines' own rates fit better than the averaged axes when the mount moves
    // unequally in opposite directions; use them when they give a solution in those directions.
    const Matrix2 own{calibration_.rate(out.nsLine), calibration_.rate(out.ewLine)};
    // The averaged solution stays whenever this matrix is singular or asks for a negative time on
    // a chosen line.
    if (auto r = own.solve(wanted); r && r->dx >= 0 && r->dy >= 0) {
        out.ns = r->dx;
        out.ew = r->dy;
    }
    return out;
}

std::vector<PlannedPulse> GuidingController::planPulses(ImageVector error,
                                                        const std::map<GuideAxis, double>& gains) const {
    std::vector<PlannedPulse> plan;
    const auto seconds = axisSeconds(error);
    if (!seconds) return plan;

    const double maxSeconds = configuration_.maxPulseDuration.secondsValue();
    auto add = [&](GuideAxis a, GuideDirection line, double axisSeconds) {
        auto g = gains.find(a);
        const double gain = g == gains.end() ? configuration_.gain : g->second;
        const double wanted = axisSeconds * gain;
        const double capped = std::min(wanted, maxSeconds);
        const double ms = std::floor(1000.0 * capped);
        // Rejects NaN and infinity before the conversion to integer milliseconds.
        if (!std::isfinite(ms)) return;
        const Duration duration = Duration::milliseconds(clampToInt64(ms));
        // Too short a pulse is dropped, never lengthened.
        if (duration >= configuration_.minPulse && duration > Duration::zero()) {
            plan.push_back(PlannedPulse{line, std::min(duration, configuration_.maxPulseDuration)});
        }
    };
    add(GuideAxis::ns, seconds->nsLine, seconds->ns);
    add(GuideAxis::ew, seconds->ewLine, seconds->ew);
    return plan;
}

std::vector<PlannedPulse> GuidingController::coastingPulses(ImageVector offset, MonotonicTime now) {
    beforeLastPlan_.reset();
    // These early returns leave no snapshot, so a following `discardLastPlan` returns false.
    if (offset.length() <= configuration_.deadbandPixels) return {};
    if (lastCommandAt_ && now - *lastCommandAt_ < configuration_.correctionInterval) return {};
    auto plan = planPulses(offset, effectiveGains());
    if (plan.empty()) return plan;
    beforeLastPlan_ = bookkeeping();
    lastCommandAt_ = now;
    // The reference centre and sign history stay as they were.
    pendingPrediction_.reset();
    return plan;
}

void GuidingController::reacquire(ImagePoint position) {
    beforeLastPlan_.reset();
    // The next jump test measures from this position rather than from the centre seen before the
    // loss.
    lastUsableCenter_ = position;
    pendingPrediction_.reset();
}

std::optional<double> GuidingController::requiredPulseSeconds(ImageVector offset) const {
    const auto seconds = axisSeconds(offset);
    if (!seconds) return std::nullopt;
    // This uses the same own-rate refinement as planning, so it matches the seconds `planPulses`
    // would start from.
    return seconds->ns + seconds->ew;
}

void GuidingController::recordPulseOutcome(const PulseOutcome& outcome) {
    beforeLastPlan_.reset();
    // A completed pulse keeps the prediction, so it is scored at the next usable frame.
    if (!outcome.is<PulseOutcome::Completed>()) pendingPrediction_.reset();
}

bool GuidingController::discardLastPlan() {
    if (!beforeLastPlan_) return false;
    lastCommandAt_ = beforeLastPlan_->lastCommandAt;
    pendingPrediction_ = beforeLastPlan_->pendingPrediction;
    lastSign_ = beforeLastPlan_->lastSign;
    reversalCount_ = beforeLastPlan_->reversalCount;
    oscillationFactor_ = beforeLastPlan_->oscillationFactor;
    // Cleared, so a second call returns false.
    beforeLastPlan_.reset();
    return true;
}

GuidingController::PlanBookkeeping GuidingController::bookkeeping() const {
    return PlanBookkeeping{lastCommandAt_, pendingPrediction_, lastSign_, reversalCount_, oscillationFactor_};
}

bool GuidingController::operator==(const GuidingController& o) const {
    // `beforeLastPlan_` is left out on purpose.
    return configuration_ == o.configuration_ && calibration_ == o.calibration_ && target_ == o.target_ &&
           lastUsableCenter_ == o.lastUsableCenter_ && lastCommandAt_ == o.lastCommandAt_ &&
           lastSign_ == o.lastSign_ && reversalCount_ == o.reversalCount_ &&
           oscillationFactor_ == o.oscillationFactor_ && pendingPrediction_ == o.pendingPrediction_ &&
           divergence_ == o.divergence_;
}

}  // namespace tessarune
