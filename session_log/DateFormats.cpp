/*
 * Turns Date values into fixed UTC texts and reads two of those texts back, using only integer and
 * floating arithmetic with no calendar library. Formatting cuts a date to whole milliseconds with
 * millisecondsOf, splits them into calendar fields with civilFromMilliseconds, and writes
 * zero-padded digits through format, whose three flags pick the separator, the fraction and the
 * zone letter of each public pattern. Parsing checks the shared "yyyy-MM-ddTHH:mm:ss" head in
 * parseDateAndTime and rejects impossible dates, and each public parser then demands its own tail.
 * Both directions count days with daysFromCivil.
 */
#include "session_log/DateFormats.hpp"

#include <cmath>

namespace tessarune {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at a year's end, so January and February belong
    // to the year before.
    y -= m <= 2;
    // Floors the division for negative years, so each era of 400 years (146097 days) starts on a
    // multiple of 400.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second, millisecond;
};

Civil civilFromMilliseconds(std::int64_t ms) {
    // Floors toward the past: ms -1 gives days -1 and rest 86399999, that is 23:59:59.999 on
    // 1969-12-31.
    std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t rest = ms - days * 86400000;
    Civil c{};
    c.hour = static_cast<unsigned>(rest / 3600000);
    c.minute = static_cast<unsigned>(rest / 60000 % 60);
    c.second = static_cast<unsigned>(rest / 1000 % 60);
    c.millisecond = static_cast<unsigned>(rest % 1000);
    // Shifts to the March-based day count that daysFromCivil subtracts back out.
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted in the year that began the March before, so they add one.
    c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
    return c;
}

// Whole milliseconds since 1970, toward the past, clamped to the years 0000...9999.
std::int64_t millisecondsOf(Date date) {
    // Clamping before the cast keeps huge or infinite seconds inside int64 and inside four-digit
    // years, and NaN becomes the epoch.
    static const double minMs = static_cast<double>(daysFromCivil(0, 1, 1)) * 86400000.0;
    static const double maxMs = static_cast<double>(daysFromCivil(10000, 1, 1)) * 86400000.0 - 1.0;
    // Floor, not truncation: 1.2345 s gives 1234 ms, and -0.0005 s gives -1 ms.
    double ms = std::floor(date.secondsSince1970 * 1000.0);
    if (std::isnan(ms)) return 0;
    if (ms < minMs) ms = minMs;
    if (ms > maxMs) ms = maxMs;
    return static_cast<std::int64_t>(ms);
}

// Writes the digits backward and then reverses them, padding with zeros to at least `width`: 7
// with width 2 gives "07". Values here are never negative, since years are clamped at 0.
void appendDigits(std::string& out, std::int64_t value, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || n < width);
    while (n > 0) out.push_back(buf[--n]);
}

std::string format(Date date, char timeSeparator, bool fractions, bool zone) {
    Civil c = civilFromMilliseconds(millisecondsOf(date));
    std::string out;
    out.reserve(24);
    appendDigits(out, c.year, 4);
    out.push_back('-');
    appendDigits(out, c.month, 2);
    out.push_back('-');
    appendDigits(out, c.day, 2);
    out.push_back('T');
    appendDigits(out, c.hour, 2);
    out.push_back(timeSeparator);
    appendDigits(out, c.minute, 2);
    out.push_back(timeSeparator);
    appendDigits(out, c.second, 2);
    if (fractions) {
        out.push_back('.');
        appendDigits(out, c.millisecond, 3);
    }
    if (zone) out.push_back('Z');
    return out;
}

bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
    // Fails instead of reading past the end, so a short text is refused before its characters are
    // compared.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        char ch = text[i];
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + (ch - '0');
    }
    return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// "yyyy-MM-ddTHH:mm:ss" at the start of the text: seconds since 1970 as an integer.
std::optional<std::int64_t> parseDateAndTime(std::string_view text) {
    int y, mo, d, h, mi, s;
    if (!digitsAt(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digitsAt(text, 5, 2, mo) ||
        text[7] != '-' || !digitsAt(text, 8, 2, d) || text[10] != 'T' || !digitsAt(text, 11, 2, h) ||
        text[13] != ':' || !digitsAt(text, 14, 2, mi) || text[16] != ':' || !digitsAt(text, 17, 2, s))
        return std::nullopt;
    // Days are checked against their month, so 2023-02-29 fails while 2024-02-29 passes; hour 24
    // and second 60 are refused.
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

std::string formatInternetDateTime(Date date) { return format(date, ':', true, true); }
std::string formatFitsDate(Date date) { return format(date, ':', true, false); }
std::string formatSessionFolderDate(Date date) { return format(date, '-', false, true); }

std::optional<Date> parseFitsDate(std::string_view text) {
    auto seconds = parseDateAndTime(text);
    int ms;
    // Exactly 23 characters: three fraction digits and nothing after them.
    if (!seconds || text.size() != 23 || text[19] != '.' || !digitsAt(text, 20, 3, ms)) return std::nullopt;
    return Date{static_cast<double>(*seconds * 1000 + ms) / 1000.0};
}

std::optional<Date> parseInternetDateTime(std::string_view text) {
    auto seconds = parseDateAndTime(text);
    if (!seconds || text.size() < 21 || text[19] != '.') return std::nullopt;
    std::size_t i = 20;
    std::int64_t fractionMs = 0;  // nanoseconds, from at most nine digits
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Digits past the ninth are read over but ignored.
        if (digits < 9) {
            fractionMs = fractionMs * 10 + (text[i] - '0');
            ++digits;
        }
        ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nine digits: ".5" gives 500000000, which is half a second.
    for (int k = digits; k < 9; ++k) fractionMs *= 10;
    std::int64_t offset = 0;
    std::string_view zone = text.substr(i);
    if (zone == "Z") {
        offset = 0;
    } else {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2, oh) || zone[3] != ':' ||
            !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted to reach UTC: 21:00+01:00 is 20:00Z.
        offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    }
    return Date{static_cast<double>(*seconds - offset) + static_cast<double>(fractionMs) / 1e9};
}

}  // namespace tessarune
