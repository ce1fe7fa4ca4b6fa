#pragma once

#include <string>
#include <string_view>

namespace tessarune {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view bytes);

}  // namespace tessarune
