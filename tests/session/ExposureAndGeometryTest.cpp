#include <gtest/gtest.h>

#include "GuidingFixtures.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {
namespace {

using S = AppState;
using D = GuideDirection;
using Source = BrightnessMeasurement::Source;

// ---- Automatic exposure -------------------------------------------------------------------------

GuidingConfiguration autoConfiguration(bool exposureAuto = true, bool gainAuto = false) {
    GuidingConfiguration c = guidingConfiguration();
    c.autoExposure.exposureAuto = exposureAuto;
    c.autoExposure.gainAuto = gainAuto;
    return c;
}

// A frame taken with `exposure` and `gain` whose Moon measured `level` (target 0.8 ± 10 %).
FrameInfo measured(double level, Duration exposure = Duration::milliseconds(20), std::int64_t gain = 100,
                   double saturated = 0.0) {
    return FrameInfo{1920,
                     1080,
                     exposure,
                     gain,
                     FrameOrigin::simulated("test"),
                     1,
                     std::nullopt,
                     BrightnessMeasurement{Source::moon, level, saturated}};
}

CameraSettings settingsWith(Duration exposure, std::int64_t gain = 100) {
    CameraSettings s = defaultSettings();
    s.exposure = exposure;
    s.gain = gain;
    return s;
}

// A bare engine (nothing answers its effects) with the simulated camera open and detection on.
struct AutoEngine {
    explicit AutoEngine(GuidingConfiguration configuration = autoConfiguration(),
                        CameraSettings settings = defaultSettings(),
                        std::optional<CameraLimits> limits = defaultLimits(), bool supportsSettings = true)
        : engine(std::move(configuration)) {
        engine.handle(EngineInput::cameraConnected(simulatedCamera(), true, settings, limits, supportsSettings), at(0));
        EngineEffects ignored;
        SessionEngineTestAccess::applyStateEvent(engine, StateEvent::startPreview(), std::nullopt, at(0), ignored);
        SessionEngineTestAccess::applyStateEvent(engine, StateEvent::enableDetection(), std::nullopt, at(0), ignored);
    }

    SessionEngine engine;
    std::uint64_t nextFrame = 1;
    std::optional<LunarDetection> last;

    EngineEffects frame(double seconds, const FrameInfo& info, double confidence = 0.9) {
        last = moonAt(nextFrame++, seconds, ImagePoint{500, 400}, confidence);
        return engine.handle(EngineInput::detection(*last, info), at(seconds));
    }
    EngineEffects hiddenFrame(double seconds, const FrameInfo& info) {
        last = noMoon(nextFrame++, seconds);
        return engine.handle(EngineInput::detection(*last, info), at(seconds));
    }
    EngineEffect detectionLogged(const FrameInfo& info) const {
        return logged(SessionEvent::detection(*last, info.exposure, info.gain));
    }
};

// The camera's change is sent before the frame is logged; until the camera answers, frames of any
// brightness leave the controller alone; a rejection lets it decide again, a confirmation is
// logged as the adjustment and the controller waits for frames taken with the new settings.
TEST(AutoExposureStep, AChangeIsSentThenNothingIsDecidedUntilTheCameraAnswers) {
    EngineEffects fx;
    AutoEngine a;
    const std::size_t connectMessages = a.engine.messages().size();
    const FrameInfo dark = measured(0.4);
    fx = a.frame(1, dark);  // the settle frame after connecting
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(dark)});

    const CameraSettings doubled = settingsWith(Duration::milliseconds(40));
    fx = a.frame(2, dark);
    EXPECT_EQ(fx, (EngineEffects{EngineEffect::applySettings(doubled), a.detectionLogged(dark)}));
    const SessionEngine::PendingAutoApply pending{doubled, 0.4, Source::moon, 2.0};
    EXPECT_EQ(a.engine.pendingAutoApply(), pending);
    EXPECT_EQ(a.engine.cameraSettings(), defaultSettings());
    EXPECT_EQ(a.engine.messages().size(), connectMessages);  // nothing to tell the user yet

    const AutoExposureController decided = a.engine.autoController();
    const std::vector<FrameInfo> whileWaiting{measured(0.05), measured(1.0, Duration::milliseconds(20), 100, 0.3),
                                              measured(0.8), measured(0.4, Duration::milliseconds(40))};
    double t = 3;
    for (const FrameInfo& info : whileWaiting) {
        fx = a.frame(t, info);
        EXPECT_EQ(fx, EngineEffects{a.detectionLogged(info)}) << "at " << t;
        t += 1;
    }
    EXPECT_EQ(a.engine.autoController(), decided);
    EXPECT_EQ(a.engine.pendingAutoApply(), pending);

    // Rejected: the warning, shown and logged, and the next frame is decided on again.
    const std::size_t messagesBefore = a.engine.messages().size();
    EXPECT_EQ(a.engine.handle(EngineInput::cameraSettingsRejected("Exposure refused."), at(8)),
              EngineEffects{logged(SessionEvent::warning("settingsRejected", "Exposure refused.", std::nullopt))});
    EXPECT_FALSE(a.engine.pendingAutoApply().has_value());
    ASSERT_EQ(a.engine.messages().size(), messagesBefore + 1);
    EXPECT_EQ(a.engine.messages().back(),
              message(a.engine.messages().back().id, Level::warning, "Exposure refused.", 8));
    fx = a.frame(9, dark);
    EXPECT_EQ(fx, (EngineEffects{EngineEffect::applySettings(doubled), a.detectionLogged(dark)}));

    // Confirmed: logged as the automatic adjustment; frames taken before it, and one more, settle.
    EXPECT_EQ(a.engine.handle(EngineInput::cameraSettingsApplied(doubled), at(10)),
              EngineEffects{logged(SessionEvent::autoExposureAdjusted(doubled, 0.4, Source::moon, 2.0))});
    EXPECT_FALSE(a.engine.pendingAutoApply().has_value());
    const FrameInfo old = measured(0.4);
    fx = a.frame(11, old);
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(old)});
    const FrameInfo fresh = measured(0.6, Duration::milliseconds(40));
    fx = a.frame(12, fresh);
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(fresh)});
    // 0.8 / 0.6 of 40 ms, to whole microseconds.
    fx = a.frame(13, fresh);
    EXPECT_EQ(fx, (EngineEffects{EngineEffect::applySettings(settingsWith(Duration::microseconds(53333))),
                                 a.detectionLogged(fresh)}));
}

// Only exposure and gain change; bit depth, binning and region stay the camera's.
TEST(AutoExposureStep, TheChangeKeepsTheOtherSettings) {
    CameraSettings cropped = defaultSettings();
    cropped.bitDepth = BitDepth::sixteen;
    cropped.binning = 2;
    cropped.roi = ImageRect{100, 50, 640, 480};
    AutoEngine a(autoConfiguration(), cropped);
    FrameInfo dark = measured(0.4);
    dark.binning = 2;
    dark.roi = cropped.roi;
    a.frame(1, dark);
    CameraSettings expected = cropped;
    expected.exposure = Duration::milliseconds(40);
    const EngineEffects effects = a.frame(2, dark);
    EXPECT_EQ(effects, (EngineEffects{EngineEffect::applySettings(expected), a.detectionLogged(dark)}));
}

// While previewing the change is sent but the frame is neither kept nor logged.
TEST(AutoExposureStep, PreviewingSendsTheChangeWithoutLoggingTheFrame) {
    EngineEffects fx;
    AutoEngine a;
    EngineEffects ignored;
    SessionEngineTestAccess::applyStateEvent(a.engine, StateEvent::disableDetection(), std::nullopt, at(0), ignored);
    ASSERT_EQ(a.engine.state(), S::previewing());
    a.frame(1, measured(0.4));
    fx = a.frame(2, measured(0.4));
    EXPECT_EQ(fx, EngineEffects{EngineEffect::applySettings(settingsWith(Duration::milliseconds(40)))});
    EXPECT_FALSE(a.engine.lastDetection().has_value());
}

// Reaching a limit warns and logs once; frames that settle or hold do not re-arm it, an in-band
// frame does, and a different limit is reported at once.
TEST(AutoExposureStep, ALimitIsReportedOnceUntilTheBrightnessIsBackInBand) {
    EngineEffects fx;
    // Exposure is already at the Auto maximum and the camera can go no shorter either.
    const Duration top = Duration::milliseconds(100);
    const CameraSettings atTop = settingsWith(top);
    AutoEngine a(autoConfiguration(), atTop, CameraLimits{{top, top}, {0, 600}});
    const std::string tooDark =
        "Auto: the Moon is still too dark at the maximum Auto exposure (100 ms). Raise it or turn on Auto gain.";
    const std::string tooBright =
        "Auto: the Moon is still too bright at the shortest exposure. Lower the gain or use a filter.";
    auto warnings = [&] {
        std::vector<std::string> texts;
        for (const UserMessage& m : a.engine.messages()) {
            if (m.level == Level::warning) texts.push_back(m.text);
        }
        return texts;
    };

    a.frame(1, measured(0.4, top));  // settle
    const FrameInfo dark = measured(0.4, top);
    fx = a.frame(2, dark);
    EXPECT_EQ(fx, (EngineEffects{logged(SessionEvent::autoExposureLimit(AutoExposureLimit::maxExposure, atTop, 0.4)),
                                 a.detectionLogged(dark)}));
    EXPECT_EQ(a.engine.autoLimit(), AutoExposureLimit::maxExposure);
    EXPECT_EQ(warnings(), std::vector<std::string>{tooDark});
    EXPECT_EQ(a.engine.messages().back().date, at(2).wall);

    const FrameInfo darker = measured(0.3, top);
    fx = a.frame(3, darker);
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(darker)});
    // A frame taken with other settings only settles; the limit stays reported.
    const FrameInfo stale = measured(0.8, Duration::milliseconds(50));
    fx = a.frame(4, stale);
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(stale)});
    fx = a.frame(5, darker);
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(darker)});
    EXPECT_EQ(warnings().size(), 1u);

    const FrameInfo inBand = measured(0.8, top);
    fx = a.frame(6, inBand);
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(inBand)});
    EXPECT_EQ(a.engine.autoLimit(), std::nullopt);
    fx = a.frame(7, darker);
    EXPECT_EQ(fx, (EngineEffects{logged(SessionEvent::autoExposureLimit(AutoExposureLimit::maxExposure, atTop, 0.3)),
                                 a.detectionLogged(darker)}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{tooDark, tooDark}));

    // The other end of the range is another limit: reported without an in-band frame between.
    const FrameInfo glaring = measured(1.0, top, 100, 0.2);
    fx = a.frame(8, glaring);
    EXPECT_EQ(fx, (EngineEffects{logged(SessionEvent::autoExposureLimit(AutoExposureLimit::minExposure, atTop, 1.0)),
                                 a.detectionLogged(glaring)}));
    fx = a.frame(9, glaring);
    EXPECT_EQ(fx, EngineEffects{a.detectionLogged(glaring)});
    EXPECT_EQ(warnings(), (std::vector<std::string>{tooDark, tooDark, tooBright}));
    EXPECT_EQ(a.engine.autoLimit(), AutoExposureLimit::minExposure);
}

// An applied change forgets the reported limit.
TEST(AutoExposureStep, AnAppliedChangeClearsTheReportedLimit) {
    AutoEngine a;
    Access::autoLimit(a.engine) = AutoExposureLimit::maxExposure;
    a.frame(1, measured(0.4));
    EXPECT_EQ(a.engine.autoLimit(), AutoExposureLimit::maxExposure);  // settling keeps it
    EXPECT_EQ(a.frame(2, measured(0.4)).front(), EngineEffect::applySettings(settingsWith(Duration::milliseconds(40))));
    EXPECT_EQ(a.engine.autoLimit(), std::nullopt);
}

// Without everything the step needs it neither decides nor touches the controller (the settle
// count included).
TEST(AutoExposureStep, NothingHappensWithoutEverythingItNeeds) {
    struct Case {
        std::string name;
        GuidingConfiguration configuration;
        std::optional<CameraLimits> limits;
        bool supportsSettings;
        std::function<void(SessionEngine&)> arrange;
        bool withBrightness;
    };
    const auto none = [](SessionEngine&) {};
    const std::vector<Case> cases{
        {"automatic exposure and gain off", autoConfiguration(false, false), defaultLimits(), true, none, true},
        {"camera takes no settings", autoConfiguration(), defaultLimits(), false, none, true},
        {"limits unknown", autoConfiguration(), std::nullopt, true, none, true},
        {"settings unknown", autoConfiguration(), defaultLimits(), true,
         [](SessionEngine& e) { Access::cameraSettings(e).reset(); }, true},
        {"a change pending", autoConfiguration(), defaultLimits(), true,
         [](SessionEngine& e) {
             Access::pendingAutoApply(e) = SessionEngine::PendingAutoApply{defaultSettings(), 0.5, Source::frame, 1.5};
         },
         true},
        {"frame not measured", autoConfiguration(), defaultLimits(), true, none, false},
        {"gain alone on (control)", autoConfiguration(false, true), defaultLimits(), true, none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoEngine a(c.configuration, defaultSettings(), c.limits, c.supportsSettings);
        c.arrange(a.engine);
        const FrameInfo info = c.withBrightness ? measured(0.4) : frameInfo();
        const bool control = c.name.find("control") != std::string::npos;
        for (double t : {1.0, 2.0}) {
            const AutoExposureController before = a.engine.autoController();
            const EngineEffects effects = a.frame(t, info);
            if (control) continue;
            EXPECT_EQ(effects, EngineEffects{a.detectionLogged(info)});
            EXPECT_EQ(a.engine.autoController(), before);
        }
        if (control) {
            // Gain alone brightens by 200 · log10(2) ≈ 60 units.
            EXPECT_EQ(a.engine.pendingAutoApply()->settings, settingsWith(Duration::milliseconds(20), 160));
        }
    }
}

// Once the Moon is measured or guided on, the image brightens only while the Moon is found with
// confidence; darkening is never held back.
TEST(AutoExposureStep, BrighteningIsHeldWithoutTheMoonOnceTheSessionUsesIt) {
    const std::vector<std::pair<AppState, bool>> states{
        {S::previewing(), false}, {S::detecting(), false}, {S::stopped(StopReason::user()), true},
        {S::calibrating(), true}, {S::ready(), true},      {S::guiding(), true}};
    const CameraSettings brighter = settingsWith(Duration::milliseconds(40));
    for (const auto& [state, locked] : states) {
        SCOPED_TRACE(title(state));
        auto applied = [](const EngineEffects& effects) -> std::optional<CameraSettings> {
            for (const EngineEffect& e : effects) {
                if (const auto* apply = e.as<EngineEffect::ApplySettings>()) return apply->settings;
            }
            return std::nullopt;
        };
        // The first frame settles; the state is set again before the second, since readiness may
        // have moved it.
        auto secondFrame = [&](const std::function<EngineEffects(AutoEngine&)>& feed, const FrameInfo& info) {
            AutoEngine a;
            Access::state(a.engine) = state;
            a.frame(1, info);
            Access::state(a.engine) = state;
            const auto settings = applied(feed(a));
            EXPECT_EQ(a.engine.autoLimit(), std::nullopt);
            return settings;
        };
        const FrameInfo dark = measured(0.4);
        EXPECT_EQ(secondFrame([&](AutoEngine& a) { return a.hiddenFrame(2, dark); }, dark),
                  locked ? std::nullopt : std::optional(brighter))
            << "no Moon";
        EXPECT_EQ(secondFrame([&](AutoEngine& a) { return a.frame(2, dark, 0.5); }, dark),
                  locked ? std::nullopt : std::optional(brighter))
            << "a detection below the confidence threshold";
        EXPECT_EQ(secondFrame([&](AutoEngine& a) { return a.frame(2, dark); }, dark), brighter)
            << "the Moon found with confidence";
        // Saturated: a quarter of the brightness, by exposure alone.
        const FrameInfo glaring = measured(1.0, Duration::milliseconds(20), 100, 0.5);
        EXPECT_EQ(secondFrame([&](AutoEngine& a) { return a.hiddenFrame(2, glaring); }, glaring),
                  settingsWith(Duration::milliseconds(5)))
            << "darkening without the Moon";
    }
}

// ---- A change of binning or region of interest --------------------------------------------------

FrameInfo frameWith(std::int64_t binning, std::optional<ImageRect> roi = std::nullopt,
                    Duration exposure = Duration::milliseconds(20), std::int64_t gain = 100) {
    return FrameInfo{1920, 1080, exposure, gain, FrameOrigin::simulated("test"), binning, roi};
}

const CalibrationInvalidation changed = CalibrationInvalidation::configurationChanged();
const std::string changedText = "Camera binning or region of interest changed. Recalibrate.";

std::vector<UserMessage> messagesSince(const SessionEngine& engine, std::size_t count) {
    return {engine.messages().begin() + static_cast<std::ptrdiff_t>(count), engine.messages().end()};
}

// While guiding with a pulse on the lines: the calibration is invalidated, guiding stops (the pulse
// is aborted, the lines released), the focus history is dropped, and a further frame at the new
// geometry changes nothing more.
TEST(GeometryChange, WhileGuidingInvalidatesStopsAndResetsFocus) {
    const std::vector<std::pair<std::string, FrameInfo>> changes{
        {"binning 2", frameWith(2)},
        {"a region of interest", frameWith(1, ImageRect{100, 100, 800, 600})},
    };
    for (const auto& [name, changedFrame] : changes) {
        SCOPED_TRACE(name);
        MountScript m;
        m.startGuiding(10);
        m.moon = ImagePoint{500, 410};
        m.frame(10.5);
        ASSERT_TRUE(m.session.runningPulse().has_value());
        giveFocusBest(m.engine(), 2.0);
        const std::size_t messagesBefore = m.engine().messages().size();

        const LunarDetection d =
            moonAt(m.nextFrame++, 10.7, m.moon, 0.9, SkyCondition::night, FocusMeasurement::measured(3.5, 40));
        const StopReason stop = StopReason::calibrationExpired(changed);
        EXPECT_EQ(
            m.session.feed(EngineInput::detection(d, changedFrame), 10.7),
            (EngineEffects{logged(SessionEvent::detection(d, Duration::milliseconds(20), std::int64_t{100})),
                           logged(SessionEvent::calibrationInvalidated(changed)),
                           logged(SessionEvent::stateChanged(S::guiding(), S::stopped(stop), "configurationChanged")),
                           EngineEffect::abortPulse(), EngineEffect::releaseAll("stopped"),
                           logged(SessionEvent::focusBestReset("geometry", 2.0))}));
        EXPECT_EQ(messagesSince(m.engine(), messagesBefore),
                  (std::vector<UserMessage>{
                      message(messagesBefore + 1, Level::warning, changedText, 10.7),
                      message(messagesBefore + 2, Level::warning, "Guiding stopped: " + changedText, 10.7)}));
        EXPECT_EQ(m.engine().state(), S::stopped(stop));
        EXPECT_EQ(m.engine().calibration()->status, CalibrationStatus::invalid(changed));
        EXPECT_FALSE(m.engine().controller().has_value());
        // The focus history restarts with this frame's own width.
        EXPECT_EQ(m.engine().focusTracker().window(), std::vector<double>{3.5});
        EXPECT_EQ(m.engine().focusTracker().best(), (FocusBest{3.5, MonotonicTime{10.7}}));
        // The error history keeps counting against the target.
        EXPECT_EQ(m.engine().recentErrors().back(), (ErrorSample{MonotonicTime{10.7}, ImageVector{0, 10}}));

        // The aborted pulse reports back; a second frame at the new geometry is just a frame.
        m.pulseDone(10.8);
        const LunarDetection next = m.nextDetection(11.0);
        EXPECT_EQ(m.session.feed(EngineInput::detection(next, changedFrame), 11.0), EngineEffects{detectionLog(next)});
        EXPECT_EQ(m.engine().state(), S::stopped(stop));
        EXPECT_EQ(m.engine().calibration()->status, CalibrationStatus::invalid(changed));
    }
}

// Starts a calibration through the real procedure and runs it until its first pulse is on the lines.
void calibrateUntilFirstPulse(MountScript& m) {
    m.connectAndDetect(0);
    Access::target(m.engine()) = GuidingTarget{ImagePoint{500, 400}, TargetOrigin::manual, at(0).wall};
    EngineEffects ignored = m.apply(StateEvent::startCalibration(), std::nullopt, 10);
    SessionEngineTestAccess::beginCalibration(m.engine(), *m.engine().calibrationGeometry(), at(10), ignored);
    for (double t : {10.5, 11.0, 11.5}) m.frame(t);
    ASSERT_EQ(m.session.runningPulse(), issued(1, D::north, Duration::seconds(1), PulseOrigin::calibration));
}

// A valid stored calibration is invalidated and the running calibration cancelled; being a
// failed attempt, it leaves the stored calibration marked as failed.
TEST(GeometryChange, WhileCalibratingOverAValidCalibrationCancelsTheRun) {
    MountScript m;
    Access::calibration(m.engine()) = validCalibration();
    calibrateUntilFirstPulse(m);
    giveFocusBest(m.engine(), 2.0);
    const std::size_t messagesBefore = m.engine().messages().size();

    const LunarDetection d = m.nextDetection(11.7);
    EXPECT_EQ(m.session.feed(EngineInput::detection(d, frameWith(2)), 11.7),
              (EngineEffects{detectionLog(d), logged(SessionEvent::calibrationInvalidated(changed)),
                             logged(SessionEvent::calibrationFailed(CalibrationFailure::cancelled())),
                             logged(SessionEvent::stateChanged(S::calibrating(), S::detecting(), "calibration failed")),
                             EngineEffect::abortPulse(), EngineEffect::releaseAll("detecting"),
                             logged(SessionEvent::focusBestReset("geometry", 2.0))}));
    EXPECT_EQ(messagesSince(m.engine(), messagesBefore),
              (std::vector<UserMessage>{
                  message(messagesBefore + 1, Level::warning, changedText, 11.7),
                  message(messagesBefore + 2, Level::info,
                          "Calibration failed: Calibration was cancelled. Guiding stays disabled.", 11.7)}));
    EXPECT_EQ(m.engine().state(), S::detecting());
    EXPECT_EQ(m.engine().calibrationProcedure(), nullptr);
    EXPECT_EQ(m.engine().calibration()->status,
              CalibrationStatus::invalid(CalibrationInvalidation::failed(CalibrationFailure::cancelled())));
    EXPECT_FALSE(m.engine().focusTracker().best().has_value());

    // The aborted calibration pulse only adds its record.
    const GuidePulse p = issued(1, D::north, Duration::seconds(1), PulseOrigin::calibration);
    EXPECT_EQ(m.session.finishPulse(11.8),
              EngineEffects{logged(SessionEvent::guidePulse(p, std::nullopt, PulseOutcome::aborted()))});
    EXPECT_EQ(m.engine().state(), S::detecting());
}

// Without a calibration to invalidate the run goes on at the new geometry; focus is still reset.
TEST(GeometryChange, WhileCalibratingWithoutAStoredCalibrationTheRunGoesOn) {
    MountScript m;
    calibrateUntilFirstPulse(m);
    giveFocusBest(m.engine(), 2.0);
    const std::size_t messagesBefore = m.engine().messages().size();

    const LunarDetection d = m.nextDetection(11.7);
    EXPECT_EQ(m.session.feed(EngineInput::detection(d, frameWith(2)), 11.7),
              (EngineEffects{detectionLog(d), logged(SessionEvent::focusBestReset("geometry", 2.0))}));
    EXPECT_EQ(m.engine().messages().size(), messagesBefore);
    EXPECT_EQ(m.engine().state(), S::calibrating());
    EXPECT_NE(m.engine().calibrationProcedure(), nullptr);
    EXPECT_TRUE(m.session.runningPulse().has_value());
    EXPECT_FALSE(m.session.runningPulseAborted());
    EXPECT_FALSE(m.engine().focusTracker().best().has_value());
}

// Outside guiding and calibrating: ready falls back to detecting on the invalid calibration; an
// already invalid calibration keeps its reason; exposure and gain are no geometry; without a best
// focus value nothing is logged for the reset.
TEST(GeometryChange, OtherStatesAndNonChanges) {
    {
        SCOPED_TRACE("ready");
        MountScript m;
        m.connectAndDetect(0);
        Access::calibration(m.engine()) = validCalibration();
        Access::target(m.engine()) = GuidingTarget{ImagePoint{500, 400}, TargetOrigin::manual, at(0).wall};
        m.frame(1);
        ASSERT_EQ(m.engine().state(), S::ready());
        giveFocusBest(m.engine(), 2.0);
        const LunarDetection d = m.nextDetection(2);
        EXPECT_EQ(m.session.feed(EngineInput::detection(d, frameWith(1, ImageRect{0, 0, 640, 480})), 2),
                  (EngineEffects{detectionLog(d), logged(SessionEvent::calibrationInvalidated(changed)),
                                 logged(SessionEvent::stateChanged(S::ready(), S::detecting(), "calibration invalid")),
                                 logged(SessionEvent::focusBestReset("geometry", 2.0))}));
        EXPECT_EQ(m.engine().messages().back(),
                  message(m.engine().messages().back().id, Level::warning, changedText, 2));
    }
    {
        SCOPED_TRACE("stopped with an invalid calibration, no best focus");
        MountScript m;
        m.connectAndDetect(0);
        Access::state(m.engine()) = S::stopped(StopReason::user());
        Calibration c = validCalibration();
        c.status = CalibrationStatus::invalid(CalibrationInvalidation::userRequested());
        Access::calibration(m.engine()) = c;
        m.frame(1);
        const std::size_t messagesBefore = m.engine().messages().size();
        const LunarDetection d = m.nextDetection(2);
        EXPECT_EQ(m.session.feed(EngineInput::detection(d, frameWith(2)), 2), EngineEffects{detectionLog(d)});
        EXPECT_EQ(m.engine().calibration(), c);
        EXPECT_EQ(m.engine().messages().size(), messagesBefore);
    }
    {
        SCOPED_TRACE("exposure and gain");
        MountScript m;
        m.startGuiding(10);
        m.frame(10.5);
        giveFocusBest(m.engine(), 2.0);
        const LunarDetection d = m.nextDetection(11.5);
        const EngineEffects effects = m.session.feed(
            EngineInput::detection(d, frameWith(1, std::nullopt, Duration::milliseconds(80), 250)), 11.5);
        EXPECT_EQ(eventTypesOf(effects), (std::vector<std::string>{"detection", "guidingDecision", "driftEstimate"}));
        EXPECT_EQ(m.engine().state(), S::guiding());
        EXPECT_TRUE(m.engine().hasValidCalibration());
        EXPECT_TRUE(m.engine().focusTracker().best().has_value());
    }
}

}  // namespace
}  // namespace tessarune::testing
