#pragma once

#include <string>
#include <variant>

namespace tessarune {

// Why a camera could not be found, opened, configured or read. Case order matters (it is the
// case index). Cameras throw it as it is (`throw CameraError::notFound();`); callers show it by
// its description and treat every other error by its text.
struct CameraError {
    struct NotFound {
        bool operator==(const NotFound&) const = default;
    };
    // Why opening failed.
    struct OpenFailed {
        std::string detail;
        bool operator==(const OpenFailed&) const = default;
    };
    // A complete sentence, usually the text of CameraLimits::validate.
    struct SettingOutOfRange {
        std::string detail;
        bool operator==(const SettingOutOfRange&) const = default;
    };
    struct AcquisitionFailed {
        std::string detail;
        bool operator==(const AcquisitionFailed&) const = default;
    };
    struct Disconnected {
        std::string detail;
        bool operator==(const Disconnected&) const = default;
    };
    using Value = std::variant<NotFound, OpenFailed, SettingOutOfRange, AcquisitionFailed, Disconnected>;

    Value value;

    CameraError(NotFound c) : value(c) {}
    CameraError(OpenFailed c) : value(std::move(c)) {}
    CameraError(SettingOutOfRange c) : value(std::move(c)) {}
    CameraError(AcquisitionFailed c) : value(std::move(c)) {}
    CameraError(Disconnected c) : value(std::move(c)) {}
    static CameraError notFound() { return NotFound{}; }
    static CameraError openFailed(std::string detail) { return OpenFailed{std::move(detail)}; }
    static CameraError settingOutOfRange(std::string detail) { return SettingOutOfRange{std::move(detail)}; }
    static CameraError acquisitionFailed(std::string detail) { return AcquisitionFailed{std::move(detail)}; }
    static CameraError disconnected(std::string detail) { return Disconnected{std::move(detail)}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const CameraError&) const = default;
};

// The text the user reads, e.g. "Camera disconnected (USB reset)."
std::string description(const CameraError& error);

}  // namespace tessarune
