#include "session_log/SessionLogger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/AsyncTools.hpp"
#include "core/Uuid.hpp"
#include "session_log/AtomicFile.hpp"
#include "session_log/DateFormats.hpp"
#include "session_log/FileErrorText.hpp"

namespace tessarune {

namespace fs = std::filesystem;

namespace {

// The log file, written from its start, one line after another.
class FileSink final : public LogSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override { close(); }

    std::size_t write(std::string_view bytes) override {
        error_.clear();
        if (fd_ < 0) return 0;
        return writeFully(fd_, reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), error_);
    }
    bool sync() override {
        if (fd_ < 0) return false;
        int r;
        do {
            r = ::fsync(fd_);
        } while (r != 0 && errno == EINTR);
        if (r != 0) error_ = std::error_code(errno, std::generic_category());
        return r == 0;
    }
    std::error_code lastError() const override { return error_; }
    void close() override {
        if (fd_ >= 0) ::close(fd_);  // a failure to close is of no use to anyone
        fd_ = -1;
    }

private:
    int fd_;
    std::error_code error_;
};

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// The log file, opened for writing from its start; throws when it cannot be created or opened.
std::pair<int, FileIdentity> openLogFile(const fs::path& file) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw fs::filesystem_error("cannot create the session log", file, std::error_code(errno, std::generic_category()));
    }
    struct stat info{};
    FileIdentity identity{0, 0};
    if (::fstat(fd, &info) == 0) identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return {fd, identity};
}

// The file at the log's path is no longer the one being written: it (or its folder) was deleted,
// or another took its name. Unknown identities and paths that cannot be looked at count as there.
bool fileGone(const fs::path& file, FileIdentity identity) {
    if (identity == FileIdentity{0, 0}) return false;
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)} != identity;
}

struct WriteResult {
    std::size_t written = 0;
    bool syncFailed = false;
    bool fileGone = false;  // nothing was written: the log's file is not there any more
    std::string failure;    // why a write or sync failed, in the user's words
};

// Coroutines handed to co_spawn are made by plain functions taking their arguments by value.
// Neither throws: an exception of the sink counts as a failure of its step.
asio::awaitable<WriteResult> writeOnFileExecutor(std::shared_ptr<LogSink> sink, std::string bytes, bool sync,
                                                 fs::path file, FileIdentity identity) {
    WriteResult result;
    if (fileGone(file, identity)) {
        result.fileGone = true;
        co_return result;
    }
    auto why = [&] {
        std::error_code error;
        try {
            error = sink->lastError();
        } catch (...) {
        }
        return error ? writeErrorText(error, file.parent_path()) : std::string("the log file could not be written");
    };
    try {
        result.written = std::min(sink->write(bytes), bytes.size());
    } catch (...) {
        result.written = 0;  // nothing was reported written: the lines stay for the next round
    }
    if (result.written < bytes.size()) result.failure = why();
    // A failed synchronisation is not retried: the lines are in the file already and must not be
    // written twice.
    if (sync && result.written == bytes.size()) {
        bool synced = false;
        try {
            synced = sink->sync();
        } catch (...) {
        }
        if (!synced) {
            result.syncFailed = true;
            result.failure = why();
        }
    }
    co_return result;
}

struct StartedAgain {
    std::shared_ptr<LogSink> sink;  // none when the file could not be made
    FileIdentity identity{0, 0};
    SessionLogGone gone = SessionLogGone::folder;
    std::string failure;
};

// Closes the sink of the gone file, makes the session folder and the log file again and opens it.
asio::awaitable<StartedAgain> startAgainOnFileExecutor(
    std::shared_ptr<LogSink> old, fs::path directory, fs::path file,
    std::function<std::shared_ptr<LogSink>(std::shared_ptr<LogSink>)> wrap) {
    StartedAgain result;
    try {
        old->close();
    } catch (...) {
    }
    // What is gone, seen before anything is made again: the folder, or only the log in it.
    std::error_code ec;
    result.gone = fs::is_directory(directory, ec) ? SessionLogGone::log : SessionLogGone::folder;
    try {
        fs::create_directories(directory);
        auto [fd, identity] = openLogFile(file);
        std::shared_ptr<LogSink> sink = std::make_shared<FileSink>(fd);
        if (wrap) sink = wrap(std::move(sink));
        result.sink = std::move(sink);
        result.identity = identity;
    } catch (const fs::filesystem_error& e) {
        result.failure = writeErrorText(e.code(), directory.parent_path());
    } catch (...) {
        result.failure = "the log file could not be made again";
    }
    co_return result;
}

asio::awaitable<void> closeOnFileExecutor(std::shared_ptr<LogSink> sink) {
    try {
        sink->close();
    } catch (...) {
        // A failure to close is of no use to anyone.
    }
    co_return;
}

}  // namespace

std::string SessionLogger::makeSessionID(Date startDate, std::string_view uuidText) {
    std::string id = formatSessionFolderDate(startDate) + "_";
    for (char ch : uuidText.substr(0, 6)) id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return id;
}

std::shared_ptr<SessionLogger> SessionLogger::create(asio::any_io_executor executor, const StorageLocations& locations,
                                                     std::shared_ptr<TimeSource> time, Date startDate,
                                                     Options options) {
    std::string id = makeSessionID(startDate, Uuid::random().uuidString());
    fs::path directory = locations.baseDirectory / "Sessions" / id;
    fs::create_directories(directory);
    auto [fd, identity] = openLogFile(directory / "session.jsonl");
    std::shared_ptr<LogSink> sink = std::make_shared<FileSink>(fd);
    if (options.wrapSink) sink = options.wrapSink(std::move(sink));
    return std::make_shared<SessionLogger>(Token{}, std::move(executor), std::move(id), std::move(directory),
                                           std::move(time), std::move(sink), identity, std::move(options));
}

SessionLogger::SessionLogger(Token, asio::any_io_executor executor, std::string sessionID, fs::path directory,
                             std::shared_ptr<TimeSource> time, std::shared_ptr<LogSink> sink,
                             std::pair<std::uint64_t, std::uint64_t> fileIdentity, Options options)
    : strand_(asio::make_strand(executor)),
      fileStrand_(asio::make_strand(options.fileExecutor ? options.fileExecutor : executor)),
      sessionID_(std::move(sessionID)),
      sessionDirectory_(std::move(directory)),
      logFile_(sessionDirectory_ / "session.jsonl"),
      time_(std::move(time)),
      startMonotonic_(time_->now()),
      sink_(std::move(sink)),
      fileIdentity_(fileIdentity),
      wrapSink_(std::move(options.wrapSink)),
      wallClock_(options.wallClock ? std::move(options.wallClock) : WallClock(systemWallClock)),
      pending_(options.bufferLimit) {}

SessionLogger::~SessionLogger() = default;

// ---- Public operations: each hops onto the strand; the caller resumes on its own executor. None
// throws: the bodies on the strand catch everything, and what could still fail here is the hop
// itself (out of memory), which loses that one request.

asio::awaitable<void> SessionLogger::log(SessionEvent event, Date date) {
    try {
        co_await onStrand(strand_, logOnStrand(shared_from_this(), std::move(event), date));
    } catch (...) {
    }
}

void SessionLogger::post(SessionEvent event, Date date) {
    // The same hop as `log` takes, so that both keep the order in which they were called.
    try {
        asio::co_spawn(strand_, logOnStrand(shared_from_this(), std::move(event), date), asio::detached);
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::flushIfDue() {
    try {
        co_await onStrand(strand_, flushIfDueOnStrand(shared_from_this()));
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::flush(bool sync) {
    try {
        co_await onStrand(strand_, flushOnStrand(shared_from_this(), sync));
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::setRestartHead(SessionEvent started) {
    try {
        co_await onStrand(strand_, setHeadOnStrand(shared_from_this(), std::move(started)));
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::observeStatus(std::function<void(SessionLogStatus)> observer) {
    try {
        co_await onStrand(strand_, observeOnStrand(shared_from_this(), std::move(observer)));
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::close() {
    try {
        co_await onStrand(strand_, closeOnStrand(shared_from_this()));
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::holdUntilClose() {
    try {
        co_await onStrand(strand_, holdOnStrand(shared_from_this()));
    } catch (...) {
    }
}

// ---- On the strand.

bool SessionLogger::isDue(MonotonicTime now) const {
    return pendingSince_ && (now - *pendingSince_) >= flushInterval;
}

asio::awaitable<void> SessionLogger::logOnStrand(std::shared_ptr<SessionLogger> self, SessionEvent event, Date date) {
    const MonotonicTime now = self->time_->now();
    const std::int64_t sequence = self->sequence_.fetch_add(1);
    bool appended = false;
    try {
        auto line = formatLogLine(event, sequence, date, now.seconds - self->startMonotonic_.seconds);
        if (line) {
            line->push_back('\n');
            self->pending_.append(std::move(*line), event.critical);
            appended = true;
        }
    } catch (...) {
        // Cannot be formatted or kept (out of memory): dropped like an event that cannot be
        // written, its number not reused.
    }
    if (!appended) co_return;
    if (!self->pendingSince_) self->pendingSince_ = now;
    if (self->heldUntilClose_) co_return;
    if (event.critical) co_await self->writePending(true);
    else if (self->isDue(now)) co_await self->writePending(false);
}

asio::awaitable<void> SessionLogger::flushIfDueOnStrand(std::shared_ptr<SessionLogger> self) {
    if (!self->heldUntilClose_ && self->isDue(self->time_->now())) co_await self->writePending(false);
}

asio::awaitable<void> SessionLogger::holdOnStrand(std::shared_ptr<SessionLogger> self) {
    self->heldUntilClose_ = true;
    co_return;
}

asio::awaitable<void> SessionLogger::flushOnStrand(std::shared_ptr<SessionLogger> self, bool sync) {
    co_await self->writePending(sync);
}

asio::awaitable<void> SessionLogger::closeOnStrand(std::shared_ptr<SessionLogger> self) {
    co_await self->writePending(true);
    // The writer that served this request may still be running a later round: the file is closed
    // only once it has ended.
    while (self->flushing_) co_await self->waitForRound();
    if (auto sink = std::move(self->sink_)) {
        self->sink_.reset();
        co_await asio::co_spawn(self->fileStrand_, closeOnFileExecutor(std::move(sink)), asio::use_awaitable);
    }
}

asio::awaitable<void> SessionLogger::setHeadOnStrand(std::shared_ptr<SessionLogger> self, SessionEvent started) {
    self->restartHead_ = std::move(started);
    co_return;
}

asio::awaitable<void> SessionLogger::observeOnStrand(std::shared_ptr<SessionLogger> self,
                                                     std::function<void(SessionLogStatus)> observer) {
    self->observer_ = std::move(observer);
    co_return;
}

void SessionLogger::noteWriteOutcome(bool succeeded, const std::string& failure) {
    std::optional<SessionLogStatus> news;
    if (succeeded && failingSince_) {
        news = SessionLogStatus::writingAgain(time_->now() - *failingSince_, pending_.droppedLines() - droppedWhenFailing_);
        failingSince_.reset();
    } else if (!succeeded && !failingSince_) {
        failingSince_ = time_->now();
        droppedWhenFailing_ = pending_.droppedLines();
        news = SessionLogStatus::cannotWrite(failure);
    }
    if (news && observer_) {
        try {
            observer_(std::move(*news));
        } catch (...) {
            // The observer only hands the news on; should it fail, the logger goes on.
        }
    }
}

asio::awaitable<bool> SessionLogger::startFileAgain() {
    StartedAgain started = co_await asio::co_spawn(
        fileStrand_, startAgainOnFileExecutor(sink_, sessionDirectory_, logFile_, wrapSink_), asio::use_awaitable);
    if (!started.sink) {
        noteWriteOutcome(false, started.failure);
        co_return false;
    }
    sink_ = std::move(started.sink);
    fileIdentity_ = started.identity;
    // The new file begins with its restart record, numbered now; the pending lines follow it.
    std::string head;
    try {
        const MonotonicTime now = time_->now();
        const SessionEvent record =
            SessionEvent::sessionLogRestarted(restartHead_.value_or(SessionEvent{}), started.gone);
        const std::int64_t sequence = sequence_.fetch_add(1);
        if (auto line = formatLogLine(record, sequence, wallClock_(), now.seconds - startMonotonic_.seconds)) {
            head = std::move(*line);
            head.push_back('\n');
        }
        if (!pendingSince_) pendingSince_ = now;
    } catch (...) {
        // Cannot be made (out of memory): the new file begins with the pending lines.
        head.clear();
    }
    pending_.startNewFile(std::move(head));
    if (observer_) {
        try {
            observer_(SessionLogStatus::restarted(started.gone));
        } catch (...) {
        }
    }
    co_return true;
}

asio::awaitable<void> SessionLogger::waitForRound() { return roundDone_.wait(); }

void SessionLogger::roundOver() {
    // Who waits now is woken; who waits from now on waits for the next round.
    std::exchange(roundDone_, AsyncEvent{}).set();
}

asio::awaitable<void> SessionLogger::writePending(bool sync) {
    auto self = shared_from_this();  // alive across the awaits below
    const std::uint64_t request = ++requests_;
    syncRequested_ = syncRequested_ || sync;
    if (flushing_) {
        // The running write takes this request in its next round.
        while (flushing_ && served_ < request) co_await waitForRound();
        co_return;
    }
    flushing_ = true;
    try {
        co_await writeRounds();
    } catch (...) {
        served_ = requests_;  // cannot go on now: the lines wait for the next flush
    }
    flushing_ = false;
    roundOver();
}

asio::awaitable<void> SessionLogger::writeRounds() {
    bool restartedInRound = false;
    while (served_ < requests_) {
        const std::uint64_t round = requests_;
        const bool roundSync = syncRequested_;
        syncRequested_ = false;
        if (!sink_ || pending_.empty()) {
            served_ = round;
            continue;
        }
        // The lines of this write are out of the bound's reach until it has ended.
        std::string bytes = pending_.beginWrite();
        const std::size_t size = bytes.size();
        WriteResult result;
        try {
            result = co_await asio::co_spawn(
                fileStrand_, writeOnFileExecutor(sink_, std::move(bytes), roundSync, logFile_, fileIdentity_),
                asio::use_awaitable);
        } catch (...) {
            result.written = 0;  // the write never started
            result.failure = "the log file could not be written";
        }
        if (result.fileGone) {
            pending_.endWrite(0);
            // Once per round: a file that is gone again at once is a failing write.
            bool startedAgain = false;
            if (!restartedInRound) {
                restartedInRound = true;
                startedAgain = co_await startFileAgain();
            } else {
                noteWriteOutcome(false, "the session folder keeps disappearing");
            }
            if (startedAgain && sink_) {
                syncRequested_ = true;  // the restart record is critical
                continue;  // the restart record and the same lines, into the new file
            }
            served_ = requests_;  // the lines wait for the next flush
            break;
        }
        // Only what reached the file leaves the buffer: a retry continues exactly where this
        // write stopped.
        pending_.endWrite(result.written);
        if (pending_.empty()) pendingSince_.reset();
        noteWriteOutcome(result.written == size && !result.syncFailed, result.failure);
        if (result.written < size) {
            served_ = requests_;  // failed: the lines wait for the next flush
            break;
        }
        served_ = round;
        roundOver();
    }
}

}  // namespace tessarune
