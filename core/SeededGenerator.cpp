/*
 * Turns two uniform draws into one standard normal value; the 1e-12 floor keeps log from receiving
 * zero, which nextUnit can return.
 */
#include "core/SeededGenerator.hpp"

#include <algorithm>
#include <cmath>

#include "core/Geometry.hpp"

namespace tessarune {

double SeededGenerator::nextGaussian() {
    double u1 = nextUnit();
    double u2 = nextUnit();
    return std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * pi * u2);
}

}  // namespace tessarune
