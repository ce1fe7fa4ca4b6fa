#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "core/CameraDescriptor.hpp"
#include "core/CameraLimits.hpp"
#include "core/CameraSettings.hpp"
#include "core/Streams.hpp"
#include "hardware_interfaces/ConnectionEvent.hpp"
#include "hardware_interfaces/FrameSource.hpp"
#include "hardware_interfaces/GuideOutputProvider.hpp"

namespace tessarune {

// One open camera, owned by the coordinator from opening to closing. Shared between the
// coordinator's tasks; every operation may be called from any task, and none blocks a thread.
class CameraSession {
public:
    virtual ~CameraSession() = default;

    // The opened camera and what it accepts; both constant for the session.
    virtual CameraDescriptor descriptor() const = 0;
    virtual CameraLimits limits() const = 0;

    // Makes the settings the camera's current ones. Throws CameraError::settingOutOfRange with
    // the text of CameraLimits::validate for settings outside the limits, and always when the
    // session cannot change settings.
    virtual asio::awaitable<void> apply(CameraSettings settings) = 0;

    // The settings in force.
    virtual asio::awaitable<CameraSettings> currentSettings() = 0;

    // The session's single frame source: every call returns the same object.
    virtual std::shared_ptr<FrameSource> makeFrameSource() = 0;

    // The session's single guide output (a SafeGuideOutput over its line driver), or null when
    // the camera has no ST-4 port.
    virtual std::shared_ptr<GuideOutputProvider> guideOutput() = 0;

    // The same stream for the whole session; `close` finishes it.
    virtual UnboundedStream<ConnectionEvent> connectionEvents() const = 0;

    // Releases all ST-4 lines through the guide output (when there is one), stops the frame
    // source, closes the device and finishes the event stream. Never throws.
    virtual asio::awaitable<void> close() = 0;

    // Whether `apply` can change exposure and gain (false for a replayed session).
    virtual bool supportsSettings() const = 0;
};

// The body of every camera session's `close`, so that all of them close in one order: release all
// ST-4 lines through the guide output (when there is one), stop the frame source, close the device
// (`closeDevice`, when the camera has one: a default-constructed awaitable otherwise) and finish
// the event stream. Each step is attempted even when the one before it failed, and nothing is
// thrown. The parts are held here, so the session may be released by its owner meanwhile.
asio::awaitable<void> closeSessionParts(std::shared_ptr<GuideOutputProvider> output,
                                        std::shared_ptr<FrameSource> frames, asio::awaitable<void> closeDevice,
                                        UnboundedStream<ConnectionEvent> events);

}  // namespace tessarune
