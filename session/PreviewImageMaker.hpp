#pragma once

#include <cstdint>

#include "core/Frame.hpp"
#include "session/SnapshotRecords.hpp"

namespace tessarune {

// Turns a camera frame into the small 8-bit grey image the views show. Stateless; runs on the
// analysis queue for every frame.
namespace PreviewImageMaker {

// Reduces the frame by a whole step so that the preview is at most `maxWidth` wide (step =
// ceil(width ÷ maxWidth), 1 when below 2), takes the top-left sample of each step × step block and
// stretches the levels from the 1 % point of a 256-bin histogram to its highest used bin. A frame
// 960 wide keeps its size at `maxWidth` 960; 961 to 1920 wide gives step 2. A `maxWidth` below 1
// counts as 1. A frame narrower or lower than one step gives a preview without pixels.
PreviewImage make(const Frame& frame, std::int64_t maxWidth);

}  // namespace PreviewImageMaker

}  // namespace tessarune
