#pragma once

#include <asio/awaitable.hpp>

#include "core/GuideDirection.hpp"

namespace tessarune {

// The four ST-4 lines of one guide port. SafeGuideOutput is the only caller, and it never asserts
// two lines at once. Every operation may be called from any thread and must not block the thread
// it is awaited on (a driver over a blocking SDK awaits its own worker).
class GuideLineDriver {
public:
    virtual ~GuideLineDriver() = default;

    // Whether the port can be driven now.
    virtual asio::awaitable<bool> isConnected() = 0;

    // Asserts the line; completes once the line is on. Throws when the line cannot be asserted
    // (then the line is not on), for example when the port is disconnected.
    virtual asio::awaitable<void> activate(GuideDirection direction) = 0;

    // De-asserts the line. Releasing a line that is not asserted succeeds. Throws when the
    // hardware call fails.
    //
    // Errors are thrown as a GuideOutputError (a hardware one carries the driver's detail), a
    // CameraError or a std::exception; the user reads them by driverErrorText (ErrorText.hpp).
    virtual asio::awaitable<void> release(GuideDirection direction) = 0;
};

}  // namespace tessarune
