#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tessarune {

// A camera library call that returned a result code other than 0. Its text (what()) is the call's
// name, " failed: " and the code's text, e.g. "ASIOpenCamera failed: camera removed".
class ZWOError : public std::exception {
public:
    ZWOError(std::int32_t code, std::string call);

    std::int32_t code() const { return code_; }
    const std::string& call() const { return call_; }
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }

    // The text of a result code: "success", "timeout", ... and "error <code>" for codes without one.
    static std::string codeText(std::int32_t code);

    // The result codes after which the camera cannot be read again: the library no longer knows
    // the camera, it was closed, or it was unplugged. Retrying them is pointless.
    static constexpr std::int32_t invalidCameraID = 2;
    static constexpr std::int32_t cameraClosed = 4;
    static constexpr std::int32_t cameraRemoved = 5;
    static constexpr bool isFatal(std::int32_t code) {
        return code == invalidCameraID || code == cameraClosed || code == cameraRemoved;
    }

    bool operator==(const ZWOError& other) const { return code_ == other.code_ && call_ == other.call_; }

private:
    std::int32_t code_;
    std::string call_;
    std::string description_;
};

}  // namespace tessarune
