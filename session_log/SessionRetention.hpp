#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.hpp"
#include "session_log/StorageLocations.hpp"

namespace tessarune {

// One recorded session as listed for export and replay.
struct SessionInfo {
    std::string id;                      // the session folder's name
    std::filesystem::path directory;     // the session folder
    std::optional<Date> start;           // "t" of the first record of the log
    std::optional<Date> end;             // "t" of the last record
    std::int64_t eventCount = 0;         // records read (lines that are not JSON objects do not count)
    std::int64_t frameCount = 0;         // entries of "frames" whose name ends in ".fits"
    bool endedCleanly = false;           // the last record is "sessionEnded"

    // Summarises a session folder; never fails.
    static SessionInfo read(const std::filesystem::path& directory);

    bool operator==(const SessionInfo&) const = default;
};

// Listing of the recorded sessions and the retention rule. Stateless; every call reads the
// folders afresh. Both take the storage folder (the one that holds "Sessions").
struct SessionRetention {
    // Every folder under "Sessions" (folder links included), newest first (identifiers in
    // descending text order); empty when the folder cannot be listed.
    static std::vector<SessionInfo> sessions(const std::filesystem::path& baseDirectory);

    // Deletes all but the newest max(keep, 1) session folders, never `active`; returns the names of
    // the deleted ones, newest first. Only real folders named like a session folder take part:
    // anything else under "Sessions" (other names, links) is neither deleted nor counted. Links
    // inside a deleted folder are removed, never followed. Failures are skipped silently.
    static std::vector<std::string> prune(const std::filesystem::path& baseDirectory, std::int64_t keep,
                                          const std::optional<std::filesystem::path>& active);

    static std::vector<SessionInfo> sessions(const StorageLocations& locations) {
        return sessions(locations.baseDirectory);
    }
    static std::vector<std::string> prune(const StorageLocations& locations, std::int64_t keep,
                                          const std::optional<std::filesystem::path>& active) {
        return prune(locations.baseDirectory, keep, active);
    }

    // "2025-01-02T21-03-04Z_3fa9c1": the start time and six lower-case hexadecimal digits.
    static bool isSessionFolderName(std::string_view name);
};

}  // namespace tessarune
