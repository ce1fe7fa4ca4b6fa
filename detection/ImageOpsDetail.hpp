#pragma once

// Forms of the image operations that write into buffers the caller keeps, for the detector's
// per-thread workspace. Same arithmetic and order as the public operations.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detection/ImageOps.hpp"

namespace tessarune::ImageOps::detail {

// connectedComponents into `labels` (width·height entries, all zero on entry), with `stack` as the
// fill's scratch.
std::vector<Component> labelComponents(const float* pixels, int width, int height, float threshold,
                                       std::int32_t* labels, std::vector<std::size_t>& stack);
// The same into a list the caller keeps.
void labelComponents(const float* pixels, int width, int height, float threshold, std::int32_t* labels,
                     std::vector<std::size_t>& stack, std::vector<Component>& components);

}  // namespace tessarune::ImageOps::detail
