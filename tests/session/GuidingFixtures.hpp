#pragma once

// Frames, detections and a small mount model for scripted sessions that calibrate and guide.

#include "SessionEngineTestAccess.hpp"
#include <gtest/gtest.h>

#include <map>

#include "EngineFixtures.hpp"

namespace tessarune::testing {

// The guiding gains of the default configuration, as decisions report them.
inline const std::map<GuideAxis, double> gains{{GuideAxis::ns, 0.5}, {GuideAxis::ew, 0.5}};

inline LunarDisk diskAt(ImagePoint center) {
    LunarDisk disk;
    disk.center = center;
    disk.radius = 170.0;
    disk.limbArcDegrees = 180.0;
    disk.inlierCount = 200;
    return disk;
}

// A frame taken at `seconds` that shows the Moon at `center`.
inline LunarDetection moonAt(std::uint64_t sequence, double seconds, ImagePoint center, double confidence = 0.9,
                             SkyCondition sky = SkyCondition::night,
                             std::optional<FocusMeasurement> focus = std::nullopt) {
    return LunarDetection(sequence, at(seconds), DetectionResult::detected(diskAt(center)), confidence, Duration{},
                          false, std::nullopt, sky, focus);
}

// A frame taken at `seconds` in which no Moon was found.
inline LunarDetection noMoon(std::uint64_t sequence, double seconds, SkyCondition sky = SkyCondition::night) {
    return LunarDetection(sequence, at(seconds), DetectionResult::rejected(DetectionFailure::noCandidate), 0.0,
                          Duration{}, false, std::nullopt, sky, std::nullopt);
}

inline FrameInfo frameInfo(std::int64_t binning = 1, std::optional<BrightnessMeasurement> brightness = std::nullopt) {
    return FrameInfo{1920, 1080, Duration::milliseconds(20), 100, FrameOrigin::simulated("test"), binning,
                     std::nullopt, brightness};
}

// Image motion per second of pulse on each line: north moves the image up, east to the right.
inline std::map<GuideDirection, ImageVector> mountRates() {
    return {{GuideDirection::north, {0, -10}},
            {GuideDirection::south, {0, 10}},
            {GuideDirection::east, {10, 0}},
            {GuideDirection::west, {-10, 0}}};
}

// Values chosen so that pulse lengths come out exactly: a gain of 0.5 and rates of 10 px/s.
inline GuidingConfiguration guidingConfiguration() {
    GuidingConfiguration c;
    c.gain = 0.5;
    c.calibrationPulse = Duration::seconds(1);
    c.calibrationStepsPerDirection = 5;
    c.targetCalibrationDisplacement = 25.0;
    return c;
}

// A scripted session with a mount that moves the Moon as the pulses ask, and frames on demand.
class MountScript {
public:
    explicit MountScript(GuidingConfiguration configuration = guidingConfiguration(),
                         SessionEngine::CalibrationFactory factory = nullptr)
        : session(std::move(configuration), std::move(factory)) {}

    ScriptedSession session;
    ImagePoint moon{500, 400};
    // The Moon's own drift in the image, pixels per second, and when it was last applied.
    ImageVector drift{};
    double movedAt = 0;
    std::uint64_t nextFrame = 1;
    std::map<GuideDirection, ImageVector> rates = mountRates();

    SessionEngine& engine() { return session.engine(); }

    // A camera is open and frames are searched for the Moon (the moves the user's intents make).
    void connectAndDetect(double seconds) {
        session.connectCamera(seconds);
        EngineEffects ignored;
        SessionEngineTestAccess::applyStateEvent(engine(), StateEvent::startPreview(), std::nullopt, at(seconds), ignored);
        SessionEngineTestAccess::applyStateEvent(engine(), StateEvent::enableDetection(), std::nullopt, at(seconds), ignored);
    }

    void advance(double seconds) {
        moon = moon + drift * (seconds - movedAt);
        movedAt = seconds;
    }

    LunarDetection nextDetection(double seconds, std::optional<ImagePoint> center = std::nullopt,
                                 double confidence = 0.9) {
        advance(seconds);
        return moonAt(nextFrame++, seconds, center.value_or(moon), confidence);
    }

    // A frame taken and handled at `seconds` with the Moon where the mount has put it.
    EngineEffects frame(double seconds, std::optional<ImagePoint> center = std::nullopt, double confidence = 0.9) {
        last = nextDetection(seconds, center, confidence);
        return session.feed(EngineInput::detection(*last, frameInfo()), seconds);
    }
    EngineEffects hiddenFrame(double seconds) {
        last = noMoon(nextFrame++, seconds);
        return session.feed(EngineInput::detection(*last, frameInfo()), seconds);
    }
    // The detection of the last frame fed.
    std::optional<LunarDetection> last;

    // Ends the running pulse as completed; the Moon moves by the line's rate.
    EngineEffects pulseDone(double seconds) {
        advance(seconds);
        const std::optional<GuidePulse> pulse = session.runningPulse();
        if (pulse && !session.runningPulseAborted()) {
            moon = moon + rates[pulse->direction()] * pulse->requested().secondsValue();
        }
        return session.finishPulse(seconds);
    }

    // Guiding on the mount's own calibration towards (500, 400), from `seconds` on.
    void startGuiding(double seconds) {
        connectAndDetect(0);
        Calibration c = validCalibration();
        c.rates = rates;
        c.axisMatrix = Calibration::axisMatrixFor(rates);
        Access::calibration(engine()) = c;
        Access::target(engine()) = GuidingTarget{ImagePoint{500, 400}, TargetOrigin::manual, at(0).wall};
        Access::state(engine()) = AppState::ready();
        apply(StateEvent::startGuiding(), std::nullopt, seconds);
        SessionEngineTestAccess::beginGuiding(engine(), at(seconds));
        movedAt = seconds;
    }

    // A frame every second over [from, to), each pulse ending 0.1 s after it was sent.
    void guideFor(double from, double to) {
        for (double t = from; t < to; t += 1) {
            frame(t);
            for (double end = t + 0.1; session.runningPulse(); end += 0.1) pulseDone(end);
        }
    }

    // Applies a state event as an accepted intent would, returning its effects.
    EngineEffects apply(const StateEvent& event, std::optional<std::string> reason, double seconds) {
        EngineEffects effects;
        SessionEngineTestAccess::applyStateEvent(engine(), event, std::move(reason), at(seconds), effects);
        return effects;
    }
};

inline GuidePulse issued(std::uint64_t id, GuideDirection direction, Duration length, PulseOrigin origin) {
    return *GuidePulse::make(id, direction, length, origin, GuidingConfiguration{}.maxPulseDuration);
}

// The two effects of a pulse leaving the gate.
inline EngineEffects issuing(const GuidePulse& pulse) {
    return {logged(SessionEvent::guidePulse(pulse, std::nullopt, std::nullopt)), EngineEffect::issuePulse(pulse)};
}

inline EngineEffects concat(std::initializer_list<EngineEffects> parts) {
    EngineEffects all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline EngineEffect detectionLog(const LunarDetection& detection) {
    return logged(SessionEvent::detection(detection, Duration::milliseconds(20), std::int64_t{100}));
}

}  // namespace tessarune::testing
