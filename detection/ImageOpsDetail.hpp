#pragma once

// Forms of the image operations that write into buffers the caller keeps, for the detector's
// per-thread workspace. Same arithmetic and order as the public operations.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detection/ImageOps.hpp"

namespace tessarune::ImageOps::detail {

// connectedComponents into `labels` (width·height entries, all zero on entry), with `stack` as
// scratch (grown once to about width·height entries).
std::vector<Component> labelComponents(const float* pixels, int width, int height, float threshold,
                                       std::int32_t* labels, std::vector<std::size_t>& stack);
// The same into a list the caller keeps.
void labelComponents(const float* pixels, int width, int height, float threshold, std::int32_t* labels,
                     std::vector<std::size_t>& stack, std::vector<Component>& components);

struct LabelOptions {
    // Labels are firstLabel, firstLabel + 1, ... in the order the regions are found, and every
    // entry of the label image below firstLabel counts as unlabelled: a label image can be labelled
    // again with a first label above every label it holds, without clearing it.
    std::int32_t firstLabel = 1;
    // When given, the largest value of each row, NaN never winning (rows whose largest value is
    // not above the threshold hold no pixel above it and are not scanned).
    const float* rowPeaks = nullptr;
};
void labelComponents(const float* pixels, int width, int height, float threshold, std::int32_t* labels,
                     std::vector<std::size_t>& stack, std::vector<Component>& components, LabelOptions options);

}  // namespace tessarune::ImageOps::detail
