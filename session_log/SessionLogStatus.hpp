#pragma once

#include <cstdint>
#include <string>

#include "core/Duration.hpp"

namespace tessarune {

// What was gone when the logger found its file no longer there: the whole session folder (deleted,
// or moved or renamed away), or only the log file in it (deleted, renamed, or another file put in
// its place).
enum class SessionLogGone { folder, log };

// A change in what becomes of the session log's lines, as the logger reports it: its writes began
// to fail, they reach the file again, or the file had gone and a new one was started in its place.
struct SessionLogStatus {
    enum class Kind {
        cannotWrite,   // a write failed; the lines wait in memory
        writingAgain,  // a write succeeded after failures
        restarted,     // the log file was gone; a new one holds the lines from here on
    };
    Kind kind = Kind::cannotWrite;
    std::string reason;            // cannotWrite: why, in the user's words
    Duration gap;                  // writingAgain: since the first failed write
    std::int64_t lostLines = 0;    // writingAgain: ordinary lines dropped meanwhile (the buffer is bounded)
    SessionLogGone gone = SessionLogGone::folder;  // restarted: what was gone

    static SessionLogStatus cannotWrite(std::string reason) {
        return {Kind::cannotWrite, std::move(reason), {}, 0, SessionLogGone::folder};
    }
    static SessionLogStatus writingAgain(Duration gap, std::int64_t lostLines) {
        return {Kind::writingAgain, {}, gap, lostLines, SessionLogGone::folder};
    }
    static SessionLogStatus restarted(SessionLogGone gone) { return {Kind::restarted, {}, {}, 0, gone}; }

    bool operator==(const SessionLogStatus&) const = default;
};

}  // namespace tessarune
