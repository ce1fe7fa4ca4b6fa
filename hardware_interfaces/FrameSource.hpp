#pragma once

#include <asio/awaitable.hpp>

#include "core/Frame.hpp"
#include "core/Streams.hpp"

namespace tessarune {

// Produces the frames of one camera session. Shared between the coordinator's tasks and the
// source's own producer; every operation may be called from any task.
class FrameSource {
public:
    virtual ~FrameSource() = default;

    // Starts production (a running source is stopped first) and returns the stream of its frames.
    // The stream keeps only the newest frame the consumer has not taken yet, so a slow consumer
    // always gets the latest frame next. It finishes normally when the source stops or runs out
    // of frames, and with an error (typically CameraError::disconnected) when acquisition fails
    // for good. Throws when production cannot start.
    virtual asio::awaitable<NewestOnlyStream<Frame>> start() = 0;

    // Ends production and finishes the stream; does nothing when the source is not running.
    virtual asio::awaitable<void> stop() = 0;

    // True while the source is reading a frame it is about to deliver (a recorded frame from its
    // file): the consumer does not take that time for frames that have stopped coming. A camera
    // waiting for its exposure reads nothing. May be asked from any thread.
    virtual bool isReadingFrame() const { return false; }
};

}  // namespace tessarune
