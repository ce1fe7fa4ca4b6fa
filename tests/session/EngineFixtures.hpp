#pragma once

// Small values that engine tests share.

#include "ScriptedSession.hpp"
#include "SessionEngineTestAccess.hpp"

namespace tessarune::testing {

using Access = SessionEngineTestAccess;
using Level = UserMessage::Level;

// A valid calibration made for the default simulated camera at binning 1.
inline Calibration validCalibration() {
    Calibration c;
    c.createdAt = at(0);
    c.rates = {{GuideDirection::north, {0, -5}},
               {GuideDirection::south, {0, 5}},
               {GuideDirection::east, {5, 0}},
               {GuideDirection::west, {-5, 0}}};
    c.axisMatrix = Calibration::axisMatrixFor(c.rates);
    c.geometry = CalibrationGeometry{simulatedCamera().id, 1, std::nullopt};
    return c;
}

inline GuidePulse pulse(std::uint64_t id, PulseOrigin origin = PulseOrigin::guiding,
                        GuideDirection direction = GuideDirection::north, Duration length = Duration::milliseconds(200)) {
    return *GuidePulse::make(id, direction, length, origin, Duration::seconds(5));
}

// Gives the focus tracker a best value of `width`.
inline void giveFocusBest(SessionEngine& engine, double width) {
    Access::focusTracker(engine).record(width, MonotonicTime{0});
}

// An episode of holding position that began at `startedAt` for a loss since `lossBegan`.
inline SessionEngine::CoastingEpisode episode(double startedAt, double lossBegan, std::int64_t pulses = 0,
                                              Duration pulseTime = Duration{}) {
    SessionEngine::CoastingEpisode e;
    e.startedAt = MonotonicTime{startedAt};
    e.lossBegan = MonotonicTime{lossBegan};
    e.pulseCount = pulses;
    e.pulseTime = pulseTime;
    return e;
}

inline UserMessage message(std::uint64_t id, Level level, std::string text, double seconds) {
    return UserMessage{id, level, std::move(text), at(seconds).wall};
}

}  // namespace tessarune::testing
