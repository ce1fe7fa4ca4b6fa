#pragma once

#include <cstdint>

namespace tessarune {

// Deterministic SplitMix64 generator. The first value for seed s is the second value of the
// standard SplitMix64 sequence started at s (the constructor already adds the increment once).
struct SeededGenerator {
    std::uint64_t state = 0;

    static constexpr std::uint64_t increment = 0x9E3779B97F4A7C15ULL;

    constexpr explicit SeededGenerator(std::uint64_t seed) : state(seed + increment) {}

    constexpr std::uint64_t next() {
        state += increment;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A double in [0, 1): (next() >> 11)·2^-53.
    constexpr double nextUnit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // A standard normal draw (cosine branch of Box–Muller); consumes exactly two values.
    double nextGaussian();

    bool operator==(const SeededGenerator&) const = default;
};

}  // namespace tessarune
