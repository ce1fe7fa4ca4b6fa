#pragma once

#include <cstdint>
#include <optional>

#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/PixelBuffer.hpp"

namespace tessarune {

// What the system asks a camera to use. Stored as given: a camera's limits are checked by
// `CameraLimits::validate`.
struct CameraSettings {
    Duration exposure;
    std::int64_t gain = 0;
    BitDepth bitDepth = BitDepth::eight;
    std::int64_t binning = 1;
    std::optional<ImageRect> roi;  // absent for the full sensor

    bool operator==(const CameraSettings&) const = default;
};

}  // namespace tessarune
