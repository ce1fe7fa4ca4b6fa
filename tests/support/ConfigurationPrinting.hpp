#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "core/GuidingConfiguration.hpp"

namespace tessarune {

// Readable test failures: a configuration prints as its JSON form instead of raw bytes.
inline void PrintTo(const GuidingConfiguration& c, std::ostream* os) { *os << toJson(c).dump(); }

}  // namespace tessarune
