#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "detection/CircleFit.hpp"
#include "detection/ImageKernels.hpp"
#include "detection/ImageOps.hpp"

namespace tessarune::limb {

// Sub-pixel limb samples on the boundary of one labelled region (see LunarDetector::limbEdgePoints).
std::vector<EdgePoint> edgePoints(const std::vector<std::int32_t>& labels, int width, int height, std::int32_t label,
                                  const ImageOps::Gradients& gradients);

// The same on a part of the image: only the pixels of the box (inclusive bounds) can belong to the
// region, and the three gradient windows cover the box widened by two pixels (within the image).
struct Box {
    int minX, maxX, minY, maxY;
};
std::vector<EdgePoint> edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box,
                                  const kernels::ImageWindow& gx, const kernels::ImageWindow& gy,
                                  const kernels::ImageWindow& magnitude);

// Sobel gradients (kernels::sobelAt) of the pixels of the box, row-major with the box's width as
// stride, of a width × height image; the image's outermost rows and columns get zeros. With gx and
// gy null, only the magnitude.
void sobelBox(const float* image, int width, int height, Box box, float* gx, float* gy, float* magnitude);

// The same into buffers the caller keeps between calls (nothing is allocated once they have grown).
struct EdgeScratch {
    struct BoundaryPixel {
        int x;
        int y;
        float m;
    };
    std::vector<BoundaryPixel> boundary;
    std::vector<float> magnitudes;
    // The gradient magnitudes near the boundary and the bits of the pixels they are needed at.
    std::vector<float> magnitude;
    std::vector<std::uint64_t> needed;
};
void edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box,
                const kernels::ImageWindow& gx, const kernels::ImageWindow& gy, const kernels::ImageWindow& magnitude,
                std::vector<EdgePoint>& points, EdgeScratch& scratch);
// The same with the gradients computed (kernels::sobelAt) from the width × height image, and only
// where the extraction reads them: the magnitudes near the region's boundary, the two components
// at the boundary pixels.
void edgePoints(const std::int32_t* labels, int width, int height, std::int32_t label, Box box, const float* image,
                std::vector<EdgePoint>& points, EdgeScratch& scratch);

// Pulls a RANSAC circle onto the edge points of the half of the disk that faces the region's
// centroid (see LunarDetector::refitLitSide). width and height are those of the working image.
CircleWithInliers refitLitSide(const std::vector<EdgePoint>& inliers, const std::vector<EdgePoint>& points,
                               const ImageOps::Component& component, const Circle& circle, int width, int height);

// The same with the inliers in a vector and the lists in buffers that the caller keeps; returns
// the circle. `inliers` (the search's) and `refitInliers` must be different vectors.
struct RefitScratch {
    std::vector<EdgePoint> selection, chosen;
};
Circle refitLitSide(const std::vector<EdgePoint>& inliers, const std::vector<EdgePoint>& points,
                    const ImageOps::Component& component, const Circle& circle, int width, int height,
                    std::vector<EdgePoint>& refitInliers, RefitScratch& scratch);

// Centroid of the circle's disk clipped to a width × height image: the mean of the pixel centres
// (x, y) with x from ⌈cx − h⌉ to ⌊cx + h⌋ on each row y from ⌈cy − R⌉ to ⌊cy + R⌋, h = √(R² − (y − cy)²),
// all within the image. This is where a fully lit disk of this circle has its centroid inside the
// image. Nothing when no pixel qualifies.
struct Point {
    double x, y;
};
std::optional<Point> clippedDiskCentroid(const Circle& circle, int width, int height);

}  // namespace tessarune::limb
