#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/Duration.hpp"
#include "core/FocusMeasurement.hpp"
#include "core/Geometry.hpp"
#include "core/SkyCondition.hpp"
#include "core/Time.hpp"

namespace tessarune {

// A fitted lunar disk.
struct LunarDisk {
    ImagePoint center;               // frame pixels
    double radius = 0.0;             // pixels
    double limbArcDegrees = 0.0;     // how much of the limb circle the edge points cover
    std::int64_t inlierCount = 0;    // edge points that agree with the fitted circle
    double rmsResidual = 0.0;        // RMS distance of those points from the circle, pixels
    double saturationFraction = 0.0; // fraction of the disk's pixels that are saturated

    bool operator==(const LunarDisk&) const = default;
};

// Why a frame gives no accepted disk.
enum class DetectionFailure {
    noCandidate,
    radiusOutOfRange,
    insufficientLimb,
    poorFit,
    saturated,
    multipleCandidatesAmbiguous,
    touchesFrameEdge,
    belowConfidence,
    lowContrast,
    unevenSky,
};

inline constexpr std::array<DetectionFailure, 10> allDetectionFailures{
    DetectionFailure::noCandidate,      DetectionFailure::radiusOutOfRange,
    DetectionFailure::insufficientLimb, DetectionFailure::poorFit,
    DetectionFailure::saturated,        DetectionFailure::multipleCandidatesAmbiguous,
    DetectionFailure::touchesFrameEdge, DetectionFailure::belowConfidence,
    DetectionFailure::lowContrast,      DetectionFailure::unevenSky};

// Raw values: the case names.
constexpr std::string_view rawValue(DetectionFailure f) {
    constexpr std::array<std::string_view, 10> names{
        "noCandidate", "radiusOutOfRange",           "insufficientLimb", "poorFit",         "saturated",
        "multipleCandidatesAmbiguous", "touchesFrameEdge", "belowConfidence", "lowContrast", "unevenSky"};
    return names[static_cast<int>(f)];
}
std::optional<DetectionFailure> detectionFailureFromRaw(std::string_view raw);
// The user text, e.g. "No lunar disk found in the image."
std::string_view message(DetectionFailure failure);

// A disk, or the reason there is none (with the disk that was found but not accepted, if any).
struct DetectionResult {
    struct Detected {
        LunarDisk disk;
        bool operator==(const Detected&) const = default;
    };
    struct Rejected {
        DetectionFailure failure;
        std::optional<LunarDisk> partial;
        bool operator==(const Rejected&) const = default;
    };
    using Value = std::variant<Detected, Rejected>;

    Value value;

    DetectionResult(Detected c) : value(c) {}
    DetectionResult(Rejected c) : value(c) {}
    static DetectionResult detected(LunarDisk disk) { return Detected{disk}; }
    static DetectionResult rejected(DetectionFailure failure, std::optional<LunarDisk> partial = std::nullopt) {
        return Rejected{failure, partial};
    }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const DetectionResult&) const = default;
};

// The detector's result for one frame.
struct LunarDetection {
    std::uint64_t frameSequence = 0;
    Timestamp frameTime;  // the frame's exposure start
    DetectionResult result;
    double confidence = 0.0;  // 0…1
    Duration processingTime;
    bool saturationWarning = false;
    std::optional<SkyMeasurement> sky;
    SkyCondition skyCondition = SkyCondition::night;
    std::optional<FocusMeasurement> focus;

    // Stores the fields; the confidence is capped at 1, then floored at 0 (a NaN becomes 0), so a
    // stored confidence always lies in 0…1.
    LunarDetection(std::uint64_t frameSequence, Timestamp frameTime, DetectionResult result, double confidence,
                   Duration processingTime, bool saturationWarning, std::optional<SkyMeasurement> sky,
                   SkyCondition skyCondition, std::optional<FocusMeasurement> focus);

    // The one usability test: a detected disk with confidence ≥ the threshold. A rejection is
    // never accepted, whatever its confidence.
    bool isAccepted(double minimumConfidence) const {
        return result.is<DetectionResult::Detected>() && confidence >= minimumConfidence;
    }
    // The disk of a detection; absent for a rejection (even one with a partial disk).
    std::optional<LunarDisk> disk() const;
    // The failure of a rejection; absent for a detection.
    std::optional<DetectionFailure> failure() const;

    bool operator==(const LunarDetection&) const = default;
};

}  // namespace tessarune
