#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tessarune {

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
    // "frames"; items of the same names are replaced. Throws the first file-system failure; what
    // was written before it stays. Refuses a destination that is the session folder itself, where
    // replacing the copies would delete the originals. A stop requested through `stop` (at quit)
    // ends it before its next item with std::runtime_error.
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
