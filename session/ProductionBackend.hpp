#pragma once

#include <memory>

#include "session/CompositeCameraProvider.hpp"
#include "session/PowerActivity.hpp"
#include "session/SessionBackend.hpp"
#include "session/SessionMachinery.hpp"

namespace tessarune {

// The provider of the connected ZWO cameras, over the camera library loaded at run time (none
// listed without the library); its guide outputs run on `executor` (the session thread).
CompositeCameraProvider::HardwareFactory zwoHardware(asio::any_io_executor executor, WallClock wallClock);

// What the production backend takes from the application beside the launch.
struct ProductionParts {
    // Makes the provider of the hardware cameras (the application gives `zwoHardware`); empty: no
    // hardware camera is offered (only the simulated and replay cameras).
    CompositeCameraProvider::HardwareFactory makeHardware;
    // Keeps the computer awake while calibrating or guiding; null: nothing does.
    std::shared_ptr<PowerActivity> power;
};

// The application's session machinery on `machinery`: the composite camera provider (its
// simulated and replay sessions on the session thread, their rendering and decoding on the pool),
// the detection worker behind the coordinator's frame analyzer, the file thread for the recorder's
// and the configuration's writes, and the coordinator on the session thread. The session start
// names the ZWO library's version when the hardware provider is the ZWO one ("unknown" otherwise),
// asked by the start, never here. `launch.logger` should have been made on the same machinery
// (session thread, file thread).
std::unique_ptr<SessionBackend> makeProductionBackend(std::shared_ptr<SessionMachinery> machinery,
                                                      SessionLaunch launch, ProductionParts parts);

}  // namespace tessarune
