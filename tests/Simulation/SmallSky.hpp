#pragma once

#include "Simulation/SimulationScenario.hpp"

namespace tessarune::testing {

// A small sky, cheap to render: a 64 x 48 frame with a Moon of radius 10 in its middle. The mount
// neither drifts nor answers the lines; a test that needs either sets it.
inline SimulationScenario smallSky() {
    SimulationScenario s;
    s.name = "Small sky";
    s.width = 64;
    s.height = 48;
    s.radius = 10.0;
    s.mount.start = {32.0, 24.0};
    return s;
}

}  // namespace tessarune::testing
