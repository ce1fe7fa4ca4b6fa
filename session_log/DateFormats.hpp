#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Time.hpp"

namespace tessarune {

// Fixed-pattern UTC date texts used by the session folder name, the session log and FITS headers.
// None of them depends on the process locale or time zone. Dates are cut to whole milliseconds
// (toward the past); dates outside the years 0000...9999 are clamped into that range.

// "2025-01-02T21:03:04.123Z": the log's "t" key.
std::string formatInternetDateTime(Date date);
// "2025-01-02T21:03:04.123": FITS DATE-OBS (no zone letter).
std::string formatFitsDate(Date date);
// "2025-01-02T21-03-04Z": the first part of a session folder's name.
std::string formatSessionFolderDate(Date date);

// Reads "yyyy-MM-ddTHH:mm:ss.SSS" exactly (FITS DATE-OBS); nothing when the text differs.
std::optional<Date> parseFitsDate(std::string_view text);
// Reads an internet date-time that carries fractional seconds: "yyyy-MM-ddTHH:mm:ss.f..." followed
// by "Z" or an offset "+HH:MM"/"-HH:MM". Nothing when the text differs (also without fractions).
std::optional<Date> parseInternetDateTime(std::string_view text);

}  // namespace tessarune
