#include "hardware_interfaces/CameraError.hpp"

#include <utility>

namespace tessarune {

namespace {
struct Describe {
    std::string operator()(const CameraNotFound&) const {
        return "Camera not found. Check the USB cable and that no other app (e.g. ASIStudio) is using the camera.";
    }
    std::string operator()(const CameraOpenFailed& e) const {
        return "The camera could not be opened (" + e.detail + "). Unplug and reconnect it, then try again.";
    }
    std::string operator()(const CameraSettingOutOfRange& e) const { return "Setting rejected: " + e.detail; }
    std::string operator()(const CameraAcquisitionFailed& e) const {
        return "Image acquisition failed (" + e.detail + ").";
    }
    std::string operator()(const CameraDisconnected& e) const { return "Camera disconnected (" + e.detail + ")."; }
};
}  // namespace

std::string description(const CameraError& error) { return std::visit(Describe{}, error); }

CameraErrorException::CameraErrorException(CameraError error)
    : error_(std::move(error)), text_(description(error_)) {}

}  // namespace tessarune
