#pragma once

#include <cstdint>
#include <vector>

#include "detection/FloatImage.hpp"

namespace tessarune {

struct Frame;

// Stateless image primitives of the Moon detection. Every operation is a pure function.
namespace ImageOps {

// One 4-connected region of pixels above a threshold.
struct Component {
    std::int32_t label = 0;  // 1 for the first region found
    int area = 0;
    int minX = 0;
    int maxX = 0;
    int minY = 0;
    int maxY = 0;
    double sum = 0.0;   // sum of the image values of its pixels
    double sumX = 0.0;  // sum of the columns
    double sumY = 0.0;  // sum of the rows
    bool touchesBorder = false;

    bool operator==(const Component&) const = default;
};

struct ComponentLabels {
    std::vector<std::int32_t> labels;     // row-major; 0 = no region, else the region's label
    std::vector<Component> components;    // element k − 1 has label k
};

struct Gradients {
    FloatImage gx;
    FloatImage gy;
    FloatImage magnitude;
};

// Block means of factor × factor samples on a 0…1 scale; the columns and rows beyond the last
// whole block are dropped. A factor below 1 counts as 1.
FloatImage downsample(const Frame& frame, int factor);
FloatImage downsample(const std::uint8_t* samples, int width, int height, int factor);
FloatImage downsample(const std::uint16_t* samples, int width, int height, int factor);

// 3 × 3 binomial smoothing with replicated edges, in single precision.
FloatImage smooth(const FloatImage& image);

// Otsu's threshold over a 256-bin histogram of 0…1 values: (best bin + 0.5) / 255.
float otsuThreshold(const std::vector<float>& values);
float otsuThreshold(const float* values, std::size_t count);

// Regions of pixels strictly above the threshold, 4-connected, labelled in row-major order.
ComponentLabels connectedComponents(const FloatImage& image, float threshold);

// Sobel gradients scaled by 1/8; the outermost rows and columns stay zero.
Gradients sobel(const FloatImage& image);

// Bilinear interpolation between pixel centres, clamped to the image.
float bilinearSample(const FloatImage& image, double x, double y);

}  // namespace ImageOps

}  // namespace tessarune
