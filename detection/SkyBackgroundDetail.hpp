#pragma once

// The sky model's steps with the image-wide passes split out, so that the detector can fuse the
// Otsu histogram and the subtraction into passes it makes anyway. Same arithmetic as the public
// operations.

#include <cstdint>
#include <vector>

#include "detection/ImageKernels.hpp"
#include "detection/SkyBackground.hpp"

namespace tessarune::detail {

// SkyBackground::estimate with the Otsu threshold of all pixels already computed.
SkyBackground estimateSky(int width, int height, const float* pixels, float otsu);
// The same into a model the caller keeps (its coefficient list is reused).
void estimateSky(int width, int height, const float* pixels, float otsu, SkyBackground& model);

// The sample grid of the sky fit: columns and rows 2, 6, 10, ... of a width × height image (none
// when either is below 3), with u per column, v per row and the image values row by row.
struct SkySamples {
    int width = 0;
    int height = 0;
    std::vector<double> us, vs;
    std::vector<float> zs;
};
// Lays out the grid for an image of this size (values not yet set).
void prepareSkySamples(int width, int height, SkySamples& samples);
inline bool isSkySampleRow(int y) { return y % 4 == 2; }
// Copies the grid's values from image row y (ignored unless it is a sample row of the grid).
void captureSkyRow(SkySamples& samples, int y, const float* row);
// estimateSky on a filled grid.
void estimateSky(const SkySamples& samples, float otsu, SkyBackground& model);

// Element n / 2 of the finite values sorted ascending (n > 0).
double upperMedian(const std::vector<double>& values);

// What the detector needs of the residual besides the image: its largest value and the 256-bin
// histogram of its Otsu threshold.
struct ResidualStatistics {
    float peak;
    std::int64_t histogram[256];
};

// The model's surface split into per-column terms for subtractRows.
struct SkyColumns {
    std::vector<double> constant, square, cross;
};
void prepareSubtraction(const SkyBackground& model, SkyColumns& columns);
// Rows y0 … y1 − 1 of subtractSky: out = pixels − model, with the largest value of each row into
// rowPeaks and the residuals counted into counts (each when given).
void subtractRows(const SkyBackground& model, const SkyColumns& columns, const float* pixels, float* out, int y0,
                  int y1, float* rowPeaks, kernels::FastHistogram256* counts);

// out = pixels − model, for an image of the model's size; fills the statistics when given (with
// the largest value of each row into rowPeaks when that is given too), and zeroes a label image of
// the same size on the way when given.
void subtractSky(const SkyBackground& model, const float* pixels, float* out, ResidualStatistics* statistics = nullptr,
                 std::int32_t* labelsToClear = nullptr, float* rowPeaks = nullptr);

}  // namespace tessarune::detail
