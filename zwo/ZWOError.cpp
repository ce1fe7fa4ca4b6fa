/*
 * Builds the text of a failed library call: the call's name, " failed: " and a phrase for its
 * result code.
 */
#include "zwo/ZWOError.hpp"

#include <utility>

namespace tessarune {

// Uses call_, not the moved-from call, since call_ is declared before description_ and so is set
// first.
ZWOError::ZWOError(std::int32_t code, std::string call)
    : code_(code), call_(std::move(call)), description_(call_ + " failed: " + codeText(code_)) {}

std::string ZWOError::codeText(std::int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "invalid index";
    case invalidCameraID: return "invalid camera ID";
    case 3: return "invalid control";
    case cameraClosed: return "camera closed";
    case cameraRemoved: return "camera removed";
    case 10: return "value out of range";
    case 11: return "timeout";
    case 13: return "buffer too small";
    case 14: return "video mode active";
    case 15: return "exposure in progress";
    case 16: return "general error";
    // Codes with no phrase keep their number, so 7 gives "error 7".
    default: return "error " + std::to_string(code);
    }
}

}  // namespace tessarune
