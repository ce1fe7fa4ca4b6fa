#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/Frame.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/LunarDetection.hpp"
#include "core/SkyCondition.hpp"
#include "detection/CircleFit.hpp"
#include "detection/FloatImage.hpp"
#include "detection/ImageOps.hpp"

namespace tessarune {

// Finds the lunar disk in one frame. A pure function of the frame and the configuration (apart from
// timing itself): the random circle search is seeded with the frame's sequence number.
struct LunarDetector {
    // Also measure the sharpness of the limb on the disk.
    bool measuresFocus = true;

    static constexpr double minimumArcDegrees = 120.0;
    static constexpr int ransacIterations = 300;
    // Rejections whose disk still gets a focus measurement.
    static constexpr std::array<DetectionFailure, 4> focusEligibleFailures{
        DetectionFailure::belowConfidence, DetectionFailure::poorFit, DetectionFailure::insufficientLimb,
        DetectionFailure::saturated};

    // What the pipeline decides, before focus and timing.
    struct PipelineOutcome {
        DetectionResult result = DetectionResult::rejected(DetectionFailure::noCandidate);
        double confidence = 0.0;
        bool saturationWarning = false;
        std::optional<SkyMeasurement> sky;
        SkyCondition skyCondition = SkyCondition::night;

        bool operator==(const PipelineOutcome&) const = default;
    };

    // The four factors of the confidence, each within 0…1, in the order that names a failure on ties.
    struct ConfidenceFactors {
        double inliers = 0.0;
        double arc = 0.0;
        double fit = 0.0;
        double saturation = 0.0;

        double product() const { return inliers * arc * fit * saturation; }
        // The failure of the smallest factor (the earlier factor on ties).
        DetectionFailure weakestFailure() const;
    };

    // Never fails: every problem becomes a rejected result.
    LunarDetection detect(const Frame& frame, const GuidingConfiguration& configuration) const;

    static PipelineOutcome runPipeline(const Frame& frame, const GuidingConfiguration& configuration);

    static ConfidenceFactors confidenceFactors(std::size_t refitInliers, std::size_t edgePoints, double arcDegrees,
                                               double rmsWorkingPixels, double saturatedFraction);

    // Median image value over one region: 1024-bin histogram, first bin where twice the running
    // count reaches the region's size; bin / 1023 (0 for an empty region).
    static double componentMedian(std::int32_t label, const std::vector<std::int32_t>& labels, const FloatImage& image);

    // Sub-pixel limb samples on the boundary of the region (working-image pixels).
    static std::vector<EdgePoint> limbEdgePoints(const std::vector<std::int32_t>& labels, int width, int height,
                                                 std::int32_t label, const ImageOps::Gradients& gradients);

    // Pulls the circle onto the edge points of the half of the disk facing the region's centroid
    // (seen from the centroid of the disk clipped to the width × height working image when the
    // region touches the image's border).
    static CircleWithInliers refitLitSide(const std::vector<EdgePoint>& inliers, const std::vector<EdgePoint>& points,
                                          const ImageOps::Component& component, const Circle& circle, int width,
                                          int height);

    // Binning factor of the working image: 2 from 1280 pixels wide, else 1.
    static int binningFactor(std::int64_t frameWidth) { return frameWidth >= 1280 ? 2 : 1; }

    bool operator==(const LunarDetector&) const = default;
};

}  // namespace tessarune
