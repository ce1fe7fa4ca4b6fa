#include "zwo/AcquisitionLoop.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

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

// Where spare buffers wait. Shared by the ReadBuffers that made it and, weakly, by every buffer
// it handed out, whose return may come from any thread after the acquisition has ended.
struct AcquisitionLoop::ReadBuffer::Shelf {
    std::mutex mutex;
    std::size_t spares = 2;
    std::vector<std::unique_ptr<PixelBuffer::Eight>> eight;
    std::vector<std::unique_ptr<PixelBuffer::Sixteen>> sixteen;

    template <typename Samples>
    std::vector<std::unique_ptr<Samples>>& of() {
        if constexpr (std::is_same_v<Samples, PixelBuffer::Eight>) {
            return eight;
        } else {
            return sixteen;
        }
    }

    // Keeps a returned buffer when there is room. Never throws: it runs in the deleter of the
    // frame that held the buffer.
    template <typename Samples>
    void put(std::unique_ptr<Samples> samples) noexcept {
        try {
            std::lock_guard lock(mutex);
            auto& waiting = of<Samples>();
            if (waiting.size() < spares) waiting.push_back(std::move(samples));
        } catch (...) {
        }
        // Not kept: freed here, outside the lock.
    }
};

namespace {

// The deleter of a buffer handed on as a frame's pixels: it returns the buffer to its shelf.
template <typename Samples>
struct ReturnToShelf {
    std::weak_ptr<AcquisitionLoop::ReadBuffer::Shelf> shelf;
    void operator()(const Samples* samples) const noexcept {
        std::unique_ptr<Samples> owned(const_cast<Samples*>(samples));
        if (auto s = shelf.lock()) s->put(std::move(owned));
    }
};

template <typename Samples>
std::shared_ptr<const Samples> shareReturning(std::unique_ptr<Samples> samples,
                                              const std::weak_ptr<AcquisitionLoop::ReadBuffer::Shelf>& shelf) {
    // Should the control block fail to allocate, the deleter still takes the buffer back.
    return std::shared_ptr<const Samples>(samples.release(), ReturnToShelf<Samples>{shelf});
}

}  // namespace

AcquisitionLoop::ReadBuffer::ReadBuffer(BitDepth depth, std::size_t samples) : depth_(depth) {
    if (depth == BitDepth::eight) {
        eight_ = std::make_unique<PixelBuffer::Eight>(samples);
    } else {
        sixteen_ = std::make_unique<PixelBuffer::Sixteen>(samples);
    }
}

AcquisitionLoop::ReadBuffer::ReadBuffer(BitDepth depth, std::unique_ptr<PixelBuffer::Eight> eight,
                                        std::unique_ptr<PixelBuffer::Sixteen> sixteen, std::weak_ptr<Shelf> shelf)
    : depth_(depth), eight_(std::move(eight)), sixteen_(std::move(sixteen)), shelf_(std::move(shelf)) {}

AcquisitionLoop::ReadBuffer::~ReadBuffer() {
    auto shelf = shelf_.lock();
    if (!shelf) return;
    if (eight_) shelf->put(std::move(eight_));
    if (sixteen_) shelf->put(std::move(sixteen_));
}

std::uint8_t* AcquisitionLoop::ReadBuffer::bytes() {
    return depth_ == BitDepth::eight ? eight_->data() : reinterpret_cast<std::uint8_t*>(sixteen_->data());
}

std::int64_t AcquisitionLoop::ReadBuffer::byteCount() const {
    return depth_ == BitDepth::eight ? static_cast<std::int64_t>(eight_->size())
                                     : static_cast<std::int64_t>(sixteen_->size() * 2);
}

PixelBuffer AcquisitionLoop::ReadBuffer::takePixels(bool isColor, std::int64_t width, std::int64_t height) {
    PixelBuffer samples;
    if (depth_ == BitDepth::eight) {
        samples = PixelBuffer::adoptEight(shareReturning(std::move(eight_), shelf_));
    } else {
        // The library writes each sample low byte first: already host order on little-endian hosts.
        if constexpr (std::endian::native != std::endian::little) {
            for (auto& sample : *sixteen_) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(&sample);
                sample = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
            }
        }
        samples = PixelBuffer::adoptSixteen(shareReturning(std::move(sixteen_), shelf_));
    }
    // The mosaic's buffer returns as soon as its luminance is made.
    if (isColor) samples = BayerLuminance::luminance(samples, width, height);
    return samples;
}

AcquisitionLoop::ReadBuffers::ReadBuffers(std::size_t spares) : shelf_(std::make_shared<ReadBuffer::Shelf>()) {
    shelf_->spares = spares;
}

AcquisitionLoop::ReadBuffer AcquisitionLoop::ReadBuffers::take(BitDepth depth, std::size_t samples) {
    std::unique_ptr<PixelBuffer::Eight> eight;
    std::unique_ptr<PixelBuffer::Sixteen> sixteen;
    // Spares of another format are dropped after the lock is released.
    std::vector<std::unique_ptr<PixelBuffer::Eight>> staleEight;
    std::vector<std::unique_ptr<PixelBuffer::Sixteen>> staleSixteen;
    {
        std::lock_guard lock(shelf_->mutex);
        auto pick = [samples](auto& waiting, auto& picked, auto& stale) {
            for (auto& buffer : waiting) {
                if (!picked && buffer->size() == samples) {
                    picked = std::move(buffer);
                } else {
                    stale.push_back(std::move(buffer));
                }
            }
            waiting.clear();
        };
        if (depth == BitDepth::eight) {
            pick(shelf_->eight, eight, staleEight);
            staleSixteen.swap(shelf_->sixteen);
        } else {
            pick(shelf_->sixteen, sixteen, staleSixteen);
            staleEight.swap(shelf_->eight);
        }
    }
    if (depth == BitDepth::eight && !eight) eight = std::make_unique<PixelBuffer::Eight>(samples);
    if (depth == BitDepth::sixteen && !sixteen) sixteen = std::make_unique<PixelBuffer::Sixteen>(samples);
    return ReadBuffer(depth, std::move(eight), std::move(sixteen), shelf_);
}

void AcquisitionLoop::run() noexcept {
    try {
        acquire();
    } catch (const std::bad_alloc&) {
        fail("out of memory");
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown error");
    }
}

void AcquisitionLoop::fail(const std::string& cause) noexcept {
    try {
        if (!p_.running->load()) return;  // stopped meanwhile: the stream is finished already
        std::string text = "image acquisition stopped: " + cause;
        p_.events.push(ConnectionEvent::disconnected(text));
        p_.frames.finish(std::make_exception_ptr(CameraError::disconnected(std::move(text))));
    } catch (...) {
        // Not even the report could be made: the consumer at least learns that frames ended.
        try {
            p_.frames.finish();
        } catch (...) {
        }
    }
}

void AcquisitionLoop::acquire() {
    ReadBuffers buffers;
    std::int64_t errors = 0;
    while (p_.running->load()) {
        // No read starts while the capture format changes: it could only fail.
        const std::uint64_t changes = p_.capture->awaitSteadyFormat(*p_.running);
        if (!p_.running->load()) return;
        const CameraSettings settings = p_.capture->settings();
        const std::int64_t binning = std::max<std::int64_t>(settings.binning, 1);
        const CaptureFormat format = CaptureFormat::of(p_.sensorWidth, p_.sensorHeight, binning);
        const auto sampleCount = static_cast<std::size_t>(std::max<std::int64_t>(format.width, 0) *
                                                          std::max<std::int64_t>(format.height, 0));
        ReadBuffer buffer = buffers.take(settings.bitDepth, sampleCount);
        const std::int32_t wait = waitMilliseconds(settings.exposure);

        const std::int32_t rc = p_.sdk->videoData(p_.cameraID, buffer.bytes(), buffer.byteCount(), wait);
        const MonotonicTime returned = p_.time->now();
        if (!p_.running->load()) return;

        if (rc != asi::success) {
            // A read that a format change met failed for the change, not for the camera.
            if (p_.capture->formatChanges() != changes) continue;
            ++errors;
            std::string text = ZWOError(rc, "ASIGetVideoData").description();
            if (ZWOError::isFatal(rc) || errors >= p_.errorTolerance) {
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
