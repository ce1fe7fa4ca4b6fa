// The focus aid's and holding position's status as the snapshot shows them.

#include <algorithm>
#include <string>
#include <type_traits>

#include "session/SessionEngine.hpp"

namespace tessarune {

FocusStatus SessionEngine::focusStatus() const {
    FocusStatus status;
    status.history = focusTracker_.history();
    if (const auto best = focusTracker_.best()) status.best = best->value;
    // Without a detection, `latest`, `current` and `fromBestPercent` stay unset and the status
    // reads as settling.
    if (!lastDetection_) {
        // Nothing to judge yet: the tracker's best value (if any) and its history only.
        status.isSettling = true;
        return status;
    }
    const LunarDetection& d = *lastDetection_;
    status.latest = d.focus;
    status.current = focusTracker_.current();
    status.isSettling = focusTracker_.isSettling();
    // The guard `*status.best > 0` avoids dividing by zero. For example, current 2.1 and best 2.0
    // give (0.1 / 2.0) × 100 ≈ 5.0000000000000044, which counts as at best.
    if (status.current && status.best && *status.best > 0) {
        status.fromBestPercent = (*status.current - *status.best) / *status.best * 100.0;
        // A tolerance for rounding: 2.1 against 2.0 computes to slightly more than 5 %.
        status.isAtBest = *status.fromBestPercent <= 5.000000001;
    }
    // The first reason that applies wins: a measured edge width clears the reason, then the focus
    // failure, then the detection's own failure. If none applies, the field keeps its default.
    if (d.focus && d.focus->edgeWidth) {
        status.unavailableReason = std::nullopt;
    } else if (d.focus && d.focus->failure) {
        status.unavailableReason = std::string(message(*d.focus->failure));
    } else if (const auto failure = d.failure()) {
        status.unavailableReason = std::string(message(*failure));
    }
    return status;
}

CoastingStatus SessionEngine::coastingStatus(const Timestamp& now) const {
    using Phase = CoastingStatus::Phase;
    // Outside guiding the status is inactive, even while an episode record exists.
    if (!state_.is<AppState::Guiding>()) return CoastingStatus::inactive();

    CoastingStatus status;
    if (coasting_) {
        // For example, a 60 s limit with 45 s elapsed leaves 15 s remaining.
        const Duration elapsed = now.monotonic - coasting_->startedAt;
        status.phase = Phase::coasting();
        status.driftRate = coasting_->estimate.rate;
        status.rateUncertainty = coasting_->estimate.rateUncertainty();
        status.elapsed = elapsed;
        // The tick ends an episode at its limit; until it has, the remaining time reads zero.
        status.remaining = std::max(configuration_.coasting.limit - elapsed, Duration{});
        // The position is predicted from the estimate frozen at the episode's start, not from the
        // estimator's current one.
        status.expectedPosition = driftEstimator_.predictedPosition(coasting_->estimate, now.monotonic);
        return status;
    }

    // When not coasting, rate and uncertainty come from the current estimate if one exists;
    // otherwise they keep their defaults.
    if (const auto estimate = driftEstimator_.estimate()) {
        status.driftRate = estimate->rate;
        status.rateUncertainty = estimate->rateUncertainty();
    }
    const auto availability = coastingAvailability(std::nullopt);
    if (availability) {
        status.phase = Phase::ready();
    } else {
        // Each reason maps to one phase. Any reason type other than the three named ones shows as
        // too fast.
        status.phase = std::visit(
            [](const auto& reason) -> Phase {
                using R = std::decay_t<decltype(reason)>;
                if constexpr (std::is_same_v<R, CoastingDisabled>) {
                    return Phase::off();
                } else if constexpr (std::is_same_v<R, CoastingBuilding>) {
                    return Phase::building(reason.remaining);
                } else if constexpr (std::is_same_v<R, CoastingUnsteady>) {
                    return Phase::unsteady();
                } else {
                    return Phase::tooFast();
                }
            },
            availability.error());
    }
    return status;
}

}  // namespace tessarune
