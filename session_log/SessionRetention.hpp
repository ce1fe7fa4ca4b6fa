#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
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
    std::optional<std::int64_t> eventCount = 0;  // events of the log (see `read`); none when unknown
    std::int64_t frameCount = 0;         // entries of "frames" whose name ends in ".fits"
    bool endedCleanly = false;           // the last record is "sessionEnded"

    // A log up to this size is read whole; of a longer one only its two ends are read, at most
    // `edgeBytes` from each, whatever it holds.
    static constexpr std::int64_t wholeLogBytes = 256 * 1024;
    static constexpr std::int64_t edgeBytes = 1024 * 1024;
    // The shortest line the logger writes: the envelope with the shortest values. A log cannot hold
    // more events than its size over this.
    static constexpr std::int64_t shortestLineBytes =
        sizeof(R"({"mono":0,"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"","v":1})" "\n") - 1;

    // Summarises a session folder; never fails, and reads at most 2 x `edgeBytes` of the log
    // whatever its length or content. A short log is read whole and `eventCount` counts its
    // records (lines that are not JSON objects do not count). Of a long log (a night of guiding is
    // tens of megabytes) only the first and the last complete records are read, from its two ends:
    // `eventCount` is then the span of their sequence numbers ("seq", which the logger gives every
    // event) when that span is believable (the first at 0 or later, the last not before it, and no
    // more events than the file can hold). Otherwise, when the two ends cover the whole log, the
    // lines that hold an object are counted; else the count is unknown. An end that holds no
    // complete record (a long run without a line feed, as a power cut can leave, or a binary file)
    // leaves `start` or `end` unknown, and the session is not taken as ended cleanly.
    static SessionInfo read(const std::filesystem::path& directory);

    bool operator==(const SessionInfo&) const = default;
};

// The listing of the recorded sessions, remembering what it learned of each session: a log and a
// frames folder whose size, modification time and identity are unchanged since the last listing
// are not read again, so listing again costs a folder listing and a few status reads. A folder
// whose summary fails (out of memory) is listed with its name and folder only, and read again
// next time. Thread-safe; every call lists the folders afresh.
class SessionListing {
public:
    // How one session folder is summarised (tests count the calls).
    using Reader = std::function<SessionInfo(const std::filesystem::path& directory)>;

    explicit SessionListing(Reader read = &SessionInfo::read) : read_(std::move(read)) {}

    // As SessionRetention::sessions.
    std::vector<SessionInfo> sessions(const std::filesystem::path& baseDirectory);
    std::vector<SessionInfo> sessions(const StorageLocations& locations) { return sessions(locations.baseDirectory); }

    // What identifies one state of a file or folder; equal stamps mean unchanged.
    struct Stamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    struct Known {
        Stamp log;
        Stamp frames;
        SessionInfo info;
    };
    Reader read_;
    std::mutex mutex_;
    std::map<std::filesystem::path, Known> known_;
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
