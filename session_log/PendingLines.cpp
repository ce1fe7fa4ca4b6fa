/*
 * Holds the session log's unwritten lines in a deque with a running byte count. While a write
 * runs, its lines move to a separate in-flight deque and come back afterwards. A partial write
 * trims the front line and marks it started. The byte limit is kept by dropping the oldest lines
 * that are neither critical nor started.
 */
#include "session_log/PendingLines.hpp"

namespace tessarune {

void PendingLines::append(std::string line, bool critical) {
    bytes_ += line.size();
    lines_.push_back(Line{std::move(line), critical, false});
    enforceLimit();
}

void PendingLines::enforceLimit() {
    // Scans from the oldest line and stops as soon as the total fits; when only critical or
    // started lines remain, the total may stay above the limit.
    for (auto it = lines_.begin(); bytes_ + inFlightBytes_ > limit_ && it != lines_.end();) {
        if (it->critical || it->started) {
            ++it;
            continue;
        }
        bytes_ -= it->text.size();
        it = lines_.erase(it);
        ++dropped_;
    }
}

void PendingLines::consume(std::size_t count) {
    while (count > 0 && !lines_.empty()) {
        Line& head = lines_.front();
        if (count >= head.text.size()) {
            count -= head.text.size();
            bytes_ -= head.text.size();
            lines_.pop_front();
        } else {
            // Example: a 40-byte front line with count 15 keeps its last 25 bytes and is marked
            // started, so no later step drops it.
            head.text.erase(0, count);
            head.started = true;
            bytes_ -= count;
            count = 0;
        }
    }
}

std::string PendingLines::beginWrite() {
    std::string all = contiguous();
    inFlight_ = std::move(lines_);
    lines_.clear();
    inFlightBytes_ = bytes_;
    bytes_ = 0;
    return all;
}

void PendingLines::endWrite(std::size_t written) {
    if (inFlight_.empty()) return;
    // The lines of the write come before every line appended since it began.
    for (auto it = inFlight_.rbegin(); it != inFlight_.rend(); ++it) lines_.push_front(std::move(*it));
    inFlight_.clear();
    bytes_ += inFlightBytes_;
    inFlightBytes_ = 0;
    consume(written);
    enforceLimit();
}

void PendingLines::startNewFile(std::string head) {
    // Only the front line can have been begun, and a head line is always in front.
    while (!lines_.empty() && (lines_.front().started || lines_.front().head)) {
        bytes_ -= lines_.front().text.size();
        lines_.pop_front();
    }
    if (head.empty()) return;
    bytes_ += head.size();
    lines_.push_front(Line{std::move(head), true, false, true});
}

std::string PendingLines::contiguous() const {
    std::string all;
    all.reserve(bytes_);
    for (const auto& line : lines_) all += line.text;
    return all;
}

}  // namespace tessarune
