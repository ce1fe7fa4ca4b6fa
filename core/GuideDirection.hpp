#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tessarune {

// One ST-4 guide line. The order is the order of `allGuideDirections` (and of every release).
enum class GuideDirection { north, south, east, west };
// The north–south and the east–west axis.
enum class GuideAxis { ns, ew };

inline constexpr std::array<GuideDirection, 4> allGuideDirections{GuideDirection::north, GuideDirection::south,
                                                                   GuideDirection::east, GuideDirection::west};
inline constexpr std::array<GuideAxis, 2> allGuideAxes{GuideAxis::ns, GuideAxis::ew};

// Raw values: the case names.
constexpr std::string_view rawValue(GuideDirection d) {
    constexpr std::array<std::string_view, 4> names{"north", "south", "east", "west"};
    return names[static_cast<int>(d)];
}
constexpr std::string_view rawValue(GuideAxis a) { return a == GuideAxis::ns ? "ns" : "ew"; }
std::optional<GuideDirection> guideDirectionFromRaw(std::string_view raw);
std::optional<GuideAxis> guideAxisFromRaw(std::string_view raw);

// "N", "S", "E", "W"
constexpr std::string_view letter(GuideDirection d) {
    constexpr std::array<std::string_view, 4> letters{"N", "S", "E", "W"};
    return letters[static_cast<int>(d)];
}
constexpr GuideDirection opposite(GuideDirection d) {
    switch (d) {
        case GuideDirection::north: return GuideDirection::south;
        case GuideDirection::south: return GuideDirection::north;
        case GuideDirection::east: return GuideDirection::west;
        case GuideDirection::west: return GuideDirection::east;
    }
    return d;
}
constexpr GuideAxis axis(GuideDirection d) {
    return (d == GuideDirection::north || d == GuideDirection::south) ? GuideAxis::ns : GuideAxis::ew;
}
// north for ns, east for ew
constexpr GuideDirection positive(GuideAxis a) { return a == GuideAxis::ns ? GuideDirection::north : GuideDirection::east; }
// south for ns, west for ew
constexpr GuideDirection negative(GuideAxis a) { return a == GuideAxis::ns ? GuideDirection::south : GuideDirection::west; }

}  // namespace tessarune
