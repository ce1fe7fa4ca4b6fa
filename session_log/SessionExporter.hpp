#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace tessarune {

// An export that could not be made, with the reason in the user's words ("the disk is full").
class ExportError : public std::filesystem::filesystem_error {
public:
    ExportError(std::string userText, const std::filesystem::path& path, std::error_code code)
        : std::filesystem::filesystem_error(userText, path, code), userText_(std::move(userText)) {}
    const std::string& userText() const noexcept { return userText_; }

private:
    std::string userText_;
};

// An export stopped through its stop token (the application is quitting).
class ExportCancelled : public std::runtime_error {
public:
    ExportCancelled() : std::runtime_error("the export was cancelled") {}
};

// Export of a recorded session: the log itself, three CSV tables drawn from its events and, on
// request, the recorded frames. Stateless; runs on the caller's thread.
struct SessionExporter {
    struct ExportResult {
        std::vector<std::filesystem::path> files;  // in the order written
        std::int64_t skippedLines = 0;             // log lines that are not JSON objects
        bool operator==(const ExportResult&) const = default;
    };

    struct JSONLines {
        std::vector<nlohmann::json> records;  // every line that is a JSON object, in file order
        std::int64_t skippedLines = 0;        // lines that are not valid UTF-8 or not a JSON object
    };

    // Reads a JSON Lines file. Throws std::filesystem::filesystem_error only when the file cannot
    // be read; a torn, binary or non-object line is skipped and counted.
    static JSONLines readJSONLines(const std::filesystem::path& file);
    // The same for text already in memory.
    static JSONLines parseJSONLines(std::string_view text);

    // Creates `destination` (with missing parents), copies "session.jsonl", writes
    // "measurements.csv", "commands.csv", "calibrations.csv" and, when asked and present, copies
    // the finished frame files of "frames"; items of the same names are replaced. Every item is
    // written under a hidden temporary name and takes its final name only once complete. Throws
    // ExportError with the first failure in the user's words; what was written before it stays.
    // Refuses (before creating anything) a destination that lies inside the session folder, on
    // resolved paths: the copy would land in its own source. `stop` is checked between items and
    // within long copies; a stop throws ExportCancelled and leaves no partial item behind. The
    // frames are copied into a hidden temporary folder that the export marks as its own (a small
    // file inside) before the first frame goes in and unmarks just before publishing it as
    // "frames"; it is worked on only through the descriptor held open on it, and an export whose
    // folder was moved or replaced meanwhile fails without touching what took its name. Such
    // folders that exports killed while copying left in `destination` are removed before anything
    // is written there, and only those: real folders of that name, held by no running export,
    // either empty or marked and holding nothing else but frame files. A user's look-alike folder,
    // a link or a file stays untouched; leftovers are never copied.
    static ExportResult exportSession(const std::filesystem::path& sessionDirectory,
                                      const std::filesystem::path& destination, bool includeFrames,
                                      std::stop_token stop = {});

    // Joins the lines with line feeds, ends with one, and writes the text atomically.
    static void writeCSV(const std::vector<std::string>& lines, const std::filesystem::path& file);

    // The text of one cell: empty for no value or null, "true"/"false", numbers in their shortest
    // exact form with at least one decimal ("17.0"), text quoted when it holds a comma, a double
    // quote or a line break, anything else as compact JSON.
    static std::string csvCell(const nlohmann::json* value);
    static std::string csvCell(const std::optional<nlohmann::json>& value) {
        return csvCell(value ? &*value : nullptr);
    }
    // A number as the tables write it (see csvCell).
    static std::string csvNumber(double value);

    // The rows of each table (header first) from the records of a log.
    static std::vector<std::string> measurementRows(const std::vector<nlohmann::json>& records);
    static std::vector<std::string> commandRows(const std::vector<nlohmann::json>& records);
    static std::vector<std::string> calibrationRows(const std::vector<nlohmann::json>& records);
};

}  // namespace tessarune
