#pragma once

// A straightforward implementation of the detection pipeline on the public image operations: full
// images, full sorts, one step after another. The detector's fused and windowed passes must give
// exactly its results.

#include "core/Frame.hpp"
#include "core/GuidingConfiguration.hpp"
#include "detection/LunarDetector.hpp"
#include "detection/SkyBackground.hpp"

namespace tessarune::reference {

// The sky model with full sorts for its medians.
SkyBackground estimateSky(const FloatImage& image);

LunarDetector::PipelineOutcome runPipeline(const Frame& frame, const GuidingConfiguration& configuration);

}  // namespace tessarune::reference
