#include "session_log/SessionLogger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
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
asio::awaitable<WriteResult> writeOnFileExecutor(std::shared_ptr<LogSink> sink, std::string bytes, bool sync) {
    WriteResult result;
    result.written = sink->write(bytes);
    // A failed synchronisation is not retried: the lines are in the file already and must not be
    // written twice.
    if (sync && result.written == bytes.size()) sink->sync();
    co_return result;
}

asio::awaitable<void> closeOnFileExecutor(std::shared_ptr<LogSink> sink) {
    sink->close();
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
      fileExecutor_(options.fileExecutor ? options.fileExecutor : executor),
      sessionID_(std::move(sessionID)),
      sessionDirectory_(std::move(directory)),
      logFile_(sessionDirectory_ / "session.jsonl"),
      time_(std::move(time)),
      startMonotonic_(time_->now()),
      sink_(std::move(sink)),
      pending_(options.bufferLimit),
      roundDone_(strand_, asio::steady_timer::time_point::max()) {}

SessionLogger::~SessionLogger() = default;

// ---- Public operations: each hops onto the strand; the caller resumes on its own executor.

asio::awaitable<void> SessionLogger::log(SessionEvent event, Date date) {
    co_await asio::co_spawn(strand_, logOnStrand(shared_from_this(), std::move(event), date), asio::use_awaitable);
}

asio::awaitable<void> SessionLogger::flushIfDue() {
    co_await asio::co_spawn(strand_, flushIfDueOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> SessionLogger::flush(bool sync) {
    co_await asio::co_spawn(strand_, flushOnStrand(shared_from_this(), sync), asio::use_awaitable);
}

asio::awaitable<void> SessionLogger::close() {
    co_await asio::co_spawn(strand_, closeOnStrand(shared_from_this()), asio::use_awaitable);
}

// ---- On the strand.

bool SessionLogger::isDue(MonotonicTime now) const {
    return pendingSince_ && (now - *pendingSince_) >= flushInterval;
}

asio::awaitable<void> SessionLogger::logOnStrand(std::shared_ptr<SessionLogger> self, SessionEvent event, Date date) {
    const MonotonicTime now = self->time_->now();
    const std::int64_t sequence = self->sequence_.fetch_add(1);
    auto line = formatLogLine(event, sequence, date, now.seconds - self->startMonotonic_.seconds);
    if (!line) co_return;  // cannot be written: dropped, its number not reused
    line->push_back('\n');
    self->pending_.append(std::move(*line), event.critical);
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
    if (auto sink = std::move(self->sink_)) {
        self->sink_.reset();
        co_await asio::co_spawn(self->fileExecutor_, closeOnFileExecutor(std::move(sink)), asio::use_awaitable);
    }
}

asio::awaitable<void> SessionLogger::writePending(bool sync) {
    auto self = shared_from_this();  // alive across the awaits below
    const std::uint64_t request = ++requests_;
    syncRequested_ = syncRequested_ || sync;
    if (flushing_) {
        // The running write takes this request in its next round.
        while (flushing_ && served_ < request) {
            std::error_code woken;  // cancelled on purpose: the round is over
            co_await roundDone_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        co_return;
    }
    flushing_ = true;
    while (served_ < requests_) {
        const std::uint64_t round = requests_;
        const bool roundSync = syncRequested_;
        syncRequested_ = false;
        if (!sink_ || pending_.empty()) {
            served_ = round;
            continue;
        }
        std::string bytes = pending_.contiguous();
        const std::size_t size = bytes.size();
        auto result = co_await asio::co_spawn(fileExecutor_, writeOnFileExecutor(sink_, std::move(bytes), roundSync),
                                              asio::use_awaitable);
        // Only what reached the file leaves the buffer: a retry continues exactly where this
        // write stopped.
        pending_.consume(result.written);
        if (pending_.empty()) pendingSince_.reset();
        if (result.written < size) {
            served_ = requests_;  // failed: the lines wait for the next flush
            break;
        }
        served_ = round;
        roundDone_.cancel();
    }
    flushing_ = false;
    roundDone_.cancel();
}

}  // namespace tessarune
