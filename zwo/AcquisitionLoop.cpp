#include "zwo/AcquisitionLoop.hpp"

#include <algorithm>
#include <limits>

#include "core/BayerLuminance.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "zwo/ZWOError.hpp"

namespace tessarune {

std::int32_t AcquisitionLoop::waitMilliseconds(Duration exposure) {
    // Exact: attoseconds × 2 ÷ 10^15 is whole milliseconds, truncated toward zero.
    Duration::Int doubled = (exposure * std::int64_t{2}).attosecondCount() / 1'000'000'000'000'000LL;
    Duration::Int wait = doubled + 500;
    wait = std::clamp<Duration::Int>(wait, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(wait);
}

PixelBuffer AcquisitionLoop::pixels(std::vector<std::uint8_t> buffer, BitDepth depth, bool isColor,
                                    std::int64_t width, std::int64_t height) {
    PixelBuffer samples;
    if (depth == BitDepth::eight) {
        samples = PixelBuffer::adoptEight(std::make_shared<const PixelBuffer::Eight>(std::move(buffer)));
    } else {
        PixelBuffer::Sixteen words(buffer.size() / 2);
        const std::uint8_t* bytes = buffer.data();
        for (std::size_t i = 0; i < words.size(); ++i) {
            words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        samples = PixelBuffer::adoptSixteen(std::make_shared<const PixelBuffer::Sixteen>(std::move(words)));
    }
    if (isColor) samples = BayerLuminance::luminance(samples, width, height);
    return samples;
}

void AcquisitionLoop::run() {
    std::int64_t errors = 0;
    while (p_.running->load()) {
        const CameraSettings settings = p_.capture->settings();
        const std::int64_t binning = std::max<std::int64_t>(settings.binning, 1);
        const CaptureFormat format = CaptureFormat::of(p_.sensorWidth, p_.sensorHeight, binning);
        const std::int64_t bytesPerSample = settings.bitDepth == BitDepth::sixteen ? 2 : 1;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max<std::int64_t>(format.width, 0) *
                                                                  std::max<std::int64_t>(format.height, 0) *
                                                                  bytesPerSample));
        const std::int32_t wait = waitMilliseconds(settings.exposure);

        const std::int32_t rc = p_.sdk->videoData(p_.cameraID, buffer.data(),
                                                  static_cast<std::int64_t>(buffer.size()), wait);
        const MonotonicTime returned = p_.time->now();
        if (!p_.running->load()) return;

        if (rc != asi::success) {
            ++errors;
            std::string text = ZWOError(rc, "ASIGetVideoData").description();
            if (rc == 2 || rc == 4 || rc == 5 || errors >= p_.errorTolerance) {
                p_.events.push(ConnectionEvent::disconnected(text));
                p_.frames.finish(std::make_exception_ptr(CameraError::disconnected(std::move(text))));
                return;
            }
            p_.events.push(ConnectionEvent::transientError(std::move(text)));
            continue;
        }

        const std::uint64_t sequence = p_.frameCounter->fetch_add(1) + 1;
        PixelBuffer samples = pixels(std::move(buffer), settings.bitDepth, p_.isColor, format.width, format.height);
        const Date now = p_.wallClock ? p_.wallClock() : systemWallClock();
        const Timestamp start{MonotonicTime{returned.seconds - settings.exposure.secondsValue()},
                              Date{now.secondsSince1970 - settings.exposure.secondsValue()}};
        auto frame = Frame::make(sequence, start, settings.exposure, settings.gain, format.width, format.height,
                                 std::move(samples), FrameOrigin::hardware(p_.model), settings.binning, settings.roi);
        if (frame) p_.frames.push(std::move(*frame));
        errors = 0;
    }
}

}  // namespace tessarune
