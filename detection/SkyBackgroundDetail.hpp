#pragma once

// The sky model's steps with the image-wide passes split out, so that the detector can fuse the
// Otsu histogram and the subtraction into passes it makes anyway. Same arithmetic as the public
// operations.

#include <vector>

#include "detection/SkyBackground.hpp"

namespace tessarune::detail {

// SkyBackground::estimate with the Otsu threshold of all pixels already computed.
SkyBackground estimateSky(int width, int height, const std::vector<float>& pixels, float otsu);

// out = pixels − model, for an image of the model's size.
void subtractSky(const SkyBackground& model, const float* pixels, float* out);

}  // namespace tessarune::detail
