/*
 * Gives providers that never wait a default listing that reports only once.
 */
#include "hardware_interfaces/CameraProvider.hpp"

#include <utility>

namespace tessarune {

asio::awaitable<std::vector<CameraDescriptor>> CameraProvider::listCameras(ListingObserver observer) {
    std::vector<CameraDescriptor> cameras = co_await availableCameras();
    // The single final report (not searching); a throw from availableCameras skips it.
    if (observer) observer(CameraListing{cameras, false});
    co_return cameras;
}

}  // namespace tessarune
