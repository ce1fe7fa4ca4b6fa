#pragma once

namespace tessarune {

// A closed interval [lowerBound, upperBound]; both bounds belong to it.
template <class T>
struct ClosedRange {
    T lowerBound{};
    T upperBound{};

    constexpr bool contains(const T& v) const { return lowerBound <= v && v <= upperBound; }
    constexpr bool operator==(const ClosedRange&) const = default;
};

}  // namespace tessarune
