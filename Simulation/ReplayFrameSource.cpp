/*
 * Lists a session folder's .fits frames in name order and plays them as a stream of frames
 * restamped to the present. start and stop run on a strand, and a new start ends the previous
 * playback and its stream first. The playback coroutine gets copies of everything it needs,
 * decodes each file on the decode executor, waits the recorded gap between frames in original
 * timing, and pushes the frame. It finishes the stream with the failure, if any, unless a stop was
 * requested. loadAll decodes every file synchronously.
 */
#include "Simulation/ReplayFrameSource.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "core/AsyncTools.hpp"
#include "core/Utf8.hpp"
#include "hardware_interfaces/ErrorText.hpp"

namespace tessarune {

namespace {

// What the playback task works on: its own copies, never the source.
struct Playback {
    // This is a copy of the source's file list, so the playback never reads the source's members
    // while it runs.
    std::vector<std::filesystem::path> files;
    std::string sessionID;
    ReplayFrameSource::Timing timing = ReplayFrameSource::Timing::original;
    std::shared_ptr<TimeSource> time;
    WallClock wallClock;
    asio::any_io_executor decodeExecutor;
    // Held by shared_ptr, so the counter outlives the source for as long as a playback still holds
    // it.
    std::shared_ptr<std::atomic<int>> reading;  // the source's count of playbacks reading a file
};

// Counts a playback as reading for as long as it lives.
class ReadingMark {
public:
    // The increment happens here and the decrement in the destructor. Copying is deleted so that
    // one mark can never be undone twice.
    explicit ReadingMark(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
    ~ReadingMark() { --*count_; }
    ReadingMark(const ReadingMark&) = delete;
    ReadingMark& operator=(const ReadingMark&) = delete;

private:
    std::shared_ptr<std::atomic<int>> count_;
};

// Runs on the decode executor; a plain function so that co_spawn gets its arguments by value.
asio::awaitable<std::optional<FITS::Decoded>> decodeOn(std::filesystem::path file, std::string sessionID) {
    // Any decode failure is captured and rethrown as FileError, which carries the file's path
    // alongside the original exception.
    std::exception_ptr failure;
    try {
        co_return ReplayFrameSource::decodeFile(file, sessionID);
    } catch (...) {
        failure = std::current_exception();
    }
    throw ReplayFrameSource::FileError(std::move(file), failure);
}

// The recorded frame as if it had just been taken: its exposure ended now.
Frame restamped(const Frame& frame, MonotonicTime now, Date wall) {
    const double exposure = frame.exposureDuration().secondsValue();
    // Both clocks are moved back by the exposure. For example, a 0.5 s exposure with now = 100.0
    // gives a start of 99.5, so the exposure ends exactly at now.
    Timestamp start{MonotonicTime{now.seconds - exposure}, Date{wall.secondsSince1970 - exposure}};
    auto result = Frame::make(frame.sequence(), start, frame.exposureDuration(), frame.gain(), frame.width(),
                              frame.height(), frame.pixels(), frame.origin(), frame.binning(), frame.roi());
    // The recorded frame passed the same checks, and only its time changed.
    return result ? std::move(*result) : frame;
}

asio::awaitable<void> play(Playback playback, NewestOnlyStream<Frame> frames, std::stop_token token) {
    std::exception_ptr failure;
    try {
        // This is empty for the first file, so the first frame is pushed without any wait.
        std::optional<double> previous;  // recorded time of the frame before
        for (const auto& file : playback.files) {
            if (token.stop_requested()) break;
            std::optional<FITS::Decoded> decoded;
            {
                // The mark covers only the decode, so a playback sleeping between frames does not
                // count as reading.
                const ReadingMark mark(playback.reading);
                decoded = co_await asio::co_spawn(playback.decodeExecutor, decodeOn(file, playback.sessionID),
                                                  asio::use_awaitable);
            }
            // This is checked again because a stop may arrive while the decode is in flight; the
            // decoded frame is then discarded.
            if (token.stop_requested()) break;
            const double recorded = decoded->metadata.monotonicSeconds;
            if (playback.timing == ReplayFrameSource::Timing::original && previous) {
                // For example, recorded times of 10.00 and 10.25 wait 0.25 s. A clock that went
                // backwards, or a NaN, pushes the next frame at once.
                const double gap = recorded - *previous;  // NaN and negative gaps wait nothing
                const Duration wait = gap > 0.0 ? Duration::fromSeconds(gap) : Duration::zero();
                // A false result means the sleep was cut short by the stop token, so playback ends
                // without pushing this frame.
                const bool elapsed = co_await playback.time->sleep(wait, token);
                if (!elapsed) break;
            }
            previous = recorded;
            frames.push(restamped(decoded->frame, playback.time->now(), playback.wallClock()));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A stop ends the stream normally; so does the last file.
    if (failure && !token.stop_requested()) {
        // The consumer receives the failure, such as a FileError, as the stream's end.
        frames.finish(failure);
    } else {
        frames.finish();
    }
}

}  // namespace

ReplayFrameSource::FileError::FileError(std::filesystem::path file, std::exception_ptr cause)
    : file_(std::move(file)),
      cause_(std::move(cause)),
      text_("the recorded frame " + file_.filename().string() + " could not be read: " + errorText(cause_)) {}

std::string ReplayFrameSource::folderName(const std::filesystem::path& directory) {
    std::filesystem::path name = directory.filename();
    // A path ending in a separator has an empty filename, so the parent's name is used:
    // "/data/s1/" gives "s1".
    if (name.empty()) name = directory.parent_path().filename();
    return displaySafeText(name.string());
}

std::shared_ptr<ReplayFrameSource> ReplayFrameSource::create(const std::filesystem::path& directory, Timing timing,
                                                             std::shared_ptr<TimeSource> time,
                                                             asio::any_io_executor executor,
                                                             asio::any_io_executor decodeExecutor, WallClock wallClock) {
    std::vector<std::filesystem::path> files;
    // Listing throws if the "frames" subfolder is missing or unreadable, and create passes that
    // error on.
    for (const auto& entry : std::filesystem::directory_iterator(directory / "frames")) {
        const std::filesystem::path& path = entry.path();
        const std::string name = path.filename().string();
        // Hidden names ("._000001.fits" beside each file of a FAT copy) are no frames.
        if (name.empty() || name.front() == '.') continue;
        // The comparison is case-sensitive, so a ".FITS" file is skipped.
        if (path.extension() != ".fits") continue;
        files.push_back(path);
    }
    // This is plain string order on file names, so frame order is right only with equal-width
    // numbering: "frame10" sorts before "frame9".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    // The source is always owned by a shared_ptr, which start and stop rely on through
    // shared_from_this.
    return std::shared_ptr<ReplayFrameSource>(new ReplayFrameSource(std::move(files), folderName(directory), timing,
                                                                    std::move(time), std::move(executor),
                                                                    std::move(decodeExecutor), std::move(wallClock)));
}

ReplayFrameSource::ReplayFrameSource(std::vector<std::filesystem::path> files, std::string sessionID, Timing timing,
                                     std::shared_ptr<TimeSource> time, asio::any_io_executor executor,
                                     asio::any_io_executor decodeExecutor, WallClock wallClock)
    : files_(std::move(files)),
      sessionID_(std::move(sessionID)),
      timing_(timing),
      time_(std::move(time)),
      executor_(executor),
      strand_(asio::make_strand(executor)),
      decodeExecutor_(decodeExecutor ? std::move(decodeExecutor) : executor),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(systemWallClock)) {}

FITS::Decoded ReplayFrameSource::decodeFile(const std::filesystem::path& file, const std::string& sessionID) {
    std::optional<FITS::Decoded> decoded;
    try {
        decoded.emplace(FITS::decode(file, sessionID));
    } catch (const FrameValidationError& e) {
        // Thrown as a plain value; the user must read which check failed, not "unknown error".
        throw FITS::FITSError::invalidHeader(std::string(caseName(e)));
    }
    // Later stages divide by the binning.
    if (decoded->frame.binning() < 1) {
        // For example, a recorded binning of 0 is rejected here with "XBINNING 0 is not a positive
        // binning".
        throw FITS::FITSError::invalidHeader("XBINNING " + std::to_string(decoded->frame.binning()) +
                                             " is not a positive binning");
    }
    return std::move(*decoded);
}

std::vector<Frame> ReplayFrameSource::loadAll() const {
    std::vector<Frame> frames;
    frames.reserve(files_.size());
    // Decoding stops at the first bad file, and that error propagates unwrapped, not as FileError.
    for (const auto& file : files_) frames.push_back(decodeFile(file, sessionID_).frame);
    return frames;
}

asio::awaitable<NewestOnlyStream<Frame>> ReplayFrameSource::start() {
    // Running on the strand serialises start against stop. Passing shared_from_this keeps the
    // source alive until the strand work finishes.
    co_return co_await onStrand(strand_, startOnStrand(shared_from_this()));
}

asio::awaitable<void> ReplayFrameSource::stop() { co_await onStrand(strand_, stopOnStrand(shared_from_this())); }

asio::awaitable<NewestOnlyStream<Frame>> ReplayFrameSource::startOnStrand(std::shared_ptr<ReplayFrameSource> self) {
    // The old playback is cancelled before its stream is finished, so the old task stops pushing
    // frames into a stream that has ended.
    self->task_.cancel();
    // The consumer of the replaced stream learns that it ended before the new one begins.
    if (self->continuation_) self->continuation_->finish();
    // As-fast-as-possible playback keeps every frame for the consumer. Original timing uses the
    // default stream.
    auto frames = self->timing_ == Timing::asFastAsPossible ? NewestOnlyStream<Frame>::keepingEveryValue()
                                                            : NewestOnlyStream<Frame>();
    self->continuation_ = frames;
    Playback playback{self->files_, self->sessionID_, self->timing_, self->time_, self->wallClock_,
                      self->decodeExecutor_, self->reading_};
    self->task_ = TaskHandle::spawn(self->executor_, [&](std::stop_token token) {
        return play(std::move(playback), frames, token);
    });
    co_return frames;
}

asio::awaitable<void> ReplayFrameSource::stopOnStrand(std::shared_ptr<ReplayFrameSource> self) {
    // The task handle is replaced with an empty one before the stream is finished and cleared, so
    // a later stop finds nothing left to finish.
    self->task_ = TaskHandle();
    if (self->continuation_) {
        self->continuation_->finish();
        self->continuation_.reset();
    }
    co_return;
}

}  // namespace tessarune
