#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Duration.hpp"
#include "core/Expected.hpp"
#include "core/Geometry.hpp"
#include "core/PixelBuffer.hpp"
#include "core/Time.hpp"

namespace tessarune {

// Which kind of source produced a frame: a real camera (its model name), the simulator (the
// scenario's name) or the replay camera (the recorded session's identifier).
struct FrameOrigin {
    struct Hardware {
        std::string cameraModel;
        bool operator==(const Hardware&) const = default;
    };
    struct Simulated {
        std::string scenario;
        bool operator==(const Simulated&) const = default;
    };
    struct Replay {
        std::string sessionID;
        bool operator==(const Replay&) const = default;
    };
    using Value = std::variant<Hardware, Simulated, Replay>;

    Value value;

    FrameOrigin(Hardware c) : value(std::move(c)) {}
    FrameOrigin(Simulated c) : value(std::move(c)) {}
    FrameOrigin(Replay c) : value(std::move(c)) {}
    static FrameOrigin hardware(std::string cameraModel) { return Hardware{std::move(cameraModel)}; }
    static FrameOrigin simulated(std::string scenario) { return Simulated{std::move(scenario)}; }
    static FrameOrigin replay(std::string sessionID) { return Replay{std::move(sessionID)}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const FrameOrigin&) const = default;
};

// "hardware", "simulated" or "replay" (the FITS source keyword).
std::string_view kindName(const FrameOrigin& origin);
// True for a real camera only.
bool isHardware(const FrameOrigin& origin);

// Why a frame could not be built. It has no user text: callers say what a bad frame means.
struct FrameValidationError {
    struct NonPositiveExposure {
        bool operator==(const NonPositiveExposure&) const = default;
    };
    struct InvalidDimensions {
        bool operator==(const InvalidDimensions&) const = default;
    };
    struct PixelCountMismatch {
        std::uint64_t expected = 0;  // width·height
        std::uint64_t actual = 0;    // samples in the buffer
        bool operator==(const PixelCountMismatch&) const = default;
    };
    using Value = std::variant<NonPositiveExposure, InvalidDimensions, PixelCountMismatch>;

    Value value;

    FrameValidationError(NonPositiveExposure c) : value(c) {}
    FrameValidationError(InvalidDimensions c) : value(c) {}
    FrameValidationError(PixelCountMismatch c) : value(c) {}
    static FrameValidationError nonPositiveExposure() { return NonPositiveExposure{}; }
    static FrameValidationError invalidDimensions() { return InvalidDimensions{}; }
    static FrameValidationError pixelCountMismatch(std::uint64_t expected, std::uint64_t actual) {
        return PixelCountMismatch{expected, actual};
    }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const FrameValidationError&) const = default;
};

// The case name ("nonPositiveExposure", "invalidDimensions", "pixelCountMismatch"), for diagnostics.
std::string_view caseName(const FrameValidationError& error);

// The most samples a frame may have: 2^28, far beyond any camera's sensor (a 16-bit frame of that
// size takes 512 MB). A larger size is refused where it is first learnt, a camera's sensor at
// opening or a recorded file's header, before anything of that size is allocated.
inline constexpr std::int64_t maxFrameSamples = std::int64_t{1} << 28;

// True when both sides are at least 1 and the frame has at most maxFrameSamples samples.
constexpr bool isFrameSizeWithinBound(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && width <= maxFrameSamples / height;
}

// One camera image with the time and settings it was taken with. Frames exist only in valid
// form: a positive exposure, a size of at least 1×1 and exactly one sample per pixel. Copies
// share the sample array; nothing of a frame changes once it is built.
class Frame {
public:
    // Validates and builds a frame; the first failing check decides:
    //   1. exposureDuration ≤ 0                           → nonPositiveExposure
    //   2. width < 1 or height < 1, or width·height
    //      beyond the 64-bit range                        → invalidDimensions
    //   3. width·height ≠ pixels.count()                  → pixelCountMismatch(width·height, count)
    // Every field is stored unchanged; the samples are not copied.
    static Expected<Frame, FrameValidationError> make(std::uint64_t sequence, Timestamp exposureStart,
                                                      Duration exposureDuration, std::int64_t gain,
                                                      std::int64_t width, std::int64_t height, PixelBuffer pixels,
                                                      FrameOrigin origin, std::int64_t binning,
                                                      std::optional<ImageRect> roi);

    std::uint64_t sequence() const { return sequence_; }
    const Timestamp& exposureStart() const { return exposureStart_; }
    Duration exposureDuration() const { return exposureDuration_; }
    std::int64_t gain() const { return gain_; }
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    const PixelBuffer& pixels() const { return pixels_; }
    const FrameOrigin& origin() const { return origin_; }
    std::int64_t binning() const { return binning_; }
    const std::optional<ImageRect>& roi() const { return roi_; }

    BitDepth bitDepth() const { return pixels_.bitDepth(); }
    // (0, 0, width, height): the whole frame in its own pixel coordinates.
    ImageRect fullRect() const { return ImageRect{0, 0, width_, height_}; }
    // Number of samples, width·height.
    std::size_t sampleCount() const { return pixels_.count(); }

    // The sample at linear index y·width + x, divided by the depth's maximum value (0…1).
    // The index must be below width·height: callers keep it in range, and an index outside the
    // buffer stops the program (it is never read).
    double sample(std::size_t index) const {
        return static_cast<double>(pixels_.rawSample(index)) / maxValue(pixels_.bitDepth());
    }

private:
    Frame(std::uint64_t sequence, Timestamp exposureStart, Duration exposureDuration, std::int64_t gain,
          std::int64_t width, std::int64_t height, PixelBuffer pixels, FrameOrigin origin, std::int64_t binning,
          std::optional<ImageRect> roi)
        : sequence_(sequence), exposureStart_(exposureStart), exposureDuration_(exposureDuration), gain_(gain),
          width_(width), height_(height), pixels_(std::move(pixels)), origin_(std::move(origin)), binning_(binning),
          roi_(roi) {}

    std::uint64_t sequence_;
    Timestamp exposureStart_;
    Duration exposureDuration_;
    std::int64_t gain_;
    std::int64_t width_;
    std::int64_t height_;
    PixelBuffer pixels_;
    FrameOrigin origin_;
    std::int64_t binning_;
    std::optional<ImageRect> roi_;
};

using FrameResult = Expected<Frame, FrameValidationError>;

}  // namespace tessarune
