#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/ClosedRange.hpp"
#include "core/Duration.hpp"

namespace tessarune {

// Automatic exposure and gain.
struct AutoExposureSettings {
    bool exposureAuto = false;
    bool gainAuto = false;
    Duration maxExposure = Duration::milliseconds(100);  // longest exposure automatic control may set
    std::int64_t maxGain = 300;                          // highest gain automatic control may set
    double targetBrightness = 0.8;                       // fraction of full scale
    double tolerance = 0.1;                              // half-width of the accepted band, fraction of the target

    bool isActive() const { return exposureAuto || gainAuto; }
    bool operator==(const AutoExposureSettings&) const = default;

    // Strict decoding of the JSON form (every key required, exact kinds); throws
    // ConfigurationDecodingError naming the offending key.
    static AutoExposureSettings fromJson(const nlohmann::json& object);
};

// Holding position from the measured drift while the Moon is hidden.
struct CoastingSettings {
    bool enabled = true;
    Duration limit = Duration::seconds(600);           // longest hold without seeing the Moon
    Duration entryDelay = Duration::seconds(3);        // Moon lost this long before holding starts
    Duration minimumHistory = Duration::seconds(120);  // guiding history needed before the drift is trusted
    Duration estimateWindow = Duration::seconds(600);  // length of the drift history window
    double maxRateUncertainty = 0.1;                   // px/s
    double maxDuty = 0.5;                              // largest fraction of time taken by holding pulses
    std::int64_t reacquisitionFrames = 3;
    Duration farConfirmation = Duration::seconds(10);

    // Allowed holding limits.
    static constexpr ClosedRange<Duration> limitRange{Duration::seconds(30), Duration::seconds(1800)};

    bool operator==(const CoastingSettings&) const = default;

    static CoastingSettings fromJson(const nlohmann::json& object);
};

// One broken validation rule: the key of the field (or of a derived quantity) and what it must satisfy.
struct ConfigError {
    std::string field;
    std::string message;

    // "field: message"
    std::string description() const { return field + ": " + message; }
    bool operator==(const ConfigError&) const = default;
};

// Thrown when a configuration is refused because it breaks a rule (the first broken one).
class InvalidConfigurationError : public std::runtime_error {
public:
    explicit InvalidConfigurationError(ConfigError error)
        : std::runtime_error(error.description()), error_(std::move(error)) {}
    const ConfigError& error() const { return error_; }

private:
    ConfigError error_;
};

// Thrown when stored bytes are not a configuration (not JSON, a missing key, a value of the wrong kind).
class ConfigurationDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GuidingConfiguration;

// What loading a stored configuration gives: the configuration to use and at most one warning for
// the user at start.
struct LoadedConfiguration;

// Every parameter a user can set. Pixel quantities are frame pixels (after binning). The member
// order is the order of equality and of the JSON form.
struct GuidingConfiguration {
    std::int64_t version = 4;
    double deadbandPixels = 2.0;
    double gain = 0.7;
    Duration minPulse = Duration::milliseconds(20);
    Duration maxPulseDuration = Duration::milliseconds(1500);
    Duration correctionInterval = Duration::seconds(1);
    Duration settleTime = Duration::milliseconds(300);
    Duration stalenessThreshold = Duration::seconds(3);
    Duration detectionLossTolerance = Duration::seconds(10);
    double maxPlausibleJump = 30.0;
    double confidenceThreshold = 0.6;
    bool moonSizeFromFocalLength = true;
    double guideAperture = 30.0;  // mm
    double guideFocalRatio = 5.0;
    double radiusMin = 140.0;
    double radiusMax = 200.0;
    double minContrastRatio = 1.25;
    double minLimbSNR = 8.0;
    double maxSkyUnevenness = 2.0;
    AutoExposureSettings autoExposure{};
    CoastingSettings coasting{};
    Duration calibrationPulse = Duration::seconds(1);
    std::int64_t calibrationStepsPerDirection = 5;
    double minCalibrationDisplacement = 8.0;
    double targetCalibrationDisplacement = 25.0;
    double divergenceThreshold = 0.5;
    std::int64_t divergenceWindow = 5;
    Duration manualTestPulse = Duration::milliseconds(500);
    Duration watchdogMargin = Duration::milliseconds(250);
    std::int64_t cameraErrorTolerance = 3;
    std::int64_t retainedSessions = 20;
    bool frameRecordingEnabled = false;
    std::int64_t minFreeDiskSpaceBytes = 2'000'000'000;

    static constexpr std::int64_t currentVersion = 4;
    // Hard ceiling of any pulse limit.
    static constexpr Duration maxPulseCeiling = Duration::seconds(5);
    // Shortest pulse limit the guide output accepts.
    static constexpr Duration minMaxPulse = Duration::milliseconds(10);
    // Apparent radius of the Moon in arcminutes, nearest to farthest.
    static constexpr ClosedRange<double> moonAngularRadius{14.7, 16.8};
    // Widening of the optics-derived radius range on each side.
    static constexpr double radiusMargin = 0.12;
    // Accepted guide focal lengths, mm.
    static constexpr ClosedRange<double> focalLengthRange{10.0, 5000.0};

    bool operator==(const GuidingConfiguration&) const = default;

    // guideAperture × guideFocalRatio, mm.
    double guideFocalLength() const { return guideAperture * guideFocalRatio; }
    // radiusMin … max(radiusMin, radiusMax).
    ClosedRange<double> radiusRange() const;

    // How large the Moon should appear, in pixels, for a focal length in mm, a pixel size in µm and a
    // binning; nothing unless all three are above zero.
    static std::optional<ClosedRange<double>> expectedRadiusRange(double focalLength, double pixelSize,
                                                                  std::int64_t binning);
    // A copy whose radiusMin/radiusMax are the radius range detection must use: the optics-derived
    // range when a pixel size is known and the radius comes from the optics, else the stored bounds.
    GuidingConfiguration resolved(std::optional<double> pixelSize, std::int64_t binning) const;

    // Every broken rule, in rule order; empty when the configuration is valid.
    std::vector<ConfigError> validate() const;
    bool isValid() const { return validate().empty(); }

    // Tolerant loading of stored bytes: merged over the defaults, migrated, validated. Never fails:
    // any problem gives the defaults with exactly one warning.
    static LoadedConfiguration load(std::string_view bytes);

    // Strict decoding of the JSON form; throws ConfigurationDecodingError.
    static GuidingConfiguration fromJson(const nlohmann::json& object);
};

struct LoadedConfiguration {
    GuidingConfiguration configuration;
    std::vector<std::string> warnings;

    bool operator==(const LoadedConfiguration&) const = default;
};

// The JSON form: one object per type, keyed by the member names; a duration is [high, low], the signed
// upper and unsigned lower 64-bit words of its attosecond count.
nlohmann::json toJson(const AutoExposureSettings& settings);
nlohmann::json toJson(const CoastingSettings& settings);
nlohmann::json toJson(const GuidingConfiguration& configuration);
nlohmann::json durationToJson(Duration duration);

// Hooks so that `json j = configuration;` and `j.get<GuidingConfiguration>()` work (decoding strict).
void to_json(nlohmann::json& j, const AutoExposureSettings& v);
void to_json(nlohmann::json& j, const CoastingSettings& v);
void to_json(nlohmann::json& j, const GuidingConfiguration& v);
void from_json(const nlohmann::json& j, AutoExposureSettings& v);
void from_json(const nlohmann::json& j, CoastingSettings& v);
void from_json(const nlohmann::json& j, GuidingConfiguration& v);

}  // namespace tessarune
