/*
 * Checks the helpers that convert between stored guiding settings and what the settings window
 * shows. These cover the problem sentences for validation errors, the Moon-radius hint, the rule
 * that locks editing, the auto-exposure texts, the configuration that gets saved, and the unit and
 * slider conversions. Each test starts from a default GuidingConfiguration or a SessionSnapshot
 * and changes only the fields under test. It then compares the helper's output with exact text or
 * numbers. The entry conversions return std::optional, and the tables fix which non-finite or
 * out-of-range entries give no value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Tessarune/model/SettingsConversions.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;

namespace {

using tessarune::testing::inf;
// Quiet NaN stands for an entry that is not a number; every table below expects it to give either
// no value or a neutral result such as "0 %" or index 0.
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// Camera settings are attached only when a binning is given, so passing nullopt exercises the
// hint's fallback to binning 1.
SessionSnapshot snapshotWithCamera(double pixelSize, std::optional<std::int64_t> binning) {
    SessionSnapshot snapshot;
    CameraDescriptor camera;
    camera.id = "cam";
    camera.pixelSizeMicrons = pixelSize;
    snapshot.camera = camera;
    if (binning) {
        CameraSettings settings;
        settings.binning = *binning;
        snapshot.cameraSettings = settings;
    }
    return snapshot;
}

}  // namespace

// The sentence depends only on the field: the error's own message, even an empty one, is ignored,
// so both calls must return the same text.
TEST(SettingsProblemMessage, EveryEditedSettingHasItsSentenceWhateverTheMessage) {
    struct Case {
        const char* field;
        const char* sentence;
    };
    const std::vector<Case> cases{
        {"deadbandPixels", "\"Ignore drift smaller than\" can't be negative."},
        {"gain", "\"Correction strength\" must be above 0 % and at most 100 %."},
        {"minPulse", "\"Shortest move\" must be shorter than \"Longest single correction\"."},
        {"maxPulseDuration", "\"Longest single correction\" must be between 10 ms and 5000 ms."},
        {"correctionInterval", "\"Correct every\" must be at least 0.2 s."},
        {"settleTime", "\"Wait after each move\" can't be negative."},
        {"confidenceThreshold", "\"Detection confidence\" must be between 0 % and 100 %."},
        {"stalenessThreshold", "\"Stop if no new frames for\" must be longer than 0 s."},
        {"detectionLossTolerance", "\"Stop if Moon lost for\" must be longer than 0 s."},
        {"maxPlausibleJump", "\"Ignore jumps larger than\" must be larger than \"Ignore drift smaller than\"."},
        {"guideAperture", "\"Aperture\" must be between 5 mm and 1000 mm."},
        {"guideFocalRatio", "\"Focal ratio\" must be between 0.5 and 50."},
        {"guideFocalLength", "Aperture × focal ratio (the focal length) must be between 10 mm and 5000 mm."},
        {"radiusRange", "\"Smallest Moon size\" must be above 0 and below \"Largest Moon size\"."},
        {"calibrationPulse", "\"Calibration move\" must be above 0 and no longer than \"Longest single correction\"."},
        {"calibrationStepsPerDirection", "\"Steps per direction\" must be between 2 and 20."},
        {"minCalibrationDisplacement", "\"Minimum movement\" must be above 0."},
        {"targetCalibrationDisplacement", "\"Target movement\" must be larger than \"Minimum movement\"."},
        {"divergenceThreshold", "\"Recalibration warning at\" must be above 0 %."},
        {"divergenceWindow", "\"Corrections to average\" must be at least 2."},
        {"manualTestPulse", "\"Test move\" must be above 0 and no longer than \"Longest single correction\"."},
        {"retainedSessions", "\"Keep logs from the last\" must be at least 1 launch."},
        {"minFreeDiskSpaceBytes", "\"Keep free disk space\" must be above 0 GB."},
        {"coasting.limit", "\"Stop holding after\" must be between 0.5 and 30 minutes."},
        {"autoExposure.maxExposure",
         "The camera's maximum Auto exposure must be shorter than \"Stop if no new frames for\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(problemMessage(ConfigError{c.field, "any message"}), c.sentence);
        EXPECT_EQ(problemMessage(ConfigError{c.field, ""}), c.sentence);
    }
}

// Matching is exact, so near misses fall back to "field: message". These include a different case,
// a trailing space, a bare prefix, an extra suffix and the empty name.
TEST(SettingsProblemMessage, OtherKeysShowTheirDescription) {
    for (const char* field : {"watchdogMargin", "coasting.maxDuty", "autoExposure.tolerance", "DeadbandPixels",
                              "deadbandPixels ", "coasting", "gainX", ""}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(problemMessage(ConfigError{field, "must be > 0"}), std::string(field) + ": must be > 0");
    }
}

TEST(SettingsProblemMessage, ValidationProblemsOfTheDraftReadAsTheWindowShowsThem) {
    // Both shortest-move rules at once give the same sentence twice.
    GuidingConfiguration c;
    c.minPulse = Duration::milliseconds(-5);
    c.maxPulseDuration = Duration::milliseconds(-10);
    std::vector<std::string> shown;
    // Only minPulse errors are kept, because these negative values may also fail other rules;
    // filtering pins the expectation to the two shortest-move checks.
    for (const ConfigError& e : c.validate()) {
        if (e.field == "minPulse") shown.push_back(problemMessage(e));
    }
    const std::string sentence = "\"Shortest move\" must be shorter than \"Longest single correction\".";
    EXPECT_EQ(shown, (std::vector<std::string>{sentence, sentence}));

    // 0.05 s without new frames is shorter than the default 100 ms automatic exposure.
    GuidingConfiguration stale;
    // 0.05 s becomes 50 ms. The whole validate() result is compared, so this conflict with the
    // auto-exposure maximum must be the draft's only problem.
    stale.stalenessThreshold = *durationFromSecondsEntry(0.05);
    std::vector<std::string> staleShown;
    for (const ConfigError& e : stale.validate()) staleShown.push_back(problemMessage(e));
    EXPECT_EQ(staleShown, std::vector<std::string>{"The camera's maximum Auto exposure must be shorter than \"Stop if "
                                                   "no new frames for\"."});
}

TEST(SettingsRadiusHint, FollowsTheScopeTheCameraAndItsBinning) {
    const GuidingConfiguration defaults;
    struct Case {
        const char* name;
        std::optional<SessionSnapshot> snapshot;
        std::string hint;
    };
    const std::string connect = "Focal length 150 mm. Connect a camera to see how large the Moon should appear.";
    SessionSnapshot noCamera;
    // Binning multiplies the pixel size, so 4 µm × 2 shows as 8.0 µm. The radius range then halves
    // with halves rounding up: 141–205 px becomes 71–103 px. A pixel size or binning of 0 gives
    // the connect text instead of a range.
    const std::vector<Case> cases{
        {"no snapshot", std::nullopt, connect},
        {"no camera", noCamera, connect},
        {"4 µm, binning 1",
         snapshotWithCamera(4.0, 1),
         "Focal length 150 mm. With the connected camera (4.0 µm pixels) the Moon's radius should be 141–205 px."},
        {"4 µm, binning 2",
         snapshotWithCamera(4.0, 2),
         "Focal length 150 mm. With the connected camera (8.0 µm pixels) the Moon's radius should be 71–103 px."},
        {"4 µm, no camera settings: binning 1",
         snapshotWithCamera(4.0, std::nullopt),
         "Focal length 150 mm. With the connected camera (4.0 µm pixels) the Moon's radius should be 141–205 px."},
        {"pixel size 0", snapshotWithCamera(0.0, 1), connect},
        {"binning 0", snapshotWithCamera(4.0, 0), connect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(radiusHint(defaults, c.snapshot), c.hint);
    }

    // With aperture 0 the focal length is 0 mm, and even a connected camera then gets the connect
    // text rather than a range.
    GuidingConfiguration zeroFocal;
    zeroFocal.guideAperture = 0;
    EXPECT_EQ(radiusHint(zeroFocal, snapshotWithCamera(4.0, 1)),
              "Focal length 0 mm. Connect a camera to see how large the Moon should appear.");

    GuidingConfiguration byHand;
    // With the size set by hand, the hint ignores the camera and the focal length entirely.
    byHand.moonSizeFromFocalLength = false;
    EXPECT_EQ(radiusHint(byHand, snapshotWithCamera(4.0, 1)),
              "The Moon size is set by hand (Advanced ▸ Moon Detection).");
}

TEST(SettingsLock, OnlyCalibratingAndGuidingLock) {
    auto snapshotIn = [](AppState state) {
        SessionSnapshot snapshot;
        snapshot.state = std::move(state);
        return snapshot;
    };
    // No snapshot counts as unlocked, and of the states listed only calibrating and guiding lock
    // editing.
    EXPECT_FALSE(settingsLocked(std::nullopt));
    for (const AppState& state : {AppState::disconnected(), AppState::connected(), AppState::previewing(),
                                  AppState::detecting(), AppState::ready()}) {
        EXPECT_FALSE(settingsLocked(snapshotIn(state)));
    }
    EXPECT_TRUE(settingsLocked(snapshotIn(AppState::calibrating())));
    EXPECT_TRUE(settingsLocked(snapshotIn(AppState::guiding())));
}

TEST(SettingsCameraAuto, ShowsTheLiveSettingsOrTheDraftsOwn) {
    GuidingConfiguration draft;
    // Without a live snapshot the draft's own auto-exposure settings are shown.
    EXPECT_EQ(cameraAutoTexts(shownAutoExposure(draft, std::nullopt)),
              (CameraAutoTexts{"Off / Off", "100 ms / 300", "80 % ± 10 %"}));

    SessionSnapshot live;
    live.autoExposure.settings.exposureAuto = true;
    live.autoExposure.settings.maxExposure = Duration::microseconds(2500);  // 2.5 ms: halves away
    live.autoExposure.settings.maxGain = 450;
    live.autoExposure.settings.targetBrightness = 0.625;
    live.autoExposure.settings.tolerance = 0.045;
    // The live settings replace the draft's, and every shown number rounds half away from zero. So
    // 2.5 ms shows as 3 ms, a target of 0.625 as 63 % and a tolerance of 0.045 as 5 %.
    EXPECT_EQ(cameraAutoTexts(shownAutoExposure(draft, live)),
              (CameraAutoTexts{"On / Off", "3 ms / 450", "63 % ± 5 %"}));
}

TEST(SettingsSave, SendsTheDraftWithTheLiveAutoExposure) {
    GuidingConfiguration draft;
    draft.deadbandPixels = 3.0;
    draft.autoExposure.maxGain = 1;
    // With no snapshot the draft is saved exactly as edited.
    EXPECT_EQ(configurationToSave(draft, std::nullopt), draft);

    SessionSnapshot live;
    live.configuration.autoExposure.gainAuto = true;
    live.configuration.autoExposure.maxGain = 77;
    GuidingConfiguration expected = draft;
    expected.autoExposure = live.configuration.autoExposure;
    // Only autoExposure comes from the live configuration. So the edited deadbandPixels of 3.0 is
    // kept, while the draft's maxGain of 1 gives way to the live 77.
    EXPECT_EQ(configurationToSave(draft, live), expected);
}

TEST(SettingsConversions, DurationFieldsShowWholeMillisecondsAndStoreRoundedEntries) {
    EXPECT_EQ(shownMilliseconds(Duration::milliseconds(300)), 300.0);
    // Shown milliseconds round half away from zero: 1.5 ms shows as 2 and -1.5 ms as -2.
    EXPECT_EQ(shownMilliseconds(Duration::microseconds(1500)), 2.0);
    EXPECT_EQ(shownMilliseconds(Duration::microseconds(-1500)), -2.0);
    EXPECT_EQ(shownSeconds(Duration::seconds(1)), 1.0);
    // Seconds are shown to whole milliseconds, so 1.234567 s becomes 1.235.
    EXPECT_EQ(shownSeconds(Duration::microseconds(1234567)), 1.235);
    // A duration beyond any millisecond count shows saturated, never undefined.
    EXPECT_EQ(shownMilliseconds(Duration::max()), 9223372036854775807.0);

    struct Case {
        double entry;
        std::optional<Duration> milliseconds;  // as a milliseconds entry
        std::optional<Duration> seconds;       // as a seconds entry
    };
    // Both entry kinds round to whole milliseconds: 12.6 ms gives 13, -12.5 ms gives -13, and
    // 1.0005 s gives 1001 ms. 9.2e18 fits in int64 as milliseconds, but as seconds it would be
    // 9.2e21 ms and gives nullopt. 2^63 and beyond, the infinities and NaN give nullopt for both.
    const std::vector<Case> cases{
        {12.6, Duration::milliseconds(13), Duration::milliseconds(12600)},
        {-12.5, Duration::milliseconds(-13), Duration::milliseconds(-12500)},
        {12.5, Duration::milliseconds(13), Duration::milliseconds(12500)},
        {1.0005, Duration::milliseconds(1), Duration::milliseconds(1001)},
        {-1.0005, Duration::milliseconds(-1), Duration::milliseconds(-1001)},
        {0.0004, Duration::milliseconds(0), Duration::milliseconds(0)},
        {9.2e18, Duration::milliseconds(9'200'000'000'000'000'000), std::nullopt},
        {1e19, std::nullopt, std::nullopt},
        {-1e19, std::nullopt, std::nullopt},
        {9223372036854775808.0, std::nullopt, std::nullopt},
        {inf, std::nullopt, std::nullopt},
        {-inf, std::nullopt, std::nullopt},
        {notANumber, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(durationFromMillisecondsEntry(c.entry), c.milliseconds);
        EXPECT_EQ(durationFromSecondsEntry(c.entry), c.seconds);
    }
    // -2^63 is exactly the int64 minimum, so the lower bound is accepted, while +2^63 in the table
    // above is rejected.
    EXPECT_EQ(durationFromMillisecondsEntry(-9223372036854775808.0),
              Duration::milliseconds(std::numeric_limits<std::int64_t>::min()));
}

TEST(SettingsConversions, MinutesPercentAndGigabytes) {
    EXPECT_EQ(shownMinutes(Duration::seconds(600)), 10.0);
    EXPECT_NEAR(shownMinutes(Duration::seconds(100)), 1.6666666666, 1e-9);  // unrounded
    EXPECT_EQ(durationFromMinutesEntry(1.5), Duration::seconds(90));
    EXPECT_EQ(durationFromMinutesEntry(0.00001), Duration::milliseconds(1));  // 0.6 ms rounds up
    EXPECT_EQ(durationFromMinutesEntry(-0.00001), Duration::milliseconds(-1));
    // 1e15 minutes is 6e19 ms, which is beyond the int64 range, so it gives no value.
    EXPECT_EQ(durationFromMinutesEntry(1e15), std::nullopt);
    EXPECT_EQ(durationFromMinutesEntry(inf), std::nullopt);
    EXPECT_EQ(durationFromMinutesEntry(notANumber), std::nullopt);

    EXPECT_EQ(shownPercent(0.5), 50.0);
    // The shown percent is rounded to a whole number, half away from zero, so 12.5 % shows as 13.
    EXPECT_EQ(shownPercent(0.125), 13.0);
    EXPECT_EQ(fractionFromPercentEntry(12.5), 0.125);
    // Percent entries are not rounded or range-checked here: 12.5 keeps its half and -3 becomes
    // -0.03.
    EXPECT_EQ(fractionFromPercentEntry(-3), -0.03);
    EXPECT_EQ(fractionFromPercentEntry(inf), std::nullopt);
    EXPECT_EQ(fractionFromPercentEntry(notANumber), std::nullopt);

    // One gigabyte is 10^9 bytes here, not 2^30.
    EXPECT_EQ(shownGigabytes(2'000'000'000), 2.0);
    EXPECT_EQ(shownGigabytes(1'500'000'000), 1.5);
    struct Case {
        double gigabytes;
        std::optional<std::int64_t> bytes;
    };
    // 9.2e9 GB is 9.2e18 bytes, which still fits in int64, while 1e10 GB exceeds it and gives
    // nullopt.
    const std::vector<Case> cases{
        {1.5, 1'500'000'000},
        {0.0000000019, 1},  // truncated, not rounded
        {-0.0000000019, -1},
        {9.2e9, 9'200'000'000'000'000'000},
        {1e10, std::nullopt},
        {1e30, std::nullopt},
        {-1e30, std::nullopt},
        {inf, std::nullopt},
        {notANumber, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gigabytes);
        EXPECT_EQ(bytesFromGigabytesEntry(c.gigabytes), c.bytes);
    }
}

TEST(SettingsPercentSlider, TextAndStepsOfTwentieths) {
    // The text rounds to a whole percent, half away from zero, so 0.125 gives "13 %" and -0.125
    // gives "-13 %"; NaN shows as "0 %".
    EXPECT_EQ(percentText(0.7), "70 %");
    EXPECT_EQ(percentText(0.03), "3 %");
    EXPECT_EQ(percentText(0.125), "13 %");
    EXPECT_EQ(percentText(-0.125), "-13 %");
    EXPECT_EQ(percentText(notANumber), "0 %");

    // From 5 % to 100 % in 5 % steps there are 20 positions, numbered 0 to 19.
    const PercentSteps gain{0.05, 1.0};
    EXPECT_EQ(gain.lastIndex(), 19);
    EXPECT_EQ(gain.valueAt(0), 0.05);
    // Every position is the decimal it shows, never a multiple that lands beside it.
    for (int k = 0; k <= gain.lastIndex(); ++k) {
        SCOPED_TRACE(k);
        // Each value equals (k + 1) / 20 computed directly, and indexOf maps it back to k.
        EXPECT_EQ(gain.valueAt(k), (k + 1) / 20.0);
        EXPECT_EQ(gain.indexOf(gain.valueAt(k)), k);
    }
    EXPECT_EQ(gain.valueAt(13), 0.7);
    EXPECT_EQ(gain.indexOf(0.03), 0);  // below the range: the first position
    EXPECT_EQ(gain.indexOf(0.0), 0);
    EXPECT_EQ(gain.indexOf(7.0), 19);
    // NaN and -inf clamp to the first position and inf to the last, so every non-finite entry
    // lands on a valid slider index.
    EXPECT_EQ(gain.indexOf(notANumber), 0);
    EXPECT_EQ(gain.indexOf(-inf), 0);
    EXPECT_EQ(gain.indexOf(inf), 19);
    EXPECT_EQ(gain.indexOf(0.62), 11);  // nearest: 0.6

    const PercentSteps confidence{0.0, 1.0};
    // A lower bound of 0 adds a position: 0 % to 100 % gives 21 positions, and 0.6 sits at index
    // 12.
    EXPECT_EQ(confidence.lastIndex(), 20);
    EXPECT_EQ(confidence.valueAt(0), 0.0);
    EXPECT_EQ(confidence.valueAt(20), 1.0);
    EXPECT_EQ(confidence.indexOf(0.6), 12);

    // A bound off the grid: positions stay on the grid but within the range.
    const PercentSteps odd{0.33, 0.9};
    // The first grid point at or above 0.33 is 0.35, and stepping to 0.9 gives 0.35, 0.40, … 0.90:
    // twelve positions, with 0.33 mapping to index 0.
    EXPECT_EQ(odd.lastIndex(), 11);
    EXPECT_EQ(odd.valueAt(0), 0.35);
    EXPECT_EQ(odd.valueAt(1), 0.4);
    EXPECT_EQ(odd.valueAt(11), 0.9);
    EXPECT_EQ(odd.indexOf(0.33), 0);
}
