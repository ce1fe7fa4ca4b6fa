#pragma once

#include <string>
#include <string_view>

namespace tessarune {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view bytes);
// Text from outside (a device's name, a folder's name) made fit to show in a list, a message or a
// log line: every ill-formed sequence becomes U+FFFD, and every control character (C0, DEL, C1)
// and the line and paragraph separators U+2028 and U+2029 become a space, so that the text never
// breaks a line or steers a terminal.
std::string displaySafeText(std::string_view bytes);

}  // namespace tessarune
