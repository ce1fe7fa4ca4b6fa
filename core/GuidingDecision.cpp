/*
 * Turns stored skip-reason names back into cases and picks out decisions whose frame gave no
 * usable measurement.
 */
#include "core/GuidingDecision.hpp"

namespace tessarune {

// Compares the name against each case in turn; an unknown string gives nothing.
std::optional<SkipReason> skipReasonFromRaw(std::string_view raw) {
    for (auto r : allSkipReasons)
        if (rawValue(r) == raw) return r;
    return std::nullopt;
}

bool GuidingDecision::isMeasurementRejection() const {
    auto none = action.as<GuidingAction::None>();
    if (!none) return false;
    return none->reason == SkipReason::lowConfidence || none->reason == SkipReason::stale ||
           none->reason == SkipReason::implausibleJump;
}

}  // namespace tessarune
