/*
 * Exercises the camera panel's state: CameraControlState copies a session snapshot into its
 * editable fields (range picker, exposure field and slider, gain) through syncFromSnapshot, and
 * each edit (typed value, step, picked range, slider drag and release) returns an Outcome saying
 * whether to send, whether to sync again later, or that the input was rejected. Sends carry the
 * snapshot's whole CameraSettings with one value changed, and exposure and gain edits share one
 * quarter-second throttle kept in lastSent. Static helpers take a snapshot pointer where nullptr
 * means no session yet. CameraStatusLine derives the auto-exposure and staleness texts, and
 * AutoSettingsDraft holds the auto-settings popover's integer fields and their validation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tessarune/model/AutoSettingsDraft.hpp"
#include "Tessarune/model/CameraControlState.hpp"
#include "tests/support/CameraSnapshots.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;
using namespace std::chrono_literals;

namespace {

using Clock = CameraControlState::Clock;
// A fixed instant, 100 hours past the clock's epoch; every throttle case is given as an offset
// from it, so the gaps being checked are exact.
const Clock::time_point t0{std::chrono::hours(100)};

using tessarune::testing::ms;

// Reduces a range list to its ids so a whole list can be compared as one vector, in order.
std::vector<std::string> ids(const std::vector<ExposureRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges) out.push_back(r.id());
    return out;
}

// Returns a state whose fields all come from the snapshot, the usual starting point; the state
// keeps the pointer only for the call.
CameraControlState syncedAt(const SessionSnapshot& snapshot) {
    CameraControlState state;
    state.syncFromSnapshot(&snapshot);
    return state;
}

// The expected send: an Outcome carries full camera settings, so only the exposure differs from
// the snapshot's; the snapshot must hold camera settings.
CameraSettings withExposure(const SessionSnapshot& snapshot, Duration exposure) {
    CameraSettings settings = *snapshot.cameraSettings;
    settings.exposure = exposure;
    return settings;
}

}  // namespace

// With no snapshot the panel falls back to four ranges covering 32 µs to 10 s, millisecond units
// and a gain of 0 to 600.
TEST(CameraControlState, DerivedValuesWithoutAndWithACamera) {
    CameraControlState state;
    EXPECT_FALSE(CameraControlState::canEdit(nullptr));
    EXPECT_EQ(ids(CameraControlState::ranges(nullptr)),
              (std::vector<std::string>{"32~1000\u00B5s", "1~100ms", "100~1000ms", "1~10s"}));
    EXPECT_FALSE(state.currentRange(nullptr));
    EXPECT_EQ(state.unitSymbol(nullptr), "ms");
    EXPECT_FALSE(CameraControlState::displayedSettings(nullptr));
    EXPECT_EQ(CameraControlState::gainRange(nullptr), (ClosedRange<double>{0.0, 600.0}));

    // A snapshot without camera limits uses the fallback too; no camera means no editing.
    SessionSnapshot empty;
    EXPECT_EQ(CameraControlState::ranges(&empty).size(), 4u);
    EXPECT_FALSE(CameraControlState::canEdit(&empty));

    SessionSnapshot camera = cameraSnapshot(ms(5));
    EXPECT_TRUE(CameraControlState::canEdit(&camera));
    // Limits of 2 ms to 500 ms clip the fallback: ranges wholly outside are dropped and the edges
    // move to 2 and 500; a gain limit of 0 to 0 comes back as 0 to 1.
    camera.cameraLimits = CameraLimits{{ms(2), ms(500)}, {0, 0}};
    EXPECT_EQ(ids(CameraControlState::ranges(&camera)), (std::vector<std::string>{"2~100ms", "100~500ms"}));
    EXPECT_EQ(CameraControlState::gainRange(&camera), (ClosedRange<double>{0.0, 1.0}));

    // The replay camera shows the last frame's exposure and gain and cannot be edited.
    SessionSnapshot replay = replaySnapshot();
    // displayedSettings prefers the last frame's exposure and gain (40 ms, 120) while frameInfo
    // exists, then falls back to the snapshot's camera settings.
    EXPECT_FALSE(CameraControlState::canEdit(&replay));
    EXPECT_EQ(CameraControlState::displayedSettings(&replay),
              (CameraSettings{ms(40), 120, BitDepth::eight, 1, std::nullopt}));
    replay.frameInfo.reset();
    EXPECT_EQ(CameraControlState::displayedSettings(&replay), replay.cameraSettings);
}

// The camera's descriptor and settings outlive a lost camera (they describe the last one), but
// nothing can be set on a camera that is gone: editing needs a camera delivering or ready to
// deliver frames.
TEST(CameraControlState, EditingNeedsAnOpenCamera) {
    // Each case changes only the app state of the same camera snapshot, so canEdit is decided by
    // the state alone.
    struct Case {
        const char* name;
        AppState state;
        bool editable;
    };
    const Case cases[] = {
        {"connected", AppState::connected(), true},
        {"previewing", AppState::previewing(), true},
        {"guiding", AppState::guiding(), true},
        {"stopped", AppState::stopped(StopReason::user()), true},
        {"error after the camera was lost", AppState::error(AppError::cameraDisconnected("USB")), false},
        {"error of the camera", AppState::error(AppError::cameraFailure("read")), false},
        {"disconnected with the last camera's facts", AppState::disconnected(), false},
    };
    // SCOPED_TRACE names the failing case, since every case shares one EXPECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSnapshot snapshot = cameraSnapshot(ms(5));
        snapshot.state = c.state;
        EXPECT_EQ(CameraControlState::canEdit(&snapshot), c.editable);
    }
}

TEST(CameraControlState, SyncPicksTheRangeThatHoldsTheExposure) {
    SessionSnapshot at5 = cameraSnapshot(ms(5), 42);
    CameraControlState state = syncedAt(at5);
    // 5 ms lies in 1~100ms; the slider sits on a log scale, log(5/1)/log(100/1) ≈ 0.349 of the way
    // through that range.
    EXPECT_EQ(state.rangeID, "1~100ms");
    EXPECT_EQ(state.exposureValue, 5);
    EXPECT_NEAR(state.exposureSlider, std::log(5.0) / std::log(100.0), 1e-12);
    EXPECT_EQ(state.gainValue, 42);

    // before is the range picked prior to the sync, after the one it must end on, value the field
    // in after's unit.
    struct Case {
        const char* name;
        std::optional<std::string> before;
        Duration exposure;
        std::optional<std::string> after;
        std::int64_t value;
    };
    // 100 ms is the upper bound of 1~100ms and the lower of 100~1000ms; 1 ms shows as 1000 in the
    // microsecond range; 20 s fits nothing, so it stays in seconds in 1~10s or, with no range,
    // shows as 20000 ms.
    const Case cases[] = {
        {"shared bound stays in the current range", "1~100ms", ms(100), "1~100ms", 100},
        {"shared bound goes to the earlier range", std::nullopt, ms(100), "1~100ms", 100},
        {"shared bound from a range that lacks it", "1~10s", ms(100), "1~100ms", 100},
        {"1 ms in microseconds", std::nullopt, ms(1), "32~1000\u00B5s", 1000},
        {"outside every range keeps the current one", "1~10s", Duration::seconds(20), "1~10s", 20},
        {"outside every range without one: milliseconds", std::nullopt, Duration::seconds(20), std::nullopt, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraControlState s;
        s.rangeID = c.before;
        SessionSnapshot snapshot = cameraSnapshot(c.exposure);
        s.syncFromSnapshot(&snapshot);
        EXPECT_EQ(s.rangeID, c.after);
        EXPECT_EQ(s.exposureValue, c.value);
    }

    // Nothing is overwritten while a slider is dragged, nor without shown settings.
    CameraControlState dragging = state;
    // Dragging the gain slider blocks the whole sync, exposure included, so the field keeps 5
    // rather than 50.
    dragging.draggingGain = true;
    SessionSnapshot at50 = cameraSnapshot(ms(50));
    dragging.syncFromSnapshot(&at50);
    EXPECT_EQ(dragging.exposureValue, 5);
    CameraControlState fresh;
    SessionSnapshot noSettings;
    fresh.syncFromSnapshot(&noSettings);
    // A default state shows 5 and no range; a snapshot without settings leaves both untouched.
    EXPECT_EQ(fresh.exposureValue, 5);
    EXPECT_FALSE(fresh.rangeID);
}

TEST(CameraControlState, TypedAndSteppedExposures) {
    const SessionSnapshot at100 = cameraSnapshot(ms(100));
    CameraControlState state = syncedAt(at100);

    // ▲ at 100 in 1~100ms: 101 ms lies beyond, the picker moves and 101 ms is sent.
    CameraControlState::Outcome up = state.stepExposure(+1, &at100, t0);
    EXPECT_EQ(up.send, withExposure(at100, ms(101)));
    EXPECT_TRUE(up.syncLater);
    EXPECT_EQ(state.rangeID, "100~1000ms");
    EXPECT_EQ(state.exposureValue, 101);

    // Typing 0: no range holds it; the picker stays and a zero exposure goes out.
    CameraControlState zero = syncedAt(at100);
    // Zero goes out unchanged; no range holds it, so the picker is left where it was.
    EXPECT_EQ(zero.commitExposureField(0, &at100, t0).send, withExposure(at100, Duration::zero()));
    EXPECT_EQ(zero.rangeID, "1~100ms");

    // A number whose microseconds overflow is refused like unreadable text.
    CameraControlState seconds;
    seconds.rangeID = "1~10s";
    // In the seconds range this value times 1,000,000 µs overflows 64 bits, so the commit is
    // rejected and the field keeps its default 5.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 10;
    CameraControlState::Outcome refused = seconds.commitExposureField(huge, &at100, t0);
    EXPECT_TRUE(refused.rejected);
    EXPECT_FALSE(refused.send);
    EXPECT_EQ(seconds.exposureValue, 5);
    seconds.exposureValue = std::numeric_limits<std::int64_t>::max();
    // Stepping past the largest int64 overflows the same way and is rejected.
    EXPECT_TRUE(seconds.stepExposure(+1, &at100, t0).rejected);

    // Without a chosen range, or without known camera settings, nothing is sent.
    CameraControlState none;
    // Without a range the typed number is still stored in the field, but the Outcome is empty.
    EXPECT_EQ(none.commitExposureField(7, &at100, t0), CameraControlState::Outcome{});
    EXPECT_EQ(none.exposureValue, 7);
    EXPECT_EQ(none.stepExposure(+1, &at100, t0), CameraControlState::Outcome{});
    SessionSnapshot unknown = at100;
    unknown.cameraSettings.reset();
    // Settings are missing only from the snapshot passed to the commit, so nothing can be built to
    // send.
    CameraControlState blind = syncedAt(at100);
    EXPECT_FALSE(blind.commitExposureField(7, &unknown, t0).send);
}

// The typed exposure prevails: the range the field moved to is not answered with its bound (which
// would send 1 s after the typed 5 s).
TEST(CameraControlState, ATypedExposureIsTheOnlyRequest) {
    const SessionSnapshot at5 = cameraSnapshot(ms(5));
    CameraControlState state = syncedAt(at5);
    // 5000 in the millisecond range is 5 s, so the picker moves to 1~10s and lastSent records t0
    // for the throttle.
    CameraControlState::Outcome typed = state.commitExposureField(5000, &at5, t0);
    EXPECT_EQ(typed.send, withExposure(at5, Duration::seconds(5)));
    EXPECT_EQ(state.rangeID, "1~10s");
    EXPECT_EQ(state.lastSent, t0);
}

// A picked range that does not hold the current exposure sends the bound nearest it: 5 ms sits
// below 100~1000ms and 1~10s, so their lower bounds go out, and above 32~1000µs, so 1 ms goes out.
TEST(CameraControlState, PickedRangeIsAnsweredWithItsNearerBound) {
    const SessionSnapshot at5 = cameraSnapshot(ms(5));
    struct Case {
        const char* range;
        std::optional<Duration> sent;
    };
    const Case cases[] = {
        {"100~1000ms", ms(100)},
        {"1~10s", Duration::seconds(1)},
        {"32~1000\u00B5s", ms(1)},
        {"1~100ms", std::nullopt},  // holds 5 ms: a sync, nothing sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        CameraControlState state = syncedAt(at5);
        // The picker takes the chosen id in every case, including the one that sends nothing.
        CameraControlState::Outcome outcome = state.rangePicked(c.range, &at5, t0);
        if (c.sent) {
            EXPECT_EQ(outcome.send, withExposure(at5, *c.sent));
        } else {
            EXPECT_EQ(outcome, CameraControlState::Outcome{});
            EXPECT_EQ(state.exposureValue, 5);
        }
        EXPECT_EQ(state.rangeID, c.range);
    }
}

// Sends happen at 0 ms and 250 ms only: 100 and 200 ms fall inside the first quarter second, and
// 400 ms is 150 ms after the second send.
TEST(CameraControlState, DraggedSlidersSendAtMostEveryQuarterSecond) {
    const SessionSnapshot at5 = cameraSnapshot(ms(5));
    CameraControlState state = syncedAt(at5);
    // Moves count as drags only between pressed and released; without the press they send nothing.
    state.exposureSliderPressed();
    int sends = 0;
    const struct {
        std::chrono::milliseconds at;
        double fraction;
        bool sends;
    } moves[] = {{0ms, 0.50, true}, {100ms, 0.55, false}, {200ms, 0.60, false},
                 {250ms, 0.65, true}, {400ms, 0.70, false}};
    for (const auto& m : moves) {
        SCOPED_TRACE(m.at.count());
        CameraControlState::Outcome outcome = state.exposureSliderMoved(m.fraction, &at5, t0 + m.at);
        EXPECT_EQ(outcome.send.has_value(), m.sends);
        EXPECT_FALSE(outcome.syncLater);
        sends += outcome.send.has_value();
        // The field follows the slider in the range's unit.
        EXPECT_EQ(state.exposureValue, state.currentRange(&at5)->units(state.currentRange(&at5)->durationAtFraction(m.fraction)));
    }
    // Release sends the last position at once, throttle or not, and asks for a later sync, making
    // three sends in all.
    CameraControlState::Outcome released = state.exposureSliderReleased(&at5, t0 + 450ms);
    ASSERT_TRUE(released.send);
    EXPECT_EQ(released.send->exposure, state.currentRange(&at5)->durationAtFraction(0.70));
    EXPECT_TRUE(released.syncLater);
    EXPECT_EQ(sends + 1, 3);
    EXPECT_FALSE(state.draggingExposure);

    // Exposure and gain share the throttle, and an unchanged request still counts as a send.
    CameraControlState shared = syncedAt(at5);
    // Nothing is sent for gain 0, yet t0 starts the throttle: 249 ms later is too soon, 499 ms is
    // past the quarter second.
    EXPECT_FALSE(shared.commitGainField(0, &at5, t0).send);  // the camera already has gain 0
    shared.gainSliderPressed();
    EXPECT_FALSE(shared.gainSliderMoved(99.5, &at5, t0 + 249ms).send);
    // The shown gain rounds the slider: 99.5 shows as 100 and 120.2 goes out as 120.
    EXPECT_EQ(shared.gainValue, 100);
    EXPECT_EQ(shared.gainSliderMoved(120.2, &at5, t0 + 499ms).send->gain, 120);
    // Release sends at 500 ms, one millisecond after the last send, since release ignores the
    // throttle.
    EXPECT_EQ(shared.gainSliderReleased(&at5, t0 + 500ms).send->gain, 120);

    // A slider moved by the panel itself (not dragged) sends nothing.
    CameraControlState still = syncedAt(at5);
    EXPECT_FALSE(still.exposureSliderMoved(0.9, &at5, t0).send);
    EXPECT_FALSE(still.gainSliderMoved(300, &at5, t0).send);
}

TEST(CameraControlState, GainStepsSendWithoutMovingTheShownGain) {
    const SessionSnapshot at5 = cameraSnapshot(ms(5), 10);
    CameraControlState state = syncedAt(at5);
    // Each step sends the shown gain plus or minus one, 11 then 9, while the shown 10 waits for a
    // sync.
    EXPECT_EQ(state.stepGain(+1, &at5, t0).send->gain, 11);
    EXPECT_EQ(state.stepGain(-1, &at5, t0).send->gain, 9);
    EXPECT_EQ(state.gainValue, 10);
    // Subtracting one from the smallest int64 overflows, so the step is rejected and nothing is
    // sent.
    state.gainValue = std::numeric_limits<std::int64_t>::min();
    CameraControlState::Outcome refused = state.stepGain(-1, &at5, t0);
    EXPECT_TRUE(refused.rejected);
    EXPECT_FALSE(refused.send);
}

TEST(CameraControlState, AutoFlagsKeepTheOtherSettings) {
    SessionSnapshot snapshot = cameraSnapshot(ms(5));
    snapshot.autoExposure.settings.gainAuto = true;
    snapshot.autoExposure.settings.maxGain = 250;
    // Only exposureAuto changes; gainAuto and maxGain come from the snapshot's auto settings.
    AutoExposureSettings on = CameraControlState::withExposureAuto(&snapshot, true);
    EXPECT_TRUE(on.exposureAuto);
    EXPECT_TRUE(on.gainAuto);
    EXPECT_EQ(on.maxGain, 250);
    // Without a snapshot the defaults are used, with just the requested flag set.
    EXPECT_EQ(CameraControlState::withGainAuto(nullptr, true),
              (AutoExposureSettings{.exposureAuto = false, .gainAuto = true}));
}

TEST(CameraStatusLine, AutomaticExposureLine) {
    using Tone = CameraStatusLine::Tone;
    // Builds a camera snapshot with the two auto flags set as given, no measurement and no limit.
    auto withAuto = [](bool exposure, bool gain) {
        SessionSnapshot s = cameraSnapshot(ms(5));
        s.autoExposure.settings.exposureAuto = exposure;
        s.autoExposure.settings.gainAuto = gain;
        return s;
    };
    SessionSnapshot measured = withAuto(true, false);
    // Brightness 0.78 is shown as 78 % against the default target of 80 %.
    measured.autoExposure.lastMeasurement = BrightnessMeasurement{BrightnessMeasurement::Source::moon, 0.78, 0.0};
    SessionSnapshot frame = withAuto(false, true);
    // 0.625 is 62.5 %, shown as 62, so halves are not rounded up here.
    frame.autoExposure.lastMeasurement = BrightnessMeasurement{BrightnessMeasurement::Source::frame, 0.625, 0.0};
    frame.autoExposure.settings.targetBrightness = 0.5;
    SessionSnapshot limited = withAuto(true, false);
    // Reaching the exposure limit turns the line orange and names the maximum Auto exposure, 100
    // ms by default; with both flags off no line is shown at all.
    limited.autoExposure.limit = AutoExposureLimit::maxExposure;
    SessionSnapshot limitedOff = withAuto(false, false);
    limitedOff.autoExposure.limit = AutoExposureLimit::maxExposure;
    SessionSnapshot noCamera;
    noCamera.autoExposure.settings.exposureAuto = true;
    noCamera.autoExposure.settings.gainAuto = true;

    struct Case {
        const char* name;
        std::optional<SessionSnapshot> snapshot;
        std::optional<CameraStatusLine> line;
    };
    // Replay and waiting lines are secondary; no line is shown when both auto flags are off and no
    // replay applies.
    const Case cases[] = {
        {"no snapshot", std::nullopt, std::nullopt},
        {"both off", withAuto(false, false), std::nullopt},
        {"replay", replaySnapshot(), CameraStatusLine{"Recorded frames: exposure and gain cannot be changed.", Tone::secondary}},
        {"waiting", withAuto(true, true), CameraStatusLine{"Auto: waiting for frames\u2026", Tone::secondary}},
        {"waiting before any camera", noCamera, CameraStatusLine{"Auto: waiting for frames\u2026", Tone::secondary}},
        {"moon", measured, CameraStatusLine{"Auto: Moon 78 % (target 80 %)", Tone::secondary}},
        {"frame, printf rounding", frame, CameraStatusLine{"Auto: Frame 62 % (target 50 %)", Tone::secondary}},
        {"limit", limited,
         CameraStatusLine{"Auto: the Moon is still too dark at the maximum Auto exposure (100 ms). Raise it or turn on "
                          "Auto gain.",
                          Tone::orange}},
        {"limit with both off", limitedOff, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a snapshot is passed as nullptr, the same as no session.
        EXPECT_EQ(CameraStatusLine::automatic(c.snapshot ? &*c.snapshot : nullptr), c.line);
    }
}

TEST(CameraStatusLine, StaleExposureWarning) {
    struct Case {
        Duration exposure;
        Duration threshold;
        std::optional<std::string> text;
    };
    // The warning starts when the exposure reaches the threshold: 3 s warns at 3 s, 2999 ms does
    // not. The threshold is printed in whole seconds, 2.5 s as 2 and 1.9996 s as 2.
    const Case cases[] = {
        {Duration::seconds(3), Duration::seconds(3), "Frames this long are stale for guiding (limit 3 s)."},
        {ms(2999), Duration::seconds(3), std::nullopt},
        {Duration::seconds(3), ms(2500), "Frames this long are stale for guiding (limit 2 s)."},
        {Duration::seconds(10), ms(1999) + Duration::microseconds(600), "Frames this long are stale for guiding (limit 2 s)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exposure.debugDescription());
        SessionSnapshot s = cameraSnapshot(c.exposure);
        s.configuration.stalenessThreshold = c.threshold;
        EXPECT_EQ(CameraStatusLine::staleExposure(&s), c.text);
    }
    EXPECT_FALSE(CameraStatusLine::staleExposure(nullptr));
    // The replay camera is judged by its last frame (40 ms here).
    SessionSnapshot replay = replaySnapshot();
    replay.configuration.stalenessThreshold = ms(40);
    // The last frame's 40 ms equals the 40 ms threshold, so the replay warns.
    EXPECT_TRUE(CameraStatusLine::staleExposure(&replay));
}

TEST(AutoSettingsDraft, LoadsRoundedHalvesAwayAndConvertsBack) {
    AutoExposureSettings live{.exposureAuto = true, .gainAuto = false, .maxExposure = ms(250), .maxGain = 450,
                              .targetBrightness = 0.85, .tolerance = 0.125};
    // Loading turns settings into integers: 250 ms, gain 450, 0.85 into 85 and 0.125 into 13, half
    // rounded away from zero; 2500 µs becomes 3 ms.
    AutoSettingsDraft draft = AutoSettingsDraft::load(live);
    EXPECT_EQ(draft, (AutoSettingsDraft{250, 450, 85, 13}));
    EXPECT_EQ(AutoSettingsDraft::load(AutoExposureSettings{}), AutoSettingsDraft{});
    EXPECT_EQ(AutoSettingsDraft::load(AutoExposureSettings{.maxExposure = Duration::microseconds(2500)}).maxExposureMs, 3);

    // Converting back divides the percents by 100, so the tolerance ends as 0.13, not 0.125; the
    // two auto flags are taken from the arguments.
    AutoExposureSettings back = draft.edited(true, true);
    EXPECT_EQ(back.maxExposure, ms(250));
    EXPECT_EQ(back.maxGain, 450);
    EXPECT_DOUBLE_EQ(back.targetBrightness, 0.85);
    EXPECT_DOUBLE_EQ(back.tolerance, 0.13);
    EXPECT_TRUE(back.exposureAuto && back.gainAuto);
}

TEST(AutoSettingsDraft, ProblemsAreTheConfigurationsOwnInRuleOrder) {
    const GuidingConfiguration defaults;
    struct Case {
        const char* name;
        AutoSettingsDraft draft;
        std::vector<std::string> messages;
    };
    // The expected messages, one per rule; the default staleness threshold puts the exposure limit
    // below 3000 ms.
    const std::string exposure = "must be > 0 and < the staleness threshold";
    const std::string gain = "must be \u2265 0";
    const std::string target = "must be within 30 % \u2026 95 %";
    const std::string tolerance = "must be within 3 % \u2026 30 % of the target";
    // The bounds are inclusive except exposure: 2999 ms passes and 3000 fails, target 30 to 95 and
    // tolerance 3 to 30 pass, gain 0 passes.
    const Case cases[] = {
        {"defaults", {}, {}},
        {"bounds accepted", {2999, 0, 30, 3}, {}},
        {"upper bounds accepted", {1, 100000, 95, 30}, {}},
        {"target 29", {100, 300, 29, 10}, {target}},
        {"target 96", {100, 300, 96, 10}, {target}},
        {"tolerance 2", {100, 300, 80, 2}, {tolerance}},
        {"tolerance 31", {100, 300, 80, 31}, {tolerance}},
        {"exposure 0", {0, 300, 80, 10}, {exposure}},
        {"exposure at the staleness threshold", {3000, 300, 80, 10}, {exposure}},
        {"gain -1", {100, -1, 80, 10}, {gain}},
        {"four at once, in rule order", {0, -1, 29, 31}, {exposure, gain, target, tolerance}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> messages;
        // Every problem is reported under an autoExposure field, in the order the rules run.
        for (const ConfigError& e : c.draft.problems(defaults)) {
            EXPECT_TRUE(e.field.starts_with("autoExposure"));
            messages.push_back(e.message);
        }
        EXPECT_EQ(messages, c.messages);
    }
    // Problems of other fields are not the popover's.
    GuidingConfiguration broken;
    broken.gain = 5.0;
    EXPECT_TRUE(AutoSettingsDraft{}.problems(broken).empty());
}
