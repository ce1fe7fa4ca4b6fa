#pragma once

#include <memory>

#include "hardware_interfaces/GuideLineDriver.hpp"
#include "zwo/ZWODevice.hpp"

namespace tessarune {

// The four ST-4 lines of a ZWO camera's guide port, switched through the camera's queue. A
// refused switch throws the ZWOError of "ASIPulseGuideOn" or "ASIPulseGuideOff"; after the camera
// has been closed every switch is refused without reaching the library.
class ZWOGuideLineDriver final : public GuideLineDriver {
public:
    explicit ZWOGuideLineDriver(std::shared_ptr<ZWODevice> device) : device_(std::move(device)) {}

    asio::awaitable<bool> isConnected() override;
    asio::awaitable<void> activate(GuideDirection direction) override;
    asio::awaitable<void> release(GuideDirection direction) override;

private:
    const std::shared_ptr<ZWODevice> device_;
};

}  // namespace tessarune
