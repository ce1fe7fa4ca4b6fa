#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Duration.hpp"
#include "core/Geometry.hpp"
#include "core/GuideDirection.hpp"
#include "core/Time.hpp"
#include "core/Uuid.hpp"

namespace tessarune {

// One calibration pulse and the image motion it caused.
struct CalibrationSample {
    GuideDirection direction = GuideDirection::north;
    Duration pulse;       // as the completed pulse reported it
    ImagePoint before;    // lunar centre before the pulse
    ImagePoint after;     // lunar centre after the pulse
    std::uint64_t frameSequence = 0;  // frame whose detection gave `after`

    // after − before: the shift the pulse produced.
    ImageVector displacement() const { return after - before; }

    bool operator==(const CalibrationSample&) const = default;
};

// The camera configuration a calibration belongs to. The validity check compares geometries
// with exactly this equality.
struct CalibrationGeometry {
    std::string cameraID;
    std::int64_t binning = 1;
    std::optional<ImageRect> roi;  // absent for the full frame

    bool operator==(const CalibrationGeometry&) const = default;
};

// Why a calibration attempt failed. Case order matters (it is the case index).
struct CalibrationFailure {
    struct InsufficientMovement {
        GuideDirection direction;
        bool operator==(const InsufficientMovement&) const = default;
    };
    struct ExcessiveNoise {
        GuideDirection direction;
        bool operator==(const ExcessiveNoise&) const = default;
    };
    struct InconsistentAxis {
        GuideAxis axis;
        bool operator==(const InconsistentAxis&) const = default;
    };
    // The angle between the two axis vectors lies outside 60…120°.
    struct DegenerateAxes {
        double angleDegrees = 0.0;
        bool operator==(const DegenerateAxes&) const = default;
    };
    struct DetectionLost {
        bool operator==(const DetectionLost&) const = default;
    };
    // A calibration pulse failed.
    struct GuideOutputError {
        bool operator==(const GuideOutputError&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Value = std::variant<InsufficientMovement, ExcessiveNoise, InconsistentAxis, DegenerateAxes, DetectionLost,
                               GuideOutputError, Cancelled>;

    Value value;

    CalibrationFailure(InsufficientMovement c) : value(c) {}
    CalibrationFailure(ExcessiveNoise c) : value(c) {}
    CalibrationFailure(InconsistentAxis c) : value(c) {}
    CalibrationFailure(DegenerateAxes c) : value(c) {}
    CalibrationFailure(DetectionLost c) : value(c) {}
    CalibrationFailure(GuideOutputError c) : value(c) {}
    CalibrationFailure(Cancelled c) : value(c) {}
    static CalibrationFailure insufficientMovement(GuideDirection d) { return InsufficientMovement{d}; }
    static CalibrationFailure excessiveNoise(GuideDirection d) { return ExcessiveNoise{d}; }
    static CalibrationFailure inconsistentAxis(GuideAxis a) { return InconsistentAxis{a}; }
    static CalibrationFailure degenerateAxes(double angleDegrees) { return DegenerateAxes{angleDegrees}; }
    static CalibrationFailure detectionLost() { return DetectionLost{}; }
    static CalibrationFailure guideOutputError() { return GuideOutputError{}; }
    static CalibrationFailure cancelled() { return Cancelled{}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const CalibrationFailure&) const = default;
};

// The user text, e.g. "Calibration was cancelled."
std::string message(const CalibrationFailure& failure);
// The session log's code: the case name, e.g. "excessiveNoise".
std::string code(const CalibrationFailure& failure);

// Why a stored calibration is no longer trusted. Case order matters (it is the case index).
struct CalibrationInvalidation {
    // Corrections keep landing off the prediction; ratio is the mean relative miss (0.62 = 62 %).
    struct ResponseDivergence {
        double ratio = 0.0;
        bool operator==(const ResponseDivergence&) const = default;
    };
    struct ConfigurationChanged {
        bool operator==(const ConfigurationChanged&) const = default;
    };
    struct CameraReconnected {
        bool operator==(const CameraReconnected&) const = default;
    };
    struct UserRequested {
        bool operator==(const UserRequested&) const = default;
    };
    // A later calibration attempt failed while this calibration was stored.
    struct Failed {
        CalibrationFailure failure;
        bool operator==(const Failed&) const = default;
    };
    using Value = std::variant<ResponseDivergence, ConfigurationChanged, CameraReconnected, UserRequested, Failed>;

    Value value;

    CalibrationInvalidation(ResponseDivergence c) : value(c) {}
    CalibrationInvalidation(ConfigurationChanged c) : value(c) {}
    CalibrationInvalidation(CameraReconnected c) : value(c) {}
    CalibrationInvalidation(UserRequested c) : value(c) {}
    CalibrationInvalidation(Failed c) : value(c) {}
    static CalibrationInvalidation responseDivergence(double ratio) { return ResponseDivergence{ratio}; }
    static CalibrationInvalidation configurationChanged() { return ConfigurationChanged{}; }
    static CalibrationInvalidation cameraReconnected() { return CameraReconnected{}; }
    static CalibrationInvalidation userRequested() { return UserRequested{}; }
    static CalibrationInvalidation failed(CalibrationFailure f) { return Failed{f}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const CalibrationInvalidation&) const = default;
};

// The user text, e.g. "The camera was reconnected. Recalibrate."
std::string message(const CalibrationInvalidation& invalidation);
// The session log's code: the case name, or "failed." + the failure's code.
std::string code(const CalibrationInvalidation& invalidation);

struct CalibrationStatus {
    struct Valid {
        bool operator==(const Valid&) const = default;
    };
    struct Invalid {
        CalibrationInvalidation reason;
        bool operator==(const Invalid&) const = default;
    };
    using Value = std::variant<Valid, Invalid>;

    Value value;

    CalibrationStatus(Valid c) : value(c) {}
    CalibrationStatus(Invalid c) : value(c) {}
    static CalibrationStatus valid() { return Valid{}; }
    static CalibrationStatus invalid(CalibrationInvalidation reason) { return Invalid{reason}; }

    bool isValid() const { return std::holds_alternative<Valid>(value); }
    // The reason of an invalid status; absent while valid.
    std::optional<CalibrationInvalidation> invalidation() const;

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const CalibrationStatus&) const = default;
};

// The result of one successful calibration: how each ST-4 line moves the Moon's image.
struct Calibration {
    Uuid id;
    Timestamp createdAt;
    // Image motion in pixels per second of pulse on each line.
    std::map<GuideDirection, ImageVector> rates;
    // column0 = (north − south)/2, column1 = (east − west)/2: maps (north-pulse seconds,
    // east-pulse seconds) to an image shift; negative seconds stand for the opposite line.
    Matrix2 axisMatrix;
    double conditionNumber = 1.0;   // of axisMatrix; +∞ when singular
    double axisAngleDegrees = 90.0; // unsigned angle between the two columns, 0…180
    // Per axis, the relative uncertainty of its rate (0.05 = 5 %).
    std::map<GuideAxis, double> rateUncertainty;
    std::vector<CalibrationSample> samples;  // in the order they were taken
    CalibrationGeometry geometry;
    CalibrationStatus status = CalibrationStatus::valid();

    // The rate stored for the direction, or (0, 0) when there is none.
    ImageVector rate(GuideDirection direction) const;
    // The expected image shift of a pulse: rate × length in seconds.
    ImageVector displacement(GuideDirection direction, Duration duration) const;

    // The axis matrix of a set of rates (missing directions count as zero).
    static Matrix2 axisMatrixFor(const std::map<GuideDirection, ImageVector>& rates);

    // Marks the calibration invalid. The first reason sticks: while the status is already
    // invalid, only a failed later attempt (`failed`) overwrites it. Returns whether the status
    // was written.
    bool invalidate(const CalibrationInvalidation& reason);

    bool operator==(const Calibration&) const = default;
};

}  // namespace tessarune
