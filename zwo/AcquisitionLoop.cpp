#include "zwo/AcquisitionLoop.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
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

AcquisitionLoop::ReadBuffer::ReadBuffer(BitDepth depth, std::size_t samples) : depth_(depth) {
    if (depth == BitDepth::eight) {
        eight_.resize(samples);
    } else {
        sixteen_.resize(samples);
    }
}

std::uint8_t* AcquisitionLoop::ReadBuffer::bytes() {
    return depth_ == BitDepth::eight ? eight_.data() : reinterpret_cast<std::uint8_t*>(sixteen_.data());
}

std::int64_t AcquisitionLoop::ReadBuffer::byteCount() const {
    return depth_ == BitDepth::eight ? static_cast<std::int64_t>(eight_.size())
                                     : static_cast<std::int64_t>(sixteen_.size() * 2);
}

PixelBuffer AcquisitionLoop::ReadBuffer::takePixels(bool isColor, std::int64_t width, std::int64_t height) {
    PixelBuffer samples;
    if (depth_ == BitDepth::eight) {
        samples = PixelBuffer::adoptEight(std::make_shared<const PixelBuffer::Eight>(std::move(eight_)));
    } else {
        // The library writes each sample low byte first: already host order on little-endian hosts.
        if constexpr (std::endian::native != std::endian::little) {
            for (auto& sample : sixteen_) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(&sample);
                sample = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
            }
        }
        samples = PixelBuffer::adoptSixteen(std::make_shared<const PixelBuffer::Sixteen>(std::move(sixteen_)));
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
        ReadBuffer buffer(settings.bitDepth, static_cast<std::size_t>(std::max<std::int64_t>(format.width, 0) *
                                                                      std::max<std::int64_t>(format.height, 0)));
        const std::int32_t wait = waitMilliseconds(settings.exposure);

        const std::int32_t rc = p_.sdk->videoData(p_.cameraID, buffer.bytes(), buffer.byteCount(), wait);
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
        PixelBuffer samples = buffer.takePixels(p_.isColor, format.width, format.height);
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
