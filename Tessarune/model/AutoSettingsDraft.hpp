#pragma once

#include <cstdint>
#include <vector>

#include "core/GuidingConfiguration.hpp"

namespace tessarune {

// The automatic-exposure limits as the settings popover edits them: whole numbers in the user's
// units (milliseconds, gain steps, percent), converted to and from `AutoExposureSettings`.
struct AutoSettingsDraft {
    std::int64_t maxExposureMs = 100;
    std::int64_t maxGain = 300;
    std::int64_t targetPercent = 80;
    std::int64_t tolerancePercent = 10;

    // The settings in user units, each rounded halves away from zero (a tolerance of 0.125 reads
    // 13).
    static AutoSettingsDraft load(const AutoExposureSettings& settings);
    // The edited limits with the given on/off flags (those are not edited here).
    AutoExposureSettings edited(bool exposureAuto, bool gainAuto) const;
    // The configuration's own problems with the edited limits in place, in rule order; only those
    // of the automatic-exposure fields.
    std::vector<ConfigError> problems(const GuidingConfiguration& configuration) const;

    bool operator==(const AutoSettingsDraft&) const = default;
};

}  // namespace tessarune
