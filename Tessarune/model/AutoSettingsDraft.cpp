/*
 * Converts the automatic-exposure limits between the stored settings and the whole-number draft
 * the popover edits, and checks a draft against the full configuration. `load` scales fractions to
 * rounded percent and `edited` divides back. `problems` validates a copy of the configuration that
 * carries the edited limits and keeps the on/off flags it already had.
 */
#include "Tessarune/model/AutoSettingsDraft.hpp"

#include "core/Format.hpp"

namespace tessarune {

AutoSettingsDraft AutoSettingsDraft::load(const AutoExposureSettings& settings) {
    AutoSettingsDraft draft;
    draft.maxExposureMs = settings.maxExposure.milliseconds();
    draft.maxGain = settings.maxGain;
    // For example, 0.8 gives 80.0 and so 80. A load followed by `edited` is not always the
    // identity: 0.125 becomes 13 and comes back as 0.13.
    draft.targetPercent = roundHalfAwayFromZeroToInt64(settings.targetBrightness * 100.0);
    draft.tolerancePercent = roundHalfAwayFromZeroToInt64(settings.tolerance * 100.0);
    return draft;
}

AutoExposureSettings AutoSettingsDraft::edited(bool exposureAuto, bool gainAuto) const {
    AutoExposureSettings settings;
    settings.exposureAuto = exposureAuto;
    settings.gainAuto = gainAuto;
    // Whole milliseconds of 64 bits always fit a duration.
    settings.maxExposure = Duration::milliseconds(maxExposureMs);
    settings.maxGain = maxGain;
    settings.targetBrightness = static_cast<double>(targetPercent) / 100.0;
    settings.tolerance = static_cast<double>(tolerancePercent) / 100.0;
    return settings;
}

std::vector<ConfigError> AutoSettingsDraft::problems(const GuidingConfiguration& configuration) const {
    GuidingConfiguration candidate = configuration;
    // The flags come from the configuration itself, so the candidate differs from it only in the
    // edited limits.
    candidate.autoExposure = edited(configuration.autoExposure.exposureAuto, configuration.autoExposure.gainAuto);
    std::vector<ConfigError> found;
    for (ConfigError& error : candidate.validate()) {
        // Only errors whose field path begins with "autoExposure" are kept; problems of any other
        // field are dropped even when present.
        if (error.field.starts_with("autoExposure")) found.push_back(std::move(error));
    }
    return found;
}

}  // namespace tessarune
