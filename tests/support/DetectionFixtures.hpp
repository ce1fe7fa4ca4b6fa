#pragma once

#include <cstdint>
#include <optional>

#include "core/LunarDetection.hpp"

namespace tessarune::testing {

// Detections for tests of the code that consumes them: only the centre, the frame time and the
// confidence matter there. The frame time's wall clock part mirrors the monotonic seconds.
LunarDetection detectedAt(ImagePoint center, double frameSeconds, std::uint64_t sequence = 1,
                          double confidence = 0.9);
// A rejected frame (no candidate), optionally carrying the partial disk the detector saw.
LunarDetection rejectedAt(double frameSeconds, std::uint64_t sequence = 1,
                          std::optional<ImagePoint> partialCenter = std::nullopt, double confidence = 0.9);

}  // namespace tessarune::testing
