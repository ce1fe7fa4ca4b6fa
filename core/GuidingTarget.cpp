/*
 * Turns a stored case name back into a target origin; unknown strings give nothing.
 */
#include "core/GuidingTarget.hpp"

namespace tessarune {

std::optional<TargetOrigin> targetOriginFromRaw(std::string_view raw) {
    for (auto o : allTargetOrigins)
        if (rawValue(o) == raw) return o;
    return std::nullopt;
}

}  // namespace tessarune
