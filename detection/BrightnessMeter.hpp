#pragma once

#include <optional>

#include "core/BrightnessMeasurement.hpp"
#include "core/Frame.hpp"
#include "core/LunarDetection.hpp"

namespace tessarune {

// How bright the subject is, for automatic exposure and gain: a high percentile of the disk's
// pixels when a disk is given (and covers any pixel), else of every second sample of the frame.
namespace BrightnessMeter {

// A normalised sample at or above this level counts as saturated.
inline constexpr double saturationLevel = 0.98;

BrightnessMeasurement measure(const Frame& frame, const std::optional<LunarDisk>& disk);

}  // namespace BrightnessMeter

}  // namespace tessarune
