#pragma once

#include <map>

#include "core/GuideDirection.hpp"

namespace tessarune {

// The result of releasing the ST-4 lines: per line, true when its release succeeded. A report of
// SafeGuideOutput::releaseAll has all four lines.
struct ReleaseReport {
    std::map<GuideDirection, bool> results;

    // True when every release succeeded (also when the report is empty).
    bool allReleased() const;

    bool operator==(const ReleaseReport&) const = default;
};

}  // namespace tessarune
