/*
 * Every function walks the input by the length sequenceLength reports for the sequence at the
 * current offset, so the check and both copies agree on what is ill-formed. An ill-formed position
 * costs one byte: the copies write one U+FFFD and step a single byte, so each byte of a broken
 * sequence gets its own replacement (a lone E2 80 at the end gives two).
 */
#include "core/Utf8.hpp"

#include <cstdint>

namespace tessarune {

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // The lead byte fixes the length and keeps its payload bits; a continuation byte (10xxxxxx) or
    // a byte from F8 up cannot start a sequence.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the input is ill-formed.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, e.g. C0 80 decodes to 0 with length 2, below 0x80; also values past
    // U+10FFFF and the surrogate range.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = sequenceLength(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = sequenceLength(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string displaySafeText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequenceLength(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const std::string_view sequence = s.substr(i, len);
        const auto first = static_cast<unsigned char>(sequence[0]);
        // C0 controls are the single bytes below 0x20; 0x7F is DEL.
        const bool c0OrDelete = len == 1 && (first < 0x20 || first == 0x7F);
        // U+0080 … U+009F, and U+2028, U+2029.
        const bool c1 = len == 2 && first == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
        const bool separator = sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
        if (c0OrDelete || c1 || separator) {
            out += ' ';
        } else {
            out.append(sequence);
        }
        i += len;
    }
    return out;
}

}  // namespace tessarune
