/*
 * Derives, checks and serializes the guiding settings. expectedRadiusRange and resolved turn
 * optics and pixel pitch into an expected Moon radius band, and validate lists every rule a
 * configuration breaks. toJson and the strict readers map each field to a JSON key, storing
 * durations as [high, low] word pairs. load is the tolerant entry point: it parses stored bytes,
 * overlays them on the serialized defaults, decodes strictly and validates, and falls back to
 * defaults with one warning on any failure.
 */
#include "core/GuidingConfiguration.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace tessarune {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Derived values

ClosedRange<double> GuidingConfiguration::radiusRange() const {
    // A maximum below the minimum (or not a number) collapses the range onto the minimum.
    return {radiusMin, radiusMax >= radiusMin ? radiusMax : radiusMin};
}

// Returns nothing unless binning, pixel size and focal length are all positive. The bounds are in
// units of the binned pixel pitch.
std::optional<ClosedRange<double>> GuidingConfiguration::expectedRadiusRange(double focalLength, double pixelSize,
                                                                             std::int64_t binning) {
    // Written so that a NaN counts as not positive.
    if (!(binning > 0 && pixelSize > 0 && focalLength > 0)) return std::nullopt;
    // Converts millimetres to micrometres, the unit pixelSize is taken in.
    const double focalMicrometres = focalLength * 1000.0;
    const double pitch = pixelSize * static_cast<double>(binning);
    // tan(14.7′) and tan(16.8′), widened by the radius margin on each side.
    const double low = focalMicrometres * 0.004276082729658378 / pitch * 0.88;
    // For a 400 mm focal length, 3.75 µm pixels and binning 1, the pitch is 3.75. That gives low ≈
    // 400000·0.004276/3.75·0.88 ≈ 401.4 and high ≈ 400000·0.004887/3.75·1.12 ≈ 583.8.
    const double high = focalMicrometres * 0.004886960809121381 / pitch * 1.12;
    return ClosedRange<double>{low, high};
}

// Returns a copy whose radii are replaced by the optics-derived range only when a pixel size is
// given, moonSizeFromFocalLength is set and expectedRadiusRange succeeds. Otherwise the stored
// radiusMin and radiusMax stay.
GuidingConfiguration GuidingConfiguration::resolved(std::optional<double> pixelSize, std::int64_t binning) const {
    GuidingConfiguration copy = *this;
    if (pixelSize && moonSizeFromFocalLength) {
        // The focal length is aperture times focal ratio, so 80 mm at f/5 is 400 mm.
        if (auto range = expectedRadiusRange(guideAperture * guideFocalRatio, *pixelSize, binning)) {
            copy.radiusMin = range->lowerBound;
            copy.radiusMax = range->upperBound;
        }
    }
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Validation

namespace {

// A value that JSON cannot carry (NaN, ±infinity) breaks every rule it is tested in.
bool finite(double v) { return std::isfinite(v); }
template <typename... T>
bool allFinite(T... v) {
    // Fold expression: a single non-finite argument makes the whole test false.
    return (finite(v) && ...);
}

}  // namespace

// Checks every rule and returns all broken ones in rule order, one ConfigError per broken rule; a
// field can appear twice, as minPulse can. An empty vector means the configuration is valid. Most
// tests are written as !(good) so that a NaN fails them.
std::vector<ConfigError> GuidingConfiguration::validate() const {
    std::vector<ConfigError> errors;
    // report only appends and nothing stops early, so the caller sees every problem at once.
    auto report = [&](bool broken, const char* field, const char* message) {
        if (broken) errors.push_back(ConfigError{field, message});
    };
    const Duration zero = Duration::zero();
    const AutoExposureSettings& ae = autoExposure;
    const CoastingSettings& co = coasting;

    report(!(allFinite(deadbandPixels) && deadbandPixels >= 0), "deadbandPixels", "must be ≥ 0");
    report(!(allFinite(gain) && 0 < gain && gain <= 1), "gain", "must satisfy 0 < g ≤ 1.0");
    report(minPulse < zero, "minPulse", "must be ≥ 0");
    // The test is strict, so minPulse equal to maxPulseDuration is reported.
    report(!(minPulse < maxPulseDuration), "minPulse", "must be < maxPulseDuration");
    // minMaxPulse and maxPulseCeiling supply the bounds; values equal to either bound pass.
    report(maxPulseDuration < minMaxPulse || maxPulseDuration > maxPulseCeiling, "maxPulseDuration",
           "must be within 10 ms … 5000 ms hard ceiling");
    report(correctionInterval < Duration::milliseconds(200), "correctionInterval", "must be ≥ 0.2 s");
    report(settleTime < zero, "settleTime", "must be ≥ 0");
    report(!(allFinite(confidenceThreshold) && 0 <= confidenceThreshold && confidenceThreshold <= 1),
           "confidenceThreshold", "must be within 0…1");
    report(!(stalenessThreshold > zero), "stalenessThreshold", "must be > 0");
    report(!(detectionLossTolerance > zero), "detectionLossTolerance", "must be > 0");
    // maxPlausibleJump must be strictly above the deadband. Both values are checked for
    // finiteness, so a NaN in either reports here.
    report(!(allFinite(maxPlausibleJump, deadbandPixels) && maxPlausibleJump > deadbandPixels), "maxPlausibleJump",
           "must be > deadband");
    // The test is strict here, whereas radiusRange() tolerates an inverted pair by collapsing it.
    report(!(allFinite(radiusMin, radiusMax) && radiusMin > 0 && radiusMin < radiusMax), "radiusRange",
           "min must be > 0 and < max");
    report(!(allFinite(guideAperture) && 5 <= guideAperture && guideAperture <= 1000), "guideAperture",
           "must be within 5 mm … 1000 mm");
    report(!(allFinite(guideFocalRatio) && 0.5 <= guideFocalRatio && guideFocalRatio <= 50), "guideFocalRatio",
           "must be within f/0.5 … f/50");
    // The product is also tested against focalLengthRange, so an aperture and ratio that are each
    // in range can still fail together. For example, 1000 mm at f/50 gives 50000 mm, above the
    // stated 5000 mm.
    const double focalLength = guideAperture * guideFocalRatio;
    report(!(allFinite(guideAperture, guideFocalRatio, focalLength) && focalLengthRange.lowerBound <= focalLength &&
             focalLength <= focalLengthRange.upperBound),
           "guideFocalLength", "must be within 10 mm … 5000 mm");
    // Fails for a non-positive pulse as well as for one longer than maxPulseDuration.
    report(!(calibrationPulse > zero) || calibrationPulse > maxPulseDuration, "calibrationPulse",
           "must be ≤ maxPulseDuration");
    report(!(2 <= calibrationStepsPerDirection && calibrationStepsPerDirection <= 20), "calibrationStepsPerDirection",
           "must be within 2…20");
    report(!(allFinite(minCalibrationDisplacement) && minCalibrationDisplacement > 0), "minCalibrationDisplacement",
           "must be > 0");
    report(!(allFinite(targetCalibrationDisplacement, minCalibrationDisplacement) &&
             targetCalibrationDisplacement > minCalibrationDisplacement),
           "targetCalibrationDisplacement", "must be > minCalibrationDisplacement");
    report(!(allFinite(divergenceThreshold) && divergenceThreshold > 0), "divergenceThreshold", "must be > 0");
    report(divergenceWindow < 2, "divergenceWindow", "must be ≥ 2");
    report(!(manualTestPulse > zero) || manualTestPulse > maxPulseDuration, "manualTestPulse",
           "must be ≤ maxPulseDuration");
    report(!(watchdogMargin > zero), "watchdogMargin", "must be > 0");
    report(!(1 <= cameraErrorTolerance && cameraErrorTolerance <= 10), "cameraErrorTolerance", "must be within 1…10");
    report(retainedSessions < 1, "retainedSessions", "must be ≥ 1");
    report(minFreeDiskSpaceBytes < 1, "minFreeDiskSpaceBytes", "must be > 0");
    report(!(allFinite(minContrastRatio) && 1 < minContrastRatio && minContrastRatio <= 10), "minContrastRatio",
           "must satisfy 1.0 < v ≤ 10");
    report(!(allFinite(minLimbSNR) && minLimbSNR > 0), "minLimbSNR", "must be > 0");
    report(!(allFinite(maxSkyUnevenness) && maxSkyUnevenness > 0), "maxSkyUnevenness", "must be > 0");

    // Ties exposure to data freshness: the longest exposure must stay strictly shorter than
    // stalenessThreshold.
    report(!(zero < ae.maxExposure && ae.maxExposure < stalenessThreshold), "autoExposure.maxExposure",
           "must be > 0 and < the staleness threshold");
    report(ae.maxGain < 0, "autoExposure.maxGain", "must be ≥ 0");
    report(!(allFinite(ae.targetBrightness) && 0.3 <= ae.targetBrightness && ae.targetBrightness <= 0.95),
           "autoExposure.targetBrightness", "must be within 30 % … 95 %");
    report(!(allFinite(ae.tolerance) && 0.03 <= ae.tolerance && ae.tolerance <= 0.3), "autoExposure.tolerance",
           "must be within 3 % … 30 % of the target");

    report(!CoastingSettings::limitRange.contains(co.limit), "coasting.limit", "must be within 30 s … 30 min");
    report(!(co.entryDelay > zero), "coasting.entryDelay", "must be > 0");
    // One entry covers two rules: minimumHistory below 30 s, or an estimateWindow shorter than
    // minimumHistory.
    report(co.minimumHistory < Duration::seconds(30) || co.estimateWindow < co.minimumHistory,
           "coasting.minimumHistory", "must be ≥ 30 s and ≤ the estimate window");
    report(co.estimateWindow > Duration::seconds(3600), "coasting.estimateWindow", "must be ≤ 60 min");
    report(!(allFinite(co.maxRateUncertainty) && co.maxRateUncertainty > 0), "coasting.maxRateUncertainty",
           "must be > 0");
    report(!(allFinite(co.maxDuty) && 0 < co.maxDuty && co.maxDuty <= 1), "coasting.maxDuty",
           "must satisfy 0 < v ≤ 1");
    report(!(1 <= co.reacquisitionFrames && co.reacquisitionFrames <= 20), "coasting.reacquisitionFrames",
           "must be within 1…20");
    report(!(co.farConfirmation > zero), "coasting.farConfirmation", "must be > 0");
    return errors;
}

// ---------------------------------------------------------------------------------------------
// JSON form

json durationToJson(Duration d) { return json::array({d.highWord(), d.lowWord()}); }

// Key names here must match the decode functions below, since load decodes the tree these produce.
json toJson(const AutoExposureSettings& s) {
    json j = json::object();
    j["exposureAuto"] = s.exposureAuto;
    j["gainAuto"] = s.gainAuto;
    j["maxExposure"] = durationToJson(s.maxExposure);
    j["maxGain"] = s.maxGain;
    j["targetBrightness"] = s.targetBrightness;
    j["tolerance"] = s.tolerance;
    return j;
}

json toJson(const CoastingSettings& s) {
    json j = json::object();
    j["enabled"] = s.enabled;
    j["limit"] = durationToJson(s.limit);
    j["entryDelay"] = durationToJson(s.entryDelay);
    j["minimumHistory"] = durationToJson(s.minimumHistory);
    j["estimateWindow"] = durationToJson(s.estimateWindow);
    j["maxRateUncertainty"] = s.maxRateUncertainty;
    j["maxDuty"] = s.maxDuty;
    j["reacquisitionFrames"] = s.reacquisitionFrames;
    j["farConfirmation"] = durationToJson(s.farConfirmation);
    return j;
}

// Writes every field, so toJson(GuidingConfiguration()) in load supplies a default for each key
// that fromJson reads.
json toJson(const GuidingConfiguration& c) {
    json j = json::object();
    j["version"] = c.version;
    j["deadbandPixels"] = c.deadbandPixels;
    j["gain"] = c.gain;
    j["minPulse"] = durationToJson(c.minPulse);
    j["maxPulseDuration"] = durationToJson(c.maxPulseDuration);
    j["correctionInterval"] = durationToJson(c.correctionInterval);
    j["settleTime"] = durationToJson(c.settleTime);
    j["stalenessThreshold"] = durationToJson(c.stalenessThreshold);
    j["detectionLossTolerance"] = durationToJson(c.detectionLossTolerance);
    j["maxPlausibleJump"] = c.maxPlausibleJump;
    j["confidenceThreshold"] = c.confidenceThreshold;
    j["moonSizeFromFocalLength"] = c.moonSizeFromFocalLength;
    j["guideAperture"] = c.guideAperture;
    j["guideFocalRatio"] = c.guideFocalRatio;
    j["radiusMin"] = c.radiusMin;
    j["radiusMax"] = c.radiusMax;
    j["minContrastRatio"] = c.minContrastRatio;
    j["minLimbSNR"] = c.minLimbSNR;
    j["maxSkyUnevenness"] = c.maxSkyUnevenness;
    j["autoExposure"] = toJson(c.autoExposure);
    j["coasting"] = toJson(c.coasting);
    j["calibrationPulse"] = durationToJson(c.calibrationPulse);
    j["calibrationStepsPerDirection"] = c.calibrationStepsPerDirection;
    j["minCalibrationDisplacement"] = c.minCalibrationDisplacement;
    j["targetCalibrationDisplacement"] = c.targetCalibrationDisplacement;
    j["divergenceThreshold"] = c.divergenceThreshold;
    j["divergenceWindow"] = c.divergenceWindow;
    j["manualTestPulse"] = durationToJson(c.manualTestPulse);
    j["watchdogMargin"] = durationToJson(c.watchdogMargin);
    j["cameraErrorTolerance"] = c.cameraErrorTolerance;
    j["retainedSessions"] = c.retainedSessions;
    j["frameRecordingEnabled"] = c.frameRecordingEnabled;
    j["minFreeDiskSpaceBytes"] = c.minFreeDiskSpaceBytes;
    return j;
}

namespace {

// Strict reader of one JSON object. nlohmann's own conversions are lenient (2.5 → 2, 2^64−1 → −1,
// true → 1), so every kind is checked by hand. Errors name the key with its path ("coasting.limit").
class StrictObject {
public:
    // prefix is the dotted path of the enclosing object, ending in '.', such as "coasting.". The
    // constructor drops that dot to report "coasting is not a JSON object", and an empty prefix
    // means the top level.
    StrictObject(const json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {
        if (!object_.is_object()) {
            throw ConfigurationDecodingError(prefix_.empty() ? "the configuration is not a JSON object"
                                                             : prefix_.substr(0, prefix_.size() - 1) +
                                                                   " is not a JSON object");
        }
    }

    // An explicit null counts as missing, so {"gain": null} fails with "gain is missing".
    const json& value(const char* key) const {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) throw ConfigurationDecodingError(path(key) + " is missing");
        return *it;
    }

    bool boolean(const char* key) const {
        const json& v = value(key);
        if (!v.is_boolean()) fail(key, "a boolean");
        return v.get<bool>();
    }

    // is_number_integer is also true for unsigned values, hence the exclusion in the first test.
    // Unsigned values above the int64 maximum, floats such as 2.0, and booleans all fall through
    // to fail.
    std::int64_t integer(const char* key) const {
        const json& v = value(key);
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(u);
            }
        }
        // fail is [[noreturn]], so no return is needed after it.
        fail(key, "a 64-bit integer");
    }

    // Accepts integers of either signedness as well as floats. A large uint64 may round when
    // converted to double.
    double number(const char* key) const {
        const json& v = value(key);
        if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
        if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
        if (v.is_number_float()) return v.get<double>();
        fail(key, "a number");
    }

    // high may be any value that fits int64, and low any non-negative value that fits uint64. A
    // wrong length, floats or a negative low fail. For example, [0, 5] passes both checks and
    // becomes Duration::fromWords(0, 5).
    Duration duration(const char* key) const {
        const json& v = value(key);
        if (v.is_array() && v.size() == 2) {
            const json& high = v[0];
            const json& low = v[1];
            std::optional<std::int64_t> h;
            if (high.is_number_unsigned()) {
                auto u = high.get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    h = static_cast<std::int64_t>(u);
                }
            } else if (high.is_number_integer()) {
                h = high.get<std::int64_t>();
            }
            std::optional<std::uint64_t> l;
            if (low.is_number_unsigned()) {
                l = low.get<std::uint64_t>();
            } else if (low.is_number_integer() && low.get<std::int64_t>() >= 0) {
                l = static_cast<std::uint64_t>(low.get<std::int64_t>());
            }
            if (h && l) return Duration::fromWords(*h, *l);
        }
        fail(key, "a duration [high, low] of two 64-bit words");
    }

    const json& object(const char* key) const { return value(key); }
    std::string path(const char* key) const { return prefix_ + key; }

private:
    [[noreturn]] void fail(const char* key, const char* kind) const {
        throw ConfigurationDecodingError(path(key) + " is not " + kind);
    }

    // This is a reference, so the json passed in must outlive the reader.
    const json& object_;
    std::string prefix_;
};

// prefix is prepended to each key in error texts. The first bad key throws and stops decoding.
AutoExposureSettings decodeAutoExposure(const json& j, const std::string& prefix) {
    StrictObject o(j, prefix);
    AutoExposureSettings s;
    s.exposureAuto = o.boolean("exposureAuto");
    s.gainAuto = o.boolean("gainAuto");
    s.maxExposure = o.duration("maxExposure");
    s.maxGain = o.integer("maxGain");
    s.targetBrightness = o.number("targetBrightness");
    s.tolerance = o.number("tolerance");
    return s;
}

CoastingSettings decodeCoasting(const json& j, const std::string& prefix) {
    StrictObject o(j, prefix);
    CoastingSettings s;
    s.enabled = o.boolean("enabled");
    s.limit = o.duration("limit");
    s.entryDelay = o.duration("entryDelay");
    s.minimumHistory = o.duration("minimumHistory");
    s.estimateWindow = o.duration("estimateWindow");
    s.maxRateUncertainty = o.number("maxRateUncertainty");
    s.maxDuty = o.number("maxDuty");
    s.reacquisitionFrames = o.integer("reacquisitionFrames");
    s.farConfirmation = o.duration("farConfirmation");
    return s;
}

}  // namespace

// With an empty prefix, standalone decoding reports bare keys such as "maxGain".
AutoExposureSettings AutoExposureSettings::fromJson(const json& object) { return decodeAutoExposure(object, ""); }

CoastingSettings CoastingSettings::fromJson(const json& object) { return decodeCoasting(object, ""); }

// Reads only the listed keys, so unknown keys are ignored. Any missing or mistyped key throws
// ConfigurationDecodingError. version is taken as stored, with no check here.
GuidingConfiguration GuidingConfiguration::fromJson(const json& object) {
    StrictObject o(object, "");
    GuidingConfiguration c;
    c.version = o.integer("version");
    c.deadbandPixels = o.number("deadbandPixels");
    c.gain = o.number("gain");
    c.minPulse = o.duration("minPulse");
    c.maxPulseDuration = o.duration("maxPulseDuration");
    c.correctionInterval = o.duration("correctionInterval");
    c.settleTime = o.duration("settleTime");
    c.stalenessThreshold = o.duration("stalenessThreshold");
    c.detectionLossTolerance = o.duration("detectionLossTolerance");
    c.maxPlausibleJump = o.number("maxPlausibleJump");
    c.confidenceThreshold = o.number("confidenceThreshold");
    c.moonSizeFromFocalLength = o.boolean("moonSizeFromFocalLength");
    c.guideAperture = o.number("guideAperture");
    c.guideFocalRatio = o.number("guideFocalRatio");
    c.radiusMin = o.number("radiusMin");
    c.radiusMax = o.number("radiusMax");
    c.minContrastRatio = o.number("minContrastRatio");
    c.minLimbSNR = o.number("minLimbSNR");
    c.maxSkyUnevenness = o.number("maxSkyUnevenness");
    // Nested objects get a dotted prefix so that their errors read like "autoExposure.maxGain is
    // missing".
    c.autoExposure = decodeAutoExposure(o.object("autoExposure"), "autoExposure.");
    c.coasting = decodeCoasting(o.object("coasting"), "coasting.");
    c.calibrationPulse = o.duration("calibrationPulse");
    c.calibrationStepsPerDirection = o.integer("calibrationStepsPerDirection");
    c.minCalibrationDisplacement = o.number("minCalibrationDisplacement");
    c.targetCalibrationDisplacement = o.number("targetCalibrationDisplacement");
    c.divergenceThreshold = o.number("divergenceThreshold");
    c.divergenceWindow = o.integer("divergenceWindow");
    c.manualTestPulse = o.duration("manualTestPulse");
    c.watchdogMargin = o.duration("watchdogMargin");
    c.cameraErrorTolerance = o.integer("cameraErrorTolerance");
    c.retainedSessions = o.integer("retainedSessions");
    c.frameRecordingEnabled = o.boolean("frameRecordingEnabled");
    c.minFreeDiskSpaceBytes = o.integer("minFreeDiskSpaceBytes");
    return c;
}

// nlohmann finds these hooks by argument-dependent lookup, so json assignment and get<T>() go
// through toJson and the strict fromJson.
void to_json(json& j, const AutoExposureSettings& v) { j = toJson(v); }
void to_json(json& j, const CoastingSettings& v) { j = toJson(v); }
void to_json(json& j, const GuidingConfiguration& v) { j = toJson(v); }
void from_json(const json& j, AutoExposureSettings& v) { v = AutoExposureSettings::fromJson(j); }
void from_json(const json& j, CoastingSettings& v) { v = CoastingSettings::fromJson(j); }
void from_json(const json& j, GuidingConfiguration& v) { v = GuidingConfiguration::fromJson(j); }

// ---------------------------------------------------------------------------------------------
// Tolerant loading

namespace {

// Every unreadable-data case in load shares this wording, with the reason in parentheses.
std::string unreadableWarning(const std::string& reason) {
    return "Stored settings could not be read and defaults are used (" + reason + ").";
}

// The fallback result is a default configuration with exactly one warning.
LoadedConfiguration defaultsWith(std::string warning) {
    return LoadedConfiguration{GuidingConfiguration(), {std::move(warning)}};
}

// Only called on values already checked with is_number().
double numberValue(const json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

}  // namespace

// Never throws on bad stored data: every failure returns defaults plus one warning. Success
// returns the decoded configuration with no warnings.
LoadedConfiguration GuidingConfiguration::load(std::string_view bytes) {
    // Serializing the defaults gives a complete tree to overlay the stored keys on.
    const json defaults = toJson(GuidingConfiguration());

    json stored;
    try {
        stored = json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error& e) {
        // e.byte is the byte position reported by the parser.
        return defaultsWith(unreadableWarning("the data is not valid JSON: error at byte " + std::to_string(e.byte)));
    } catch (const json::exception&) {
        return defaultsWith(unreadableWarning("the data is not valid JSON"));
    }
    // Scalars and strings are rejected with a warning.
    if (!stored.is_object() && !stored.is_array()) {
        return defaultsWith(unreadableWarning("the data is not a JSON object or array"));
    }
    // A top-level array is treated as an empty object, which yields the defaults without any
    // warning.
    if (!stored.is_object()) stored = json::object();

    // A file from before the optics setting that holds radii of its own keeps using them.
    bool keepStoredRadii = false;
    // Only a non-empty stored object that lacks moonSizeFromFocalLength and has numeric radiusMin
    // and radiusMax qualifies. Radii equal to the defaults leave the merged flag at its default.
    if (!stored.empty() && !stored.contains("moonSizeFromFocalLength") && stored.contains("radiusMin") &&
        stored.contains("radiusMax") && stored.at("radiusMin").is_number() && stored.at("radiusMax").is_number()) {
        keepStoredRadii = numberValue(stored.at("radiusMin")) != numberValue(defaults.at("radiusMin")) ||
                          numberValue(stored.at("radiusMax")) != numberValue(defaults.at("radiusMax"));
    }

    // Stored values win at the top level; a nested object replaces the default one whole. Values are
    // moved, not copied: copying a value is recursive, and an unknown key may nest arbitrarily deep.
    json merged = defaults;
    // A stored nested object replaces the default whole. So {"coasting": {"enabled": false}} lacks
    // coasting.limit, and decoding then falls back to defaults with that reason. A stored null
    // likewise reads as missing.
    for (auto& item : stored.items()) merged[item.key()] = std::move(item.value());
    if (keepStoredRadii) merged["moonSizeFromFocalLength"] = false;

    // The stored version is always overwritten, so a file with any version number decodes as the
    // current one.
    merged["version"] = currentVersion;

    // Decoded straight from the merged tree: the same as writing it out and reading it back, without
    // walking unknown (possibly deeply nested) keys that decoding ignores anyway.
    GuidingConfiguration decoded;
    try {
        decoded = fromJson(merged);
    } catch (const ConfigurationDecodingError& e) {
        // e.what() is the decoder's message, such as "gain is not a number".
        return defaultsWith(unreadableWarning(e.what()));
    }

    // Decoded but out-of-range values also fall back to defaults whole. All broken rules are
    // joined with "; " into the single warning.
    auto errors = decoded.validate();
    if (!errors.empty()) {
        std::string text = "Stored settings were invalid and defaults are used: ";
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (i > 0) text += "; ";
            text += errors[i].description();
        }
        return defaultsWith(std::move(text));
    }
    return LoadedConfiguration{decoded, {}};
}

}  // namespace tessarune
