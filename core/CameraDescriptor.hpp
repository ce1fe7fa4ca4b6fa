#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarune {

// One camera as listed and as opened.
struct CameraDescriptor {
    std::string id;     // opens the camera again; unique within one listing
    std::string model;  // shown to the user, used in messages and frame origins
    std::int64_t sensorWidth = 0;   // full sensor size in pixels
    std::int64_t sensorHeight = 0;
    double pixelSizeMicrons = 0.0;  // pixel pitch in micrometres
    bool hasST4 = false;            // has an ST-4 guide port
    bool isSimulated = false;

    // A line of a camera list that stands for no camera: it says why cameras may be missing (a
    // library that does not answer). It has no id and cannot be opened.
    static CameraDescriptor notice(std::string text) { return CameraDescriptor{"", std::move(text)}; }
    bool isNotice() const { return id.empty(); }

    bool operator==(const CameraDescriptor&) const = default;
};

// A camera list as a listing reports it while it goes: the cameras found so far and whether it
// still looks for more (waits for the hardware). A listing's last report is never searching.
struct CameraListing {
    std::vector<CameraDescriptor> cameras;
    bool searching = false;

    bool operator==(const CameraListing&) const = default;
};

// A replay camera is listed under "replay:" followed by the recorded session folder's name.
inline constexpr std::string_view replayCameraIDPrefix = "replay:";

// True for the replay camera, which plays recorded frame files: its failures are failures of
// those files, never of a cable.
inline bool isReplayCamera(const CameraDescriptor& camera) { return camera.id.starts_with(replayCameraIDPrefix); }

}  // namespace tessarune
