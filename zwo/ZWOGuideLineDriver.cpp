/*
 * Switches one guide-port line on or off by running a library call on the camera's queue, and
 * turns a nonzero result into a ZWOError thrown back to the awaiting caller.
 */
#include "zwo/ZWOGuideLineDriver.hpp"

#include "zwo/ZWOError.hpp"

namespace tessarune {

namespace {
// 0 north, 1 south, 2 east, 3 west: the order of GuideDirection.
std::int32_t directionCode(GuideDirection direction) {
    switch (direction) {
    case GuideDirection::north: return 0;
    case GuideDirection::south: return 1;
    case GuideDirection::east: return 2;
    case GuideDirection::west: return 3;
    }
    // Reached only for a value outside the four enumerators, which then falls back to north's
    // code.
    return 0;
}
}  // namespace

// Always answers yes; a closed camera shows up instead as the refusal of the next switch.
asio::awaitable<bool> ZWOGuideLineDriver::isConnected() { co_return true; }

asio::awaitable<void> ZWOGuideLineDriver::activate(GuideDirection direction) {
    auto work = [code = directionCode(direction)](AsiSdk& sdk, std::int32_t id) {
        const std::int32_t rc = sdk.pulseGuideOn(id, code);
        if (rc != asi::success) throw ZWOError(rc, "ASIPulseGuideOn");
    };
    co_await device_->call(std::move(work));
}

asio::awaitable<void> ZWOGuideLineDriver::release(GuideDirection direction) {
    auto work = [code = directionCode(direction)](AsiSdk& sdk, std::int32_t id) {
        const std::int32_t rc = sdk.pulseGuideOff(id, code);
        if (rc != asi::success) throw ZWOError(rc, "ASIPulseGuideOff");
    };
    co_await device_->call(std::move(work));
}

}  // namespace tessarune
