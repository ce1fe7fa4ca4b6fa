/*
 * Tests GuidingConfiguration::validate and isValid. Each table row starts from the defaults,
 * changes a few fields, and lists the ConfigError values expected in the order the rules are
 * checked. The rows probe bounds on both sides with NaN and infinite values. They also test
 * cross-field rules such as minPulse below maxPulseDuration and focal length as aperture times
 * focal ratio, where one bad field can fail two rules. EveryRuleAtOnce breaks every rule together
 * to pin the full rule order, and ErrorTextForm pins the "field: message" text and the equality of
 * ConfigError.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/GuidingConfiguration.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;

namespace {

// A quiet NaN makes every comparison false, so these rows show that each rule tried with it
// rejects the value rather than letting it through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using tessarune::testing::inf;

// One validation row: the change applied to a default configuration and the errors it must
// produce.
struct ValidationCase {
    const char* name;
    std::function<void(GuidingConfiguration&)> change;
    std::vector<ConfigError> expected;  // in rule order
};

// Comparing description strings checks field and message together, and a mismatch prints both.
std::vector<std::string> descriptions(const std::vector<ConfigError>& errors) {
    std::vector<std::string> texts;
    for (const auto& e : errors) texts.push_back(e.description());
    return texts;
}

// Errors expected by several rows are named once and reused.
const ConfigError gainError{"gain", "must satisfy 0 < g ≤ 1.0"};
const ConfigError maxPulseError{"maxPulseDuration", "must be within 10 ms … 5000 ms hard ceiling"};
// The rows show that this error also covers zero and negative calibration pulses, not only pulses
// above maxPulseDuration.
const ConfigError calibrationPulseError{"calibrationPulse", "must be ≤ maxPulseDuration"};
const ConfigError manualTestPulseError{"manualTestPulse", "must be ≤ maxPulseDuration"};
// Both radii share one error filed under radiusRange, whichever bound fails.
const ConfigError radiusError{"radiusRange", "min must be > 0 and < max"};

// The rows use the defaults as a baseline. An unchanged default set must give no errors. Boundary
// pairs appear throughout, such as gain 1 accepted against 1.01 rejected, and correctionInterval
// 0.2 s accepted against one attosecond less rejected.
std::vector<ValidationCase> validationCases() {
    using D = Duration;
    // Some rows show defaults they depend on: maxPlausibleJump 2.0 equals the default deadband, 8
    // equals the default minCalibrationDisplacement, and 140 equals the default radiusMin. Setting
    // stalenessThreshold to zero also fails autoExposure.maxExposure, because maxExposure must
    // stay below it.
    return {
        {"defaults", [](auto&) {}, {}},
        {"deadband negative", [](auto& c) { c.deadbandPixels = -0.1; }, {{"deadbandPixels", "must be ≥ 0"}}},
        {"deadband zero", [](auto& c) { c.deadbandPixels = 0; }, {}},
        {"deadband NaN", [](auto& c) { c.deadbandPixels = nan; },
         {{"deadbandPixels", "must be ≥ 0"}, {"maxPlausibleJump", "must be > deadband"}}},
        {"deadband +inf", [](auto& c) { c.deadbandPixels = inf; },
         {{"deadbandPixels", "must be ≥ 0"}, {"maxPlausibleJump", "must be > deadband"}}},
        {"gain 0", [](auto& c) { c.gain = 0; }, {gainError}},
        {"gain 1.01", [](auto& c) { c.gain = 1.01; }, {gainError}},
        {"gain NaN", [](auto& c) { c.gain = nan; }, {gainError}},
        {"gain 1", [](auto& c) { c.gain = 1.0; }, {}},
        {"minPulse -1 ms", [](auto& c) { c.minPulse = D::milliseconds(-1); }, {{"minPulse", "must be ≥ 0"}}},
        {"minPulse 0", [](auto& c) { c.minPulse = D::zero(); }, {}},
        {"minPulse equal to maxPulseDuration", [](auto& c) { c.minPulse = c.maxPulseDuration; },
         {{"minPulse", "must be < maxPulseDuration"}}},
        {"maxPulseDuration 10 ms",
         [](auto& c) {
             // 10 ms is the lowest accepted maxPulseDuration. The other pulses are lowered with it
             // so the minPulse and ≤ maxPulseDuration rules still hold and only the range rule is
             // under test.
             c.maxPulseDuration = D::milliseconds(10);
             c.minPulse = D::milliseconds(5);
             c.calibrationPulse = D::milliseconds(10);
             c.manualTestPulse = D::milliseconds(10);
         },
         {}},
        {"maxPulseDuration 5 s", [](auto& c) { c.maxPulseDuration = D::seconds(5); }, {}},
        {"maxPulseDuration 9 ms",
         [](auto& c) {
             // This row matches the 10 ms row at 9 ms, so the range error is the only one.
             c.maxPulseDuration = D::milliseconds(9);
             c.minPulse = D::milliseconds(5);
             c.calibrationPulse = D::milliseconds(9);
             c.manualTestPulse = D::milliseconds(9);
         },
         {maxPulseError}},
        {"maxPulseDuration 5.001 s", [](auto& c) { c.maxPulseDuration = D::milliseconds(5001); }, {maxPulseError}},
        {"maxPulseDuration 0.5 s", [](auto& c) { c.maxPulseDuration = D::milliseconds(500); }, {calibrationPulseError}},
        {"calibrationPulse 0", [](auto& c) { c.calibrationPulse = D::zero(); }, {calibrationPulseError}},
        {"calibrationPulse negative", [](auto& c) { c.calibrationPulse = D::seconds(-1); }, {calibrationPulseError}},
        {"manualTestPulse 0", [](auto& c) { c.manualTestPulse = D::zero(); }, {manualTestPulseError}},
        {"manualTestPulse above the limit", [](auto& c) { c.manualTestPulse = D::milliseconds(1501); },
         {manualTestPulseError}},
        {"correctionInterval 0.2 s", [](auto& c) { c.correctionInterval = D::milliseconds(200); }, {}},
        {"correctionInterval just below 0.2 s",
         [](auto& c) { c.correctionInterval = D::milliseconds(200) - D::attoseconds(1); },
         {{"correctionInterval", "must be ≥ 0.2 s"}}},
        {"settleTime negative", [](auto& c) { c.settleTime = D::attoseconds(-1); }, {{"settleTime", "must be ≥ 0"}}},
        {"confidence 1", [](auto& c) { c.confidenceThreshold = 1; }, {}},
        {"confidence above 1", [](auto& c) { c.confidenceThreshold = 1.0000001; },
         {{"confidenceThreshold", "must be within 0…1"}}},
        {"staleness 0", [](auto& c) { c.stalenessThreshold = D::zero(); },
         {{"stalenessThreshold", "must be > 0"},
          {"autoExposure.maxExposure", "must be > 0 and < the staleness threshold"}}},
        {"loss tolerance 0", [](auto& c) { c.detectionLossTolerance = D::zero(); },
         {{"detectionLossTolerance", "must be > 0"}}},
        {"jump equal to deadband", [](auto& c) { c.maxPlausibleJump = 2.0; },
         {{"maxPlausibleJump", "must be > deadband"}}},
        {"jump +inf", [](auto& c) { c.maxPlausibleJump = inf; }, {{"maxPlausibleJump", "must be > deadband"}}},
        {"radius min 0", [](auto& c) { c.radiusMin = 0; }, {radiusError}},
        {"radius min equal to max", [](auto& c) { c.radiusMax = 140; }, {radiusError}},
        {"radius max NaN", [](auto& c) { c.radiusMax = nan; }, {radiusError}},
        {"radius max +inf", [](auto& c) { c.radiusMax = inf; }, {radiusError}},
        {"radius rule holds without the hand-set radius",
         [](auto& c) {
             // The radius rule applies even when the moon size comes from the optics; 100 is below
             // the default radiusMin of 140.
             c.moonSizeFromFocalLength = true;
             c.radiusMax = 100;
         },
         {radiusError}},
        {"aperture 5 and 1000",
         [](auto& c) {
             // 1000 × 5 = 5000 mm, so the upper focal-length bound itself is accepted.
             c.guideAperture = 1000;
             c.guideFocalRatio = 5;
         },
         {}},
        {"aperture 4.9", [](auto& c) { c.guideAperture = 4.9; }, {{"guideAperture", "must be within 5 mm … 1000 mm"}}},
        {"focal ratio 0.3 at 30 mm", [](auto& c) { c.guideFocalRatio = 0.3; },
         {{"guideFocalRatio", "must be within f/0.5 … f/50"}, {"guideFocalLength", "must be within 10 mm … 5000 mm"}}},
        {"focal length above 5000",
         [](auto& c) {
             // Aperture and focal ratio are each in range, but 200 × 25.5 = 5100 mm exceeds the
             // 5000 mm focal-length bound.
             c.guideAperture = 200;
             c.guideFocalRatio = 25.5;
         },
         {{"guideFocalLength", "must be within 10 mm … 5000 mm"}}},
        {"aperture +inf", [](auto& c) { c.guideAperture = inf; },
         {{"guideAperture", "must be within 5 mm … 1000 mm"}, {"guideFocalLength", "must be within 10 mm … 5000 mm"}}},
        {"calibration steps 2 and 20", [](auto& c) { c.calibrationStepsPerDirection = 20; }, {}},
        {"calibration steps 1", [](auto& c) { c.calibrationStepsPerDirection = 1; },
         {{"calibrationStepsPerDirection", "must be within 2…20"}}},
        {"calibration steps 21", [](auto& c) { c.calibrationStepsPerDirection = 21; },
         {{"calibrationStepsPerDirection", "must be within 2…20"}}},
        {"min displacement 0", [](auto& c) { c.minCalibrationDisplacement = 0; },
         {{"minCalibrationDisplacement", "must be > 0"}}},
        {"target displacement equal to min", [](auto& c) { c.targetCalibrationDisplacement = 8; },
         {{"targetCalibrationDisplacement", "must be > minCalibrationDisplacement"}}},
        {"target displacement +inf", [](auto& c) { c.targetCalibrationDisplacement = inf; },
         {{"targetCalibrationDisplacement", "must be > minCalibrationDisplacement"}}},
        {"divergence threshold 0", [](auto& c) { c.divergenceThreshold = 0; },
         {{"divergenceThreshold", "must be > 0"}}},
        {"divergence threshold +inf", [](auto& c) { c.divergenceThreshold = inf; },
         {{"divergenceThreshold", "must be > 0"}}},
        {"divergence window 1", [](auto& c) { c.divergenceWindow = 1; }, {{"divergenceWindow", "must be ≥ 2"}}},
        {"watchdog margin 0", [](auto& c) { c.watchdogMargin = D::zero(); }, {{"watchdogMargin", "must be > 0"}}},
        {"camera error tolerance 0", [](auto& c) { c.cameraErrorTolerance = 0; },
         {{"cameraErrorTolerance", "must be within 1…10"}}},
        {"camera error tolerance 11", [](auto& c) { c.cameraErrorTolerance = 11; },
         {{"cameraErrorTolerance", "must be within 1…10"}}},
        {"retained sessions 0", [](auto& c) { c.retainedSessions = 0; }, {{"retainedSessions", "must be ≥ 1"}}},
        {"free disk space 0", [](auto& c) { c.minFreeDiskSpaceBytes = 0; }, {{"minFreeDiskSpaceBytes", "must be > 0"}}},
        {"contrast 1", [](auto& c) { c.minContrastRatio = 1; }, {{"minContrastRatio", "must satisfy 1.0 < v ≤ 10"}}},
        {"contrast 10", [](auto& c) { c.minContrastRatio = 10; }, {}},
        {"limb SNR +inf", [](auto& c) { c.minLimbSNR = inf; }, {{"minLimbSNR", "must be > 0"}}},
        {"sky unevenness 0", [](auto& c) { c.maxSkyUnevenness = 0; }, {{"maxSkyUnevenness", "must be > 0"}}},
        {"max exposure equal to staleness", [](auto& c) { c.autoExposure.maxExposure = c.stalenessThreshold; },
         {{"autoExposure.maxExposure", "must be > 0 and < the staleness threshold"}}},
        {"max exposure 0", [](auto& c) { c.autoExposure.maxExposure = D::zero(); },
         {{"autoExposure.maxExposure", "must be > 0 and < the staleness threshold"}}},
        {"max gain negative", [](auto& c) { c.autoExposure.maxGain = -1; }, {{"autoExposure.maxGain", "must be ≥ 0"}}},
        {"target brightness 0.3 and 0.95", [](auto& c) { c.autoExposure.targetBrightness = 0.95; }, {}},
        {"target brightness 0.96", [](auto& c) { c.autoExposure.targetBrightness = 0.96; },
         {{"autoExposure.targetBrightness", "must be within 30 % … 95 %"}}},
        {"tolerance 0.02", [](auto& c) { c.autoExposure.tolerance = 0.02; },
         {{"autoExposure.tolerance", "must be within 3 % … 30 % of the target"}}},
        {"coasting limit 30 s", [](auto& c) { c.coasting.limit = D::seconds(30); }, {}},
        {"coasting limit 1800 s", [](auto& c) { c.coasting.limit = D::seconds(1800); }, {}},
        {"coasting limit 29 s", [](auto& c) { c.coasting.limit = D::seconds(29); },
         {{"coasting.limit", "must be within 30 s … 30 min"}}},
        {"coasting limit 1801 s", [](auto& c) { c.coasting.limit = D::seconds(1801); },
         {{"coasting.limit", "must be within 30 s … 30 min"}}},
        {"entry delay 0", [](auto& c) { c.coasting.entryDelay = D::zero(); },
         {{"coasting.entryDelay", "must be > 0"}}},
        {"history above the window", [](auto& c) { c.coasting.minimumHistory = D::seconds(700); },
         {{"coasting.minimumHistory", "must be ≥ 30 s and ≤ the estimate window"}}},
        {"history 29 s", [](auto& c) { c.coasting.minimumHistory = D::seconds(29); },
         {{"coasting.minimumHistory", "must be ≥ 30 s and ≤ the estimate window"}}},
        {"estimate window above 60 min", [](auto& c) { c.coasting.estimateWindow = D::seconds(3601); },
         {{"coasting.estimateWindow", "must be ≤ 60 min"}}},
        {"rate uncertainty 0", [](auto& c) { c.coasting.maxRateUncertainty = 0; },
         {{"coasting.maxRateUncertainty", "must be > 0"}}},
        {"max duty 1", [](auto& c) { c.coasting.maxDuty = 1; }, {}},
        {"max duty 1.5", [](auto& c) { c.coasting.maxDuty = 1.5; }, {{"coasting.maxDuty", "must satisfy 0 < v ≤ 1"}}},
        {"reacquisition 0", [](auto& c) { c.coasting.reacquisitionFrames = 0; },
         {{"coasting.reacquisitionFrames", "must be within 1…20"}}},
        {"reacquisition 21", [](auto& c) { c.coasting.reacquisitionFrames = 21; },
         {{"coasting.reacquisitionFrames", "must be within 1…20"}}},
        {"far confirmation 0", [](auto& c) { c.coasting.farConfirmation = D::zero(); },
         {{"coasting.farConfirmation", "must be > 0"}}},
        {"unchecked fields",
         [](auto& c) {
             // No rule reads these fields, so even a negative version passes.
             c.version = -7;
             c.moonSizeFromFocalLength = false;
             c.autoExposure.exposureAuto = true;
             c.autoExposure.gainAuto = true;
             c.coasting.enabled = false;
             c.frameRecordingEnabled = true;
         },
         {}},
        {"reported in rule order, not field order",
         [](auto& c) {
             // The fields are set in an order unlike the rule order, and the expected list follows
             // the rule order.
             c.minContrastRatio = 0.5;
             c.minFreeDiskSpaceBytes = 0;
             c.coasting.farConfirmation = D::zero();
             c.gain = 2;
             c.deadbandPixels = -1;
         },
         {{"deadbandPixels", "must be ≥ 0"},
          gainError,
          {"minFreeDiskSpaceBytes", "must be > 0"},
          {"minContrastRatio", "must satisfy 1.0 < v ≤ 10"},
          {"coasting.farConfirmation", "must be > 0"}}},
    };
}

}  // namespace

// Each row's errors are compared as text and must also agree with isValid.
TEST(ConfigurationValidation, RulesReportInTheirOrderWithTheirExactTexts) {
    for (const auto& c : validationCases()) {
        GuidingConfiguration config;
        // Every row supplies a change, the defaults row an empty one, so no null check is needed
        // here.
        c.change(config);
        EXPECT_EQ(descriptions(config.validate()), descriptions(c.expected)) << c.name;
        // isValid must be true exactly when validate() returns no errors.
        EXPECT_EQ(config.isValid(), c.expected.empty()) << c.name;
    }
}

// Every rule is broken at once, and one error per rule is expected, which fixes the complete order
// in which validate reports them.
TEST(ConfigurationValidation, EveryRuleAtOnce) {
    GuidingConfiguration c;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    c.deadbandPixels = nan;
    c.gain = nan;
    // -1 s is both negative and not below maxPulseDuration of -2 s, so minPulse is reported twice,
    // before the maxPulseDuration range error.
    c.minPulse = Duration::seconds(-1);
    c.maxPulseDuration = Duration::seconds(-2);
    c.correctionInterval = Duration::zero();
    c.settleTime = Duration::seconds(-1);
    c.confidenceThreshold = nan;
    c.stalenessThreshold = Duration::zero();
    c.detectionLossTolerance = Duration::zero();
    c.maxPlausibleJump = nan;
    // A NaN radiusMin yields the single combined radiusRange error.
    c.radiusMin = nan;
    // NaN aperture and focal ratio each fail their own rule, and their NaN product also fails
    // guideFocalLength.
    c.guideAperture = nan;
    c.guideFocalRatio = nan;
    // The table shows that a zero calibrationPulse fails on its own, so this error does not rely
    // on the negative maxPulseDuration.
    c.calibrationPulse = Duration::zero();
    c.calibrationStepsPerDirection = 0;
    c.minCalibrationDisplacement = nan;
    c.targetCalibrationDisplacement = nan;
    c.divergenceThreshold = nan;
    c.divergenceWindow = 0;
    // Like calibrationPulse, a zero manual test pulse fails regardless of maxPulseDuration.
    c.manualTestPulse = Duration::zero();
    c.watchdogMargin = Duration::zero();
    c.cameraErrorTolerance = 0;
    c.retainedSessions = 0;
    c.minFreeDiskSpaceBytes = 0;
    c.minContrastRatio = nan;
    c.minLimbSNR = nan;
    c.maxSkyUnevenness = nan;
    c.autoExposure.maxExposure = Duration::zero();
    c.autoExposure.maxGain = -1;
    c.autoExposure.targetBrightness = nan;
    c.autoExposure.tolerance = nan;
    c.coasting.limit = Duration::zero();
    c.coasting.entryDelay = Duration::zero();
    // Zero is below the 30 s minimum for history, so this rule fails whatever the estimate window
    // is.
    c.coasting.minimumHistory = Duration::zero();
    // 4000 s is over the 60 min (3600 s) limit on the estimate window.
    c.coasting.estimateWindow = Duration::seconds(4000);
    c.coasting.maxRateUncertainty = nan;
    c.coasting.maxDuty = nan;
    c.coasting.reacquisitionFrames = 0;
    c.coasting.farConfirmation = Duration::zero();
    // Only field names are compared here; the messages are covered by the table test.
    std::vector<std::string> fields;
    for (const auto& e : c.validate()) fields.push_back(e.field);
    // manualTestPulse comes after divergenceWindow and calibrationPulse after guideFocalLength, so
    // the rule order differs from the field grouping.
    EXPECT_EQ(fields, (std::vector<std::string>{
                          "deadbandPixels", "gain", "minPulse", "minPulse", "maxPulseDuration", "correctionInterval",
                          "settleTime", "confidenceThreshold", "stalenessThreshold", "detectionLossTolerance",
                          "maxPlausibleJump", "radiusRange", "guideAperture", "guideFocalRatio", "guideFocalLength",
                          "calibrationPulse", "calibrationStepsPerDirection", "minCalibrationDisplacement",
                          "targetCalibrationDisplacement", "divergenceThreshold", "divergenceWindow", "manualTestPulse",
                          "watchdogMargin", "cameraErrorTolerance", "retainedSessions", "minFreeDiskSpaceBytes",
                          "minContrastRatio", "minLimbSNR", "maxSkyUnevenness", "autoExposure.maxExposure",
                          "autoExposure.maxGain", "autoExposure.targetBrightness", "autoExposure.tolerance",
                          "coasting.limit", "coasting.entryDelay", "coasting.minimumHistory",
                          "coasting.estimateWindow", "coasting.maxRateUncertainty", "coasting.maxDuty",
                          "coasting.reacquisitionFrames", "coasting.farConfirmation"}));
}

TEST(ConfigurationValidation, ErrorTextForm) {
    // description joins field and message with ": ".
    EXPECT_EQ(gainError.description(), "gain: must satisfy 0 < g ≤ 1.0");
    EXPECT_EQ(ConfigError({"a", "b"}), ConfigError({"a", "b"}));
    // Equality compares the message as well as the field.
    EXPECT_NE(ConfigError({"a", "b"}), ConfigError({"a", "c"}));
}
