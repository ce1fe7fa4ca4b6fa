/*
 * Builds LunarDetection values for tests: every detection gets the same disk size, limb arc,
 * inlier count, duration and sky condition, so only centre, frame time, sequence and confidence
 * vary.
 */
#include "tests/support/DetectionFixtures.hpp"

namespace tessarune::testing {

namespace {
// A fixed 160-pixel disk with 400 inliers, placed only by its centre.
LunarDisk diskAt(ImagePoint center) {
    LunarDisk disk;
    disk.center = center;
    disk.radius = 160.0;
    disk.limbArcDegrees = 300.0;
    disk.inlierCount = 400;
    return disk;
}

// The wall-clock part is a constant offset plus the same seconds as the monotonic part, so the two
// times move in step.
Timestamp at(double seconds) { return Timestamp{MonotonicTime{seconds}, Date{1'800'000'000.0 + seconds}}; }
}  // namespace

LunarDetection detectedAt(ImagePoint center, double frameSeconds, std::uint64_t sequence, double confidence) {
    return LunarDetection(sequence, at(frameSeconds), DetectionResult::detected(diskAt(center)), confidence,
                          Duration::milliseconds(20), false, std::nullopt, SkyCondition::night, std::nullopt);
}

LunarDetection rejectedAt(double frameSeconds, std::uint64_t sequence, std::optional<ImagePoint> partialCenter,
                          double confidence) {
    std::optional<LunarDisk> partial;
    if (partialCenter) partial = diskAt(*partialCenter);
    return LunarDetection(sequence, at(frameSeconds), DetectionResult::rejected(DetectionFailure::noCandidate, partial),
                          confidence, Duration::milliseconds(20), false, std::nullopt, SkyCondition::night,
                          std::nullopt);
}

}  // namespace tessarune::testing
