#pragma once

// A straightforward implementation of the detection pipeline on the public image operations: full
// images, full sorts, one step after another. The detector's fused and windowed passes must give
// exactly its results.

#include <optional>
#include <utility>

#include "core/Frame.hpp"
#include "core/GuidingConfiguration.hpp"
#include "detection/LunarDetector.hpp"
#include "detection/SkyBackground.hpp"

namespace tessarune::reference {

// The sky model with full sorts for its medians.
SkyBackground estimateSky(const FloatImage& image);

// Centroid of the circle's disk clipped to the image, pixel by pixel.
std::optional<std::pair<double, double>> clippedDiskCentroid(const Circle& circle, int width, int height);

// The lit-side refit, step by step as written.
CircleWithInliers refitLitSide(const std::vector<EdgePoint>& inliers, const std::vector<EdgePoint>& points,
                               const ImageOps::Component& region, const Circle& circle, int width, int height);

LunarDetector::PipelineOutcome runPipeline(const Frame& frame, const GuidingConfiguration& configuration);

}  // namespace tessarune::reference
