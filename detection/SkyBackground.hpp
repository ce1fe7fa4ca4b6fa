#pragma once

#include <optional>
#include <vector>

#include "detection/FloatImage.hpp"

namespace tessarune {

// A smooth quadratic surface fitted to the sky part of a normalised image, with the robust noise
// of the sky around it and the range of the surface over the image.
//
// For a pixel (x, y): u = (x − width/2) / width, v = (y − height/2) / width and
// model = c0 + c1·u + c2·v + c3·u² + c4·u·v + c5·v².
struct SkyBackground {
    std::vector<double> coefficients = std::vector<double>(6, 0.0);
    int width = 0;
    int height = 0;
    double noiseSigma = 0.0;  // 1.4826 × median absolute deviation of the sky residuals
    double minimum = 0.0;     // range of the surface over a 4-pixel grid, values below 0 as 0
    double maximum = 0.0;
    double mean = 0.0;

    // Fits the model; never fails (degenerate input gives a flat zero model).
    static SkyBackground estimate(int width, int height, const std::vector<float>& pixels);
    static SkyBackground estimate(const FloatImage& image) { return estimate(image.width, image.height, image.pixels); }

    // The image with the surface subtracted (model in double, rounded to float, subtracted in float).
    FloatImage residual(const FloatImage& image) const;

    // The (unclamped) surface at a pixel position of the fitted image.
    double value(double x, double y) const;

    // Gaussian elimination with partial pivoting; nothing when a pivot is at most 1e-15.
    static std::optional<std::vector<double>> solveLinearSystem(std::vector<std::vector<double>> a, std::vector<double> b);

    bool operator==(const SkyBackground&) const = default;
};

}  // namespace tessarune
