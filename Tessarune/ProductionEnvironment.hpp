#pragma once

#include "Tessarune/AppModel.hpp"
#include "session/CompositeCameraProvider.hpp"

namespace tessarune {

// The application model's environment in production: one system time source; the session
// machinery (session thread, detection worker, file thread, worker pool) made now, so that the
// session log runs on its session thread and writes on its file thread; the export on its pool;
// and a backend over the coordinator with the D-Bus power inhibitor (made on the calling thread,
// the main thread, whose event loop carries its bus calls out).
//
// `makeHardware` makes the provider of the hardware cameras; empty: the ZWO cameras (none without
// the camera library).
AppModel::Environment productionEnvironment(CompositeCameraProvider::HardwareFactory makeHardware = {});

}  // namespace tessarune
