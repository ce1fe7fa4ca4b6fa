/*
 * Wraps libuuid for random generation, parsing and upper-case formatting of the sixteen bytes.
 */
#include "core/Uuid.hpp"

#include <uuid/uuid.h>

namespace tessarune {

Uuid Uuid::random() {
    Uuid u;
    uuid_generate_random(u.bytes.data());
    return u;
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    // uuid_parse reads a NUL-terminated string, so exactly 36 characters are copied into a buffer
    // and terminated.
    if (text.size() != 36) return std::nullopt;
    char buffer[37];
    text.copy(buffer, 36);
    buffer[36] = '\0';
    Uuid u;
    if (uuid_parse(buffer, u.bytes.data()) != 0) return std::nullopt;
    return u;
}

std::string Uuid::uuidString() const {
    char buffer[37];
    uuid_unparse_upper(bytes.data(), buffer);
    // The unparsed form is 36 characters plus a NUL, which is dropped.
    return std::string(buffer, 36);
}

}  // namespace tessarune
