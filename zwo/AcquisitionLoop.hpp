#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/Duration.hpp"
#include "core/Frame.hpp"
#include "core/PixelBuffer.hpp"
#include "core/Streams.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/ConnectionEvent.hpp"
#include "zwo/AsiSdk.hpp"
#include "zwo/ZWOCaptureState.hpp"

namespace tessarune {

// The capture format of a sensor at a binning: the binned width rounded down to a multiple of 8
// and the binned height rounded down to a multiple of 2. Binning must be at least 1.
struct CaptureFormat {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const CaptureFormat&) const = default;

    static CaptureFormat of(std::int64_t sensorWidth, std::int64_t sensorHeight, std::int64_t binning) {
        return CaptureFormat{(sensorWidth / binning) / 8 * 8, (sensorHeight / binning) / 2 * 2};
    }
};

// The body of a camera's acquisition thread: reads frames with the library's blocking frame read
// until its running flag is cleared or the camera fails for good. It shares only what it holds here
// (all of it through shared pointers, so it may outlive the frame source that started it).
class AcquisitionLoop {
public:
    struct Parameters {
        std::shared_ptr<AsiSdk> sdk;
        std::int32_t cameraID = 0;
        std::string model;
        bool isColor = false;
        std::int64_t sensorWidth = 0;
        std::int64_t sensorHeight = 0;
        std::shared_ptr<TimeSource> time;
        WallClock wallClock;
        std::shared_ptr<ZWOCaptureState> capture;
        UnboundedStream<ConnectionEvent> events;
        NewestOnlyStream<Frame> frames;
        std::shared_ptr<std::atomic<bool>> running;
        std::int64_t errorTolerance = 3;
        // Shared by every start of every session of one provider: frame numbers never repeat.
        std::shared_ptr<std::atomic<std::uint64_t>> frameCounter;
    };

    explicit AcquisitionLoop(Parameters parameters) : p_(std::move(parameters)) {}

    // Runs until the running flag is false or a read fails for good; then the frame stream has
    // failed with CameraError::disconnected and a disconnected event has been pushed. Whatever
    // the reads throw (memory for a frame, a fault in the library) ends acquisition the same way:
    // nothing escapes the thread.
    void run() noexcept;

    // The wait passed to a frame read: 2 × exposure + 500 ms, in whole milliseconds (truncated,
    // saturating at the 32-bit range).
    static std::int32_t waitMilliseconds(Duration exposure);

    class ReadBuffers;

    // The buffer of one frame read, with room for a number of samples of the depth. The library
    // writes bytes into it (16-bit samples low byte first); its samples then become the frame's
    // pixels without a copy (16-bit ones are put in host order in place).
    class ReadBuffer {
    public:
        // A fresh zero-filled buffer of its own.
        ReadBuffer(BitDepth depth, std::size_t samples);
        ReadBuffer(ReadBuffer&&) noexcept = default;
        ReadBuffer& operator=(ReadBuffer&&) noexcept = default;
        // A buffer taken from ReadBuffers and never turned into pixels goes back there.
        ~ReadBuffer();

        std::uint8_t* bytes();
        std::int64_t byteCount() const;
        // The samples; a colour sensor's mosaic becomes its luminance. Consumes the buffer, which
        // returns to its ReadBuffers once no frame holds it.
        PixelBuffer takePixels(bool isColor, std::int64_t width, std::int64_t height);

        struct Shelf;  // where a recycled buffer waits (defined with the loop)

    private:
        friend class ReadBuffers;
        ReadBuffer(BitDepth depth, std::unique_ptr<PixelBuffer::Eight> eight,
                   std::unique_ptr<PixelBuffer::Sixteen> sixteen, std::weak_ptr<Shelf> shelf);

        BitDepth depth_;
        std::unique_ptr<PixelBuffer::Eight> eight_;
        std::unique_ptr<PixelBuffer::Sixteen> sixteen_;
        std::weak_ptr<Shelf> shelf_;
    };

    // The buffers that one acquisition reads frames into. A buffer handed on as a frame's pixels
    // comes back here when the last frame that holds it is gone, whichever thread drops it; the
    // next read of the same depth and size takes it as it was left (the library overwrites the
    // whole frame), so a read neither allocates nor zero-fills. A buffer that a frame still holds
    // is never handed out again. At most `spares` buffers wait here; taking one of another size
    // or depth drops the waiting ones, which belong to an earlier format.
    class ReadBuffers {
    public:
        explicit ReadBuffers(std::size_t spares = 2);
        ReadBuffer take(BitDepth depth, std::size_t samples);

    private:
        std::shared_ptr<ReadBuffer::Shelf> shelf_;
    };

private:
    void acquire();
    // Ends acquisition after `cause` stopped it (unless it was stopped meanwhile).
    void fail(const std::string& cause) noexcept;

    Parameters p_;
};

}  // namespace tessarune
