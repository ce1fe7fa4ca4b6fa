#pragma once

#include <cstdint>
#include <string>
#include <utility>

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

}  // namespace tessarune
