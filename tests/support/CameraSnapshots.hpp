#pragma once

#include <cstdint>

#include "session/SessionSnapshot.hpp"

namespace tessarune {

// A snapshot of a connected simulated camera that takes settings: the given exposure and gain,
// 8-bit full frame, limits 32 µs … 10 s and gain 0 … 600.
inline SessionSnapshot cameraSnapshot(Duration exposure, std::int64_t gain = 0) {
    SessionSnapshot snapshot;
    snapshot.state = AppState::previewing();
    snapshot.camera = CameraDescriptor{.id = "simulated-asi220mm-mini", .model = "Simulated ASI220MM Mini",
                                       .sensorWidth = 1920, .sensorHeight = 1080, .pixelSizeMicrons = 4.0,
                                       .hasST4 = true, .isSimulated = true};
    snapshot.cameraSettings = CameraSettings{exposure, gain, BitDepth::eight, 1, std::nullopt};
    snapshot.cameraLimits = CameraLimits{{Duration::microseconds(32), Duration::seconds(10)}, {0, 600}};
    snapshot.isSimulation = true;
    return snapshot;
}

// The replay camera (settings refused) after a frame of 40 ms at gain 120 was played.
inline SessionSnapshot replaySnapshot() {
    SessionSnapshot snapshot = cameraSnapshot(Duration::milliseconds(5));
    snapshot.camera->id = "replay:2025-01-02T21-03-04Z_3fa9c1";
    snapshot.camera->isSimulated = false;
    snapshot.cameraSupportsSettings = false;
    snapshot.frameInfo = FrameInfo(640, 480, Duration::milliseconds(40), 120,
                                   FrameOrigin::replay("2025-01-02T21-03-04Z_3fa9c1"), 1, std::nullopt);
    return snapshot;
}

}  // namespace tessarune
