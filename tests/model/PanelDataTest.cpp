/*
 * Tests the pure functions that turn a SessionSnapshot into what the panels draw: the preview fit
 * and its overlay, the status texts, the tracking-error plot, the focus and calibration panels and
 * the message list. Three local helpers build a snapshot in a given state, a detection and a pulse
 * record with fixed defaults, so each test sets only the fields its case is about. Each test then
 * calls one function on the snapshot, or on no snapshot at all, and compares the result with
 * worked values. Nothing here is shared between tests.
 */
#include <gtest/gtest.h>

#include "Tessarune/model/PanelData.hpp"

using namespace tessarune;

namespace {

// Only the state is set; every other field keeps its default, so a case that needs a camera, a
// detection or a target adds it itself.
SessionSnapshot in(AppState state) {
    SessionSnapshot snapshot;
    snapshot.state = std::move(state);
    return snapshot;
}

LunarDisk diskAt(ImagePoint center, double radius) {
    LunarDisk disk;
    disk.center = center;
    disk.radius = radius;
    return disk;
}

// Only the result, the confidence, the saturation flag and the sky measurement vary between cases;
// the first argument stays 1, the timestamp and duration stay default and the sky condition stays
// night.
LunarDetection detection(DetectionResult result, double confidence, bool saturated = false,
                         std::optional<SkyMeasurement> sky = std::nullopt) {
    return LunarDetection(1, Timestamp{}, std::move(result), confidence, Duration{}, saturated, sky,
                          SkyCondition::night, std::nullopt);
}

// Defaults to a completed 200 ms north pulse, so most cases give only a time and an origin.
PulseRecord pulse(double at, PulseOrigin origin, std::string outcome = "completed",
                  GuideDirection direction = GuideDirection::north, Duration length = Duration::milliseconds(200)) {
    return PulseRecord{MonotonicTime{at}, direction, length, origin, std::move(outcome)};
}

}  // namespace

// --- Preview -----------------------------------------------------------------------------------

TEST(PreviewFit, FitsTheFrameCentredAndMapsBothWays) {
    // Worked fit: scale is min(960/1920, 800/1080) = 0.5, so the frame shows 960 × 540 with bars
    // of (800 − 540) / 2 = 130 above and below. A tap at the view centre (480, 400) maps to 480 /
    // 0.5 − 0.5 = 959.5 and (400 − 130) / 0.5 − 0.5 = 539.5, so image coordinates name pixel
    // centres; viewX and viewY invert this exactly.
    const PreviewFit fit = PreviewFit::make(1920, 1080, 960, 800);
    EXPECT_EQ(fit, (PreviewFit{0.5, 960, 540, 0, 130}));
    EXPECT_EQ(previewTapPoint(fit, 1920, 1080, 480, 400), (ImagePoint{959.5, 539.5}));
    EXPECT_DOUBLE_EQ(fit.viewX(959.5), 480);
    EXPECT_DOUBLE_EQ(fit.viewY(539.5), 400);

    // A tall frame gets side bars; a frame of zero size never divides by zero.
    EXPECT_EQ(PreviewFit::make(100, 200, 400, 400), (PreviewFit{2, 200, 400, 100, 0}));
    // A zero-sized frame still yields a finite scale (200 here) and a fitted width of 0, which the
    // tap test below relies on.
    const PreviewFit empty = PreviewFit::make(0, 0, 300, 200);
    EXPECT_EQ(empty.scale, 200);
    EXPECT_EQ(empty.width, 0);
}

TEST(PreviewFit, ClicksOnTheFrameEdgeAreInsideAndBeyondAreIgnored) {
    // Both frame edges count as inside: (0, 130) maps to (−0.5, −0.5) and (960, 670) to (1919.5,
    // 1079.5), while points only a tenth of a unit or less beyond an edge give no image point.
    const PreviewFit fit = PreviewFit::make(1920, 1080, 960, 800);  // frame spans y 130…670
    struct Case {
        const char* name;
        double u, v;
        std::optional<ImagePoint> expected;
    };
    const Case cases[] = {
        {"top-left edge", 0, 130, ImagePoint{-0.5, -0.5}},
        {"bottom-right edge", 960, 670, ImagePoint{1919.5, 1079.5}},
        {"bar above", 480, 129.9, std::nullopt},
        {"bar below", 480, 670.1, std::nullopt},
        {"right of frame", 960.01, 400, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(previewTapPoint(fit, 1920, 1080, c.u, c.v), c.expected);
    }
    // With a frame width of 0 even the view centre yields no point.
    EXPECT_EQ(previewTapPoint(fit, 0, 1080, 480, 400), std::nullopt);  // no frame width
}

// An image is shown only when the snapshot has frame info and the second argument says a preview
// has been delivered; otherwise states that produce frames show waiting. No snapshot, connected
// and error are idle, and the idle text tells a missing camera apart from a camera whose preview
// is not started.
TEST(PreviewContent, ChoosesImageWaitingOrIdleWithItsText) {
    SessionSnapshot framed = in(AppState::detecting());
    framed.frameInfo = FrameInfo(1920, 1080, Duration::milliseconds(5), 0, FrameOrigin::simulated("s"), 1, std::nullopt);
    EXPECT_EQ(previewContent(framed, true), PreviewContent::image);
    EXPECT_EQ(previewContent(framed, false), PreviewContent::waiting);  // preview not delivered yet
    EXPECT_EQ(previewContent(in(AppState::detecting()), true), PreviewContent::waiting);  // no frame info

    for (AppState waiting : {AppState::stopped(StopReason::user()), AppState::previewing(), AppState::calibrating(),
                             AppState::ready(), AppState::guiding()}) {
        EXPECT_EQ(previewContent(in(waiting), false), PreviewContent::waiting) << title(waiting);
    }
    EXPECT_EQ(previewContent(std::nullopt, true), PreviewContent::idle);
    EXPECT_EQ(previewIdleText(std::nullopt), "Connect a camera to begin.");
    EXPECT_EQ(previewIdleText(in(AppState::disconnected())), "Connect a camera to begin.");
    for (AppState idle : {AppState::connected(), AppState::error(AppError::cameraDisconnected("USB"))}) {
        EXPECT_EQ(previewContent(in(idle), false), PreviewContent::idle) << title(idle);
        EXPECT_EQ(previewIdleText(in(idle)), "Start the preview to see frames.") << title(idle);
    }
}

// Worked overlay: the disk centre (959.5, 539.5) maps to (480, 400) and radius 200 to 100, and it
// is accepted because 0.9 reaches the 0.6 threshold. The target at x 949.5 maps to 475, and the
// error line runs from the target to the target plus the tracking error.
TEST(OverlayShapes, DiskColourPartialDisksAndTheErrorLine) {
    const PreviewFit fit = PreviewFit::make(1920, 1080, 960, 800);
    SessionSnapshot snapshot = in(AppState::guiding());
    snapshot.configuration.confidenceThreshold = 0.6;
    snapshot.detection = detection(DetectionResult::detected(diskAt({959.5, 539.5}, 200)), 0.9);
    snapshot.target = GuidingTarget{ImagePoint{949.5, 539.5}};
    snapshot.trackingError = ImageVector{10, 0};
    OverlayShapes shapes = overlayShapes(snapshot, fit);
    EXPECT_EQ(shapes.disk, (OverlayShapes::Disk{480, 400, 100, true}));
    EXPECT_EQ(shapes.target, (OverlayShapes::Target{475, 400}));
    EXPECT_EQ(shapes.errorLine, (OverlayShapes::ErrorLine{475, 400, 480, 400}));

    // Confidence 0.59 is just below the threshold: the disk is still drawn but marked not
    // accepted, and with no tracking error there is no line.
    snapshot.detection = detection(DetectionResult::detected(diskAt({959.5, 539.5}, 200)), 0.59);
    snapshot.trackingError.reset();  // the engine gives no error for a disk below the threshold
    shapes = overlayShapes(snapshot, fit);
    ASSERT_TRUE(shapes.disk);
    EXPECT_FALSE(shapes.disk->accepted);
    EXPECT_FALSE(shapes.errorLine);

    // A rejected result that carries a disk is drawn unaccepted: (99.5, 99.5) maps to (50, 50 +
    // 130 = 180) and radius 40 to 20.
    snapshot.detection =
        detection(DetectionResult::rejected(DetectionFailure::poorFit, diskAt({99.5, 99.5}, 40)), 0.9);
    shapes = overlayShapes(snapshot, fit);
    EXPECT_EQ(shapes.disk, (OverlayShapes::Disk{50, 180, 20, false}));

    // A rejection with no disk, or no detection at all, draws no disk, but the target is drawn
    // independently of the detection.
    snapshot.detection = detection(DetectionResult::rejected(DetectionFailure::noCandidate), 0.0);
    EXPECT_FALSE(overlayShapes(snapshot, fit).disk);
    snapshot.detection.reset();
    shapes = overlayShapes(snapshot, fit);
    EXPECT_FALSE(shapes.disk);
    EXPECT_TRUE(shapes.target);
}

// --- Status panel ------------------------------------------------------------------------------

TEST(StatusTexts, Countdowns) {
    // Seconds are truncated, not rounded (125.9 gives 2:05, 59.99 gives 0:59), minutes do not roll
    // into hours (3600 s gives 60:00), and zero or negative durations show 0:00.
    struct Case {
        std::optional<Duration> duration;
        const char* text;
    };
    const Case cases[] = {
        {std::nullopt, "—"},
        {Duration::fromSeconds(125.9), "2:05"},
        {Duration::fromSeconds(59.99), "0:59"},
        {Duration::seconds(3600), "60:00"},
        {Duration::zero(), "0:00"},
        {Duration::seconds(-5), "0:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(minutesSeconds(c.duration), c.text);
}

// Only the building phase carries a countdown, in the same minutes-seconds form (90 s gives 1:30);
// inactive and coasting give no cloud-hold text, so the row is left out.
TEST(StatusTexts, CloudHoldForEveryPhase) {
    using P = CoastingStatus::Phase;
    EXPECT_EQ(cloudHoldText(P::building(Duration::seconds(90))), "Ready in 1:30");
    EXPECT_EQ(cloudHoldText(P::off()), "Off");
    EXPECT_EQ(cloudHoldText(P::unsteady()), "Drift not steady yet");
    EXPECT_EQ(cloudHoldText(P::tooFast()), "Drift too fast to hold");
    EXPECT_EQ(cloudHoldText(P::ready()), "Ready");
    EXPECT_EQ(cloudHoldText(P::inactive()), std::nullopt);
    EXPECT_EQ(cloudHoldText(P::coasting()), std::nullopt);
}

// 0.0125 s is 12.5 ms and shows as 13; each text is the direction's letter, the whole
// milliseconds, then origin and outcome in brackets.
TEST(StatusTexts, PulseLengthsRoundHalvesAwayFromZero) {
    EXPECT_EQ(pulseText(pulse(0, PulseOrigin::guiding, "completed", GuideDirection::north, Duration::fromSeconds(0.0125))),
              "N 13 ms (guiding, completed)");
    EXPECT_EQ(pulseText(pulse(0, PulseOrigin::manualTest, "failed", GuideDirection::west, Duration::milliseconds(1500))),
              "W 1500 ms (manualTest, failed)");
    EXPECT_EQ(pulseText(pulse(0, PulseOrigin::coasting, "aborted", GuideDirection::east, Duration::fromSeconds(0.02))),
              "E 20 ms (coasting, aborted)");
}

// With no snapshot both indicators read as off and not connected, the title falls back to
// Disconnected and every optional block is absent.
TEST(StatusTexts, WithoutASnapshotEveryBlockIsEmpty) {
    const StatusTexts texts = statusTexts(std::nullopt);
    EXPECT_EQ(texts.camera, (StatusTexts::Indicator{false, "Not connected"}));
    EXPECT_EQ(texts.guideOutput, (StatusTexts::Indicator{false, "Not connected"}));
    EXPECT_EQ(texts.title, "Disconnected");
    EXPECT_TRUE(texts.stateRows.empty());
    EXPECT_FALSE(texts.stopMessage);
    EXPECT_EQ(texts.detectionPlaceholder, "Detection off");
    EXPECT_FALSE(texts.target);
    EXPECT_FALSE(texts.lastPulse);
}

// Worked formatting: the centre 100.25 shows as 100.2 and the radius 80.04 as 80.0, both with one
// decimal. The target y 51.25 shows as 51.2 and the error −1.25 as −1.2. Unevenness 0.35 shows as
// 35 %, and a contrast of 3 as "3.0 : 1". Confidence 0.125 shows as 0.12 and is on because it
// reaches the 0.1 threshold. Error X carries an explicit plus sign even at zero.
TEST(StatusTexts, DetectionTargetAndErrorRows) {
    SessionSnapshot snapshot = in(AppState::guiding());
    snapshot.camera = CameraDescriptor{};
    snapshot.camera->model = "ASI Mini";
    snapshot.guideOutputConnected = true;
    SkyMeasurement sky;
    sky.contrastRatio = 3;
    sky.unevenness = 0.35;
    snapshot.skyCondition = SkyCondition::twilight;
    snapshot.detection = detection(DetectionResult::detected(diskAt({100.25, 50}, 80.04)), 0.125, true, sky);
    snapshot.configuration.confidenceThreshold = 0.1;
    snapshot.target = GuidingTarget{ImagePoint{100, 51.25}};
    snapshot.trackingError = ImageVector{0, -1.25};
    snapshot.lastPulse = pulse(0, PulseOrigin::guiding, "completed", GuideDirection::north, Duration::fromSeconds(0.0125));
    snapshot.coasting.phase = CoastingStatus::Phase::building(Duration::seconds(90));

    const StatusTexts texts = statusTexts(snapshot);
    EXPECT_EQ(texts.camera, (StatusTexts::Indicator{true, "ASI Mini"}));
    EXPECT_EQ(texts.guideOutput, (StatusTexts::Indicator{true, "Connected"}));
    EXPECT_EQ(texts.title, "Guiding");
    EXPECT_EQ(texts.stateRows, (std::vector<StatusTexts::Row>{{"Cloud hold", "Ready in 1:30"}}));
    EXPECT_EQ(texts.confidence, (StatusTexts::Indicator{true, "0.12"}));
    EXPECT_EQ(texts.detectionRows, (std::vector<StatusTexts::Row>{{"Center", "100.2, 50.0 px"},
                                                                  {"Radius", "80.0 px"},
                                                                  {"Sky", "Twilight"},
                                                                  {"Contrast", "3.0 : 1"},
                                                                  {"Sky unevenness", "35 %"}}));
    EXPECT_EQ(texts.detectionNotes, (std::vector<StatusTexts::Note>{
                                        {"Saturated: reduce exposure or gain.", StatusTexts::Tone::orange}}));
    EXPECT_EQ(texts.target, (StatusTexts::Row{"Target", "100.0, 51.2 px"}));
    EXPECT_EQ(texts.errorRows, (std::vector<StatusTexts::Row>{{"Error X", "+0.0 px"}, {"Error Y", "-1.2 px"}}));
    EXPECT_EQ(texts.lastPulse, (StatusTexts::Row{"Last", "N 13 ms (guiding, completed)"}));
}

// A rejected detection keeps the confidence indicator but turns it off despite 0.9, drops the
// value rows and shows the failure's message in orange.
TEST(StatusTexts, RejectionsStopsErrorsAndCoasting) {
    SessionSnapshot rejected = in(AppState::detecting());
    rejected.detection = detection(DetectionResult::rejected(DetectionFailure::noCandidate), 0.9);
    StatusTexts texts = statusTexts(rejected);
    EXPECT_FALSE(texts.confidence->on);
    EXPECT_TRUE(texts.detectionRows.empty());
    EXPECT_EQ(texts.detectionNotes,
              (std::vector<StatusTexts::Note>{{std::string(message(DetectionFailure::noCandidate)),
                                               StatusTexts::Tone::orange}}));

    // Without a detection, the placeholder depends on the state: detecting waits for frames, while
    // previewing reads as detection off.
    EXPECT_EQ(statusTexts(in(AppState::detecting())).detectionPlaceholder, "Waiting for frames…");
    EXPECT_EQ(statusTexts(in(AppState::previewing())).detectionPlaceholder, "Detection off");

    // The snapshot has no camera field set, yet the indicator is on in stopped and off in the
    // camera-lost error below, so the state decides it here. A stop gives an orange note with an
    // acknowledge control, while an error gives a red note carrying the error's message.
    texts = statusTexts(in(AppState::stopped(StopReason::user())));
    EXPECT_EQ(texts.title, "Stopped");
    EXPECT_TRUE(texts.camera.on);
    EXPECT_EQ(texts.stopMessage, (StatusTexts::Note{"Guiding stopped by user.", StatusTexts::Tone::orange}));
    EXPECT_TRUE(texts.showAcknowledge);

    const AppError error = AppError::cameraDisconnected("USB");
    texts = statusTexts(in(AppState::error(error)));
    EXPECT_EQ(texts.title, "Error");
    EXPECT_FALSE(texts.camera.on);
    EXPECT_EQ(texts.stopMessage, (StatusTexts::Note{message(error), StatusTexts::Tone::red}));

    // While coasting, the title changes and the state rows show the elapsed time (75 s gives
    // 1:15), with a dash where no stop time is known.
    SessionSnapshot coasting = in(AppState::guiding());
    coasting.coasting.phase = CoastingStatus::Phase::coasting();
    coasting.coasting.elapsed = Duration::seconds(75);
    texts = statusTexts(coasting);
    EXPECT_EQ(texts.title, "Coasting");
    EXPECT_TRUE(texts.coasting);
    EXPECT_EQ(texts.stateRows, (std::vector<StatusTexts::Row>{{"Hidden for", "1:15"}, {"Stops in", "—"}}));
}

// The detection and the error it gives are news only while a camera delivers frames. After the
// camera is lost (error), or once it is gone, the last values would look live: the section reads
// as it does without a detection, and the error rows go with it; the target stays.
TEST(StatusTexts, DetectionOnlyWhileACameraDeliversFrames) {
    // One set of live values reused for every state below, so only the state decides what is
    // shown.
    SessionSnapshot live = in(AppState::guiding());
    live.camera = CameraDescriptor{};
    live.camera->model = "ASI Mini";
    live.configuration.confidenceThreshold = 0.6;
    live.detection = detection(DetectionResult::detected(diskAt({960, 540}, 170)), 1.0);
    live.target = GuidingTarget{ImagePoint{960, 541}};
    live.trackingError = ImageVector{0, -1};

    struct Case {
        const char* name;
        AppState state;
        bool shown;  // the detection's values and the error rows
    };
    const Case cases[] = {
        {"guiding", AppState::guiding(), true},
        {"stopped: frames still come", AppState::stopped(StopReason::user()), true},
        {"error after the camera was lost", AppState::error(AppError::cameraDisconnected("USB")), false},
        {"error of the guide output", AppState::error(AppError::guideOutputFailure("line")), false},
        {"disconnected", AppState::disconnected(), false},
        {"connected after an acknowledged error", AppState::connected(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSnapshot snapshot = live;
        snapshot.state = c.state;
        const std::optional<std::string> placeholder =
            c.shown ? std::nullopt : std::optional<std::string>("Detection off");
        const StatusTexts texts = statusTexts(snapshot);
        EXPECT_EQ(texts.detectionPlaceholder, placeholder);
        EXPECT_EQ(texts.target, (StatusTexts::Row{"Target", "960.0, 541.0 px"}));
        // When shown, confidence 1.0 reads as 1.00 and both the value rows and the two error rows
        // appear.
        if (c.shown) {
            EXPECT_EQ(texts.confidence, (StatusTexts::Indicator{true, "1.00"}));
            EXPECT_EQ(texts.detectionRows.size(), 2u);
            EXPECT_EQ(texts.errorRows.size(), 2u);
        } else {
            EXPECT_FALSE(texts.confidence);
            EXPECT_TRUE(texts.detectionRows.empty());
            EXPECT_TRUE(texts.detectionNotes.empty());
            EXPECT_FALSE(texts.detectionStale);
            EXPECT_TRUE(texts.errorRows.empty());
        }
    }
}

// --- Tracking-error plot -----------------------------------------------------------------------

TEST(ErrorPlot, KeepsTheLast300SamplesFromTheWindowStart) {
    // 450 samples at 100…549 s; only the last 300 are kept, from index 150 at 250 s. Point x is
    // seconds from that window start, so the first point is (0, 150, −150) and the last is (299,
    // 449, −449).
    SessionSnapshot snapshot = in(AppState::guiding());
    for (int i = 0; i < 450; ++i) snapshot.recentErrors.push_back({MonotonicTime{100.0 + i}, ImageVector{1.0 * i, -1.0 * i}});
    // Pulses before the window start are left out and one exactly at it is kept; manual-test and
    // calibration pulses are not plotted, while guiding and coasting pulses are plotted whatever
    // their outcome.
    snapshot.recentPulses = {
        pulse(249.5, PulseOrigin::guiding),                   // before the window
        pulse(250, PulseOrigin::guiding, "completed", GuideDirection::east),  // at its start
        pulse(260, PulseOrigin::manualTest),
        pulse(261, PulseOrigin::calibration),
        pulse(270, PulseOrigin::coasting, "failed", GuideDirection::south),
        pulse(280, PulseOrigin::guiding, "aborted", GuideDirection::west),
    };
    snapshot.configuration.deadbandPixels = 1.5;
    const ErrorPlotData data = prepareErrorPlot(snapshot);
    ASSERT_EQ(data.points.size(), 300u);
    EXPECT_EQ(data.points.front(), (ErrorPlotData::Point{0, 150, -150}));
    EXPECT_EQ(data.points.back(), (ErrorPlotData::Point{299, 449, -449}));
    EXPECT_EQ(data.pulses, (std::vector<ErrorPlotData::Pulse>{{0, GuideDirection::east},
                                                              {20, GuideDirection::south},
                                                              {30, GuideDirection::west}}));
    EXPECT_EQ(data.deadband, 1.5);
}

// Each case lists the indices of the points marked as starting a new line after a gap in the
// sample times.
TEST(ErrorPlot, ALineBreaksWhereTheSamplesStop) {
    // Samples every 0.5 s; the guiding stops for 20 s (or the Moon is hidden), then goes on.
    struct Case {
        const char* situation;
        std::vector<double> times;
        std::vector<std::size_t> afterGap;  // the points that begin a new line
    };
    // A single missed frame (a 1 s step at a 0.5 s cadence) and a steady 5 s spacing make no
    // break, while pauses of 20 s and more do; a lone sample never starts a new line.
    const Case cases[] = {
        {"steady", {0, 0.5, 1, 1.5, 2}, {}},
        {"one frame missed", {0, 0.5, 1, 2, 2.5, 3}, {}},
        {"a pause", {0, 0.5, 1, 1.5, 21.5, 22, 22.5}, {4}},
        {"two pauses", {0, 0.5, 1, 31, 31.5, 32, 90, 90.5}, {3, 6}},
        {"slow frames, no pause", {0, 5, 10, 15, 20}, {}},
        {"a single sample", {7}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        SessionSnapshot snapshot = in(AppState::guiding());
        std::vector<ErrorSample> samples;
        for (double t : c.times) samples.push_back({MonotonicTime{t}, ImageVector{t, -t}});
        snapshot.recentErrors = samples;
        const ErrorPlotData data = prepareErrorPlot(snapshot);
        std::vector<std::size_t> afterGap;
        for (std::size_t i = 0; i < data.points.size(); ++i) {
            if (data.points[i].afterGap) afterGap.push_back(i);
        }
        EXPECT_EQ(afterGap, c.afterGap);
    }
}

// No snapshot gives an empty plot; a snapshot without samples gives no points.
TEST(ErrorPlot, EmptyWithoutSamples) {
    EXPECT_EQ(prepareErrorPlot(std::nullopt), ErrorPlotData{});
    SessionSnapshot snapshot = in(AppState::guiding());
    snapshot.recentPulses = {pulse(-3, PulseOrigin::guiding), pulse(5, PulseOrigin::guiding)};
    const ErrorPlotData data = prepareErrorPlot(snapshot);
    EXPECT_TRUE(data.points.empty());
    // With no samples the window starts at 0, so the pulse at −3 s is dropped and the one at 5 s
    // is kept.
    EXPECT_EQ(data.pulses.size(), 1u);  // window start 0: only the pulse at 5 s
}

// --- Focus panel -------------------------------------------------------------------------------

TEST(FocusSegments, SplitsAtMissingValuesRelativeToTheLastSample) {
    // Times are given relative to the last sample: with the last at 14, the sample at 10 becomes
    // −4 and the one at 13 becomes −1. Samples without a value split the run into separate
    // segments.
    auto s = [](double t, std::optional<double> v) { return FocusSample{MonotonicTime{t}, v}; };
    EXPECT_TRUE(focusSegments({}).empty());
    EXPECT_EQ(focusSegments({s(10, 3), s(11, std::nullopt), s(12, std::nullopt), s(13, 4), s(14, 5)}),
              (std::vector<std::vector<FocusPoint>>{{{-4, 3}}, {{-1, 4}, {0, 5}}}));
    // Now is the last sample's time even without a value; a leading gap makes no empty segment.
    EXPECT_EQ(focusSegments({s(0, std::nullopt), s(40, 2), s(50, std::nullopt)}),
              (std::vector<std::vector<FocusPoint>>{{{-10, 2}}}));
}

// No snapshot and a state without detection both mark detection off; detecting with no focus
// values shows dashes and offers no reset of the best value.
TEST(FocusTexts, WidthBestAndWarnings) {
    EXPECT_TRUE(focusTexts(std::nullopt).detectionOff);
    EXPECT_TRUE(focusTexts(in(AppState::previewing())).detectionOff);

    SessionSnapshot snapshot = in(AppState::detecting());
    FocusTexts texts = focusTexts(snapshot);
    EXPECT_FALSE(texts.detectionOff);
    EXPECT_EQ(texts.width, "—");
    EXPECT_EQ(texts.best, "—");
    EXPECT_FALSE(texts.canResetBest);

    snapshot.focus.current = 3.04;
    snapshot.focus.best = 2.7;
    snapshot.focus.isSettling = true;
    snapshot.detection = detection(DetectionResult::rejected(DetectionFailure::noCandidate), 0, true);
    // Both 12.4 and 12.5 show as +12 %, so here a half does not round up as pulse lengths do.
    for (double percent : {12.4, 12.5}) {
        snapshot.focus.fromBestPercent = percent;
        texts = focusTexts(snapshot);
        EXPECT_EQ(texts.fromBest, "+12 %") << percent;
    }
    EXPECT_TRUE(texts.settling);
    EXPECT_EQ(texts.width, "3.0 px");
    EXPECT_EQ(texts.best, "2.7 px");
    EXPECT_TRUE(texts.saturated);
    EXPECT_TRUE(texts.canResetBest);

    // Once at best, the at-best flag replaces the percentage text.
    snapshot.focus.isAtBest = true;
    texts = focusTexts(snapshot);
    EXPECT_TRUE(texts.atBest);
    EXPECT_FALSE(texts.fromBest);

    // Without a current value the reason is shown, and saturation and settling are dropped
    // although the detection is still saturated and isSettling is still true.
    snapshot.focus.current.reset();
    snapshot.focus.unavailableReason = "Too little of the lit limb for a focus value.";
    texts = focusTexts(snapshot);
    EXPECT_EQ(texts.unavailableReason, "Too little of the lit limb for a focus value.");
    EXPECT_FALSE(texts.saturated);
    EXPECT_FALSE(texts.settling);
}

// --- Calibration panel -------------------------------------------------------------------------

TEST(CalibrationTexts, ValidWithAgeAxesAndRates) {
    // Age is whole minutes rounded down: 119 s gives 1 min, 120 s gives 2. The axis angle 89.5
    // rounds to 90°.
    SessionSnapshot snapshot = in(AppState::guiding());
    snapshot.calibration.isValid = true;
    snapshot.calibration.axisAngleDegrees = 89.5;
    snapshot.calibration.rates = {{GuideDirection::east, ImageVector{-2, 0}}, {GuideDirection::north, ImageVector{3, 4}}};
    for (auto [seconds, text] : {std::pair{119, "Age 1 min"}, std::pair{120, "Age 2 min"}}) {
        snapshot.calibration.age = Duration::seconds(seconds);
        EXPECT_EQ(calibrationTexts(snapshot).age, text);
    }
    const CalibrationTexts texts = calibrationTexts(snapshot);
    EXPECT_EQ(texts.status, CalibrationTexts::Status::valid);
    EXPECT_EQ(texts.axes, "Axes 90° apart");
    // Worked rates: north (3, 4) has length 5 and angle atan2(4, 3) ≈ 53.1°, and east (−2, 0) has
    // length 2 at 180°. North is listed before east although the input lists east first.
    EXPECT_EQ(texts.rates, (std::vector<std::string>{"N: 5.0 px/s at 53°", "E: 2.0 px/s at 180°"}));

    snapshot.calibration.age.reset();
    snapshot.calibration.axisAngleDegrees.reset();
    EXPECT_FALSE(calibrationTexts(snapshot).age);
    EXPECT_FALSE(calibrationTexts(snapshot).axes);
}

// No snapshot gives the default texts. A calibrating snapshot with an invalidation reads as
// invalid and shows its message. Progress shows the direction's line and the zero-based step plus
// one, and 12.34 px shows as 12.3.
TEST(CalibrationTexts, InvalidNotCalibratedAndProgressOnlyWhileCalibrating) {
    EXPECT_EQ(calibrationTexts(std::nullopt), CalibrationTexts{});

    SessionSnapshot snapshot = in(AppState::calibrating());
    snapshot.calibration.invalidation = CalibrationInvalidation::userRequested();
    snapshot.calibration.progress = CalibrationProgress{"Pulsing", GuideDirection::east, 0, 12.34};
    CalibrationTexts texts = calibrationTexts(snapshot);
    EXPECT_EQ(texts.status, CalibrationTexts::Status::invalid);
    EXPECT_EQ(texts.invalidation, message(CalibrationInvalidation::userRequested()));
    EXPECT_EQ(texts.progress, "Pulsing — line E, step 1");
    EXPECT_EQ(texts.legDisplacement, "Leg displacement 12.3 px");

    // A progress without a direction shows only its phase text.
    snapshot.calibration.progress = CalibrationProgress{"Measuring start position", std::nullopt, 0, 0};
    EXPECT_EQ(calibrationTexts(snapshot).progress, "Measuring start position");

    // Outside calibrating, a calibration that is neither valid nor invalidated reads as not
    // calibrated, and progress is hidden although the snapshot still holds it.
    snapshot.state = AppState::ready();
    snapshot.calibration.invalidation.reset();
    texts = calibrationTexts(snapshot);
    EXPECT_EQ(texts.status, CalibrationTexts::Status::notCalibrated);
    EXPECT_FALSE(texts.progress);
    EXPECT_FALSE(texts.legDisplacement);
}

// --- Messages ----------------------------------------------------------------------------------

TEST(MessageRows, StartupWarningsFirstThenNewestFirst) {
    // Startup warnings come first in their given order, without an id or date. Snapshot messages
    // follow newest first: 3, 2, 1 by both id and date.
    SessionSnapshot snapshot = in(AppState::detecting());
    snapshot.messages = {{1, UserMessage::Level::info, "i", Date{1}},
                         {2, UserMessage::Level::warning, "w", Date{2}},
                         {3, UserMessage::Level::error, "e", Date{3}}};
    using K = MessageRow::Kind;
    EXPECT_EQ(messageRows({"config", "log"}, snapshot),
              (std::vector<MessageRow>{{K::startupWarning, "config", {}, {}},
                                       {K::startupWarning, "log", {}, {}},
                                       {K::error, "e", 3, Date{3}},
                                       {K::warning, "w", 2, Date{2}},
                                       {K::info, "i", 1, Date{1}}}));
    // Without a snapshot the startup warnings are still listed.
    EXPECT_EQ(messageRows({"config"}, std::nullopt).size(), 1u);
}
