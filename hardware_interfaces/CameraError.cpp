/*
 * Turns each camera error case into a sentence for the user, embedding the case's detail text
 * where it carries one.
 */
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune {

namespace {
// One overload per case of `CameraError::value`. A new case without a matching overload makes the
// `std::visit` below fail to compile.
struct Describe {
    std::string operator()(const CameraError::NotFound&) const {
        // NotFound carries no detail, so its message is fixed.
        return "Camera not found. Check the USB cable and that no other app (e.g. ASIStudio) is using the camera.";
    }
    std::string operator()(const CameraError::OpenFailed& e) const {
        return "The camera could not be opened (" + e.detail + "). Unplug and reconnect it, then try again.";
    }
    std::string operator()(const CameraError::SettingOutOfRange& e) const { return "Setting rejected: " + e.detail; }
    std::string operator()(const CameraError::AcquisitionFailed& e) const {
        return "Image acquisition failed (" + e.detail + ").";
    }
    std::string operator()(const CameraError::Disconnected& e) const {
        return "Camera disconnected (" + e.detail + ").";
    }
};
}  // namespace

// The result is built fresh on each call, and no state is kept between calls.
std::string description(const CameraError& error) { return std::visit(Describe{}, error.value); }

}  // namespace tessarune
