/*
 * Converts the property record's fixed 64-byte name field to and from text: reading stops at the
 * first NUL, and writing zero-fills the field before copying.
 */
#include "zwo/AsiSdk.hpp"

#include <algorithm>
#include <string_view>

#include "core/Utf8.hpp"

namespace tessarune {

std::string AsiCameraInfo::name() const {
    const auto* begin = reinterpret_cast<const char*>(bytes.data() + Layout::nameOffset);
    std::string_view raw(begin, Layout::nameSize);
    // Without a NUL, find returns npos, so min keeps all 64 bytes.
    raw = raw.substr(0, std::min(raw.find('\0'), raw.size()));
    return displaySafeText(raw);
}

void AsiCameraInfo::setName(const std::string& name) {
    // Clearing first drops the tail of a longer earlier name, so a shorter name ends in NUL.
    std::fill_n(bytes.begin() + Layout::nameOffset, Layout::nameSize, std::uint8_t{0});
    std::copy_n(name.begin(), std::min(name.size(), Layout::nameSize), bytes.begin() + Layout::nameOffset);
}

}  // namespace tessarune
