/*
 * Names the cases of the origin and validation-error variants by their index. Frame::make checks
 * the fields in a fixed order before reaching the private constructor, so an invalid frame is
 * never built.
 */
#include "core/Frame.hpp"

namespace tessarune {

std::string_view kindName(const FrameOrigin& origin) {
    // The indices follow the order of the alternatives Hardware, Simulated, Replay; reordering
    // that variant changes the names returned here without any compile error.
    switch (origin.value.index()) {
        case 0: return "hardware";
        case 1: return "simulated";
        default: return "replay";
    }
}

bool isHardware(const FrameOrigin& origin) { return origin.is<FrameOrigin::Hardware>(); }

std::string_view caseName(const FrameValidationError& error) {
    switch (error.value.index()) {
        case 0: return "nonPositiveExposure";
        case 1: return "invalidDimensions";
        default: return "pixelCountMismatch";
    }
}

FrameResult Frame::make(std::uint64_t sequence, Timestamp exposureStart, Duration exposureDuration,
                        std::int64_t gain, std::int64_t width, std::int64_t height, PixelBuffer pixels,
                        FrameOrigin origin, std::int64_t binning, std::optional<ImageRect> roi) {
    if (exposureDuration <= Duration::zero()) return unexpected(FrameValidationError::nonPositiveExposure());
    if (width < 1 || height < 1) return unexpected(FrameValidationError::invalidDimensions());
    // Sizes come from files and camera drivers: a product beyond the integer range is a bad size,
    // never a wrapped-around sample count.
    std::int64_t expected = 0;
    // Without this check, 2^32 × 2^32 could wrap to 0 and then match an empty buffer. Here it is
    // refused as a bad size.
    if (__builtin_mul_overflow(width, height, &expected)) return unexpected(FrameValidationError::invalidDimensions());
    // expected is positive at this point because both sides are at least 1, so comparing as
    // unsigned loses nothing.
    auto actual = static_cast<std::uint64_t>(pixels.count());
    if (static_cast<std::uint64_t>(expected) != actual)
        return unexpected(FrameValidationError::pixelCountMismatch(static_cast<std::uint64_t>(expected), actual));
    return Frame(sequence, exposureStart, exposureDuration, gain, width, height, std::move(pixels), std::move(origin),
                 binning, roi);
}

}  // namespace tessarune
