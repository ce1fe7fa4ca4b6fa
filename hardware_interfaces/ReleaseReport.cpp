/*
 * Checks a release report line by line; any false entry makes it fail.
 */
#include "hardware_interfaces/ReleaseReport.hpp"

#include <algorithm>

namespace tessarune {

bool ReleaseReport::allReleased() const {
    return std::all_of(results.begin(), results.end(), [](const auto& entry) { return entry.second; });
}

}  // namespace tessarune
