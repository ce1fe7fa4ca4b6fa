#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace tessarune {

// The two records the camera library fills in, kept as raw bytes and read at fixed offsets, so that
// no structure of the library's own is ever declared here. The offsets are those of the library's
// 64-bit Linux build; every field the driver reads has a named offset below.
//
// The camera property record: the model name (64 bytes of text), then the camera id, the sensor
// size, the colour flag, the Bayer pattern, 16 supported binnings and 8 supported image types
// (4 bytes each), the pixel size, the shutter and ST-4 flags and some more fields up to 248 bytes.
// The offsets of PixelSize and ST4Port are inferred from the field order and the alignment of a
// 64-bit build; they are checked on real hardware by the smoke check in the README.
struct AsiCameraInfoLayout {
    static constexpr std::size_t size = 248;
    static constexpr std::size_t nameOffset = 0;
    static constexpr std::size_t nameSize = 64;
    static constexpr std::size_t cameraIdOffset = 64;     // int32
    static constexpr std::size_t maxHeightOffset = 72;    // int64
    static constexpr std::size_t maxWidthOffset = 80;     // int64
    static constexpr std::size_t isColorCamOffset = 88;   // uint32, 1 = colour
    static constexpr std::size_t supportedBinsOffset = 96;      // 16 × int32 (not read)
    static constexpr std::size_t supportedFormatsOffset = 160;  // 8 × int32 (not read)
    static constexpr std::size_t pixelSizeOffset = 192;   // double, micrometres
    static constexpr std::size_t st4PortOffset = 204;     // uint32, 1 = has an ST-4 port
};

// The control capability record (264 bytes): the driver reads the maximum and minimum values and
// the control type.
struct AsiControlCapsLayout {
    static constexpr std::size_t size = 264;
    static constexpr std::size_t maxValueOffset = 192;     // int64
    static constexpr std::size_t minValueOffset = 200;     // int64
    static constexpr std::size_t controlTypeOffset = 224;  // int32: 0 gain, 1 exposure
};

static_assert(AsiCameraInfoLayout::nameOffset + AsiCameraInfoLayout::nameSize <= AsiCameraInfoLayout::cameraIdOffset);
static_assert(AsiCameraInfoLayout::cameraIdOffset + 4 <= AsiCameraInfoLayout::maxHeightOffset);
static_assert(AsiCameraInfoLayout::maxHeightOffset + 8 <= AsiCameraInfoLayout::maxWidthOffset);
static_assert(AsiCameraInfoLayout::maxWidthOffset + 8 <= AsiCameraInfoLayout::isColorCamOffset);
static_assert(AsiCameraInfoLayout::isColorCamOffset + 4 <= AsiCameraInfoLayout::supportedBinsOffset);
static_assert(AsiCameraInfoLayout::supportedBinsOffset + 16 * 4 == AsiCameraInfoLayout::supportedFormatsOffset);
static_assert(AsiCameraInfoLayout::supportedFormatsOffset + 8 * 4 == AsiCameraInfoLayout::pixelSizeOffset);
static_assert(AsiCameraInfoLayout::pixelSizeOffset % alignof(double) == 0);
static_assert(AsiCameraInfoLayout::pixelSizeOffset + 8 <= AsiCameraInfoLayout::st4PortOffset);
static_assert(AsiCameraInfoLayout::st4PortOffset + 4 <= AsiCameraInfoLayout::size);
static_assert(AsiControlCapsLayout::maxValueOffset + 8 <= AsiControlCapsLayout::minValueOffset);
static_assert(AsiControlCapsLayout::minValueOffset + 8 <= AsiControlCapsLayout::controlTypeOffset);
static_assert(AsiControlCapsLayout::controlTypeOffset + 4 <= AsiControlCapsLayout::size);

namespace detail {
template <class T, std::size_t N>
T readField(const std::array<std::uint8_t, N>& bytes, std::size_t offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}
template <class T, std::size_t N>
void writeField(std::array<std::uint8_t, N>& bytes, std::size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
}  // namespace detail

// A camera property record: zeroed on construction, filled by the library.
struct AsiCameraInfo {
    using Layout = AsiCameraInfoLayout;
    std::array<std::uint8_t, Layout::size> bytes{};

    std::int32_t cameraID() const { return detail::readField<std::int32_t>(bytes, Layout::cameraIdOffset); }
    std::int64_t maxHeight() const { return detail::readField<std::int64_t>(bytes, Layout::maxHeightOffset); }
    std::int64_t maxWidth() const { return detail::readField<std::int64_t>(bytes, Layout::maxWidthOffset); }
    bool isColor() const { return detail::readField<std::uint32_t>(bytes, Layout::isColorCamOffset) == 1; }
    double pixelSize() const { return detail::readField<double>(bytes, Layout::pixelSizeOffset); }
    bool hasST4() const { return detail::readField<std::uint32_t>(bytes, Layout::st4PortOffset) == 1; }
    // The name bytes up to the first NUL (all 64 without one), decoded as UTF-8 with every invalid
    // sequence replaced by U+FFFD and every control character by a space (`displaySafeText`).
    // This is where a camera's name enters from the library: the camera list, the messages, the
    // log and the frames' origin all show this text.
    std::string name() const;

    // Writers, for fakes that play the library's part.
    void setName(const std::string& name);  // at most 64 bytes are kept; no NUL is added at 64
    void setCameraID(std::int32_t v) { detail::writeField(bytes, Layout::cameraIdOffset, v); }
    void setMaxHeight(std::int64_t v) { detail::writeField(bytes, Layout::maxHeightOffset, v); }
    void setMaxWidth(std::int64_t v) { detail::writeField(bytes, Layout::maxWidthOffset, v); }
    void setIsColor(bool v) { detail::writeField<std::uint32_t>(bytes, Layout::isColorCamOffset, v ? 1 : 0); }
    void setPixelSize(double v) { detail::writeField(bytes, Layout::pixelSizeOffset, v); }
    void setST4Port(bool v) { detail::writeField<std::uint32_t>(bytes, Layout::st4PortOffset, v ? 1 : 0); }
};

// A control capability record: zeroed on construction, filled by the library.
struct AsiControlCaps {
    using Layout = AsiControlCapsLayout;
    std::array<std::uint8_t, Layout::size> bytes{};

    std::int64_t maxValue() const { return detail::readField<std::int64_t>(bytes, Layout::maxValueOffset); }
    std::int64_t minValue() const { return detail::readField<std::int64_t>(bytes, Layout::minValueOffset); }
    std::int32_t controlType() const { return detail::readField<std::int32_t>(bytes, Layout::controlTypeOffset); }

    void setMaxValue(std::int64_t v) { detail::writeField(bytes, Layout::maxValueOffset, v); }
    void setMinValue(std::int64_t v) { detail::writeField(bytes, Layout::minValueOffset, v); }
    void setControlType(std::int32_t v) { detail::writeField(bytes, Layout::controlTypeOffset, v); }
};

static_assert(sizeof(AsiCameraInfo) == AsiCameraInfoLayout::size);
static_assert(sizeof(AsiControlCaps) == AsiControlCapsLayout::size);

// Values passed to the library.
namespace asi {
inline constexpr std::int32_t controlGain = 0;
inline constexpr std::int32_t controlExposure = 1;
inline constexpr std::int32_t imageRaw8 = 0;
inline constexpr std::int32_t imageRaw16 = 2;
inline constexpr std::int32_t success = 0;
}  // namespace asi

// The camera library's 15 functions as the driver uses them. Every function returns the library's
// result code (0 = success) unless noted. `AsiLibrary` forwards to the dynamically loaded library;
// tests put a fake in its place. Implementations are called from several threads at once (the
// provider's discovery thread, each camera's queue and each camera's acquisition thread).
class AsiSdk {
public:
    virtual ~AsiSdk() = default;

    // The library's version text, or nothing when it gives none.
    virtual std::optional<std::string> sdkVersion() = 0;
    // The number of connected cameras (no result code).
    virtual std::int32_t numberOfConnectedCameras() = 0;
    virtual std::int32_t cameraProperty(AsiCameraInfo& info, std::int32_t index) = 0;
    virtual std::int32_t openCamera(std::int32_t cameraID) = 0;
    virtual std::int32_t initCamera(std::int32_t cameraID) = 0;
    virtual std::int32_t numberOfControls(std::int32_t cameraID, std::int32_t& count) = 0;
    virtual std::int32_t controlCaps(std::int32_t cameraID, std::int32_t index, AsiControlCaps& caps) = 0;
    virtual std::int32_t setControlValue(std::int32_t cameraID, std::int32_t controlType, std::int64_t value,
                                         std::int32_t automatic) = 0;
    virtual std::int32_t setROIFormat(std::int32_t cameraID, std::int32_t width, std::int32_t height,
                                      std::int32_t binning, std::int32_t imageType) = 0;
    virtual std::int32_t startVideoCapture(std::int32_t cameraID) = 0;
    virtual std::int32_t stopVideoCapture(std::int32_t cameraID) = 0;
    // Blocks until a frame has been copied into `buffer` or `waitMilliseconds` have passed.
    virtual std::int32_t videoData(std::int32_t cameraID, std::uint8_t* buffer, std::int64_t size,
                                   std::int32_t waitMilliseconds) = 0;
    virtual std::int32_t pulseGuideOn(std::int32_t cameraID, std::int32_t direction) = 0;
    virtual std::int32_t pulseGuideOff(std::int32_t cameraID, std::int32_t direction) = 0;
    virtual std::int32_t closeCamera(std::int32_t cameraID) = 0;
};

}  // namespace tessarune
