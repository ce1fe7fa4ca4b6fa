#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/AsyncEvent.hpp"
#include "core/Time.hpp"
#include "session_log/PendingLines.hpp"
#include "session_log/SessionEvent.hpp"
#include "session_log/SessionLogStatus.hpp"
#include "session_log/StorageLocations.hpp"

namespace tessarune {

// Where the session log's bytes go. The logger's own sink writes to the open log file; tests wrap
// it to watch or fail writes. Calls come one at a time, on a strand of the logger's file executor.
// A sink that throws from `write` counts as having written nothing; one that throws from `sync`
// or `close` as having failed that step.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Writes as much of `bytes` as it can and returns how many bytes reached the file; fewer than
    // all means the write failed part-way.
    virtual std::size_t write(std::string_view bytes) = 0;
    // Pushes what was written to storage; false when that failed.
    virtual bool sync() = 0;
    virtual void close() = 0;
    // Why the last write or sync failed; empty when not known.
    virtual std::error_code lastError() const { return {}; }
};

// The session log of one launch (an actor): creates the session folder
// "Sessions/<yyyy-MM-ddTHH-mm-ssZ>_<6 hex>" with an empty "session.jsonl", turns every event into
// one JSON line and writes the lines: critical events at once and synchronised to storage, the
// others buffered and written once the oldest buffered line is a second old (on the next event or
// `flushIfDue`). No operation reports an error to its caller after creation; unwritten lines stay
// buffered (within a bound) and go out with the next flush. What becomes of the lines is reported
// to the status observer instead: when writes start failing, when they succeed again, and when the
// log file was found gone (it or its folder deleted, moved or renamed while the session ran) and a
// new one started in its place, so that nothing goes on writing into a file no one will find.
// A file started again begins with a restart record ("sessionLogRestarted", numbered like every
// event) that carries what the session's first record carries (see `setRestartHead`) and what was
// gone; the lines still pending follow it.
class SessionLogger : public std::enable_shared_from_this<SessionLogger> {
public:
    struct Options {
        // Runs the blocking file work (write, fsync, close), one job at a time on a strand of it.
        // Give it a thread of its own in production; empty means the logger's own executor.
        asio::any_io_executor fileExecutor;
        // Bound of the buffer of unwritten lines.
        std::size_t bufferLimit = PendingLines::defaultLimit;
        // Test hook: wraps the sink that writes the log file.
        std::function<std::shared_ptr<LogSink>(std::shared_ptr<LogSink>)> wrapSink;
        // The date of a restart record (the other events come with their dates).
        WallClock wallClock = systemWallClock;
    };

    static constexpr Duration flushInterval = Duration::seconds(1);

    // Creates the session folder and the log file and opens it. Throws
    // std::filesystem::filesystem_error when either cannot be created or opened.
    static std::shared_ptr<SessionLogger> create(asio::any_io_executor executor, const StorageLocations& locations,
                                                 std::shared_ptr<TimeSource> time, Date startDate,
                                                 Options options);
    static std::shared_ptr<SessionLogger> create(asio::any_io_executor executor, const StorageLocations& locations,
                                                 std::shared_ptr<TimeSource> time, Date startDate) {
        return create(std::move(executor), locations, std::move(time), startDate, Options{});
    }
    ~SessionLogger();

    const std::string& sessionID() const { return sessionID_; }
    const std::filesystem::path& sessionDirectory() const { return sessionDirectory_; }
    const std::filesystem::path& logFile() const { return logFile_; }

    // Appends one event as one line with the wall-clock date `date`; never fails.
    asio::awaitable<void> log(SessionEvent event, Date date);
    // The same without waiting for the event to be written. Events handed over one after the other
    // from one thread (by `post` or `log`) are numbered and written in that order.
    void post(SessionEvent event, Date date);
    // Writes the buffer when its oldest line is at least `flushInterval` old.
    asio::awaitable<void> flushIfDue();
    // Writes the buffer now; with `sync` also synchronises the file to storage.
    asio::awaitable<void> flush(bool sync);
    // Writes and synchronises what is pending, then closes the file. Later events are still
    // numbered and buffered, but nothing reaches the file any more.
    asio::awaitable<void> close();
    // From now on events are only buffered, critical ones too, and go out with `close` in one
    // write and one synchronisation (the last events of a session at quit).
    asio::awaitable<void> holdUntilClose();

    // What a restarted file's first record carries besides what was gone: the fields of
    // `started`, the session's first event as it would be logged now (versions, source, the
    // configuration in force). Without one the restart record says only what was gone.
    asio::awaitable<void> setRestartHead(SessionEvent started);

    // `observer` hears of every change in what becomes of the lines (SessionLogStatus); it is called
    // on the logger's strand and must only hand the news on.
    asio::awaitable<void> observeStatus(std::function<void(SessionLogStatus)> observer);

    // Events numbered so far: those handed to `log` (also those that could not be written) and the
    // restart records.
    std::int64_t eventCount() const { return sequence_.load(); }

    // "2025-01-02T21-03-04Z_3fa9c1" for the date and an identifier's first six hexadecimal digits.
    static std::string makeSessionID(Date startDate, std::string_view uuidText);

private:
    struct Token {};

public:
    SessionLogger(Token, asio::any_io_executor executor, std::string sessionID, std::filesystem::path directory,
                  std::shared_ptr<TimeSource> time, std::shared_ptr<LogSink> sink,
                  std::pair<std::uint64_t, std::uint64_t> fileIdentity, Options options);

private:
    static asio::awaitable<void> logOnStrand(std::shared_ptr<SessionLogger> self, SessionEvent event, Date date);
    static asio::awaitable<void> flushIfDueOnStrand(std::shared_ptr<SessionLogger> self);
    static asio::awaitable<void> flushOnStrand(std::shared_ptr<SessionLogger> self, bool sync);
    static asio::awaitable<void> closeOnStrand(std::shared_ptr<SessionLogger> self);
    static asio::awaitable<void> setHeadOnStrand(std::shared_ptr<SessionLogger> self, SessionEvent started);
    static asio::awaitable<void> observeOnStrand(std::shared_ptr<SessionLogger> self,
                                                 std::function<void(SessionLogStatus)> observer);
    // The file was gone at a write: a new one in its place, its restart record first in the
    // buffer, or false when that failed too.
    asio::awaitable<bool> startFileAgain();
    // Tells the observer when the writes start failing (with why) or succeed again.
    void noteWriteOutcome(bool succeeded, const std::string& failure);
    static asio::awaitable<void> holdOnStrand(std::shared_ptr<SessionLogger> self);
    asio::awaitable<void> writePending(bool sync);
    asio::awaitable<void> writeRounds();
    // Resumes once the round of writing that runs now is over.
    asio::awaitable<void> waitForRound();
    void roundOver();
    bool isDue(MonotonicTime now) const;

    asio::strand<asio::any_io_executor> strand_;
    asio::strand<asio::any_io_executor> fileStrand_;
    std::string sessionID_;
    std::filesystem::path sessionDirectory_;
    std::filesystem::path logFile_;
    std::shared_ptr<TimeSource> time_;
    MonotonicTime startMonotonic_;
    std::shared_ptr<LogSink> sink_;  // none once closed
    // Which file the sink writes (device and inode), to see that it is still the log's file.
    std::pair<std::uint64_t, std::uint64_t> fileIdentity_{0, 0};
    std::function<std::shared_ptr<LogSink>(std::shared_ptr<LogSink>)> wrapSink_;
    std::function<void(SessionLogStatus)> observer_;
    WallClock wallClock_;
    std::optional<SessionEvent> restartHead_;
    // Since when writes fail, and how many lines the buffer had dropped then.
    std::optional<MonotonicTime> failingSince_;
    std::int64_t droppedWhenFailing_ = 0;
    std::atomic<std::int64_t> sequence_{0};
    PendingLines pending_;
    std::optional<MonotonicTime> pendingSince_;
    bool heldUntilClose_ = false;

    // One write at a time: a flush asked for while another runs is served by that one's next
    // round, and its caller waits for it.
    bool flushing_ = false;
    bool syncRequested_ = false;
    std::uint64_t requests_ = 0;
    std::uint64_t served_ = 0;
    AsyncEvent roundDone_;  // set (and replaced) at the end of every round
};

}  // namespace tessarune
