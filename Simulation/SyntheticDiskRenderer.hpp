#pragma once

#include <cstdint>
#include <vector>

#include "Simulation/LunarScene.hpp"
#include "core/Frame.hpp"
#include "core/PixelBuffer.hpp"

namespace tessarune {

// Draws a LunarScene into the pixels of one camera frame: sky, Moon with an anti-aliased limb,
// soft terminator and faint texture, point sources, aircraft, an optional blur around the disk,
// then seeded noise and quantisation. Pure functions: the same scene, size, bit depth and seed
// always give the same pixels, bit for bit.
//
// Every contribution is computed in double precision, converted to single precision and added
// to (or multiplied into) a single-precision working image in a fixed order. The work is bounded
// to the boxes around the disk, the sources and the occluders, so a 1920×1080 frame renders in
// a few milliseconds. No scene makes it read or write outside its buffers: boxes and kernel
// sizes are clamped in double precision before they become indices.
namespace SyntheticDiskRenderer {

// The largest blur kernel radius (pixels). Wider blurs use this radius with the weights of the
// requested sigma, which keeps the work bounded.
inline constexpr std::int64_t maxBlurKernelRadius = 512;

// The pixels of the scene at the given size and depth: the working image with the scene's
// noise, drawn from a generator seeded with `seed`. A width or height of 0 (or less) gives an
// empty buffer of the requested depth.
PixelBuffer render(const LunarScene& scene, std::int64_t width, std::int64_t height, BitDepth depth, std::uint64_t seed);

// Renders with the seed sequence·7919 + 17 (modulo 2^64) and wraps the pixels in a frame with
// binning 1 and no region of interest. Fails as Frame::make does (exposure not above zero, a
// width or height below 1).
FrameResult frame(const LunarScene& scene, std::int64_t width, std::int64_t height, BitDepth depth,
                  std::uint64_t sequence, Timestamp exposureStart, Duration exposure, std::int64_t gain,
                  FrameOrigin origin);

// The seed that `frame` renders a sequence number with.
constexpr std::uint64_t frameSeed(std::uint64_t sequence) { return sequence * 7919u + 17u; }

// The working image (steps up to and including the blur): width × height brightness values,
// row by row, as fractions of full scale. A width or height of 0 or less gives an empty image.
std::vector<float> drawScene(const LunarScene& scene, std::int64_t width, std::int64_t height);

// Adds the scene's seeded noise to a working image and quantises it to samples of 0…255 or
// 0…65535 (rounded halves away from zero, clipped; NaN gives 0).
std::vector<std::uint8_t> quantiseEight(const std::vector<float>& image, const LunarScene& scene, std::uint64_t seed);
std::vector<std::uint16_t> quantiseSixteen(const std::vector<float>& image, const LunarScene& scene, std::uint64_t seed);

// The centre of the lit part of the disk, sampled on a grid of `samplesPerAxis` steps across
// the diameter: what an ideal detector of the bright part reports for a partial phase. A
// negative or NaN radius, a radius of 0 or fewer than one sample give the scene's centre.
ImagePoint illuminatedCentroid(const LunarScene& scene, std::int64_t samplesPerAxis);

}  // namespace SyntheticDiskRenderer

}  // namespace tessarune
