#pragma once

#include <cstdint>

#include "core/PixelBuffer.hpp"

namespace tessarune {

// Turns the raw mosaic of a colour sensor into a luminance image of the same size and depth:
// each output pixel is the rounded mean of the 2×2 block that starts at it (the last row and
// column reuse the block that ends at them). Never fails: a buffer narrower or lower than 2
// pixels, or whose sample count does not match width·height, comes back unchanged.
struct BayerLuminance {
    static PixelBuffer luminance(const PixelBuffer& mosaic, std::int64_t width, std::int64_t height);
};

}  // namespace tessarune
