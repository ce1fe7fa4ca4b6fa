/*
 * Makes a luminance-like image from a Bayer mosaic by replacing each sample with the rounded mean
 * of its 2×2 block, keeping the size and the bit depth. Any block covers one sample of each
 * colour, which evens out the colour pattern.
 */
#include "core/BayerLuminance.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tessarune {

namespace {

template <class Sample>
std::vector<Sample> averageBlocks(std::span<const Sample> in, std::size_t width, std::size_t height) {
    std::vector<Sample> out(in.size());
    for (std::size_t y = 0; y < height; ++y) {
        // The last row pairs with the row above it, and the last column likewise with the one to
        // its left, so every output sample still averages four samples.
        const std::size_t y2 = (y + 1 < height) ? y + 1 : y - 1;
        const Sample* row = in.data() + y * width;
        const Sample* next = in.data() + y2 * width;
        Sample* dst = out.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t x2 = (x + 1 < width) ? x + 1 : x - 1;
            // 32-bit sums: four 16-bit samples cannot overflow.
            std::uint32_t sum = std::uint32_t(row[x]) + row[x2] + next[x] + next[x2] + 2u;
            dst[x] = static_cast<Sample>(sum >> 2);
        }
    }
    return out;
}

}  // namespace

PixelBuffer BayerLuminance::luminance(const PixelBuffer& mosaic, std::int64_t width, std::int64_t height) {
    // Fewer than two rows or columns leave no neighbour to pair with, so the mosaic comes back
    // unchanged. The same happens when width × height overflows or disagrees with the sample
    // count.
    if (width < 2 || height < 2) return mosaic;
    std::int64_t n = 0;
    if (__builtin_mul_overflow(width, height, &n) || static_cast<std::uint64_t>(n) != mosaic.count()) return mosaic;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (mosaic.isEight()) return PixelBuffer::eight(averageBlocks(mosaic.eightBitSamples(), w, h));
    return PixelBuffer::sixteen(averageBlocks(mosaic.sixteenBitSamples(), w, h));
}

}  // namespace tessarune
