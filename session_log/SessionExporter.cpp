/*
 * Exports a recorded session folder to a destination folder. It checks that the destination lies
 * outside the session, creates it and clears what earlier exports left there. It then reads
 * "session.jsonl" once, writes a copy of it and three CSV tables built from the parsed records,
 * and, when asked, copies the finished frames through an ExportFolder that is published last.
 * Failures become ExportError with text for the user, and a stop request becomes ExportCancelled.
 * The stop token is checked between steps and during each atomic write. Lines that are not valid
 * UTF-8, are nested too deeply or are not JSON objects are counted, not exported.
 */
#include "session_log/SessionExporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

#include "core/Utf8.hpp"
#include "session_log/AtomicFile.hpp"
#include "session_log/ExportFolder.hpp"
#include "session_log/FileErrorText.hpp"

namespace tessarune {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The parser recurses per level of nesting; a line nested deeper than any log line could be is
// refused before parsing so that no input can exhaust the stack.
bool nestingWithin(std::string_view s, int limit) {
    // Brackets are counted only outside strings, and a backslash hides the next character, so
    // "[\"{\"]" counts one level. Closers lower the depth with no floor; a line that is not well
    // formed is left for the parser to reject.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char ch : s) {
        if (inString) {
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > limit) return false;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return true;
}

// Uses find rather than operator[], so a missing key gives nullptr and the const record is never
// indexed by an absent key.
const json* member(const json& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

bool isType(const json& record, std::string_view type) {
    const json* t = member(record, "type");
    return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

// An integral JSON number as a signed 64-bit integer.
std::optional<std::int64_t> integerValue(const json* value) {
    if (!value) return std::nullopt;
    // The library reports unsigned values as integers too, so only signed ones are taken directly
    // here.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        // An unsigned value above INT64_MAX has no signed form and gives nothing.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        // A float counts only when it is whole and inside [-2^63, 2^63): 17.0 gives 17, while
        // 17.5, 1e19 and NaN give nothing.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> numberValue(const json* value) {
    // Any JSON number, integer or float, is read as a double; every other kind gives nothing.
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::string joinCells(const std::vector<std::string>& cells) {
    std::string row;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) row.push_back(',');
        row += cells[i];
    }
    return row;
}

std::string numberCell(std::optional<double> value) {
    // A missing value becomes an empty cell.
    return value ? SessionExporter::csvNumber(*value) : std::string();
}

// The lines of a table, each ended by a line feed.
std::string csvText(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text.push_back('\n');
    }
    return text;
}

// ---- The export's file work ----------------------------------------------------------------------

[[noreturn]] void failExport(std::string text, const fs::path& path, std::error_code code) {
    throw ExportError(std::move(text), path, code);
}

[[noreturn]] void failWrite(const fs::filesystem_error& e, const fs::path& destination) {
    // The message names the destination, while the error keeps the path the filesystem actually
    // failed on.
    failExport(writeErrorText(e.code(), destination), e.path1(), e.code());
}

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw ExportCancelled();
}

// The path with every link and "." or ".." resolved as far as it exists.
fs::path resolvedPath(const fs::path& path) {
    // If the absolute form cannot be made, the path is used as given. If canonicalising fails,
    // only a lexical clean-up is done, and links are not followed.
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

// True when the components of outer are a prefix of those of inner, each compared whole: "/a/b/c"
// is within "/a/b", and so is "/a/b" itself, but "/a/bc" is not.
bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// An export inside the session folder would copy the session into itself (the frames without
// end) or replace the originals with their copies; one whose "frames" would hold the session
// would delete it.
void requireOutsideSession(const fs::path& session, const fs::path& destination) {
    const fs::path source = resolvedPath(session);
    const fs::path target = resolvedPath(destination);
    // Three cases are refused: the destination is the session or lies inside it; the session lies
    // inside the destination's "frames"; or the session is the path of the log copy.
    if (isWithin(target, source) || isWithin(source, target / "frames") || source == target / "session.jsonl") {
        failExport("the destination is inside the recorded session's own folder. Choose a folder outside it",
                   destination, std::make_error_code(std::errc::invalid_argument));
    }
}

std::string readSessionLog(const fs::path& log) {
    std::error_code ec;
    // A missing log sets ec to no_such_file_or_directory and a not-found status, so it reaches the
    // "missing" message below instead of failing here.
    const fs::file_status status = fs::status(log, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) failExport(fileErrorText(ec), log, ec);
    if (!fs::exists(status)) {
        failExport("the session log is missing", log, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (!fs::is_regular_file(status)) {
        failExport("the session log is not a regular file", log, std::make_error_code(std::errc::invalid_argument));
    }
    try {
        return readWholeFile(log);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::invalid_argument) {
            failExport("the session log is not a regular file", log, e.code());  // swapped meanwhile
        }
        failExport("the session log could not be read (" + fileErrorText(e.code()) + ")", log, e.code());
    }
}

// Filesystem errors become ExportError worded for the destination. A false result means the stop
// token ended the write, which is reported as cancellation.
void writeItem(const fs::path& file, std::string_view text, const fs::path& destination, const std::stop_token& stop) {
    bool written = false;
    try {
        written = writeFileAtomicallyUnlessStopped(
            file, std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()), stop);
    } catch (const fs::filesystem_error& e) {
        failWrite(e, destination);
    }
    if (!written) throw ExportCancelled();
}

// A frame file the recorder finished: a regular file (not a link) named like "000017.fits". The
// recorder's hidden temporary files, and anything else in the folder, are not frames.
bool isFinishedFrame(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    // The name needs at least one character before ".fits" and no leading dot: "000017.fits"
    // passes, while ".fits" and ".000017.fits" do not.
    if (name.empty() || name.front() == '.' || name.size() <= 5 || name.compare(name.size() - 5, 5, ".fits") != 0) {
        return false;
    }
    std::error_code ec;
    // is_regular_file follows links, so a link to a regular file would pass without the separate
    // symlink check on the entry itself.
    return entry.is_regular_file(ec) && !entry.is_symlink(ec);
}

}  // namespace

// Splits on line feeds. A text ending in "\n" yields one final empty piece, which is skipped like
// any blank line and is not counted as skipped.
SessionExporter::JSONLines SessionExporter::parseJSONLines(std::string_view text) {
    JSONLines result;
    std::size_t start = 0;
    // The bound is inclusive so that a last line without a line feed is still read; start passes
    // the end only after it.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (!isValidUTF8(line) || !nestingWithin(line, 256)) {
            ++result.skippedLines;
            continue;
        }
        // Parsing without exceptions gives a discarded value on bad JSON, which is not an object,
        // so it is counted together with valid non-object lines such as "42".
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object()) result.records.push_back(std::move(parsed));
        else ++result.skippedLines;
    }
    return result;
}

SessionExporter::JSONLines SessionExporter::readJSONLines(const fs::path& file) {
    // Errors from reading the file are passed on unchanged, with no export wording.
    return parseJSONLines(readWholeFile(file));
}

std::string SessionExporter::csvNumber(double value) {
    char buffer[64];
    double magnitude = std::fabs(value);
    // Zero and magnitudes in [1e-4, 1e16) are written in fixed notation, everything else in
    // scientific. Both use the shortest text that reads back to the same double: 0.5 gives "0.5",
    // 1e20 gives "1e+20", and 0.00001 gives "1e-05".
    bool plain = value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                        : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    // Whole fixed values get ".0", so 3 gives "3.0" and -0.0 gives "-0.0"; the fixed form of a
    // value below 1e16 fits in the 64-byte buffer.
    if (plain && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string SessionExporter::csvCell(const json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    // Every number goes through a double, so an integer 17 becomes "17.0".
    if (value->is_number()) return csvNumber(value->get<double>());
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        // Strings holding a comma, quote, CR or LF are quoted with inner quotes doubled: a"b
        // becomes "a""b".
        if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
        std::string quoted = "\"";
        for (char ch : text) {
            if (ch == '"') quoted.push_back('"');
            quoted.push_back(ch);
        }
        quoted.push_back('"');
        return quoted;
    }
    // Arrays and objects are written as compact JSON, with invalid UTF-8 replaced.
    return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Two passes. The first maps frame numbers to the errors of guidingDecision records, where a later
// decision for the same frame replaces an earlier one. The second writes one row per detection
// record in log order. A detection without a frame, or without a decision for it, leaves ex and ey
// empty.
std::vector<std::string> SessionExporter::measurementRows(const std::vector<json>& records) {
    struct Error {
        std::optional<double> ex, ey;
    };
    std::map<std::int64_t, Error> decisions;
    for (const auto& record : records) {
        if (!isType(record, "guidingDecision")) continue;
        auto frame = integerValue(member(record, "frame"));
        if (!frame) continue;
        decisions[*frame] = Error{numberValue(member(record, "ex")), numberValue(member(record, "ey"))};
    }
    std::vector<std::string> rows{"t,mono,frame,ok,cx,cy,r,confidence,ex,ey,failure"};
    for (const auto& record : records) {
        if (!isType(record, "detection")) continue;
        auto frame = integerValue(member(record, "frame"));
        Error error;
        if (frame) {
            if (auto it = decisions.find(*frame); it != decisions.end()) error = it->second;
        }
        // The frame is written with to_string, so 17 stays "17" rather than csvCell's "17.0".
        rows.push_back(joinCells({csvCell(member(record, "t")), csvCell(member(record, "mono")),
                                  frame ? std::to_string(*frame) : std::string(), csvCell(member(record, "ok")),
                                  csvCell(member(record, "cx")), csvCell(member(record, "cy")),
                                  csvCell(member(record, "r")), csvCell(member(record, "confidence")),
                                  numberCell(error.ex), numberCell(error.ey), csvCell(member(record, "failure"))}));
    }
    return rows;
}

std::vector<std::string> SessionExporter::commandRows(const std::vector<json>& records) {
    // Pulses are logged when issued and again with their outcome; only records with a non-null
    // outcome are kept, so each finished pulse gives one row.
    std::vector<std::string> rows{"t,mono,id,origin,dir,requested_ms,actual_ms,outcome"};
    for (const auto& record : records) {
        if (!isType(record, "guidePulse")) continue;
        const json* outcome = member(record, "outcome");
        if (!outcome || outcome->is_null()) continue;
        std::vector<std::string> cells;
        for (const char* key : {"t", "mono", "id", "origin", "dir", "requested_ms", "actual_ms", "outcome"})
            cells.push_back(csvCell(member(record, key)));
        rows.push_back(joinCells(cells));
    }
    return rows;
}

// Every row has the 14 header columns. A completed calibration fills result "valid", the eight
// rates and the axis angle. A failure or invalidation puts its event type as the result, with its
// reason and detail, and leaves the rate and angle cells blank.
std::vector<std::string> SessionExporter::calibrationRows(const std::vector<json>& records) {
    std::vector<std::string> rows{
        "t,mono,result,reason,rate_n_x,rate_n_y,rate_s_x,rate_s_y,rate_e_x,rate_e_y,rate_w_x,rate_w_y,axis_angle,detail"};
    for (const auto& record : records) {
        bool completed = isType(record, "calibrationCompleted");
        if (!completed && !isType(record, "calibrationFailed") && !isType(record, "calibrationInvalidated")) continue;
        std::vector<std::string> cells{csvCell(member(record, "t")), csvCell(member(record, "mono"))};
        if (completed) {
            cells.push_back("valid");
            cells.push_back("");
            // The rates count only when they are an object whose every member is a list of numbers.
            const json* rates = member(record, "rates");
            // A single malformed member blanks all eight rate cells, not just its own.
            bool usable = rates && rates->is_object();
            if (usable) {
                for (const auto& [key, list] : rates->items()) {
                    if (!list.is_array()) usable = false;
                    else
                        for (const auto& element : list)
                            if (!element.is_number()) usable = false;
                }
            }
            for (const char* letter : {"N", "S", "E", "W"}) {
                const json* list = usable ? member(*rates, letter) : nullptr;
                for (std::size_t i = 0; i < 2; ++i)
                    cells.push_back(list && list->size() > i ? csvNumber((*list)[i].get<double>()) : std::string());
            }
            cells.push_back(csvCell(member(record, "axis_angle")));
            cells.push_back("");
        } else {
            cells.push_back(csvCell(member(record, "type")));
            cells.push_back(csvCell(member(record, "reason")));
            for (int i = 0; i < 8; ++i) cells.push_back("");
            cells.push_back("");
            cells.push_back(csvCell(member(record, "detail")));
        }
        rows.push_back(joinCells(cells));
    }
    return rows;
}

void SessionExporter::writeCSV(const std::vector<std::string>& lines, const fs::path& file) {
    writeFileAtomically(file, csvText(lines));
}

SessionExporter::ExportResult SessionExporter::exportSession(const fs::path& sessionDirectory,
                                                             const fs::path& destination, bool includeFrames,
                                                             std::stop_token stop) {
    ExportResult result;
    // Order matters: the destination is checked before anything is created, checked again once it
    // exists, and cleared of leftovers before the first write.
    checkStop(stop);
    requireOutsideSession(sessionDirectory, destination);
    try {
        fs::create_directories(destination);
    } catch (const fs::filesystem_error& e) {
        // These codes mean a component of the path is an existing file; other errors are worded
        // for the parent folder.
        if (e.code() == std::errc::not_a_directory || e.code() == std::errc::file_exists) {
            failExport("a part of the destination's path is a file, not a folder", destination, e.code());
        }
        failWrite(e, destination.parent_path());
    }
    {
        std::error_code ec;
        // Covers the case where the destination itself already existed as something other than a
        // folder.
        if (!fs::is_directory(destination, ec)) {
            failExport("a part of the destination's path is a file, not a folder", destination,
                       std::make_error_code(std::errc::not_a_directory));
        }
    }
    // Once more on the folder that now exists: a link made meanwhile cannot lead back inside.
    requireOutsideSession(sessionDirectory, destination);
    // What exports killed here before left behind goes before anything is written.
    ExportFolder::removeLeftovers(destination);

    const fs::path log = sessionDirectory / "session.jsonl";
    const std::string logText = readSessionLog(log);
    JSONLines lines = parseJSONLines(logText);
    result.skippedLines = lines.skippedLines;

    // The copy is the log as read: the tables below are made from the same lines.
    checkStop(stop);
    const fs::path logCopy = destination / "session.jsonl";
    // The copy is written from the same bytes that were parsed, so lines that were skipped still
    // appear in the copy.
    writeItem(logCopy, logText, destination, stop);
    result.files.push_back(logCopy);

    auto writeTable = [&](const std::vector<std::string>& rows, const char* name) {
        checkStop(stop);
        const fs::path file = destination / name;
        writeItem(file, csvText(rows), destination, stop);
        result.files.push_back(file);
    };
    // The tables follow the log copy in result.files, in this order, and each is checked for a
    // stop before it is written.
    writeTable(measurementRows(lines.records), "measurements.csv");
    writeTable(commandRows(lines.records), "commands.csv");
    writeTable(calibrationRows(lines.records), "calibrations.csv");

    const fs::path frames = sessionDirectory / "frames";
    std::error_code ec;
    // An error while testing for the frames folder is treated as having no frames. Frames are
    // copied in the order the directory lists them.
    if (includeFrames && fs::is_directory(frames, ec)) {
        checkStop(stop);
        ExportFolder copy(destination);
        fs::directory_iterator it(frames, ec), end;
        if (ec) failExport("the recorded frames could not be listed (" + fileErrorText(ec) + ")", frames, ec);
        for (; it != end; it.increment(ec)) {
            if (ec) failExport("the recorded frames could not be listed (" + fileErrorText(ec) + ")", frames, ec);
            if (!isFinishedFrame(*it)) continue;
            copy.copyFrame(it->path(), stop);
        }
        checkStop(stop);
        // The copied frames are published only after the listing finishes without error or stop,
        // and the published path is added last.
        const fs::path framesCopy = copy.publish();
        result.files.push_back(framesCopy);
    }
    return result;
}

}  // namespace tessarune
