#pragma once

#include <exception>
#include <string>
#include <variant>

namespace tessarune {

// Why a camera could not be found, opened, configured or read. Cases in declaration order.
struct CameraNotFound {
    bool operator==(const CameraNotFound&) const = default;
};
struct CameraOpenFailed {
    std::string detail;  // why opening failed
    bool operator==(const CameraOpenFailed&) const = default;
};
struct CameraSettingOutOfRange {
    std::string detail;  // a complete sentence, usually CameraLimits::validate's
    bool operator==(const CameraSettingOutOfRange&) const = default;
};
struct CameraAcquisitionFailed {
    std::string detail;
    bool operator==(const CameraAcquisitionFailed&) const = default;
};
struct CameraDisconnected {
    std::string detail;
    bool operator==(const CameraDisconnected&) const = default;
};

using CameraError =
    std::variant<CameraNotFound, CameraOpenFailed, CameraSettingOutOfRange, CameraAcquisitionFailed, CameraDisconnected>;

// The text the user reads for the error.
std::string description(const CameraError& error);

// The thrown form of a CameraError. Providers, sessions and frame sources throw it; callers show
// it by its description (which is also what()).
class CameraErrorException : public std::exception {
public:
    explicit CameraErrorException(CameraError error);
    const CameraError& error() const noexcept { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    CameraError error_;
    std::string text_;
};

}  // namespace tessarune
