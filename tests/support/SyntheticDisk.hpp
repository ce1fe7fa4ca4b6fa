#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Frame.hpp"

namespace tessarune::testing {

// A small renderer of synthetic Moon frames with a known disk, for detection tests and benchmarks.
// Levels are on the normalised 0…1 scale; light adds: value = sky + moon coverage × moonLevel.
struct SyntheticDisk {
    int width = 640;
    int height = 480;
    BitDepth depth = BitDepth::eight;
    std::uint64_t sequence = 1;

    double centerX = 320.0;
    double centerY = 240.0;
    double radius = 100.0;
    double moonLevel = 0.7;

    // Phase: lit where x' >= terminator·sqrt(R² − y'²), x' pointing toward the Sun. −1 is a full
    // Moon, 0 a half Moon, values toward 1 a thinning crescent.
    double terminator = -1.0;
    double sunAngleDegrees = 0.0;  // direction of the lit side, 0 = +x, 90 = +y
    // Width in pixels (along x') of a linear shading ramp across the terminator, as the low Sun
    // gives: light rises from 0 to 1 over this width, centred on the terminator (0: a hard edge).
    double terminatorWidth = 0.0;
    // A straight cut: only the part with x' >= litFrom·R is lit (−1 or less: no cut).
    double litFrom = -1.0;

    double edgeSigma = 0.0;  // Gaussian blur of the limb, pixels (0: a sharp, anti-aliased limb)

    double skyLevel = 0.02;
    double skyGradientX = 0.0;  // sky change per pixel along x
    double skyGradientY = 0.0;

    double noiseSigma = 0.0;  // Gaussian noise, seeded
    std::uint64_t noiseSeed = 7;

    struct Blob {
        double centerX, centerY, radius, level;
    };
    std::vector<Blob> extraObjects;  // further bright disks (full, sharp)

    // A disk of full-scale light inside the Moon (for saturation), centre and radius in pixels.
    std::optional<Blob> hotSpot;
};

// Normalised values, row-major (before quantisation).
std::vector<double> renderLevels(const SyntheticDisk& scene);

// The quantised frame (values rounded to the nearest sample, clamped to the depth's range).
Frame renderFrame(const SyntheticDisk& scene);

// A frame from explicit samples (8-bit or 16-bit), sequence 1.
Frame makeFrame(int width, int height, std::vector<std::uint8_t> samples, std::uint64_t sequence = 1);
Frame makeFrame16(int width, int height, std::vector<std::uint16_t> samples, std::uint64_t sequence = 1);

}  // namespace tessarune::testing
