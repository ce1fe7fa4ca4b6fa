#pragma once

// Engines arranged for intent, disabled-reason and snapshot tests.

#include "EngineFixtures.hpp"

namespace tessarune::testing {

// A detection of the disk at (cx, cy) on frame `sequence`, exposed at `seconds`.
inline LunarDetection detectedAt(double seconds, double cx = 900, double cy = 500, double confidence = 0.9,
                                 std::uint64_t sequence = 7) {
    LunarDisk disk{{cx, cy}, 200, 300, 80, 0.4, 0};
    return LunarDetection(sequence, at(seconds), DetectionResult::detected(disk), confidence, Duration::milliseconds(8),
                          false, std::nullopt, SkyCondition::night, std::nullopt);
}

inline LunarDetection rejectedAt(double seconds, DetectionFailure failure = DetectionFailure::noCandidate) {
    return LunarDetection(7, at(seconds), DetectionResult::rejected(failure), 0.1, Duration::milliseconds(8), false,
                          std::nullopt, SkyCondition::night, std::nullopt);
}

inline FrameInfo fullFrame() {
    return FrameInfo{1920, 1080, Duration::milliseconds(20), 100, FrameOrigin::simulated("Clear night"), 1, std::nullopt};
}

inline GuidingTarget targetAt(double x, double y, double seconds = 0) {
    return GuidingTarget{{x, y}, TargetOrigin::manual, at(seconds).wall};
}

// An engine in `state` with the simulated camera open (ST-4 connected), its settings and a
// 1920 × 1080 frame, and nothing else: no detection, target or calibration.
inline SessionEngine engineIn(const AppState& state, GuidingConfiguration configuration = GuidingConfiguration{},
                              SessionEngine::CalibrationFactory factory = nullptr) {
    SessionEngine engine{std::move(configuration), std::move(factory)};
    Access::state(engine) = state;
    if (!state.is<AppState::Disconnected>()) {
        Access::camera(engine) = simulatedCamera();
        Access::guideOutputConnected(engine) = true;
        Access::cameraSettings(engine) = defaultSettings();
        Access::frameInfo(engine) = fullFrame();
    }
    return engine;
}

// Everything needed to calibrate and to guide at time 10: a fresh accepted detection, a target
// and a valid calibration for the current geometry.
inline SessionEngine readyEngine(const AppState& state, GuidingConfiguration configuration = GuidingConfiguration{},
                                 SessionEngine::CalibrationFactory factory = nullptr) {
    SessionEngine engine = engineIn(state, std::move(configuration), std::move(factory));
    Access::lastDetection(engine) = detectedAt(10);
    Access::target(engine) = targetAt(900, 500);
    Access::calibration(engine) = validCalibration();
    return engine;
}

// The engine's answer to the user's `intent` at `seconds`.
inline EngineEffects handleIntent(SessionEngine& engine, UserIntent intent, double seconds) {
    return engine.handle(EngineInput::intent(std::move(intent)), at(seconds));
}

}  // namespace tessarune::testing
