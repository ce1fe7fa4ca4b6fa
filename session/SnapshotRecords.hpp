#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/AutoExposureController.hpp"
#include "core/BrightnessMeasurement.hpp"
#include "core/Calibration.hpp"
#include "core/Duration.hpp"
#include "core/FocusMeasurement.hpp"
#include "core/FocusTracker.hpp"
#include "core/Frame.hpp"
#include "core/Geometry.hpp"
#include "core/GuideDirection.hpp"
#include "core/GuidePulse.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/PixelBuffer.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/CalibrationProgress.hpp"

namespace tessarune {

// One frame without its pixels: what the engine keeps of the newest frame.
struct FrameInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Duration exposure;
    std::int64_t gain = 0;
    FrameOrigin origin;
    std::int64_t binning = 1;
    std::optional<ImageRect> roi;
    // Present only when automatic exposure or gain is on and the frame was measured.
    std::optional<BrightnessMeasurement> brightness;

    FrameInfo(std::int64_t width, std::int64_t height, Duration exposure, std::int64_t gain, FrameOrigin origin,
              std::int64_t binning, std::optional<ImageRect> roi,
              std::optional<BrightnessMeasurement> brightness = std::nullopt)
        : width(width), height(height), exposure(exposure), gain(gain), origin(std::move(origin)), binning(binning),
          roi(roi), brightness(brightness) {}
    FrameInfo(const Frame& frame, std::optional<BrightnessMeasurement> brightness)
        : FrameInfo(frame.width(), frame.height(), frame.exposureDuration(), frame.gain(), frame.origin(),
                    frame.binning(), frame.roi(), brightness) {}

    bool operator==(const FrameInfo&) const = default;
};

struct AutoExposureStatus {
    AutoExposureSettings settings;
    std::optional<BrightnessMeasurement> lastMeasurement;
    std::optional<AutoExposureLimit> limit;

    bool operator==(const AutoExposureStatus&) const = default;
};

// The stored calibration as the views show it, with the running calibration's progress.
struct CalibrationSummary {
    bool isValid = false;
    std::optional<CalibrationInvalidation> invalidation;
    std::optional<Duration> age;
    std::map<GuideDirection, ImageVector> rates;  // pixels per second per line
    std::optional<double> axisAngleDegrees;
    std::optional<CalibrationProgress> progress;

    bool operator==(const CalibrationSummary&) const = default;
};

// A frame sampled down for display: 8-bit grey, row by row. Copies share the pixel array, so
// every snapshot can carry the preview without copying it.
struct PreviewImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    double scale = 1.0;  // frame pixels per preview pixel, a whole number ≥ 1
    PixelBuffer pixels;  // 8-bit, width × height samples
    std::uint64_t frameSequence = 0;

    bool operator==(const PreviewImage&) const = default;
};

// One tracking-error measurement: detected centre minus target at the frame's time.
struct ErrorSample {
    MonotonicTime time;
    ImageVector error;

    bool operator==(const ErrorSample&) const = default;
};

// One finished pulse.
struct PulseRecord {
    MonotonicTime time;  // when the result arrived
    GuideDirection direction = GuideDirection::north;
    Duration duration;   // actual length when completed, otherwise zero
    PulseOrigin origin = PulseOrigin::guiding;
    std::string outcome; // "completed", "failed" or "aborted"

    bool operator==(const PulseRecord&) const = default;
};

struct FocusStatus {
    std::optional<FocusMeasurement> latest;
    std::optional<double> current;
    std::optional<double> best;
    std::optional<double> fromBestPercent;
    bool isAtBest = false;
    bool isSettling = true;
    std::vector<FocusSample> history;
    std::optional<std::string> unavailableReason;

    // Nothing measured yet; shown before the first snapshot.
    static FocusStatus empty() { return FocusStatus{}; }

    bool operator==(const FocusStatus&) const = default;
};

struct CoastingStatus {
    // Case order matters (it is the case index).
    struct Phase {
        struct Inactive {  // not guiding
            bool operator==(const Inactive&) const = default;
        };
        struct Off {  // holding position turned off
            bool operator==(const Off&) const = default;
        };
        struct Building {  // drift history still too short
            Duration remaining;
            bool operator==(const Building&) const = default;
        };
        struct Unsteady {
            bool operator==(const Unsteady&) const = default;
        };
        struct TooFast {
            bool operator==(const TooFast&) const = default;
        };
        struct Ready {  // a drift estimate good enough to hold position exists
            bool operator==(const Ready&) const = default;
        };
        struct Coasting {  // holding position now
            bool operator==(const Coasting&) const = default;
        };
        using Value = std::variant<Inactive, Off, Building, Unsteady, TooFast, Ready, Coasting>;

        Value value = Inactive{};

        Phase() = default;
        template <class Case>
            requires std::is_constructible_v<Value, Case>
        Phase(Case c) : value(c) {}
        static Phase inactive() { return Inactive{}; }
        static Phase off() { return Off{}; }
        static Phase building(Duration remaining) { return Building{remaining}; }
        static Phase unsteady() { return Unsteady{}; }
        static Phase tooFast() { return TooFast{}; }
        static Phase ready() { return Ready{}; }
        static Phase coasting() { return Coasting{}; }

        template <class Case> bool is() const { return std::holds_alternative<Case>(value); }

        bool operator==(const Phase&) const = default;
    };

    Phase phase;
    std::optional<ImageVector> driftRate;      // pixels per second
    std::optional<double> rateUncertainty;     // pixels per second
    std::optional<Duration> elapsed;
    std::optional<Duration> remaining;
    std::optional<ImagePoint> expectedPosition;

    bool isCoasting() const { return phase.is<Phase::Coasting>(); }

    // Not guiding; shown before the first snapshot.
    static CoastingStatus inactive() { return CoastingStatus{}; }

    bool operator==(const CoastingStatus&) const = default;
};

}  // namespace tessarune
