#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace tessarune {

// The session-log lines formatted but not yet in the file, oldest first.
//
// Writing may stop part-way: `consume` then drops exactly the bytes that reached the file, so a
// retry continues with the rest and never writes a line twice or splices two lines. The buffer is
// bounded: when it grows past its limit (writes keep failing), the oldest lines that are neither
// critical nor partly written are dropped; critical lines are never dropped.
//
// A write in flight takes its lines out of the buffer (`beginWrite`), so that lines appended
// meanwhile can never push them out; `endWrite` drops what reached the file and puts the unwritten
// rest back in front. The lines in flight count towards the bound.
class PendingLines {
public:
    static constexpr std::size_t defaultLimit = 8u << 20;  // 8 MiB

    explicit PendingLines(std::size_t limitBytes = defaultLimit) : limit_(limitBytes) {}

    // Appends one line; it must end with a line feed.
    void append(std::string line, bool critical);
    // Drops the first `count` bytes, which have been written.
    void consume(std::size_t count);

    // Everything pending, in order, as one block for one write.
    std::string contiguous() const;

    // Takes every pending line out of the bound's reach for one write and returns their bytes.
    // At most one write is in flight. Leaves everything as it was when it throws.
    std::string beginWrite();
    // Ends the write in flight: its first `written` bytes reached the file; the rest goes back in
    // front of the lines appended meanwhile.
    void endWrite(std::size_t written);

    // The lines go to a new file from now on (the old one was gone), no write being in flight: the
    // rest of a line begun in the old file cannot be finished in the new one and is dropped, as is a
    // head line made for a file that never received it. `head` (unless empty) becomes the first
    // line, critical.
    void startNewFile(std::string head);

    // Nothing pending and nothing in flight.
    bool empty() const { return lines_.empty() && inFlight_.empty(); }
    std::size_t bytes() const { return bytes_ + inFlightBytes_; }
    std::size_t lineCount() const { return lines_.size(); }
    // Lines dropped so far to keep within the limit.
    std::int64_t droppedLines() const { return dropped_; }

private:
    struct Line {
        std::string text;
        bool critical;
        bool started;      // its first bytes are in the file already: the rest must follow
        bool head = false;  // the first line of a new file
    };
    void enforceLimit();

    std::deque<Line> lines_;
    std::size_t bytes_ = 0;
    std::deque<Line> inFlight_;
    std::size_t inFlightBytes_ = 0;
    std::size_t limit_;
    std::int64_t dropped_ = 0;
};

}  // namespace tessarune
