#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CameraDescriptor.hpp"
#include "hardware_interfaces/CameraSession.hpp"

namespace tessarune {

// Lists and opens cameras. Shared between tasks; no operation blocks a thread.
class CameraProvider {
public:
    virtual ~CameraProvider() = default;

    // Hears the reports of a listing; called on the listing's own executor, inside the listing.
    using ListingObserver = std::function<void(const CameraListing&)>;

    // The cameras that can be opened now. May throw (callers then take an empty list).
    virtual asio::awaitable<std::vector<CameraDescriptor>> availableCameras() = 0;

    // The same listing, told as it goes: while the provider waits for its hardware, `observer`
    // hears the cameras found so far (searching) each time they grow; last it hears the whole list
    // (not searching), just before the list is returned. Nothing is reported after the listing
    // has ended, nor when it throws. The default lists with `availableCameras` and reports once,
    // which suits a provider that never waits. An empty observer hears nothing.
    virtual asio::awaitable<std::vector<CameraDescriptor>> listCameras(ListingObserver observer);

    // Opens the camera with the descriptor's id. Throws CameraError::notFound when no camera has
    // the id, CameraError::openFailed with a detail when opening fails (other errors are shown by
    // their text).
    virtual asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) = 0;

    // At quit: listings and openings that wait for hardware end their waits at once (as if the
    // hardware did not answer), and later ones do not wait, so that none holds the quit. Nothing
    // to do for a provider that never waits for hardware. Thread-safe.
    virtual void stopWaiting() {}
};

}  // namespace tessarune
