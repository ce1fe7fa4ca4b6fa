#pragma once

#include <vector>

namespace tessarune {

// A single-precision image, row-major: the pixel at column x and row y is pixels[y·width + x].
// Images made from frames hold brightness on a 0…1 scale; derived images (residuals, gradients)
// may hold any finite value.
struct FloatImage {
    int width = 0;
    int height = 0;
    std::vector<float> pixels;

    float at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }

    bool operator==(const FloatImage&) const = default;
};

}  // namespace tessarune
