#include "session_log/FrameRecorder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "core/AsyncTools.hpp"
#include "session_log/AtomicFile.hpp"
#include "session_log/FITS.hpp"
#include "session_log/FileErrorText.hpp"

namespace tessarune {

namespace fs = std::filesystem;

namespace {

// What is gone of the place the frames go, as it is now, in the user's words: the session folder
// (deleted, or moved or renamed away: the two look the same from here), its log, or nothing.
std::optional<std::string> goneText(const fs::path& directory) {
    std::error_code ec;
    const fs::path session = directory.parent_path();
    if (!fs::is_directory(session, ec)) return "the session folder was moved or deleted";
    if (!fs::exists(session / "session.jsonl", ec)) return "the session's log was deleted or renamed";
    return std::nullopt;
}

struct Attempt {
    enum class Result { written, lowSpace, failed } result = Result::written;
    std::string error;
};

// The blocking part of recording one frame: free space, folder, encoding and the atomic write,
// which never replaces an existing file. Never throws: a failure comes back as its text.
asio::awaitable<Attempt> recordOnFileExecutor(fs::path directory, std::string instrument, std::int64_t minimum,
                                              FrameRecorder::FreeSpaceProbe freeSpace, Frame frame,
                                              double pixelSizeMicrons) {
    Attempt attempt;
    const std::string name = FrameRecorder::fileName(frame.sequence());
    try {
        std::optional<std::int64_t> free;
        try {
            if (freeSpace) free = freeSpace(directory.parent_path());
        } catch (...) {
            // A probe that fails counts as enough space.
        }
        if (free && *free < minimum) {
            attempt.result = Attempt::Result::lowSpace;
            co_return attempt;
        }
        std::error_code ec;
        if (!fs::is_directory(directory, ec)) {
            // Frames go only beside the session's log: a session folder that went while the
            // session runs is not made again here (the logger starts a new one with a log of its own).
            if (auto gone = goneText(directory)) {
                attempt.result = Attempt::Result::failed;
                attempt.error = std::move(*gone);
                co_return attempt;
            }
            if (!fs::create_directory(directory, ec) && ec) {
                attempt.result = Attempt::Result::failed;
                attempt.error = ec == std::errc::file_exists ? "a file stands where the frames folder belongs"
                                                             : writeErrorText(ec, directory.parent_path());
                co_return attempt;
            }
        }
        auto bytes = FITS::encode(frame, instrument, pixelSizeMicrons);
        writeFileAtomically(directory / name, std::span<const std::byte>(bytes), false, ExistingFile::refuse);
    } catch (const fs::filesystem_error& e) {
        attempt.result = Attempt::Result::failed;
        if (e.code() == std::errc::file_exists) {
            attempt.error = "frame file " + name + " already exists";
        } else if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) {
            // Something went between the look above and the write: say what is gone now. With the
            // session folder and its log in place, it is the frames folder the write went into.
            attempt.error = goneText(directory).value_or("the frames folder was moved or deleted");
        } else {
            attempt.error = writeErrorText(e.code(), directory.parent_path());
        }
    } catch (const std::exception& e) {
        attempt.result = Attempt::Result::failed;
        attempt.error = e.what();
    } catch (...) {
        attempt.result = Attempt::Result::failed;
        attempt.error = "unknown error";
    }
    co_return attempt;
}

// The free-space floor in whole megabytes (cut down, as the settings show it), or in kilobytes or
// bytes when it is below a megabyte.
std::string floorText(std::int64_t bytes) {
    if (bytes >= 1'000'000) return std::to_string(bytes / 1'000'000) + " MB";
    if (bytes >= 1'000) return std::to_string(bytes / 1'000) + " kB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace

std::optional<std::int64_t> FrameRecorder::defaultFreeSpace(const fs::path& path) {
    std::error_code ec;
    auto info = fs::space(path, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    if (info.available > static_cast<std::uintmax_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(info.available);
}

std::string FrameRecorder::fileName(std::uint64_t sequence) {
    std::string digits = std::to_string(sequence);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return digits + ".fits";
}

std::shared_ptr<FrameRecorder> FrameRecorder::create(asio::any_io_executor executor, const fs::path& sessionDirectory,
                                                     std::string instrument, std::int64_t minimumFreeBytes,
                                                     FreeSpaceProbe freeSpace, asio::any_io_executor fileExecutor) {
    return std::make_shared<FrameRecorder>(Token{}, std::move(executor), sessionDirectory, std::move(instrument),
                                           minimumFreeBytes, std::move(freeSpace), std::move(fileExecutor));
}

FrameRecorder::FrameRecorder(Token, asio::any_io_executor executor, fs::path sessionDirectory, std::string instrument,
                             std::int64_t minimumFreeBytes, FreeSpaceProbe freeSpace,
                             asio::any_io_executor fileExecutor)
    : strand_(asio::make_strand(executor)),
      fileStrand_(asio::make_strand(fileExecutor ? fileExecutor : executor)),
      directory_(std::move(sessionDirectory) / "frames"),
      instrument_(std::move(instrument)),
      minimumFreeBytes_(minimumFreeBytes),
      freeSpace_(std::move(freeSpace)) {
    lastTurnDone_.set();  // nobody has the turn yet
}

asio::awaitable<void> FrameRecorder::setRecording(bool on) {
    co_await onStrand(strand_, setRecordingOnStrand(shared_from_this(), on));
}

asio::awaitable<void> FrameRecorder::setMinimumFreeBytes(std::int64_t bytes) {
    co_await onStrand(strand_, setMinimumOnStrand(shared_from_this(), bytes));
}

asio::awaitable<std::optional<std::string>> FrameRecorder::record(Frame frame, double pixelSizeMicrons) {
    co_return co_await onStrand(strand_, recordOnStrand(shared_from_this(), std::move(frame), pixelSizeMicrons));
}

// ---- On the strand.

asio::awaitable<AsyncEvent> FrameRecorder::waitForTurn() {
    // Each caller waits for the one that reached the strand just before it, so the turns go in
    // that order; the first one finds the event of the last turn set and goes on at once.
    AsyncEvent done;
    const AsyncEvent before = std::exchange(lastTurnDone_, done);
    co_await before.wait();
    co_return done;
}

asio::awaitable<void> FrameRecorder::setRecordingOnStrand(std::shared_ptr<FrameRecorder> self, bool on) {
    const AsyncEvent turnDone = co_await self->waitForTurn();
    self->recording_ = on;
    turnDone.set();
}

asio::awaitable<void> FrameRecorder::setMinimumOnStrand(std::shared_ptr<FrameRecorder> self, std::int64_t bytes) {
    self->minimumFreeBytes_ = bytes;
    co_return;
}

asio::awaitable<std::optional<std::string>> FrameRecorder::recordOnStrand(std::shared_ptr<FrameRecorder> self,
                                                                          Frame frame, double pixelSizeMicrons) {
    const AsyncEvent turnDone = co_await self->waitForTurn();
    std::optional<std::string> message;
    try {
        message = co_await self->recordInTurn(std::move(frame), pixelSizeMicrons);
    } catch (...) {
        // Only a failure to hand the work over (out of memory) ends here: the frame is not written.
        self->recording_ = false;
        message = "Frame recording stopped: the frame could not be written. Guiding continues.";
    }
    turnDone.set();
    co_return message;
}

asio::awaitable<std::optional<std::string>> FrameRecorder::recordInTurn(Frame frame, double pixelSizeMicrons) {
    if (!recording_) co_return std::nullopt;
    const std::int64_t minimum = minimumFreeBytes_;
    Attempt attempt = co_await asio::co_spawn(
        fileStrand_,
        recordOnFileExecutor(directory_, instrument_, minimum, freeSpace_, std::move(frame), pixelSizeMicrons),
        asio::use_awaitable);
    switch (attempt.result) {
        case Attempt::Result::written:
            ++framesWritten_;
            co_return std::nullopt;
        case Attempt::Result::lowSpace:
            recording_ = false;
            co_return "Frame recording stopped: less than " + floorText(minimum) +
                " of disk space left. Guiding continues.";
        case Attempt::Result::failed:
            recording_ = false;
            co_return "Frame recording stopped: " + attempt.error + ". Guiding continues.";
    }
    co_return std::nullopt;
}

}  // namespace tessarune
