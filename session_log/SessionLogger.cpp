#include "session_log/SessionLogger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/Uuid.hpp"
#include "session_log/AtomicFile.hpp"
#include "session_log/DateFormats.hpp"

namespace tessarune {

namespace fs = std::filesystem;

namespace {

// The log file, written from its start, one line after another.
class FileSink final : public LogSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override { close(); }

    std::size_t write(std::string_view bytes) override {
        if (fd_ < 0) return 0;
        std::error_code error;
        return writeFully(fd_, reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), error);
    }
    bool sync() override {
        if (fd_ < 0) return false;
        int r;
        do {
            r = ::fsync(fd_);
        } while (r != 0 && errno == EINTR);
        return r == 0;
    }
    void close() override {
        if (fd_ >= 0) ::close(fd_);  // a failure to close is of no use to anyone
        fd_ = -1;
    }

private:
    int fd_;
};

struct WriteResult {
    std::size_t written = 0;
};

// Coroutines handed to co_spawn are made by plain functions taking their arguments by value.
// Neither throws: an exception of the sink counts as a failure of its step.
asio::awaitable<WriteResult> writeOnFileExecutor(std::shared_ptr<LogSink> sink, std::string bytes, bool sync) {
    WriteResult result;
    try {
        result.written = std::min(sink->write(bytes), bytes.size());
    } catch (...) {
        result.written = 0;  // nothing was reported written: the lines stay for the next round
    }
    // A failed synchronisation is not retried: the lines are in the file already and must not be
    // written twice.
    if (sync && result.written == bytes.size()) {
        try {
            sink->sync();
        } catch (...) {
        }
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
    fs::path file = directory / "session.jsonl";
    int fd;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw fs::filesystem_error("cannot create the session log", file, std::error_code(errno, std::generic_category()));
    std::shared_ptr<LogSink> sink = std::make_shared<FileSink>(fd);
    if (options.wrapSink) sink = options.wrapSink(std::move(sink));
    return std::make_shared<SessionLogger>(Token{}, std::move(executor), std::move(id), std::move(directory),
                                           std::move(time), std::move(sink), std::move(options));
}

SessionLogger::SessionLogger(Token, asio::any_io_executor executor, std::string sessionID, fs::path directory,
                             std::shared_ptr<TimeSource> time, std::shared_ptr<LogSink> sink, Options options)
    : strand_(asio::make_strand(executor)),
      fileStrand_(asio::make_strand(options.fileExecutor ? options.fileExecutor : executor)),
      sessionID_(std::move(sessionID)),
      sessionDirectory_(std::move(directory)),
      logFile_(sessionDirectory_ / "session.jsonl"),
      time_(std::move(time)),
      startMonotonic_(time_->now()),
      sink_(std::move(sink)),
      pending_(options.bufferLimit),
      roundDone_(strand_, asio::steady_timer::time_point::max()) {}

SessionLogger::~SessionLogger() = default;

// ---- Public operations: each hops onto the strand; the caller resumes on its own executor. None
// throws: the bodies on the strand catch everything, and what could still fail here is the hop
// itself (out of memory), which loses that one request.

asio::awaitable<void> SessionLogger::log(SessionEvent event, Date date) {
    try {
        co_await asio::co_spawn(strand_, logOnStrand(shared_from_this(), std::move(event), date), asio::use_awaitable);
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
        co_await asio::co_spawn(strand_, flushIfDueOnStrand(shared_from_this()), asio::use_awaitable);
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::flush(bool sync) {
    try {
        co_await asio::co_spawn(strand_, flushOnStrand(shared_from_this(), sync), asio::use_awaitable);
    } catch (...) {
    }
}

asio::awaitable<void> SessionLogger::close() {
    try {
        co_await asio::co_spawn(strand_, closeOnStrand(shared_from_this()), asio::use_awaitable);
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
    if (event.critical) co_await self->writePending(true);
    else if (self->isDue(now)) co_await self->writePending(false);
}

asio::awaitable<void> SessionLogger::flushIfDueOnStrand(std::shared_ptr<SessionLogger> self) {
    if (self->isDue(self->time_->now())) co_await self->writePending(false);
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

asio::awaitable<void> SessionLogger::waitForRound() {
    std::error_code woken;  // cancelled on purpose: a round is over
    co_await roundDone_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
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
    roundDone_.cancel();
}

asio::awaitable<void> SessionLogger::writeRounds() {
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
            result = co_await asio::co_spawn(fileStrand_, writeOnFileExecutor(sink_, std::move(bytes), roundSync),
                                             asio::use_awaitable);
        } catch (...) {
            result.written = 0;  // the write never started
        }
        // Only what reached the file leaves the buffer: a retry continues exactly where this
        // write stopped.
        pending_.endWrite(result.written);
        if (pending_.empty()) pendingSince_.reset();
        if (result.written < size) {
            served_ = requests_;  // failed: the lines wait for the next flush
            break;
        }
        served_ = round;
        roundDone_.cancel();
    }
}

}  // namespace tessarune
