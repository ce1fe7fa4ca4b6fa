#pragma once

#include <cstdint>

#include "core/Duration.hpp"
#include "core/GuideDirection.hpp"
#include "core/GuidePulse.hpp"

namespace tessarune::testing {

// Pulses are built against a generous limit: the output checks them against its own.
inline GuidePulse pulseOf(GuideDirection direction, Duration requested, std::uint64_t id = 1) {
    return *GuidePulse::make(id, direction, requested, PulseOrigin::guiding, Duration::seconds(60));
}

}  // namespace tessarune::testing
