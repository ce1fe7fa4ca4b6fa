/*
 * Pins the exact log line of each SessionEvent factory, together with the critical flag it sets,
 * by formatting every event with the same sequence number, date and monotonic time. Helpers build
 * a lunar disk, a detection and a drift estimate from fixed values whose three-decimal rounding
 * shows in the lines. envelope supplies the shared keys for cases written as their fields plus
 * envelope. A second test checks that sessionStarted embeds the whole guiding configuration as
 * toJson gives it, with every object's keys sorted.
 */
#include <gtest/gtest.h>

#include "session_log/SessionEvent.hpp"

using namespace tessarune;

namespace {

// The line without the envelope's "t" and "seq" noise: every case below is logged as seq 3 at
// 2025-01-02T21:03:04.123Z and mono 1.5.
std::string lineOf(const SessionEvent& event) { return formatLogLine(event, 3, Date{1735851784.123}, 1.5).value(); }

// Gives the envelope keys in their sorted place, so a case reads as its fields, a comma, this text
// and a closing brace; this holds only for events whose field names all sort before mono.
std::string envelope(const std::string& type) {
    return R"("mono":1.5,"seq":3,"t":"2025-01-02T21:03:04.123Z","type":")" + type + R"(","v":1)";
}

// Values chosen to show rounding in the lines: the centre's 240.0625 is logged as cy 240.063,
// 150.0005 as r 150.001, 0.4321 as rms 0.432.
LunarDisk disk() { return LunarDisk{ImagePoint{320.25, 240.0625}, 150.0005, 270.0, 120, 0.4321, 0.0}; }

// Frame 17 at monotonic 12.3456 with confidence 0.9375 and 4500 µs processing, logged as frame_t
// 12.346, confidence 0.938 and proc_ms 4.5; sky and focus default to absent, and the sky condition
// is always twilight.
LunarDetection detection(DetectionResult result, std::optional<SkyMeasurement> sky = std::nullopt,
                         std::optional<FocusMeasurement> focus = std::nullopt) {
    return LunarDetection(17, Timestamp{MonotonicTime{12.3456}, Date{0}}, result, 0.9375, Duration::microseconds(4500),
                          false, sky, SkyCondition::twilight, focus);
}

// Rate (0.0125, -0.5) is logged as rate_x 0.013 and rate_y -0.5, with 42 samples and rms 0.25;
// only the span varies, and with it the logged uncertainty.
DriftEstimate drift(Duration span) {
    return DriftEstimate{ImageVector{0.0125, -0.5}, ImagePoint{1, 2}, MonotonicTime{100}, span, 42, 0.25};
}

}  // namespace

TEST(SessionEventCatalogue, WholeLines) {
    const auto failure = CalibrationFailure::insufficientMovement(GuideDirection::east);
    const auto invalidation = CalibrationInvalidation::failed(CalibrationFailure::detectionLost());
    // make can refuse a pulse, so the test asserts it succeeded before dereferencing it.
    auto pulse = GuidePulse::make(17, GuideDirection::west, Duration::microseconds(250500), PulseOrigin::coasting,
                                  Duration::seconds(2));
    ASSERT_TRUE(pulse.hasValue());
    // The description of this error becomes the error key of the failed guidePulse line.
    const auto outputError = GuideOutputError::busy();

    // Only three of four directions get rates and only ns an uncertainty, so the line shows the
    // missing west rate as [0.0,0.0] and ew as 0.0; the id is written in upper case, and 89.99951
    // degrees rounds to 90.0.
    Calibration calibration;
    calibration.id = *Uuid::fromString("3fa9c1e2-0000-4000-8000-00000000abcd");
    calibration.rates = {{GuideDirection::north, ImageVector{1.5, -0.0625}},
                         {GuideDirection::south, ImageVector{-1.5, 0.0625}},
                         {GuideDirection::east, ImageVector{0.001, 2.0}}};
    calibration.axisAngleDegrees = 89.99951;
    calibration.conditionNumber = 1.25;
    calibration.rateUncertainty = {{GuideAxis::ns, 0.05}};

    // pulses carries an error, two pulses and both axis gains; skip has no error and a skip
    // reason; empty has a pulses action with an empty list. The lines show no error as null ex and
    // ey, a pulses key only for a pulses action, and a missing axis gain as 0.0.
    GuidingDecision pulses{17, ImageVector{0.5, -1.0}, GuidingAction::pulses({{GuideDirection::north, Duration::milliseconds(120)},
                                                                               {GuideDirection::east, Duration::microseconds(80500)}}),
                           {{GuideAxis::ns, 0.7}, {GuideAxis::ew, 0.6}}};
    GuidingDecision skip{18, std::nullopt, GuidingAction::none(SkipReason::lowConfidence), {}};
    GuidingDecision empty{19, ImageVector{0, 0}, GuidingAction::pulses({}), {{GuideAxis::ew, 1.0}}};

    // 12500 µs exposure is logged as exposure_ms 12.5, with gain 150, bit depth 16 and bin 2.
    CameraSettings settings{Duration::microseconds(12500), 150, BitDepth::sixteen, 2, std::nullopt};
    AutoExposureSettings autoExposure{true, false, Duration::milliseconds(200), 300, 0.8, 0.1};

    struct Case {
        SessionEvent event;
        bool critical;
        std::string line;
    };
    // intentRejected is logged as a warning whose message starts with the intent and whose action
    // names the state. A detection without exposure or gain omits those keys, and a rejection
    // without a partial disk omits the disk keys. targetChanged without a target logs origin reset
    // with null coordinates. Directions are single letters and durations are milliseconds, 1500250
    // µs as 1500.25. A calibration invalidation joins its kinds with a dot, as
    // failed.detectionLost. guideOutputReleased without a report logs an empty per_line, and a
    // failed pulse adds an error key.
    const Case cases[] = {
        {SessionEvent::stateChanged(AppState::detecting(), AppState::calibrating(), "user"), true,
         R"({"from":"Detecting","mono":1.5,"reason":"user","seq":3,"t":"2025-01-02T21:03:04.123Z","to":"Calibrating","type":"stateChanged","v":1})"},
        {SessionEvent::stateChanged(AppState::guiding(), AppState::stopped(StopReason::user()), std::nullopt), true,
         R"({"from":"Guiding","mono":1.5,"reason":null,"seq":3,"t":"2025-01-02T21:03:04.123Z","to":"Stopped","type":"stateChanged","v":1})"},
        {SessionEvent::intentRejected("Calibrate", AppState::previewing(), "turn on detection first."), false,
         R"({"action":"state Previewing","code":"intentRejected","message":"Calibrate: turn on detection first.",)" +
             envelope("warning") + "}"},
        {SessionEvent::autoExposureChanged(autoExposure), false,
         R"({"exposure_auto":true,"gain_auto":false,"max_exposure_ms":200.0,"max_gain":300,"mono":1.5,"seq":3,"t":"2025-01-02T21:03:04.123Z","target":0.8,"tolerance":0.1,"type":"autoExposureChanged","v":1})"},
        {SessionEvent::autoExposureAdjusted(settings, 0.41234, BrightnessMeasurement::Source::moon, 1.0625), false,
         R"({"exposure_ms":12.5,"factor":1.063,"gain":150,"measured":0.412,"mono":1.5,"seq":3,"source":"moon","t":"2025-01-02T21:03:04.123Z","type":"autoExposureAdjusted","v":1})"},
        {SessionEvent::autoExposureLimit(AutoExposureLimit::maxGain, settings, 0.2), false,
         R"({"exposure_ms":12.5,"gain":150,"limit":"maxGain","measured":0.2,)" + envelope("autoExposureLimit") + "}"},
        {SessionEvent::settingsChanged(settings), false,
         R"({"bin":2,"bit_depth":16,"exposure_ms":12.5,"gain":150,)" + envelope("settingsChanged") + "}"},
        // An accepted detection with sky and focus measurements.
        {SessionEvent::detection(detection(DetectionResult::detected(disk()), SkyMeasurement{0.01, 0.7, 70.0, 25.5, 0.002, 0.03},
                                           FocusMeasurement::measured(2.25, 48)),
                                 Duration::milliseconds(20), 150),
         false,
         R"({"arc_deg":270.0,"confidence":0.938,"contrast":70.0,"cx":320.25,"cy":240.063,"exposure_ms":20.0,"failure":null,"focus_n":48,"focus_px":2.25,"frame":17,"frame_t":12.346,"gain":150,)"
         R"("mono":1.5,"moon":0.7,"ok":true,"proc_ms":4.5,"r":150.001,"rms":0.432,"seq":3,"sky":0.01,"sky_condition":"twilight","snr":25.5,"t":"2025-01-02T21:03:04.123Z","type":"detection","uneven":0.03,"v":1})"},
        // A rejection with a partial disk, a failed focus measurement, no exposure or gain.
        {SessionEvent::detection(detection(DetectionResult::rejected(DetectionFailure::touchesFrameEdge, disk()), std::nullopt,
                                           FocusMeasurement::failed(3)),
                                 std::nullopt, std::nullopt),
         false,
         R"({"arc_deg":270.0,"confidence":0.938,"cx":320.25,"cy":240.063,"failure":"touchesFrameEdge","focus_n":3,"focus_reason":"tooLittleLimb","frame":17,"frame_t":12.346,)"
         R"("mono":1.5,"ok":false,"proc_ms":4.5,"r":150.001,"rms":0.432,"seq":3,"sky_condition":"twilight","t":"2025-01-02T21:03:04.123Z","type":"detection","v":1})"},
        // A rejection without a partial disk: no disk keys.
        {SessionEvent::detection(detection(DetectionResult::rejected(DetectionFailure::noCandidate)), Duration::milliseconds(5), 0),
         false,
         R"({"confidence":0.938,"exposure_ms":5.0,"failure":"noCandidate","frame":17,"frame_t":12.346,"gain":0,)"
         R"("mono":1.5,"ok":false,"proc_ms":4.5,"seq":3,"sky_condition":"twilight","t":"2025-01-02T21:03:04.123Z","type":"detection","v":1})"},
        {SessionEvent::targetChanged(GuidingTarget{ImagePoint{320, 240.5}, TargetOrigin::imageCenter, Date{5}}), true,
         R"({"mono":1.5,"origin":"imageCenter","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"targetChanged","v":1,"x":320.0,"y":240.5})"},
        {SessionEvent::targetChanged(std::nullopt), true,
         R"({"mono":1.5,"origin":"reset","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"targetChanged","v":1,"x":null,"y":null})"},
        {SessionEvent::calibrationSample(CalibrationSample{GuideDirection::south, Duration::microseconds(1500250),
                                                           ImagePoint{10, 20}, ImagePoint{10.5, 19.9995}, 99}),
         true,
         R"({"dir":"S","frame":99,"mono":1.5,"pulse_ms":1500.25,"seq":3,"t":"2025-01-02T21:03:04.123Z","type":"calibrationSample","v":1,"x0":10.0,"x1":10.5,"y0":20.0,"y1":20.0})"},
        // A missing rate is [0, 0]; a missing axis uncertainty 0; keys sorted inside "rates".
        {SessionEvent::calibrationCompleted(calibration), true,
         R"({"axis_angle":90.0,"cond":1.25,"id":"3FA9C1E2-0000-4000-8000-00000000ABCD","mono":1.5,"rates":{"E":[0.001,2.0],"N":[1.5,-0.063],"S":[-1.5,0.063],"W":[0.0,0.0]},)"
         R"("seq":3,"t":"2025-01-02T21:03:04.123Z","type":"calibrationCompleted","uncertainty":{"ew":0.0,"ns":0.05},"v":1})"},
        {SessionEvent::calibrationFailed(failure), true,
         R"({"detail":")" + message(failure) + R"(","mono":1.5,"reason":"insufficientMovement","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"calibrationFailed","v":1})"},
        {SessionEvent::calibrationInvalidated(invalidation), true,
         R"({"detail":")" + message(invalidation) + R"(","mono":1.5,"reason":"failed.detectionLost","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"calibrationInvalidated","v":1})"},
        {SessionEvent::guidingDecision(pulses), false,
         R"({"action":"pulses","ex":0.5,"ey":-1.0,"frame":17,"gain_eff":{"ew":0.6,"ns":0.7},"mono":1.5,"pulses":[{"dir":"N","ms":120.0},{"dir":"E","ms":80.5}],"seq":3,"skip":null,"t":"2025-01-02T21:03:04.123Z","type":"guidingDecision","v":1})"},
        {SessionEvent::guidingDecision(skip), false,
         R"({"action":"none","ex":null,"ey":null,"frame":18,"gain_eff":{"ew":0.0,"ns":0.0},"mono":1.5,"seq":3,"skip":"lowConfidence","t":"2025-01-02T21:03:04.123Z","type":"guidingDecision","v":1})"},
        {SessionEvent::guidingDecision(empty), false,
         R"({"action":"pulses","ex":0.0,"ey":0.0,"frame":19,"gain_eff":{"ew":1.0,"ns":0.0},"mono":1.5,"pulses":[],"seq":3,"skip":null,"t":"2025-01-02T21:03:04.123Z","type":"guidingDecision","v":1})"},
        {SessionEvent::guidePulse(*pulse, std::nullopt, std::nullopt), true,
         R"({"actual_ms":null,"dir":"W","id":17,"mono":1.5,"origin":"coasting","outcome":null,"requested_ms":250.5,"seq":3,"t":"2025-01-02T21:03:04.123Z","type":"guidePulse","v":1})"},
        {SessionEvent::guidePulse(*pulse, Duration::microseconds(251125), PulseOutcome::completed(Duration::microseconds(251125))), true,
         R"({"actual_ms":251.125,"dir":"W","id":17,"mono":1.5,"origin":"coasting","outcome":"completed","requested_ms":250.5,"seq":3,"t":"2025-01-02T21:03:04.123Z","type":"guidePulse","v":1})"},
        {SessionEvent::guidePulse(*pulse, std::nullopt, PulseOutcome::failed(outputError)), true,
         R"({"actual_ms":null,"dir":"W","error":")" + description(outputError) +
             R"(","id":17,"mono":1.5,"origin":"coasting","outcome":"failed","requested_ms":250.5,"seq":3,"t":"2025-01-02T21:03:04.123Z","type":"guidePulse","v":1})"},
        {SessionEvent::guidePulse(*pulse, std::nullopt, PulseOutcome::aborted()), true,
         R"({"actual_ms":null,"dir":"W","id":17,"mono":1.5,"origin":"coasting","outcome":"aborted","requested_ms":250.5,"seq":3,"t":"2025-01-02T21:03:04.123Z","type":"guidePulse","v":1})"},
        {SessionEvent::guideOutputReleased("quit", ReleaseReport{{{GuideDirection::west, false}, {GuideDirection::north, true}}}),
         true,
         R"({"mono":1.5,"per_line":{"N":true,"W":false},"seq":3,"t":"2025-01-02T21:03:04.123Z","trigger":"quit","type":"guideOutputReleased","v":1})"},
        {SessionEvent::guideOutputReleased("disconnect", std::nullopt), true,
         R"({"mono":1.5,"per_line":{},"seq":3,"t":"2025-01-02T21:03:04.123Z","trigger":"disconnect","type":"guideOutputReleased","v":1})"},
        {SessionEvent::frameRecordingChanged(true, "user"), true,
         R"({"enabled":true,"mono":1.5,"reason":"user","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"frameRecordingChanged","v":1})"},
        {SessionEvent::skyConditionChanged(SkyCondition::night, SkyCondition::daylight), true,
         R"({"from":"night","mono":1.5,"seq":3,"t":"2025-01-02T21:03:04.123Z","to":"daylight","type":"skyConditionChanged","v":1})"},
        {SessionEvent::sunSafetyAcknowledged(), true, "{" + envelope("sunSafetyAcknowledged") + "}"},
        {SessionEvent::driftEstimate(drift(Duration::seconds(150)), true), false,
         R"({"mono":1.5,"rate_x":0.013,"rate_y":-0.5,"rms":0.25,"samples":42,"seq":3,"span_s":150.0,"t":"2025-01-02T21:03:04.123Z","trusted":true,"type":"driftEstimate","uncertainty":0.006,"v":1})"},
        // Without a span the uncertainty is infinite: null.
        {SessionEvent::driftEstimate(drift(Duration::zero()), false), false,
         R"({"mono":1.5,"rate_x":0.013,"rate_y":-0.5,"rms":0.25,"samples":42,"seq":3,"span_s":0.0,"t":"2025-01-02T21:03:04.123Z","trusted":false,"type":"driftEstimate","uncertainty":null,"v":1})"},
        {SessionEvent::coastingUnavailable(CoastingBuilding{Duration::seconds(30)}), false,
         R"({"detail":"not enough guiding yet to know the drift.","mono":1.5,"reason":"building","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"coastingUnavailable","v":1})"},
        {SessionEvent::coastingUnavailable(CoastingTooFast{}), false,
         R"({"detail":"the drift is too fast to cancel within the pulse limits.","mono":1.5,"reason":"tooFast","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"coastingUnavailable","v":1})"},
        {SessionEvent::coastingStarted(drift(Duration::seconds(150)), Duration::seconds(60), MonotonicTime{200.0625},
                                       ImagePoint{3.5, 4.25}),
         true,
         R"({"expected_x":3.5,"expected_y":4.25,"limit_s":60.0,"loss_t":200.063,"mono":1.5,"rate_x":0.013,"rate_y":-0.5,"rms":0.25,"samples":42,"seq":3,"span_s":150.0,"t":"2025-01-02T21:03:04.123Z","type":"coastingStarted","uncertainty":0.006,"v":1})"},
        {SessionEvent::coastingEnded("stopped", Duration::seconds(10), 2, Duration::milliseconds(300), std::nullopt, std::nullopt),
         true,
         R"({"duration_s":10.0,"mono":1.5,"pulse_ms":300.0,"pulses":2,"reason":"stopped","seq":3,"t":"2025-01-02T21:03:04.123Z","type":"coastingEnded","v":1})"},
        {SessionEvent::error("connectFailed", "The camera could not be opened.", std::nullopt), true,
         R"({"action":null,"code":"connectFailed","message":"The camera could not be opened.",)" + envelope("error") + "}"},
    };
    // Each case checks both the flag and the whole line, with the type streamed to name a failing
    // case.
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.critical, c.critical) << c.event.type;
        EXPECT_EQ(lineOf(c.event), c.line) << c.event.type;
    }
}

// The config field equals the configuration's toJson passed through LogValue::fromJSON, and the
// parsed line carries the version and source strings exactly as given.
TEST(SessionEventCatalogue, SessionStartCarriesTheWholeConfiguration) {
    GuidingConfiguration configuration;
    auto event = SessionEvent::sessionStarted("1.2", "unknown", "Linux 6.1", "app", configuration);
    EXPECT_TRUE(event.critical);
    EXPECT_EQ(event.type, "sessionStarted");
    EXPECT_EQ(event.fields.at("config"), LogValue::fromJSON(toJson(configuration)));
    auto line = nlohmann::json::parse(lineOf(event));
    EXPECT_EQ(line["app_version"], "1.2");
    EXPECT_EQ(line["sdk_version"], "unknown");
    EXPECT_EQ(line["os_version"], "Linux 6.1");
    EXPECT_EQ(line["source"], "app");
    ASSERT_TRUE(line["config"].is_object());
    EXPECT_EQ(line["config"].size(), toJson(configuration).size());
    // Every object of the line, the configuration's included, lists its keys in byte order.
    std::string text = lineOf(event);
    // nlohmann::json's default object keeps keys sorted and dump writes compact text, so a round
    // trip that returns the same text shows the line is compact with sorted keys at every depth.
    EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
}
